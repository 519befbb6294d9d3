/*
 * Hashes the text's bytes with SHA-256 and renders the digest as hex.
 */
#include "ConnectProtocol/ClipboardDigest.hpp"

#include "Support/Crypto.hpp"

namespace lumarest {

std::string ClipboardDigest::sha256Hex(std::string_view text) { return hexString(crypto::sha256(viewOf(text))); }

} // namespace lumarest
