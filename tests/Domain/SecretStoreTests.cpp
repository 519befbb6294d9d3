/*
 * Checks the secret stores against one shared contract: saving, replacing, loading and deleting
 * raw bytes; passwords stored as UTF-8 under an account built from the upper-case form of a device
 * UUID; and a device identity created once from an id item and a key item, then reloaded. The
 * contract runs against both the in-memory store and KeychainStore, and TemporaryDataHome points
 * XDG_DATA_HOME at a fresh folder for each test, so file items land there. RecordingStore wraps
 * the in-memory store to show which accounts a derived operation saved, and in what order. Further
 * tests check KeychainStore's folder layout, permissions, handling of odd names and the errno
 * carried by its errors.
 */
#include "Domain/InMemorySecretStore.hpp"
#include "Domain/KeychainError.hpp"
#include "Domain/KeychainStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <vector>

using namespace lumarest;
namespace fs = std::filesystem;

namespace {

// Service name used for KeychainStore; it becomes the last folder of the service directory.
constexpr const char* service = "app.lumarest.connect.test";
// Identity items are stored under this prefix followed by "-device-id" and "-p256-key".
constexpr const char* prefix = "lumarest-connect-server";

// Points XDG_DATA_HOME at a fresh temporary folder for the test's lifetime.
class TemporaryDataHome {
public:
    // mkdtemp fills in the XXXXXX in place, so the pattern string holds the created folder's path
    // afterwards.
    TemporaryDataHome() {
        std::string pattern = (fs::temp_directory_path() / "lumarest-keychain-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // Any old value is kept so the destructor can put it back.
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old != nullptr)
            previous_ = old;
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    }
    // Restores the variable before removing the folder; removal errors are ignored, so the
    // destructor does not throw.
    ~TemporaryDataHome() {
        if (previous_)
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    // Empty when the variable was unset, which tells the destructor to unset it rather than set it
    // to an empty string.
    std::optional<std::string> previous_;
};

// Records every save so tests can tell what a derived operation wrote.
class RecordingStore final : public SecretStoreProtocol {
public:
    // Only saves are recorded; loads and deletes pass straight through to the inner store.
    void saveSecret(ByteView secret, const std::string& account) override {
        saves.push_back(account);
        inner.saveSecret(secret, account);
    }
    std::optional<Bytes> loadSecret(const std::string& account) override { return inner.loadSecret(account); }
    void deleteSecret(const std::string& account) override { inner.deleteSecret(account); }

    // Public so tests can clear saves between steps and reach the stored items.
    InMemorySecretStore inner;
    std::vector<std::string> saves;
};

// lstat reads a symlink's own mode rather than its target's; failure gives 0, which matches no
// expected mode. The mask keeps the permission, setuid, setgid and sticky bits.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// directory_iterator skips . and .., so the set holds only real entries, hidden ones included.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

// status() keeps the number it was given, and what() returns the same text as description().
TEST(KeychainError, Descriptions) {
    EXPECT_EQ(KeychainError::unexpectedStatus(-25293).description(), "Keychain operation failed with status -25293.");
    EXPECT_EQ(KeychainError::unexpectedStatus(13).description(), "Keychain operation failed with status 13.");
    EXPECT_STREQ(KeychainError::unexpectedStatus(0).what(), "Keychain operation failed with status 0.");
    EXPECT_EQ(KeychainError::encodingError().description(), "Failed to encode secret for Keychain storage.");
    EXPECT_EQ(KeychainError::unexpectedStatus(-1).kind(), KeychainError::Kind::unexpectedStatus);
    EXPECT_EQ(KeychainError::unexpectedStatus(-1).status(), -1);
}

// The contract, run against both stores.
class SecretStoreContract : public testing::TestWithParam<std::string> {
protected:
    // Any parameter other than "memory" gives a KeychainStore.
    std::unique_ptr<SecretStoreProtocol> makeStore() {
        if (GetParam() == "memory")
            return std::make_unique<InMemorySecretStore>();
        return std::make_unique<KeychainStore>(service);
    }
    // As a member, the data folder is set up before each test body makes its store and is removed
    // after it.
    TemporaryDataHome home_;
};

// An empty value loads as empty bytes, not nullopt, and deleting one item leaves the others.
TEST_P(SecretStoreContract, SaveReplaceLoadDelete) {
    auto store = makeStore();
    EXPECT_EQ(store->loadSecret("a"), std::nullopt);
    EXPECT_NO_THROW(store->deleteSecret("a")); // deleting nothing is no failure

    store->saveSecret(bytesFromString("first"), "a");
    store->saveSecret(Bytes{}, "empty");
    store->saveSecret(Bytes{0, 0xFF, 0}, "binary");
    EXPECT_EQ(store->loadSecret("a"), bytesFromString("first"));
    EXPECT_EQ(store->loadSecret("empty"), Bytes{});
    EXPECT_EQ(store->loadSecret("binary"), (Bytes{0, 0xFF, 0}));

    // A longer value followed by a shorter one must load as exactly "x", with nothing left over
    // from the longer value.
    store->saveSecret(bytesFromString("second, longer than the first"), "a");
    EXPECT_EQ(store->loadSecret("a"), bytesFromString("second, longer than the first"));
    store->saveSecret(bytesFromString("x"), "a");
    EXPECT_EQ(store->loadSecret("a"), bytesFromString("x"));

    store->deleteSecret("a");
    EXPECT_EQ(store->loadSecret("a"), std::nullopt);
    EXPECT_EQ(store->loadSecret("empty"), Bytes{});
}

// The password is stored as UTF-8 under "device-password-" plus the upper-case UUID, so the lower-
// and upper-case forms of one UUID reach the same item.
TEST_P(SecretStoreContract, PasswordsUseCanonicalUpperCaseAccount) {
    auto store = makeStore();
    const auto lower = *Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const auto upper = *Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    store->savePassword("s\u00E9cret \U0001F511", lower);
    EXPECT_EQ(store->loadPassword(upper), "s\u00E9cret \U0001F511");
    EXPECT_EQ(store->loadSecret("device-password-E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
              bytesFromString("s\u00E9cret \U0001F511"));

    // A stored item that is not valid UTF-8 makes loadPassword return nullopt instead of throwing.
    store->saveSecret(Bytes{0xC3, 0x28}, "device-password-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(store->loadPassword(lower), std::nullopt); // not UTF-8

    const Uuid other = Uuid::random();
    // Invalid UTF-8 throws an encodingError before anything is written, so no item appears under
    // that UUID's account.
    try {
        store->savePassword("bad \xFF", other);
        ADD_FAILURE() << "invalid UTF-8 was stored";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind(), KeychainError::Kind::encodingError);
    }
    EXPECT_EQ(store->loadSecret(SecretStoreProtocol::passwordAccount(other)), std::nullopt);

    store->deletePassword(upper);
    EXPECT_EQ(store->loadPassword(lower), std::nullopt);
}

// The first call stores a 36-character canonical UUID and the raw private key. The second returns
// the same id and key, but the display name comes from the call.
TEST_P(SecretStoreContract, IdentityIsCreatedOnceAndReloaded) {
    auto store = makeStore();
    const DeviceIdentity first = store->loadOrCreateDeviceIdentity(prefix, "Mac");
    ASSERT_EQ(first.deviceId().size(), 36u);
    EXPECT_EQ(Uuid::fromString(first.deviceId())->toString(), first.deviceId());
    EXPECT_EQ(store->loadSecret(std::string(prefix) + "-device-id"), bytesFromString(first.deviceId()));
    EXPECT_EQ(store->loadSecret(std::string(prefix) + "-p256-key"), first.privateKey().rawRepresentation());

    const DeviceIdentity second = store->loadOrCreateDeviceIdentity(prefix, "Renamed Mac");
    EXPECT_EQ(second.deviceId(), first.deviceId());
    EXPECT_EQ(second.publicKeyData(), first.publicKeyData());
    EXPECT_EQ(second.displayName(), "Renamed Mac");

    // Another prefix is another identity.
    EXPECT_NE(store->loadOrCreateDeviceIdentity("other", "Mac").deviceId(), first.deviceId());
}

// Names each instantiation by its parameter, so failures read as .../memory or .../keychain.
INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreContract, testing::Values("memory", "keychain"),
                         [](const auto& info) { return info.param; });

// The id item is saved before the key item, and once both exist a second call writes nothing.
TEST(SecretStore, IdentitySavesIdThenKeyAndLaterCallsWriteNothing) {
    RecordingStore store;
    const DeviceIdentity identity = store.loadOrCreateDeviceIdentity(prefix, "Mac");
    EXPECT_EQ(store.saves,
              (std::vector<std::string>{std::string(prefix) + "-device-id", std::string(prefix) + "-p256-key"}));
    store.saves.clear();
    EXPECT_EQ(store.loadOrCreateDeviceIdentity(prefix, "Mac").deviceId(), identity.deviceId());
    EXPECT_TRUE(store.saves.empty());
}

// An empty or non-UTF-8 id item is replaced by a new UUID, and only the id account is written; the
// key item is reused, so the public key stays the same.
TEST(SecretStore, UnusableIdItemIsReplacedAndTheKeyKept) {
    const std::string idAccount = std::string(prefix) + "-device-id";
    const std::string keyAccount = std::string(prefix) + "-p256-key";
    for (const Bytes& badId : {Bytes{}, Bytes{0xFF, 0xFE, 0x41}}) {
        RecordingStore store;
        const DeviceIdentity original = store.loadOrCreateDeviceIdentity(prefix, "Mac");
        store.saveSecret(badId, idAccount);
        store.saves.clear();

        const DeviceIdentity again = store.loadOrCreateDeviceIdentity(prefix, "Mac");
        EXPECT_NE(again.deviceId(), original.deviceId());
        EXPECT_TRUE(Uuid::fromString(again.deviceId()));
        EXPECT_EQ(again.publicKeyData(), original.publicKeyData());
        EXPECT_EQ(store.saves, std::vector<std::string>{idAccount});
    }

    // An id with spaces is kept as it is, untrimmed.
    InMemorySecretStore store;
    // An id that is not a UUID is still used as stored, spaces included.
    store.saveSecret(bytesFromString(" my id "), idAccount);
    EXPECT_EQ(store.loadOrCreateDeviceIdentity(prefix, "Mac").deviceId(), " my id ");

    // A lost key item gives a new key under the old id.
    const DeviceIdentity before = store.loadOrCreateDeviceIdentity(prefix, "Mac");
    store.deleteSecret(keyAccount);
    const DeviceIdentity after = store.loadOrCreateDeviceIdentity(prefix, "Mac");
    EXPECT_EQ(after.deviceId(), before.deviceId());
    EXPECT_NE(after.publicKeyData(), before.publicKeyData());
}

// A key item of 31 or 33 bytes, or 32 zero bytes, throws CryptoError. Nothing is written, so both
// bad items stay as they were.
TEST(SecretStore, UnusableKeyItemFailsAndLeavesBothItems) {
    const std::string idAccount = std::string(prefix) + "-device-id";
    const std::string keyAccount = std::string(prefix) + "-p256-key";
    for (const Bytes& badKey : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0)}) {
        RecordingStore store;
        store.saveSecret(bytesFromString("DEVICE"), idAccount);
        store.saveSecret(badKey, keyAccount);
        store.saves.clear();
        EXPECT_THROW(store.loadOrCreateDeviceIdentity(prefix, "Mac"), CryptoError) << badKey.size();
        EXPECT_TRUE(store.saves.empty());
        EXPECT_EQ(store.loadSecret(idAccount), bytesFromString("DEVICE"));
        EXPECT_EQ(store.loadSecret(keyAccount), badKey);
    }
}

// Items live on disk under the data home, so a second store for the same service reloads the same
// identity, and another service name reads from another folder.
TEST(KeychainStore, ItemsPersistAcrossStoresAndServicesAreSeparate) {
    TemporaryDataHome home;
    const DeviceIdentity identity = KeychainStore(service).loadOrCreateDeviceIdentity(prefix, "Mac");
    const DeviceIdentity reloaded = KeychainStore(service).loadOrCreateDeviceIdentity(prefix, "Mac");
    EXPECT_EQ(reloaded.deviceId(), identity.deviceId());
    EXPECT_EQ(reloaded.publicKeyData(), identity.publicKeyData());

    KeychainStore other("app.lumarest.other");
    EXPECT_EQ(other.loadSecret(std::string(prefix) + "-device-id"), std::nullopt);
    // The layout is data home, then LumarestConnect, then keychain, then the service name.
    EXPECT_EQ(KeychainStore(service).serviceDirectory(),
              (home.root() / "LumarestConnect" / "keychain" / service).string());
}

// Folders get mode 0700 and items 0600 even under umask 0. Replacing an item under umask 0277
// still gives 0600 with the new contents.
TEST(KeychainStore, FoldersAndItemsArePrivateWhateverTheUmask) {
    TemporaryDataHome home;
    // umask returns the old mask, which is put back before the checks below.
    const mode_t previous = ::umask(0);
    KeychainStore store(service);
    store.saveSecret(bytesFromString("one"), "account");
    const fs::path folder = store.serviceDirectory();
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    EXPECT_EQ(modeOf(folder / "account"), 0600u);

    ::umask(0277); // would leave a fresh file read-only
    store.saveSecret(bytesFromString("two"), "account");
    ::umask(previous);
    EXPECT_EQ(modeOf(folder / "account"), 0600u);
    EXPECT_EQ(store.loadSecret("account"), bytesFromString("two"));
    // The replacement leaves no temporary file behind.
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{"account"});
}

// Accounts with separators, dots, an embedded NUL, percent signs, non-ASCII text and newlines each
// get their own regular file in the service folder, and deleting them all leaves it empty.
TEST(KeychainStore, HostileNamesStayInsideTheirFolder) {
    TemporaryDataHome home;
    const std::vector<std::string> accounts = {
        "",    ".", "..",      "/",      "../../escape", "a/b", "/etc/passwd", std::string("nul\0x", 5),
        "%41", "A", ".hidden", "tmp-.x", "caf\u00E9",    "-",   "_",           "a b\n",
    };
    // Even a service name that climbs upward ends up as a single folder inside the keychain
    // folder.
    KeychainStore store("../../outside");
    for (std::size_t i = 0; i < accounts.size(); ++i)
        store.saveSecret(bytesFromString(std::to_string(i)), accounts[i]);
    for (std::size_t i = 0; i < accounts.size(); ++i)
        EXPECT_EQ(store.loadSecret(accounts[i]), bytesFromString(std::to_string(i))) << i;

    // Every item is a plain file directly in the service folder, itself inside the keychain folder.
    const fs::path keychain = home.root() / "LumarestConnect" / "keychain";
    EXPECT_EQ(entriesOf(home.root()), std::set<std::string>{"LumarestConnect"});
    EXPECT_EQ(entriesOf(keychain).size(), 1u);
    const fs::path folder = store.serviceDirectory();
    EXPECT_EQ(fs::path(folder).parent_path(), keychain);
    const auto names = entriesOf(folder);
    // Sixteen accounts give sixteen files, so no two accounts share one, and no file name starts
    // with a dot.
    EXPECT_EQ(names.size(), accounts.size());
    for (const auto& name : names) {
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
        EXPECT_NE(name.front(), '.') << name;
    }

    for (const auto& account : accounts)
        store.deleteSecret(account);
    EXPECT_TRUE(entriesOf(folder).empty());
}

// A missing item is no failure. Other filesystem failures throw unexpectedStatus carrying the
// errno value.
TEST(KeychainStore, FileSystemFailuresCarryTheErrno) {
    TemporaryDataHome home;
    KeychainStore store(service);
    // Loading and deleting before anything was saved is not a failure.
    EXPECT_EQ(store.loadSecret("a"), std::nullopt);
    EXPECT_NO_THROW(store.deleteSecret("a"));

    // A plain file where the keychain folder belongs: every operation fails with ENOTDIR.
    fs::create_directories(home.root() / "LumarestConnect");
    // A regular file named keychain blocks every path below it, so save, load and delete each fail
    // with ENOTDIR.
    std::ofstream(home.root() / "LumarestConnect" / "keychain") << "in the way";
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"save", [&] { store.saveSecret(bytesFromString("x"), "a"); }},
        {"load", [&] { store.loadSecret("a"); }},
        {"delete", [&] { store.deleteSecret("a"); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name << " did not fail";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.kind(), KeychainError::Kind::unexpectedStatus) << name;
            EXPECT_EQ(error.status(), ENOTDIR) << name;
        }
    }
    fs::remove(home.root() / "LumarestConnect" / "keychain");

    // An item that is a folder cannot be read.
    fs::create_directories(fs::path(store.serviceDirectory()) / "a");
    try {
        store.loadSecret("a");
        ADD_FAILURE() << "load of a folder did not fail";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), EISDIR);
    }
}

// A relative XDG_DATA_HOME is ignored and HOME/.local/share is used instead. HOME is restored
// here, and the fixture restores XDG_DATA_HOME.
TEST(KeychainStore, RelativeDataHomeIsIgnoredForHome) {
    TemporaryDataHome home;
    const char* oldHome = std::getenv("HOME");
    const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
    ::setenv("HOME", home.root().c_str(), 1);
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(KeychainStore(service).serviceDirectory(),
              (home.root() / ".local/share/LumarestConnect/keychain" / service).string());
    if (savedHome)
        ::setenv("HOME", savedHome->c_str(), 1);
    else
        ::unsetenv("HOME");
}
