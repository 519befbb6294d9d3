// The I-beam test against the cursors of Debian's cursor themes on a private X
// server: in these themes most cursors share the I-beam's size and a centred
// hot spot, so only the images tell an I-beam from a busy cursor.

#include "TestSupport/TestProcess.hpp"

#include "LumarestConnect/MacAccessibilityFocusProvider.hpp"
#include "LumarestConnect/Platform/X11Cursor.hpp"

#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib defines names such as None and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

using namespace lumarest;
using namespace lumarest::testing;

namespace {

struct NoAccessibility : AccessibilityInterface {
    bool isProcessTrusted() override { return false; }
    bool isProcessTrustedWithPrompt() override { return false; }
    std::shared_ptr<AccessibilityElement> focusedElement() override { return nullptr; }
};

// An environment variable unset for the guard's life.
class UnsetVariable {
public:
    explicit UnsetVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name))
            saved_ = value;
        ::unsetenv(name);
    }
    ~UnsetVariable() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
    }
    UnsetVariable(const UnsetVariable&) = delete;
    UnsetVariable& operator=(const UnsetVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

} // namespace

TEST(X11Cursor, OnlyTheThemesIBeamsAreTextInput) {
    const auto xvfb = findProgram(QStringLiteral("Xvfb"));
    if (!xvfb)
        GTEST_SKIP() << "Xvfb is not installed";
    // The themes are named by the display's resources here, as a desktop names them.
    const UnsetVariable theme("XCURSOR_THEME");
    const UnsetVariable size("XCURSOR_SIZE");

    // Each name with whether it is text input.
    std::vector<std::pair<const char*, bool>> cursors;
    for (const char* name : {"xterm", "text"})
        cursors.emplace_back(name, true);
    for (const char* name :
         {"left_ptr", "hand2", "watch", "crosshair", "fleur", "sb_h_double_arrow", "sb_v_double_arrow", "not-allowed"})
        cursors.emplace_back(name, false);
    std::string missing;
    for (const char* themeName : {"Adwaita", "DMZ-White"}) {
        SCOPED_TRACE(themeName);
        if (!QDir(QStringLiteral("/usr/share/icons/%1/cursors").arg(QLatin1String(themeName))).exists()) {
            missing += std::string(missing.empty() ? "" : ", ") + themeName;
            continue;
        }
        QProcess server;
        // No reset when a client leaves: that would drop the resources set below.
        startChildProcess(server, *xvfb,
                          {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"});
        ASSERT_TRUE(server.waitForReadyRead(20000));
        const std::string displayName = ":" + server.readLine().trimmed().toStdString();

        // A display reads its resources when it opens: set them first.
        DisplayHandle setup(XOpenDisplay(displayName.c_str()));
        ASSERT_NE(setup, nullptr);
        const std::string resources = std::string("Xcursor.theme: ") + themeName + "\nXcursor.size: 24\n";
        XChangeProperty(setup.get(), DefaultRootWindow(setup.get()), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
        XSync(setup.get(), False);
        DisplayHandle client(XOpenDisplay(displayName.c_str()));
        ASSERT_NE(client, nullptr);
        Display* dpy = client.get();
        ASSERT_STREQ(XcursorGetTheme(dpy), themeName);
        const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, 0, 0);
        XMapWindow(dpy, window);
        XSync(dpy, False);

        MacAccessibilityFocusProvider provider(std::make_shared<NoAccessibility>(),
                                               std::make_shared<X11Cursor>(displayName));
        for (const auto& [name, textInput] : cursors) {
            // As an application asks for it: the theme, what it inherits, then the default theme.
            const ::Cursor shape = XcursorLibraryLoadCursor(dpy, name);
            if (shape == 0) {
                ADD_FAILURE() << name << ": not in the theme or the default one";
                continue;
            }
            XDefineCursor(dpy, window, shape);
            XWarpPointer(dpy, 0, window, 0, 0, 0, 0, 320, 240);
            XSync(dpy, False);
            EXPECT_EQ(provider.currentFocusState().isTextInput, textInput) << name;
            XFreeCursor(dpy, shape);
        }
        client.reset();
        setup.reset();
        stopProcess(server);
    }
    if (!missing.empty())
        GTEST_SKIP() << "cursor theme not installed: " << missing
                     << " (Debian packages adwaita-icon-theme, dmz-cursor-theme)";
}
