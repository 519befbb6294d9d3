/*
 * Starts helper programs for tests with fork and execve, with one pipe to their standard input and
 * one pipe shared by their standard output and error, and lets a test write to them, read their
 * output whole or line by line, wait for text or for their exit, and stop them. Each ChildProcess
 * keeps the child's pid, both pipe ends and all output read so far in text_. readAvailable is the
 * only code that reads the pipe, and output, waitForOutput, readLine and waitForExit all go
 * through it. reap is the only code that collects the child and records its exit code. stop runs
 * from start and from the destructor, so one object can be started again.
 */
#include "TestSupport/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace lumarest::fixture {

namespace {
// Sleep between checks in waitUntil, and the per-round poll wait in waitForOutput and readLine, so
// a deadline can be overshot by about this much.
constexpr auto pollInterval = std::chrono::milliseconds(50);
// How long stop waits after SIGTERM before it sends SIGKILL.
constexpr auto gracePeriod = std::chrono::seconds(3);

bool isExecutable(const std::string& path) {
    struct stat info {};
    // Requiring a regular file keeps an executable directory in a PATH folder from being taken for
    // the program.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// This process's environment with the entries given overriding.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' gives npos here, so its whole text counts as the name.
        const std::string_view name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const std::string& override : overrides) {
            // Whole names are compared: the override A=1 drops an inherited A=2 but keeps AB=3.
            overridden = overridden || override.substr(0, override.find('=')) == name;
        }
        if (!overridden) {
            merged.emplace_back(text);
        }
    }
    // Overrides go last, in their given order, and duplicates among them are all kept.
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// The pointers point into the strings' buffers, so texts must outlive the result and must not be
// resized meanwhile; the trailing null ends the array as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}
} // namespace

std::optional<std::string> findProgram(const std::string& name) {
    std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The sbin folders are tried after PATH, so tools such as ip are found even when PATH lacks
    // them.
    folders += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::size_t start = 0;
    // Empty segments, such as the one between "::", are skipped by the end > start check rather
    // than meaning the current folder.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && isExecutable(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

bool ChildProcess::start(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    // Closes any earlier pipes and reaps any earlier child before a new start.
    stop();
    if (command.empty()) {
        return false;
    }
    // A name containing a slash is used as given; any other name must be found by findProgram, or
    // start fails without forking.
    const std::optional<std::string> program = command.front().find('/') == std::string::npos
                                                   ? findProgram(command.front())
                                                   : std::optional<std::string>(command.front());
    if (!program) {
        return false;
    }
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> arguments = command;
    std::vector<std::string> variables = mergedEnvironment(environment);
    const std::vector<char*> argv = pointersTo(arguments);
    const std::vector<char*> envp = pointersTo(variables);
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these ends out of the executed program; the dup2 copies onto 0, 1 and 2 do
    // not carry the flag, so those survive execve.
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    // Taken before fork so the child can tell whether its parent died before the death signal was
    // armed.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // If getppid already differs, the parent is gone and the signal would never come, so the
        // child leaves at once.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        dup2(fromChild[1], STDERR_FILENO);
        // execve returns only on failure; exit code 127 then reports the failed start through
        // waitForExit.
        execve(program->c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends, or the output pipe would never reach end of file.
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    // State is set only on success; a failed start leaves every handle at -1 from stop.
    pid_ = pid;
    input_ = toChild[1];
    output_ = fromChild[0];
    text_.clear();
    linesTaken_ = 0;
    exitCode_.reset();
    return true;
}

bool ChildProcess::readAvailable(std::chrono::milliseconds wait) {
    if (output_ < 0) {
        return false;
    }
    pollfd descriptor{output_, POLLIN, 0};
    // A timeout or a poll error returns true with nothing read; only end of file or a failed read
    // closes the pipe and returns false.
    if (::poll(&descriptor, 1, static_cast<int>(wait.count())) <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t got = read(output_, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) {
        text_.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        return true;
    }
    close(output_);
    output_ = -1;
    return false;
}

const std::string& ChildProcess::output() {
    // before starts one above the size so the first round always runs; rounds repeat without
    // waiting until one adds nothing, for example 10 bytes, then 14, then 14 again.
    for (std::size_t before = text_.size() + 1; output_ >= 0 && text_.size() != before;) {
        before = text_.size();
        readAvailable(std::chrono::milliseconds(0));
    }
    return text_;
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (text_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end || !readAvailable(pollInterval)) {
            return text_.find(text) != std::string::npos;
        }
    }
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        // Search starts at linesTaken_, just past the last returned line, so text_ keeps every
        // byte for output() while each line is handed out once; with "ab\ncd", "ab" is returned,
        // linesTaken_ becomes 3, and "cd" waits for its newline.
        const std::size_t newline = text_.find('\n', linesTaken_);
        if (newline != std::string::npos) {
            std::string line = text_.substr(linesTaken_, newline - linesTaken_);
            linesTaken_ = newline + 1;
            return line;
        }
        if (std::chrono::steady_clock::now() > end || !readAvailable(pollInterval)) {
            return std::nullopt;
        }
    }
}

void ChildProcess::write(std::string_view text) {
    while (input_ >= 0 && !text.empty()) {
        const ssize_t written = ::write(input_, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Any other error, or a write of zero bytes, drops the rest of the text without a report.
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

// Returns true once no child is left to wait for: none started, already collected, or ECHILD; a
// running child makes a non-blocking waitpid return 0, and so false.
bool ChildProcess::reap(bool block) {
    if (pid_ < 0) {
        return true;
    }
    int status = 0;
    const pid_t done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done != pid_) {
        return done < 0 && errno == ECHILD;
    }
    pid_ = -1;
    // Only a normal exit sets exitCode_; death by a signal leaves it empty.
    if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
    }
    return true;
}

bool ChildProcess::running() { return !reap(false); }

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds deadline) {
    // Reading on keeps a chatty program from blocking on a full pipe.
    const bool ended = waitUntil(
        [this] {
            readAvailable(std::chrono::milliseconds(0));
            return reap(false);
        },
        deadline);
    if (!ended) {
        return std::nullopt;
    }
    // Empty both on a timeout and when the child was ended by a signal.
    return exitCode_;
}

void ChildProcess::stop() {
    // Closing input first gives a program that reads standard input its end of file before
    // SIGTERM.
    closeInput();
    if (pid_ >= 0) {
        kill(pid_, SIGTERM);
        if (!waitUntil([this] { return reap(false); }, gracePeriod)) {
            kill(pid_, SIGKILL);
            // A blocking reap after SIGKILL makes sure the child is collected before the pipes are
            // closed.
            reap(true);
        }
    }
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
}

RunResult runProgram(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                     std::chrono::milliseconds timeout) {
    ChildProcess process;
    RunResult result;
    if (!process.start(command, environment)) {
        return result;
    }
    // A program that reads standard input sees its end at once instead of waiting for more.
    process.closeInput();
    const std::optional<int> exitCode = process.waitForExit(timeout);
    // Read after the wait, so output written after waitForExit's last read is included; on a
    // timeout the destructor then stops the still-running child.
    result.output = process.output();
    result.exitCode = exitCode.value_or(-1);
    return result;
}

} // namespace lumarest::fixture
