#pragma once

// The contract of a store of small secrets kept under account names, with the
// operations every store derives from it. Implementations may be called from
// any thread; the derived operations are sequences of calls and are not atomic
// against another writer of the same accounts.

#include "ConnectProtocol/DeviceIdentity.hpp"
#include "Support/Bytes.hpp"
#include "Support/Uuid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumarest {

class SecretStoreProtocol {
public:
    virtual ~SecretStoreProtocol() = default;

    // Stores the bytes under the account, replacing what was there.
    virtual void saveSecret(ByteView secret, const std::string& account) = 0;
    // The stored bytes, or absent when the account holds nothing.
    virtual std::optional<Bytes> loadSecret(const std::string& account) = 0;
    // Removes what the account holds; an empty account is no failure.
    virtual void deleteSecret(const std::string& account) = 0;

    // Throws KeychainError::encodingError (storing nothing) when the text is not valid UTF-8.
    void savePassword(std::string_view password, const Uuid& deviceId);
    // Absent when nothing is stored or the stored bytes are not valid UTF-8.
    std::optional<std::string> loadPassword(const Uuid& deviceId);
    void deletePassword(const Uuid& deviceId);

    // The device's lasting identity: created and stored on the first call,
    // read back on every later one. The display name is never stored.
    DeviceIdentity loadOrCreateDeviceIdentity(const std::string& accountPrefix, std::string displayName);

    static std::string passwordAccount(const Uuid& deviceId);

protected:
    SecretStoreProtocol() = default;
    SecretStoreProtocol(const SecretStoreProtocol&) = default;
    SecretStoreProtocol& operator=(const SecretStoreProtocol&) = default;
};

} // namespace lumarest
