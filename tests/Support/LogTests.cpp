#include "Support/Log.hpp"

#include <gtest/gtest.h>

namespace lumarest {
namespace {

// Made before the logger is first used, so it goes after it at exit.
struct LogsAtExit {
    ~LogsAtExit() { log::info("Said at exit"); }
};

LogsAtExit& logsAtExit() {
    static LogsAtExit instance;
    return instance;
}

// The check is the program's own exit: under the sanitizers a logger
// destroyed first makes that last line a use after free.
TEST(Log, AnObjectGoingAtExitMayStillLog) {
    (void)logsAtExit();
    EXPECT_NO_THROW(log::info("Said first"));
}

} // namespace
} // namespace lumarest
