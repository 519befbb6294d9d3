/*
 * Derives password and device-identity storage from the three virtual primitives saveSecret,
 * loadSecret and deleteSecret. Account names are a fixed prefix or suffix joined to a device id or
 * caller prefix. Each device id therefore owns one password account, and each identity prefix owns
 * one id account and one key account. Text is checked as UTF-8 both before storing and after
 * loading.
 */
#include "Domain/SecretStoreProtocol.hpp"

#include "Domain/KeychainError.hpp"
#include "Support/Crypto.hpp"
#include "Support/Text.hpp"

namespace lumarest {

namespace {

constexpr std::string_view passwordAccountPrefix = "device-password-";
constexpr std::string_view deviceIdAccountSuffix = "-device-id";
constexpr std::string_view signingKeyAccountSuffix = "-p256-key";

} // namespace

std::string SecretStoreProtocol::passwordAccount(const Uuid& deviceId) {
    // For example, a device whose id text is U gets the account "device-password-" followed by U.
    return std::string(passwordAccountPrefix) + deviceId.toString();
}

void SecretStoreProtocol::savePassword(std::string_view password, const Uuid& deviceId) {
    // The check runs before saveSecret, so invalid text throws with nothing written.
    if (!text::isValidUtf8(password))
        throw KeychainError::encodingError();
    saveSecret(viewOf(password), passwordAccount(deviceId));
}

std::optional<std::string> SecretStoreProtocol::loadPassword(const Uuid& deviceId) {
    const std::optional<Bytes> stored = loadSecret(passwordAccount(deviceId));
    if (!stored)
        return std::nullopt;
    std::string password = stringFromBytes(*stored);
    // Stored bytes that are not UTF-8 read as absent instead of throwing, so callers see a damaged
    // entry the same way as a missing password.
    if (!text::isValidUtf8(password))
        return std::nullopt;
    return password;
}

void SecretStoreProtocol::deletePassword(const Uuid& deviceId) { deleteSecret(passwordAccount(deviceId)); }

DeviceIdentity SecretStoreProtocol::loadOrCreateDeviceIdentity(const std::string& accountPrefix,
                                                               std::string displayName) {
    const std::string idAccount = accountPrefix + std::string(deviceIdAccountSuffix);
    const std::string keyAccount = accountPrefix + std::string(signingKeyAccountSuffix);

    std::string deviceId;
    if (const std::optional<Bytes> storedId = loadSecret(idAccount)) {
        std::string text = stringFromBytes(*storedId);
        // An empty or non-UTF-8 stored id is ignored, which sends control into the branch below
        // that creates a new id and overwrites the entry.
        if (!text.empty() && text::isValidUtf8(text))
            deviceId = std::move(text);
    }
    if (deviceId.empty()) {
        deviceId = Uuid::random().toString();
        saveSecret(viewOf(deviceId), idAccount);
    }

    // The id is settled and saved before the key is looked up. If the key account is empty, the
    // stored id is kept and only a new key is generated.
    if (const std::optional<Bytes> storedKey = loadSecret(keyAccount))
        return DeviceIdentity::fromRawPrivateKeyData(std::move(deviceId), std::move(displayName), *storedKey);

    crypto::P256SigningKey key = crypto::P256SigningKey::generate();
    // The 32-byte private scalar is stored before the identity is returned, so the next call reads
    // this same key back.
    saveSecret(key.rawRepresentation(), keyAccount);
    return DeviceIdentity(std::move(deviceId), std::move(displayName), std::move(key));
}

} // namespace lumarest
