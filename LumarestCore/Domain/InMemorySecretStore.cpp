/*
 * Keeps each account's secret as a byte copy in a map guarded by one mutex. Saving to an existing
 * account replaces its bytes.
 */
#include "Domain/InMemorySecretStore.hpp"

namespace lumarest {

void InMemorySecretStore::saveSecret(ByteView secret, const std::string& account) {
    std::lock_guard guard(lock_);
    storage_[account] = Bytes(secret.begin(), secret.end());
}

std::optional<Bytes> InMemorySecretStore::loadSecret(const std::string& account) {
    std::lock_guard guard(lock_);
    const auto found = storage_.find(account);
    if (found == storage_.end())
        return std::nullopt;
    // Returned by value, so later saves or deletes do not change the caller's bytes.
    return found->second;
}

void InMemorySecretStore::deleteSecret(const std::string& account) {
    std::lock_guard guard(lock_);
    // Erasing an account that is not stored does nothing.
    storage_.erase(account);
}

} // namespace lumarest
