#pragma once

// Programs that tests start (ip, dbus-daemon, avahi-daemon, avahi-publish),
// without Qt so that every test program can use them. Each started program
// belongs to the test that started it and is stopped by it; it is killed when
// the test program dies first.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace lumarest::fixture {

// The program's absolute path, looking in PATH and the sbin folders.
std::optional<std::string> findProgram(const std::string& name);

// Polls a condition until it holds or the deadline passes (generous
// deadlines: correctness never depends on speed).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20));

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the command (found in PATH) with this environment plus the
    // given NAME=VALUE entries; standard output and error share one pipe.
    bool start(const std::vector<std::string>& command, const std::vector<std::string>& environment = {});
    bool running();
    // Everything the program wrote so far (reads what is waiting first).
    const std::string& output();
    // Waits until the output contains the text; false when the program ends
    // or the deadline passes first.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The next whole line after the ones already taken, without its newline.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    void write(std::string_view text);
    void closeInput();
    // The exit code, or nothing when it did not end in time or was killed.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Terminates, kills after a grace period, and reaps.
    void stop();

private:
    // Reads what the pipe has within the wait; false once it is at its end.
    bool readAvailable(std::chrono::milliseconds wait);
    bool reap(bool block);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string text_;
    std::size_t linesTaken_ = 0;
    std::optional<int> exitCode_;
};

struct RunResult {
    int exitCode = -1; // -1 when it did not start or did not finish in time
    std::string output;
};

// Runs a program to its end (killed after the timeout).
RunResult runProgram(const std::vector<std::string>& command, const std::vector<std::string>& environment = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace lumarest::fixture
