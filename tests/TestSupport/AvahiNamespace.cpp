/*
 * Implements the Avahi test namespace. setUp checks for root and the needed programs, creates a
 * named network namespace and brings loopback up, writes the bus and daemon configuration into a
 * per-process folder under /tmp, starts dbus-daemon inside, and can also start avahi-daemon. The
 * destructor stops both processes and then removes the namespace and files. Every command runs
 * inside through inNamespace, which prefixes "ip netns exec" and the name. Trouble separates
 * machines that cannot do this (skip) from real failures, and AvahiNamespaceTest::SetUp turns it
 * into GTEST_SKIP or FAIL.
 */
#include "TestSupport/AvahiNamespace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace lumarest::fixture {

namespace {
// Numbers the namespaces of this process so each fixture gets its own name.
std::atomic<int> namespaceCounter{0};

// Depends only on the process id, so every namespace of one test program uses the same folder and
// bus address.
std::string processFolder() { return "/tmp/lumarest-avahi-" + std::to_string(getpid()); }

std::string busSocketPath() { return processFolder() + "/bus-socket"; }

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    return static_cast<bool>(file);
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

// Undoes the label escapes of avahi-browse's parsable output (\DDD and \c).
std::string unescapeLabel(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "\DDD" is three decimal digits giving one byte, so "My\032Printer" becomes "My Printer".
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            // Any other escaped character is kept literally; a lone backslash at the very end
            // falls through and is copied as it is.
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty fields are kept: "a;;b" gives {"a", "", "b"}, and an empty text gives {""}.
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}
} // namespace

std::string privateBusConfig(const std::string& socketPath) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path=" +
           socketPath +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

std::string AvahiNamespace::busAddress() { return "unix:path=" + busSocketPath(); }

std::vector<std::string> AvahiNamespace::environment() { return {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress()}; }

std::optional<AvahiNamespace::Trouble> AvahiNamespace::setUp(bool startingDaemon) {
    // Only the checks made before a namespace exists count as skips; later troubles are failures.
    if (geteuid() != 0) {
        return Trouble{true, "network namespaces need root"};
    }
    for (const char* program : {"ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish"}) {
        if (!findProgram(program)) {
            return Trouble{true, std::string(program) + " is not installed"};
        }
    }
    const std::string name = "lumarest-test-" + std::to_string(getpid()) + "-" + std::to_string(namespaceCounter++);
    const RunResult added = runProgram({"ip", "netns", "add", name});
    if (added.exitCode != 0) {
        return Trouble{true, "ip netns add failed: " + added.output};
    }
    // name_ is set only after the add succeeded, so the destructor deletes only a namespace that
    // was made.
    name_ = name;
    const RunResult loopbackUp = runProgram(inNamespace({"ip", "link", "set", "lo", "up", "multicast", "on"}));
    if (loopbackUp.exitCode != 0) {
        return Trouble{false, "loopback did not come up: " + loopbackUp.output};
    }

    // The mkdir result is ignored because an earlier namespace of this process may have left the
    // folder; the stale socket is removed so dbus-daemon can listen on the path.
    mkdir(processFolder().c_str(), 0700);
    folder_ = processFolder();
    unlink(busSocketPath().c_str());
    const std::string busConfig = folder_ + "/bus.conf";
    if (!writeFile(busConfig, privateBusConfig(busSocketPath())) ||
        !writeFile(folder_ + "/avahi-daemon.conf", avahiConfig())) {
        return Trouble{false, "cannot write the configuration to " + folder_};
    }
    // readLine waits for the printed address, so the bus is up before anything connects to it.
    if (!bus_.start(inNamespace({"dbus-daemon", "--config-file=" + busConfig, "--nofork", "--print-address"})) ||
        !bus_.readLine()) {
        return Trouble{false, "dbus-daemon did not start in the namespace: " + bus_.output()};
    }
    if (startingDaemon && !startDaemon()) {
        return Trouble{false, "avahi-daemon did not start: " + daemonLog()};
    }
    return std::nullopt;
}

AvahiNamespace::~AvahiNamespace() {
    // The daemon stops before the bus it uses, and the namespace and files go only after both.
    daemon_.stop();
    bus_.stop();
    if (!name_.empty()) {
        runProgram({"ip", "netns", "delete", name_});
    }
    if (!folder_.empty()) {
        for (const char* file : {"/bus-socket", "/bus.conf", "/avahi-daemon.conf"}) {
            unlink((folder_ + file).c_str());
        }
        rmdir(folder_.c_str());
    }
}

std::vector<std::string> AvahiNamespace::inNamespace(const std::vector<std::string>& command) const {
    // setUp has already checked that ip is installed, so dereferencing findProgram's result is
    // expected to succeed here.
    std::vector<std::string> full{*findProgram("ip"), "netns", "exec", name_};
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

// The script gets the daemon path as $0 and the configuration path as $1 from the arguments that
// follow sh -c.
bool AvahiNamespace::startDaemon() {
    // A private /run (pid file) and an empty /etc/avahi (no static services)
    // in the daemon's own mount namespace.
    const std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                               "mount -t tmpfs tmpfs /etc/avahi && exec \"$0\" -f \"$1\" "
                               "--no-drop-root --no-chroot --no-rlimits --no-proc-title";
    const bool started =
        daemon_.start(inNamespace({"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                   *findProgram("avahi-daemon"), folder_ + "/avahi-daemon.conf"}),
                      environment());
    // Success means the daemon printed its startup message, not just that the process started.
    return started && daemon_.waitForOutput("Server startup complete");
}

void AvahiNamespace::stopDaemon() { daemon_.stop(); }

bool AvahiNamespace::publish(ChildProcess& publisher, const std::string& name, const std::string& type,
                             std::uint16_t port) const {
    // --no-fail keeps avahi-publish running while no daemon is up; "Established" means the service
    // was published.
    return publisher.start(inNamespace({"avahi-publish", "--no-fail", "-s", name, type, std::to_string(port)}),
                           environment()) &&
           publisher.waitForOutput("Established");
}

AvahiNamespace::Services AvahiNamespace::browse(const std::string& type) const {
    // -r resolves each service, -p prints fields separated by ';', and -t stops after the current
    // listing.
    const RunResult result = runProgram(inNamespace({"avahi-browse", "-rpt", type}), environment());
    Services found;
    for (const std::string& line : split(result.output, '\n')) {
        const std::vector<std::string> fields = split(line, ';');
        // Resolved entries start with "=" and have at least nine fields, where field 3 is the
        // escaped service name and field 8 the port; being a set, a service seen twice counts
        // once.
        if (fields.size() >= 9 && fields[0] == "=") {
            found.emplace(unescapeLabel(fields[3]), std::stoi(fields[8]));
        }
    }
    return found;
}

void AvahiNamespaceTest::SetUp() {
    // The skip is taken before FAIL is reached, so a machine that cannot build the namespace skips
    // rather than fails.
    if (const auto trouble = avahi.setUp(startsDaemon())) {
        if (trouble->skip) {
            GTEST_SKIP() << trouble->reason;
        }
        FAIL() << trouble->reason;
    }
}

} // namespace lumarest::fixture
