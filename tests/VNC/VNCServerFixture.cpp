/*
 * Starts and stops real X and VNC server processes for tests and reads back the X screen.
 * VNCTestServer::start picks a random free display and a kernel-chosen loopback port, then retries
 * tryStart. tryStart launches either Xvnc alone or Xvfb followed by x11vnc as ChildProcess
 * objects, and polls until the display socket exists and the port accepts connections. All
 * children log into one TemporaryDirectory, and the server object stops its X clients first, then
 * the VNC server, then Xvfb. runProcess runs short commands with piped stdin and stdout under a
 * deadline, and screenshot feeds xwd's output through parseXwd to get 0xRRGGBB pixels.
 */
#include "VNCServerFixture.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace lumarest::testing {

namespace {

using namespace std::chrono_literals;

// Shared by both server processes in tryStart: Xvfb and the VNC server must both be up within this
// one deadline.
constexpr auto serverStartTimeout = 20s;
// How long stop waits after SIGTERM before it sends SIGKILL.
constexpr auto stopGracePeriod = 5s;
// Each attempt in start uses a new display and port, so a port taken between freeLoopbackPort and
// the server's bind costs one attempt, not the whole test.
constexpr int startAttempts = 8;
// Displays are drawn from firstDisplay up to firstDisplay + displayRange - 1, so from 140 to 839.
constexpr int firstDisplay = 140;
constexpr int displayRange = 700;

// Builds a child environment from the inherited entries, minus any whose name an extra entry sets,
// followed by the extras. The name used for matching keeps its '=', so an extra "DISPLAY=:140"
// replaces an inherited "DISPLAY=:0" but leaves "DISPLAYX=1" in place.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const auto& e : extra) {
            replaced = replaced || e.rfind(name, 0) == 0;
        }
        if (!replaced) {
            result.push_back(text);
        }
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// Returns a null-terminated char* array over the strings for posix_spawn. It takes non-const
// strings to get writable data(), and the pointers stay valid only while texts lives and is
// unchanged.
std::vector<char*> pointersOf(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& t : texts) {
        result.push_back(t.data());
    }
    result.push_back(nullptr);
    return result;
}

// Waits for pid until the deadline; true when it was reaped. Kills it at the deadline when asked.
bool reapUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
    while (true) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        // ECHILD means there is no such child left to wait for. That counts as reaped, so callers
        // do not loop until the deadline.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Polls every 10 ms, since waitpid itself offers no timeout.
        std::this_thread::sleep_for(10ms);
    }
}

// Starts argv[0], looked up on PATH, with the three descriptors moved onto 0, 1 and 2, and returns
// its pid, or -1 when posix_spawnp fails. The same descriptor may be passed for stdout and stderr,
// as ChildProcess::start does with its log.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment, int stdinFd,
            int stdoutFd, int stderrFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a terminal's signals reach only the test.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its process group id.
    posix_spawnattr_setpgroup(&attributes, 0);
    // argv is copied because pointersOf needs mutable strings; args and env must outlive the spawn
    // call, as argp and envp point into them.
    auto args = argv;
    auto env = environmentWith(extraEnvironment);
    auto argp = pointersOf(args);
    auto envp = pointersOf(env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
// The socket is closed before returning, so the port is only likely to stay free. Returns 0 if
// socket, bind or getsockname fails, and start skips that attempt.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool portAnswers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::filesystem::path displaySocket(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

// A display counts as free when neither its socket nor its lock file exists; an error from exists
// counts as absent.
bool displayLooksFree(int display) {
    std::error_code ec;
    return !std::filesystem::exists(displaySocket(display), ec) &&
           !std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock", ec);
}

// Keeps the last 600 characters of a log, so start failures carry the server's final messages
// without flooding the test output.
std::string fileTail(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto s = text.str();
    return s.size() > 600 ? s.substr(s.size() - 600) : s;
}

// Reads four bytes at offset as an unsigned value, most significant byte first. It throws when
// fewer than four bytes remain, so header reads never run past the dump.
std::uint32_t readWord(const std::string& dump, std::size_t offset) {
    if (offset + 4 > dump.size()) {
        throw std::runtime_error("xwd dump truncated");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(dump.data() + offset);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Counts trailing zero bits: shiftOf(0xFF00) is 8, so (value & mask) >> shift brings the channel
// down to the low bits. A zero mask gives 0.
int shiftOf(std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

// Spawns argv with stdin and stdout on pipes and stderr on /dev/null, collects everything it
// writes until end of file or the deadline, and reaps it. Returns a default result (exit code -1)
// if a pipe cannot be made or the spawn fails.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                         const std::string& input, std::chrono::milliseconds timeout) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of the child, except for the copies spawn moves onto its
    // standard descriptors.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return {};
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // After the spawn the parent closes its copies of the child's ends. While the parent still
    // held out[1], read on out[0] would never see end of file.
    const pid_t pid = spawn(argv, extraEnvironment, in[0], out[1], devNull);
    ::close(in[0]);
    ::close(out[1]);
    ::close(devNull);
    ProcessResult result;
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    // Input is written on its own thread, so a child that fills the stdout pipe before reading all
    // its stdin cannot block both sides. Closing fd afterwards gives the child end of file on
    // stdin, and a failed write stops feeding.
    std::thread feeder([fd = in[1], input] {
        std::size_t written = 0;
        while (written < input.size()) {
            const auto n = ::write(fd, input.data() + written, input.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    bool killed = false;
    while (true) {
        pollfd waiter{out[0], POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and reading stops. killed then makes the exit code
        // -1, even if the process had already exited normally.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A poll timeout or an interrupted poll goes back round, so the remaining time is
        // recomputed from the deadline.
        if (::poll(&waiter, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const auto n = ::read(out[0], buffer, sizeof buffer);
        // Zero from read is end of file: every holder of the pipe's write end has closed it.
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Joined before waitpid; the feeder ends when its writes finish or fail.
    feeder.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit reports its code; a signal, or the kill above, gives -1.
    result.exitCode = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

// Checks each PATH directory for an executable file of that name, skipping empty entries; with
// PATH unset it looks in /usr/bin and /bin.
bool commandAvailable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extraEnvironment,
                                                  const std::filesystem::path& logFile,
                                                  const std::filesystem::path& stdinFile,
                                                  const std::string& signalOnTestExit) {
    // The log is opened for appending, so several processes can share one file; the child's stdout
    // and stderr both go there.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int input = ::open(stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
    // A test killed by its runner's timeout leaves no server behind: the child
    // gets the signal when the spawning thread ends.
    auto command = argv;
    // Without setpriv the command runs as given, and no signal follows the test's exit.
    if (commandAvailable("setpriv")) {
        command.insert(command.begin(), {"setpriv", "--pdeathsig", signalOnTestExit});
    }
    pid_t pid = -1;
    // If either file cannot be opened, nothing is spawned and nullptr is returned. The parent's
    // descriptors are closed either way, since the child holds its own copies.
    if (log >= 0 && input >= 0) {
        pid = spawn(command, extraEnvironment, input, log, log);
    }
    if (log >= 0) {
        ::close(log);
    }
    if (input >= 0) {
        ::close(input);
    }
    if (pid < 0) {
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() { stop(); }

// Checks without blocking. Once the child is seen gone it is marked reaped, so later calls and
// stop never wait on that pid again.
bool ChildProcess::isRunning() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Sends SIGTERM, waits up to stopGracePeriod, then sends SIGKILL and waits without a limit. A call
// after reaping does nothing, which lets the destructor call it unconditionally.
void ChildProcess::stop() {
    if (reaped_) {
        return;
    }
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!reapUntil(pid_, std::chrono::steady_clock::now() + stopGracePeriod, &status)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
}

// mkdtemp replaces the XXXXXX in place inside pattern's buffer and creates the directory. Failure
// throws, so a VNCTestServer is never built without its directory.
TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumarest-vnc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

// Takes header fields at fixed offsets, reads each 24- or 32-bit pixel into an integer in the
// order byteOrder gives, then moves each channel through its mask. Example: 32 bits, byteOrder 0
// and bytes 33 22 11 00 give value 0x00112233; with masks 0xFF0000, 0xFF00 and 0xFF the pixel
// stores 0x112233.
XScreenImage parseXwd(const std::string& dump) {
    const auto headerSize = readWord(dump, 0);
    const auto format = readWord(dump, 8);
    const auto width = readWord(dump, 16);
    const auto height = readWord(dump, 20);
    const auto byteOrder = readWord(dump, 28);
    const auto bitsPerPixel = readWord(dump, 44);
    const auto bytesPerLine = readWord(dump, 48);
    const auto redMask = readWord(dump, 56);
    const auto greenMask = readWord(dump, 60);
    const auto blueMask = readWord(dump, 64);
    const auto colourCount = readWord(dump, 76);
    // The 16384 limit keeps width * height and the row arithmetic in range before anything is
    // allocated.
    if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width > 16384 || height > 16384) {
        throw std::runtime_error("unsupported xwd dump");
    }
    // Pixel data starts after the header and colourCount colour entries of 12 bytes each; the
    // check below makes sure every row's bytesPerLine fits in the dump.
    const std::size_t pixelsAt = headerSize + std::size_t(colourCount) * 12;
    if (pixelsAt + std::size_t(bytesPerLine) * height > dump.size()) {
        throw std::runtime_error("xwd dump truncated");
    }
    XScreenImage image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.rgb.resize(std::size_t(width) * height);
    const std::size_t bytesPerPixel = bitsPerPixel / 8;
    const auto* base = reinterpret_cast<const unsigned char*>(dump.data() + pixelsAt);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = base + std::size_t(y) * bytesPerLine + x * bytesPerPixel;
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < bytesPerPixel; ++i) {
                // byteOrder 0 puts the least significant byte first, so bytes are taken from the
                // end to build value most significant first.
                const auto byte = byteOrder == 0 ? p[bytesPerPixel - 1 - i] : p[i];
                value = (value << 8) | byte;
            }
            const auto r = (value & redMask) >> shiftOf(redMask);
            const auto g = (value & greenMask) >> shiftOf(greenMask);
            const auto b = (value & blueMask) >> shiftOf(blueMask);
            image.rgb[std::size_t(y) * width + x] = (r << 16) | (g << 8) | b;
        }
    }
    return image;
}

// Fails early with a reason if a needed program is missing. It then tries up to startAttempts
// fresh display and port pairs on one server object, whose temporary directory is kept across
// attempts. whyNot holds the last attempt's reason.
std::unique_ptr<VNCTestServer> VNCTestServer::start(const VNCServerOptions& options, std::string& whyNot) {
    const bool xvnc = options.kind == VNCServerKind::xvnc;
    for (const char* tool : xvnc ? std::vector<const char*>{"Xvnc", "vncpasswd", "xwd"}
                                 : std::vector<const char*>{"Xvfb", "x11vnc", "xwd"}) {
        if (!commandAvailable(tool)) {
            whyNot = std::string(tool) + " is not installed (scripts/install-deps)";
            return nullptr;
        }
    }
    std::mt19937 random(std::random_device{}());
    std::unique_ptr<VNCTestServer> server(new VNCTestServer());
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        int display = firstDisplay + static_cast<int>(random() % displayRange);
        // Redraws until it finds a display with no socket and no lock file.
        while (!displayLooksFree(display)) {
            display = firstDisplay + static_cast<int>(random() % displayRange);
        }
        const auto port = freeLoopbackPort();
        if (port != 0 && server->tryStart(options, display, port, whyNot)) {
            return server;
        }
    }
    return nullptr;
}

bool VNCTestServer::tryStart(const VNCServerOptions& options, int display, std::uint16_t port, std::string& whyNot) {
    // Stops anything a failed earlier attempt left behind: clients first, then the VNC server,
    // then the X server.
    clients_.clear();
    vncServer_.reset();
    xServer_.reset();
    display_ = display;
    port_ = port;
    const auto dir = directory_.path();
    const auto geometry = std::to_string(options.width) + "x" + std::to_string(options.height);
    const auto passwordFile = dir / "passwd";
    // One deadline covers the whole start, shared by the Xvfb wait and the VNC server wait.
    const auto deadline = std::chrono::steady_clock::now() + serverStartTimeout;
    // Polls for the display socket while the X process is alive; an exit or the deadline gives
    // false.
    const auto displaySocketReady = [&](ChildProcess& x) {
        while (std::chrono::steady_clock::now() < deadline && x.isRunning()) {
            if (std::filesystem::exists(displaySocket(display))) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };

    std::vector<std::string> vncArgs;
    // Xvnc is its own X server, so this path starts one process and xServer_ stays empty.
    if (options.kind == VNCServerKind::xvnc) {
        vncArgs = {"Xvnc",   displayName(), "-localhost", "-rfbport",      std::to_string(port), "-geometry", geometry,
                   "-depth", "24",          "-desktop",   "lumarest-test", "-nolisten",          "tcp"};
        if (options.password.empty()) {
            vncArgs.insert(vncArgs.end(), {"-SecurityTypes", "None"});
        } else {
            // The stored form of the password comes from vncpasswd's output and goes into a file
            // only the owner can read and write.
            const auto stored = runProcess({"vncpasswd", "-f"}, {}, options.password + "\n");
            std::ofstream(passwordFile, std::ios::binary) << stored.output;
            std::filesystem::permissions(passwordFile,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            vncArgs.insert(vncArgs.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", passwordFile.string()});
        }
    } else {
        // For x11vnc, Xvfb must be serving the display before x11vnc attaches to it.
        xServer_ = ChildProcess::start(
            {"Xvfb", displayName(), "-screen", "0", geometry + "x24", "-nolisten", "tcp", "-noreset"}, {},
            dir / "xvfb.log");
        if (!xServer_ || !displaySocketReady(*xServer_)) {
            whyNot = "Xvfb did not start: " + fileTail(dir / "xvfb.log");
            xServer_.reset();
            return false;
        }
        vncArgs = {"x11vnc",     "-display", displayName(), "-rfbport", std::to_string(port),
                   "-localhost", "-forever", "-shared",     "-q",       "-noxdamage"};
        if (options.password.empty()) {
            vncArgs.push_back("-nopw");
        } else {
            // Passes the password and file path to x11vnc -storepasswd; its output and exit code
            // are not checked.
            runProcess({"x11vnc", "-storepasswd", options.password, passwordFile.string()});
            vncArgs.insert(vncArgs.end(), {"-rfbauth", passwordFile.string()});
        }
    }
    // HOME points into the temporary directory, so anything the server writes under HOME stays
    // there and is removed with it.
    const auto log = dir / "vnc.log";
    // x11vnc hangs in its SIGTERM handler once its X server is gone.
    vncServer_ = ChildProcess::start(vncArgs, {"HOME=" + dir.string()}, log, "/dev/null",
                                     options.kind == VNCServerKind::x11vnc ? "KILL" : "TERM");
    // nullptr here means the log or stdin file could not be opened, or the spawn failed.
    if (!vncServer_) {
        whyNot = vncArgs[0] + " could not be started";
        return false;
    }
    // The server is ready only when the port accepts a connection and the display socket exists. A
    // server that exits first fails at once, with its log tail in whyNot.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!vncServer_->isRunning()) {
            whyNot = vncArgs[0] + " exited: " + fileTail(log);
            return false;
        }
        if (portAnswers(port) && std::filesystem::exists(displaySocket(display))) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    whyNot = vncArgs[0] + " did not answer within the start timeout: " + fileTail(log);
    return false;
}

// Members would otherwise be destroyed in reverse declaration order, ending Xvfb before x11vnc.
// Resetting by hand stops clients, then the VNC server, then the X server, and directory_ goes
// last with the logs.
VNCTestServer::~VNCTestServer() {
    clients_.clear();
    vncServer_.reset();
    xServer_.reset();
}

// The extra entries replace any inherited DISPLAY and XAUTHORITY, so X clients reach this server's
// display whatever the test's environment holds.
ProcessResult VNCTestServer::runOnDisplay(const std::vector<std::string>& argv, const std::string& input) {
    return runProcess(argv, {"DISPLAY=" + displayName(), "XAUTHORITY=/dev/null"}, input);
}

ChildProcess& VNCTestServer::startOnDisplay(const std::vector<std::string>& argv, const std::string& logName,
                                            const std::filesystem::path& stdinFile) {
    auto child = ChildProcess::start(argv, {"DISPLAY=" + displayName(), "XAUTHORITY=/dev/null"},
                                     directory_.path() / logName, stdinFile);
    if (!child) {
        throw std::runtime_error("could not start " + argv[0]);
    }
    // Kept in clients_ so it is stopped before the servers. The returned reference stays valid
    // while the server lives, since the vector holds pointers.
    clients_.push_back(std::move(child));
    return *clients_.back();
}

// Dumps the root window with xwd through runOnDisplay and parses it; a non-zero exit throws
// instead of parsing partial output.
XScreenImage VNCTestServer::screenshot() {
    const auto dump = runOnDisplay({"xwd", "-root", "-silent"});
    if (dump.exitCode != 0) {
        throw std::runtime_error("xwd failed");
    }
    return parseXwd(dump.output);
}

} // namespace lumarest::testing
