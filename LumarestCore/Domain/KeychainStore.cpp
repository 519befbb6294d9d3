/*
 * Stores each secret as one file inside a per-service folder, with the service and account names
 * encoded into file names that cannot escape the folder. saveSecret creates the folders and writes
 * a randomly named temporary file. It syncs that file, then renames it over the item, so a reader
 * sees either the old bytes or the new ones. loadSecret reads the whole file and deleteSecret
 * unlinks it. Paths are worked out again from the environment on every call. Every OS failure goes
 * through failWithErrno, and FileDescriptor closes its descriptor on every exit path.
 */
#include "Domain/KeychainStore.hpp"

#include "Domain/KeychainError.hpp"
#include "Support/Crypto.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumarest {

namespace {

constexpr const char* applicationFolder = "LumarestConnect";
constexpr const char* keychainFolder = "keychain";
constexpr const char* defaultDataHome = ".local/share";
constexpr mode_t folderMode = 0700;
constexpr mode_t itemMode = 0600;
// Encoded names never begin with '.', so temporary files cannot shadow an item.
constexpr const char* temporaryPrefix = ".tmp-";
// 8 random bytes give a 16-character hex suffix. O_EXCL at open makes a name clash fail instead of
// two saves sharing one file.
constexpr std::size_t temporarySuffixBytes = 8;
// The step by which loadSecret grows its buffer before each read.
constexpr std::size_t readChunk = 4096;

[[noreturn]] void failWithErrno(int error) { throw KeychainError::unexpectedStatus(static_cast<std::int32_t>(error)); }
// Reads errno when called, so it must follow the failing system call directly.
[[noreturn]] void failWithErrno() { failWithErrno(errno); }

// A dot is kept except in first place, so no encoded name is "." or ".." or hidden.
bool isPlainNameByte(unsigned char c, bool first) {
    // Example: "a.b" stays "a.b", while ".a" becomes "%2Ea". The dot is first there, and after it
    // is encoded the output is no longer empty.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           (c == '.' && !first);
}

// Owns a descriptor; closes it once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the failure a plain destructor would swallow.
    void close() {
        // fd_ is reset before closing, so the destructor never closes the descriptor a second
        // time, even when close fails and throws.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            failWithErrno();
    }

private:
    int fd_;
};

// An absolute XDG_DATA_HOME, else $HOME/.local/share, else the password database's home.
std::string dataHome() {
    // A relative or unset XDG_DATA_HOME falls through to the home-based default.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        home = env;
    } else {
        // Without HOME, the user's entry is looked up reentrantly. A failed lookup or a missing
        // entry is reported as ENOENT.
        struct passwd entry {};
        struct passwd* result = nullptr;
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) != 0 || result == nullptr ||
            result->pw_dir == nullptr)
            failWithErrno(ENOENT);
        home = result->pw_dir;
    }
    // Example: HOME=/home/user gives "/home/user/.local/share".
    return home + "/" + defaultDataHome;
}

// Creates each missing folder on the path; the ones created are private to the user.
void makeFolders(const std::string& path) {
    // Starts searching at index 1 so the leading '/' never yields an empty prefix. Example: "/a/b"
    // tries "/a", then "/a/b", because substr with npos takes the whole string. Existing folders
    // keep their modes.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), folderMode) == 0) {
            // The umask may narrow the mode further; the owner must keep full rights.
            if (::chmod(prefix.c_str(), folderMode) != 0)
                failWithErrno();
        } else if (errno != EEXIST) {
            failWithErrno();
        }
        if (slash == std::string::npos)
            break;
    }
}

// O_DIRECTORY makes a non-folder fail. The descriptor anchors the *at calls, so the temporary file
// and the rename stay in one folder.
int openFolder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

void writeAll(int fd, ByteView bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // A short write advances offset and the loop writes the rest; EINTR just retries.
        const ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failWithErrno();
        }
        offset += static_cast<std::size_t>(written);
    }
}

std::string temporaryName() { return temporaryPrefix + hexString(crypto::randomBytes(temporarySuffixBytes)); }

} // namespace

KeychainStore::KeychainStore(std::string service) : service_(std::move(service)) {}

// Example: "me@x" becomes "me%40x". The empty name gets "%", which no non-empty name can produce,
// because every '%' written by the encoder is followed by two hex digits.
std::string KeychainStore::encodedName(std::string_view name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (name.empty())
        return "%";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (isPlainNameByte(c, out.empty())) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string KeychainStore::serviceDirectory() const {
    return dataHome() + "/" + applicationFolder + "/" + keychainFolder + "/" + encodedName(service_);
}

void KeychainStore::saveSecret(ByteView secret, const std::string& account) {
    // The order matters: folders, temporary file, rights, data, fsync, close, rename, and finally
    // an fsync of the folder so the rename itself is durable.
    const std::string folder = serviceDirectory();
    makeFolders(folder);
    FileDescriptor dir(openFolder(folder));
    if (dir.get() < 0)
        failWithErrno();

    const std::string itemName = encodedName(account);
    const std::string tempName = temporaryName();
    // O_EXCL refuses to open a file that already has this name.
    FileDescriptor file(::openat(dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, itemMode));
    if (file.get() < 0)
        failWithErrno();
    // From here on, any failure removes the temporary file and rethrows the original error.
    // unlinkat's own result is ignored, and the item stays untouched until the rename succeeds.
    try {
        // The umask only narrows rights; set them exactly all the same.
        if (::fchmod(file.get(), itemMode) != 0)
            failWithErrno();
        writeAll(file.get(), secret);
        if (::fsync(file.get()) != 0)
            failWithErrno();
        // Closed explicitly before the rename, so a close failure is reported and the item is not
        // replaced.
        file.close();
        if (::renameat(dir.get(), tempName.c_str(), dir.get(), itemName.c_str()) != 0)
            failWithErrno();
    } catch (...) {
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        throw;
    }
    // Syncs the folder so the renamed entry survives a crash.
    if (::fsync(dir.get()) != 0)
        failWithErrno();
}

std::optional<Bytes> KeychainStore::loadSecret(const std::string& account) {
    const std::string path = serviceDirectory() + "/" + encodedName(account);
    // O_NOFOLLOW makes a symbolic link at the item's name fail instead of being followed. A
    // missing file means no secret and returns nullopt.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        failWithErrno();
    }
    Bytes out;
    for (;;) {
        const std::size_t used = out.size();
        // Grows the buffer by readChunk, reads into the new tail, then shrinks to the bytes
        // actually read. A read of 0 ends the loop, so an empty file gives a present but empty
        // secret.
        out.resize(used + readChunk);
        const ssize_t got = ::read(file.get(), out.data() + used, readChunk);
        if (got < 0) {
            if (errno == EINTR) {
                // Drops the unused tail before retrying after EINTR.
                out.resize(used);
                continue;
            }
            failWithErrno();
        }
        out.resize(used + static_cast<std::size_t>(got));
        if (got == 0)
            return out;
    }
}

void KeychainStore::deleteSecret(const std::string& account) {
    const std::string folder = serviceDirectory();
    FileDescriptor dir(openFolder(folder));
    if (dir.get() < 0) {
        // A missing folder means there is nothing to delete.
        if (errno == ENOENT)
            return;
        failWithErrno();
    }
    if (::unlinkat(dir.get(), encodedName(account).c_str(), 0) != 0) {
        // A missing item also returns quietly, so deleting twice succeeds.
        if (errno == ENOENT)
            return;
        failWithErrno();
    }
    // Syncs the folder so the removal is durable.
    if (::fsync(dir.get()) != 0)
        failWithErrno();
}

} // namespace lumarest
