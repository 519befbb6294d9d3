#pragma once

#include "Domain/SecretStoreProtocol.hpp"

#include <map>
#include <mutex>

namespace lumarest {

// Secrets kept in memory only; lost with the object. Thread-safe: each
// operation holds the lock for its whole body. Never fails.
class InMemorySecretStore final : public SecretStoreProtocol {
public:
    InMemorySecretStore() = default;

    void saveSecret(ByteView secret, const std::string& account) override;
    std::optional<Bytes> loadSecret(const std::string& account) override;
    void deleteSecret(const std::string& account) override;

private:
    std::mutex lock_;
    std::map<std::string, Bytes> storage_;
};

} // namespace lumarest
