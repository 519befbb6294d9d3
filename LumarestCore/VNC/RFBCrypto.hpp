#pragma once

// The cryptography of the RFB client's two password-based security types:
// the VNC DES challenge response and the Apple Remote Desktop Diffie-Hellman
// credentials block. Static operations without state; any thread may call.
// Failures throw RFBError (protocolViolation or authenticationFailed).

#include "Support/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lumarest {

class RFBCrypto {
public:
    // The client's reply, sent as encryptedCredentials followed by clientPublicKey.
    struct ARDClientResponse {
        Bytes encryptedCredentials; // the 128-byte credentials block, AES-128-ECB
        Bytes clientPublicKey;      // big-endian, exactly the prime's length
    };

    // DES-ECB of the 16-byte challenge under the first 8 UTF-8 bytes of the
    // password (zero-padded), each key byte bit-reversed.
    static Bytes vncDESResponse(std::string_view password, ByteView challenge);

    // Diffie-Hellman over the server's generator and prime, MD5 of the shared
    // secret as the AES key, and the user name and password each cut to 63
    // bytes in a 128-byte block padded with random bytes.
    static ARDClientResponse ardResponse(std::uint16_t generator, ByteView prime, ByteView serverPublicKey,
                                         std::string_view username, std::string_view password);

    // The server's side of ardResponse: recovers (user name, password) from
    // a client's reply. The block must hold at least 128 bytes once decrypted.
    static std::pair<std::string, std::string> ardDecryptCredentials(ByteView prime, ByteView serverPrivateKey,
                                                                     ByteView clientPublicKey,
                                                                     ByteView encryptedCredentials);

    // count bytes from the system's secure generator.
    static Bytes randomBytes(std::size_t count);

private:
    static constexpr std::uint32_t aesEncrypt = 0;
    static constexpr std::uint32_t aesDecrypt = 1;

    // AES-128-ECB without padding: data must be a multiple of 16 bytes.
    static Bytes aes128ECB(std::uint32_t operation, ByteView key, ByteView data);
};

} // namespace lumarest
