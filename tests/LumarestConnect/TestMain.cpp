// The application's tests need a Qt application object (clipboard, D-Bus,
// settings), so this program brings its own main instead of gtest's.

#include "LumarestConnect/MainThread.hpp"
#include "TestSupport/ChildHelper.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* helper = std::getenv(lumarest::testing::childHelperVariable)) {
        return lumarest::testing::runChildHelper(helper, argc, argv);
    }
    // No display is needed: the in-process clipboard of the offscreen platform serves.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    lumarest::MainThreadGate gate(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
