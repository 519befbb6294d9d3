#pragma once

// Real VNC servers for tests: TigerVNC's Xvnc, and x11vnc on Xvfb, each on a
// free display and a free 127.0.0.1 port, plus the X tools a test uses to
// draw on the display and to read it back. Everything started here is stopped
// by the owning object's destructor.

#include "Support/Bytes.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lumarest::testing {

struct ProcessResult {
    int exitCode = -1;  // -1 when it could not run or was killed
    std::string output; // stdout only
};

// Runs argv without a shell, with extra "NAME=value" environment entries,
// feeding `input` to its stdin. A process still running after `timeout` is killed.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {},
                         const std::string& input = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether an executable of that name is on PATH.
bool commandAvailable(const std::string& name);

// A background process, stopped (SIGTERM, then SIGKILL) and reaped by stop()
// or the destructor. Output goes to a log file.
class ChildProcess {
public:
    // signalOnTestExit: what the child gets if the test process dies first.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& extraEnvironment,
                                               const std::filesystem::path& logFile,
                                               const std::filesystem::path& stdinFile = "/dev/null",
                                               const std::string& signalOnTestExit = "TERM");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool isRunning();
    void stop();
    pid_t pid() const { return pid_; }

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    bool reaped_ = false;
};

// A temporary directory removed with everything in it by the destructor.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The root window as the X server itself has it (an `xwd` dump), colours as 0xRRGGBB.
struct XScreenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;
    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};
// Parses a ZPixmap dump of 24 or 32 bits per pixel; throws std::runtime_error otherwise.
XScreenImage parseXwd(const std::string& dump);

enum class VNCServerKind { xvnc, x11vnc };

struct VNCServerOptions {
    VNCServerKind kind = VNCServerKind::xvnc;
    std::string password; // empty: no authentication
    int width = 640;
    int height = 480;
};

class VNCTestServer {
public:
    // The server running and answering on its port, or nullptr with the
    // reason in whyNot (a missing program, a server that would not start).
    static std::unique_ptr<VNCTestServer> start(const VNCServerOptions& options, std::string& whyNot);
    ~VNCTestServer();

    std::uint16_t port() const { return port_; }
    std::string displayName() const { return ":" + std::to_string(display_); }
    const std::filesystem::path& directory() const { return directory_.path(); }

    // Runs an X client against the server's display.
    ProcessResult runOnDisplay(const std::vector<std::string>& argv, const std::string& input = {});
    // Starts an X client in the background (stopped with the server at the latest).
    ChildProcess& startOnDisplay(const std::vector<std::string>& argv, const std::string& logName,
                                 const std::filesystem::path& stdinFile = "/dev/null");
    XScreenImage screenshot();

private:
    VNCTestServer() = default;
    bool tryStart(const VNCServerOptions& options, int display, std::uint16_t port, std::string& whyNot);

    TemporaryDirectory directory_;
    int display_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::unique_ptr<ChildProcess> vncServer_;
    std::unique_ptr<ChildProcess> xServer_; // Xvfb under x11vnc
};

} // namespace lumarest::testing
