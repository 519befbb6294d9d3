#pragma once

// Secrets kept as files: one folder per service (mode 0700) under
// $XDG_DATA_HOME/LumarestConnect/keychain (default ~/.local/share/...), one
// file per account (mode 0600) replaced atomically on save. Account and service
// names are encoded so that no name can reach outside its folder.
//
// Holds no state besides the service name; every call goes to the file system,
// so any thread may call. Not atomic against another writer of the same item
// beyond the single rename of a save. Failures throw
// KeychainError::unexpectedStatus with the errno value.

#include "Domain/SecretStoreProtocol.hpp"

#include <string>

namespace lumarest {

class KeychainStore final : public SecretStoreProtocol {
public:
    explicit KeychainStore(std::string service);

    const std::string& service() const { return service_; }

    void saveSecret(ByteView secret, const std::string& account) override;
    std::optional<Bytes> loadSecret(const std::string& account) override;
    void deleteSecret(const std::string& account) override;

    // The file-name form of an account or service name: bytes outside
    // [A-Za-z0-9._-], and a leading '.', become %XX; the empty name becomes "%".
    static std::string encodedName(std::string_view name);
    // The service's folder under the current user's data directory.
    std::string serviceDirectory() const;

private:
    std::string service_;
};

} // namespace lumarest
