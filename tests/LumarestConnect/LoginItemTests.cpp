/*
 * Tests LoginItem against a private config folder. Each fixture points XDG_CONFIG_HOME into a
 * fresh temporary directory, so entryPath() resolves inside it. registerItem must write a desktop
 * entry whose Exec quotes the program. isEnabled must read entries back, including hand-written or
 * desktop-disabled ones, and match only this program. unregisterItem must remove the entry, and
 * failures must throw LoginItemError with a kind and a description. The helpers read and write the
 * entry file directly, so a test can plant or inspect it without going through LoginItem.
 */
#include "LumarestConnect/Platform/LoginItem.hpp"

#include "TestSupport/ScopedEnvironment.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace lumarest;
using lumarest::testing::ScopedEnvironment;

namespace {

// A file that cannot be opened reads as an empty array, so a missing entry compares unequal to any
// expected content instead of stopping the test.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent folders are made first so an entry can be planted before any registration. Because
// ASSERT_TRUE fails inside a void helper, it ends only this helper, not the calling test.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

class LoginItemTest : public ::testing::Test {
protected:
    // Declared before config and entry, so it is constructed first and its path exists when they
    // use it.
    QTemporaryDir home;
    ScopedEnvironment config{"XDG_CONFIG_HOME", home.filePath("config")};
    // The expected entry location: the autostart folder under the config home set just above.
    QString entry = home.filePath("config/autostart/app.lumarest.connect.desktop");
};

} // namespace

TEST_F(LoginItemTest, RegisterWritesAnEntryThatRunsThisProgram) {
    // The space in the path checks that Exec quotes the program rather than writing it bare.
    LoginItem item("/opt/Lumarest Connect/bin/LumarestConnect");
    EXPECT_EQ(LoginItem::entryPath(), entry);
    EXPECT_FALSE(item.isEnabled());

    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(readFile(entry), "[Desktop Entry]\nType=Application\nName=Lumarest Connect\n"
                               "Exec=\"/opt/Lumarest Connect/bin/LumarestConnect\"\n");
    // The same file read by an item for a different program reads as off, so isEnabled compares
    // the Exec program, not just that the file exists.
    EXPECT_FALSE(LoginItem("/usr/bin/other").isEnabled()) << "an entry for another executable is not ours";

    item.registerItem(); // again: replaced, still enabled
    EXPECT_TRUE(item.isEnabled());
    item.unregisterItem();
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(item.isEnabled());
    // Expected not to throw when the entry is already gone.
    item.unregisterItem(); // nothing left to remove is not an error
}

TEST_F(LoginItemTest, PathsWithReservedCharactersRoundTrip) {
    struct Case {
        QString path;
        QString exec;
    };
    // Inside the quoted Exec, a reserved character gets a backslash, and that backslash is then
    // doubled again. So a quote shows as two backslashes and the quote, and one backslash shows as
    // four. A tab becomes backslash-t, % becomes %%, and other text is kept as it is.
    const Case cases[] = {
        {"/usr/bin/lumarest", "\"/usr/bin/lumarest\""},
        {"/tmp/a b/c", "\"/tmp/a b/c\""},
        {"/tmp/quo\"te", "\"/tmp/quo\\\\\"te\""},
        {"/tmp/$HOME`x`", "\"/tmp/\\\\$HOME\\\\`x\\\\`\""},
        {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
        {"/tmp/100%/x", "\"/tmp/100%%/x\""},
        {"/tmp/tab\there", "\"/tmp/tab\\there\""},
        {QString::fromUtf8("/tmp/caf\xC3\xA9 \xE2\x86\x92"), QString::fromUtf8("\"/tmp/caf\xC3\xA9 \xE2\x86\x92\"")},
    };
    for (const Case& c : cases) {
        // Each case must convert in both directions, and registering that path must give an entry
        // isEnabled recognizes.
        EXPECT_EQ(LoginItem::execValue(c.path), c.exec) << c.path.toStdString();
        EXPECT_EQ(LoginItem::programOfExecValue(c.exec), c.path) << c.exec.toStdString();
        LoginItem item(c.path);
        item.registerItem();
        EXPECT_TRUE(item.isEnabled()) << c.path.toStdString();
    }
}

TEST_F(LoginItemTest, ReadsEntriesWrittenByOthers) {
    LoginItem item("/usr/bin/lumarest");
    // Unquoted programs with arguments, spacing around '=', and other groups.
    writeFile(entry, "# comment\n[Desktop Entry]\nName=x\nExec = /usr/bin/lumarest --flag\n");
    EXPECT_TRUE(item.isEnabled());
    // Only the Desktop Entry group counts: a matching Exec in an action group does not enable it.
    writeFile(entry, "[Desktop Action x]\nExec=/usr/bin/lumarest\n[Desktop Entry]\nExec=/usr/bin/other\n");
    EXPECT_FALSE(item.isEnabled());
    writeFile(entry, "[Desktop Entry]\nExec=\"/usr/bin/lumarest\n");
    EXPECT_FALSE(item.isEnabled()) << "unterminated quote";
    writeFile(entry, "[Desktop Entry]\nName=x\n");
    EXPECT_FALSE(item.isEnabled()) << "no Exec";
}

TEST_F(LoginItemTest, EntriesSwitchedOffByTheDesktopReadAsOffAndSwitchingOnWritesAFreshOne) {
    LoginItem item("/usr/bin/lumarest");
    const QByteArray enabled = "[Desktop Entry]\nType=Application\nExec=/usr/bin/lumarest\n";
    // Any one marker turns the entry off. The third marker shows the GNOME key wins even with
    // spaces around '=' and Hidden=false beside it.
    for (const QByteArray& off : {QByteArray("Hidden=true\n"), QByteArray("X-GNOME-Autostart-enabled=false\n"),
                                  QByteArray("X-GNOME-Autostart-enabled = false\nHidden=false\n")}) {
        writeFile(entry, enabled + off);
        EXPECT_FALSE(item.isEnabled()) << off.toStdString();
        // Registering replaces the file outright, so neither marker survives.
        item.registerItem();
        EXPECT_TRUE(item.isEnabled()) << off.toStdString();
        EXPECT_FALSE(readFile(entry).contains("Hidden")) << readFile(entry).toStdString();
        EXPECT_FALSE(readFile(entry).contains("X-GNOME-Autostart-enabled")) << readFile(entry).toStdString();
    }
    // Switched on explicitly, or the keys in another group: still on.
    writeFile(entry, enabled + "Hidden=false\nX-GNOME-Autostart-enabled=true\n[Other]\nHidden=true\n");
    EXPECT_TRUE(item.isEnabled());
}

TEST_F(LoginItemTest, RelativeConfigHomeFallsBackToTheHomeFolder) {
    // The relative XDG_CONFIG_HOME overrides the fixture's value and is ignored, so the path falls
    // back to HOME/.config.
    ScopedEnvironment homeVariable("HOME", home.filePath("home"));
    ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(LoginItem::entryPath(), home.filePath("home/.config/autostart/app.lumarest.connect.desktop"));
}

TEST_F(LoginItemTest, FailuresThrowWithADescription) {
    LoginItem item("/usr/bin/lumarest");
    // A file where the autostart folder should be: nothing can be written.
    writeFile(home.filePath("config/autostart"), "not a folder");
    try {
        item.registerItem();
        FAIL() << "registration into a file succeeded";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(error.kind(), LoginItemError::Kind::registrationFailed);
        EXPECT_TRUE(error.description().starts_with("Could not add the login item: ")) << error.description();
    }
    // A failed registration must leave nothing that reads as enabled.
    EXPECT_FALSE(item.isEnabled());

    // A non-empty folder in the entry's place cannot be removed as a file.
    QFile::remove(home.filePath("config/autostart"));
    // The entry path is now a folder with content, so removing it as a file fails.
    writeFile(entry + "/inside", "x");
    try {
        item.unregisterItem();
        FAIL() << "removing a folder as the entry succeeded";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(error.kind(), LoginItemError::Kind::unregistrationFailed);
        EXPECT_TRUE(error.description().starts_with("Could not remove the login item: ")) << error.description();
        // The description must name the entry's path.
        EXPECT_NE(error.description().find(entry.toStdString()), std::string::npos);
    }
}
