#include "LumarestConnect/Platform/BonjourAdvertiser.hpp"

#include "TestSupport/ChildHelper.hpp"
#include "TestSupport/PrivateSystemBus.hpp"
#include "TestSupport/TestProcess.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace lumarest;
using namespace lumarest::testing;

namespace {

constexpr const char* advertiseRole = "bonjour-advertise";

// Runs inside the test's network namespace. Arguments are name/port pairs;
// each is published, then every input line names an advertiser to stop, and
// the end of input destroys the rest.
int advertiseHelper(int argc, char** argv) {
    std::vector<std::unique_ptr<BonjourAdvertiser>> advertisers;
    for (int i = 1; i + 1 < argc; i += 2) {
        advertisers.push_back(
            std::make_unique<BonjourAdvertiser>(argv[i], static_cast<std::uint16_t>(std::stoi(argv[i + 1]))));
        advertisers.back()->publish();
    }
    std::printf("published\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t index = std::stoul(line);
        if (index < advertisers.size()) {
            advertisers[index]->stop();
        }
        std::printf("stopped %zu\n", index);
        std::fflush(stdout);
    }
    advertisers.clear();
    return 0;
}

const bool advertiseRoleRegistered = registerChildHelper(advertiseRole, advertiseHelper);

using Services = std::set<std::pair<std::string, int>>;

// Undoes the label escapes of avahi-browse's parsable output (\DDD and \c).
std::string unescapeLabel(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string avahiConfig() {
    return "[server]\n"
           "host-name=lumarest-test\n"
           "use-ipv4=yes\n"
           "use-ipv6=no\n"
           "allow-interfaces=lo\n"
           "enable-dbus=yes\n"
           "[wide-area]\n"
           "enable-wide-area=no\n"
           "[publish]\n"
           "publish-addresses=yes\n"
           "publish-hinfo=no\n"
           "publish-workstation=no\n"
           "publish-domain=no\n"
           "publish-aaaa-on-ipv4=no\n"
           "publish-a-on-ipv6=no\n"
           "[reflector]\n"
           "enable-reflector=no\n"
           "[rlimits]\n";
}

std::atomic<int> namespaceCounter{0};

// avahi-daemon on a private bus inside a network namespace of its own whose
// only interface is loopback: nothing it sends can leave the machine.
class AvahiNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        for (const char* program : {"ip", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
            if (!findProgram(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        const QString name = QStringLiteral("lumarest-test-%1-%2").arg(getpid()).arg(namespaceCounter.fetch_add(1));
        environment = QProcessEnvironment::systemEnvironment();
        const RunResult added = runProgram(*findProgram("ip"), {"netns", "add", name});
        if (added.exitCode != 0) {
            GTEST_SKIP() << "ip netns add failed: " << added.standardError.toStdString();
        }
        namespaceName = name;
        const RunResult loopbackUp = run(inNamespace({"ip", "link", "set", "lo", "up", "multicast", "on"}));
        ASSERT_EQ(loopbackUp.exitCode, 0) << loopbackUp.standardError.toStdString();

        ASSERT_TRUE(folder.isValid());
        const auto address = startBusDaemon(bus, writePrivateBusConfig(folder.path()), inNamespace({}));
        ASSERT_TRUE(address) << "dbus-daemon did not start in the namespace";
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", *address);

        const QString configPath = folder.filePath("avahi-daemon.conf");
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(avahiConfig().c_str());
        config.close();
        // A private /run (pid file) and an empty /etc/avahi (no static
        // services) in the daemon's own mount namespace.
        const QString script = QStringLiteral("mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                                              "mount -t tmpfs tmpfs /etc/avahi && exec \"$0\" -f \"$1\" "
                                              "--no-drop-root --no-chroot --no-rlimits --no-proc-title");
        avahi.setProcessEnvironment(environment);
        avahi.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList command = inNamespace({"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                                 *findProgram("avahi-daemon"), configPath});
        startChildProcess(avahi, command.first(), command.mid(1));
        const bool started = waitUntil([&] {
            avahi.waitForReadyRead(100);
            avahiLog += avahi.readAll();
            return avahiLog.contains("Server startup complete") || avahi.state() == QProcess::NotRunning;
        });
        ASSERT_TRUE(started && avahiLog.contains("Server startup complete"))
            << "avahi-daemon did not start: " << avahiLog.toStdString();
    }

    void TearDown() override {
        stopProcess(helper);
        stopProcess(avahi);
        stopProcess(bus);
        if (!namespaceName.isEmpty()) {
            runProgram(*findProgram("ip"), {"netns", "delete", namespaceName});
        }
    }

    QStringList inNamespace(const QStringList& command) const {
        return QStringList{*findProgram("ip"), "netns", "exec", namespaceName} + command;
    }

    RunResult run(const QStringList& command) { return runProgram(command.first(), command.mid(1), environment); }

    void startHelper(const QStringList& namesAndPorts) {
        QProcessEnvironment helperEnvironment = environment;
        helperEnvironment.insert(childHelperVariable, advertiseRole);
        helper.setProcessEnvironment(helperEnvironment);
        const QStringList command = inNamespace(QStringList{QCoreApplication::applicationFilePath()} + namesAndPorts);
        startChildProcess(helper, command.first(), command.mid(1));
        ASSERT_TRUE(helper.waitForStarted());
        ASSERT_TRUE(readHelperLine() == "published");
    }

    QByteArray readHelperLine() {
        QByteArray line;
        waitUntil([&] {
            if (!helper.canReadLine()) {
                helper.waitForReadyRead(100);
            }
            if (helper.canReadLine()) {
                line = helper.readLine().trimmed();
            }
            return !line.isEmpty() || helper.state() == QProcess::NotRunning;
        });
        return line;
    }

    // The services of our type that resolve in the namespace, by name and port.
    Services browse() {
        const RunResult result = run(inNamespace({*findProgram("avahi-browse"), "-rpt", "_lumarest._tcp"}));
        Services found;
        for (const QByteArray& line : result.standardOutput.split('\n')) {
            const QList<QByteArray> fields = line.split(';');
            if (fields.size() >= 9 && fields[0] == "=") {
                found.emplace(unescapeLabel(fields[3].toStdString()), fields[8].toInt());
            }
        }
        return found;
    }

    bool browseShows(const Services& expected) {
        return waitUntil([&] { return browse() == expected; }, std::chrono::seconds(30));
    }

    QString namespaceName;
    QTemporaryDir folder;
    QProcess bus;
    QProcess avahi;
    QProcess helper;
    QByteArray avahiLog;
    QProcessEnvironment environment;
};

} // namespace

TEST_F(AvahiNamespace, PublishesRenamesOnCollisionAndWithdraws) {
    // The second advertiser asks for the name the first one holds.
    startHelper({"Lumarest Test", "5940", "Lumarest Test", "6001"});
    EXPECT_TRUE(browseShows({{"Lumarest Test", 5940}, {"Lumarest Test #2", 6001}})) << "found: " << browse().size();

    helper.write("0\n");
    EXPECT_EQ(readHelperLine(), "stopped 0");
    EXPECT_TRUE(browseShows({{"Lumarest Test #2", 6001}}));

    helper.closeWriteChannel();
    EXPECT_TRUE(helper.waitForFinished(20000));
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_TRUE(browseShows({}));
}

TEST(BonjourAdvertiser, WithoutADaemonNothingHappens) {
    // The private bus has no Avahi on it (and keeps this test off the real one).
    std::string whyNot;
    if (PrivateSystemBus::shared(whyNot) == nullptr) {
        GTEST_SKIP() << "no private system bus: " << whyNot;
    }
    BonjourAdvertiser advertiser("Lumarest Test", 5940);
    advertiser.publish();
    advertiser.publish();
    advertiser.stop();
    advertiser.stop();
    BonjourAdvertiser unpublished("Never", 1);
}
