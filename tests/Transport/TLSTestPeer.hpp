#pragma once

// A TLS peer for the client transport's tests: a CA and a server certificate
// for "localhost" made here with OpenSSL, the CA written to a PEM file the
// client can be told to trust, and a server that completes the handshake and
// echoes what it reads.

#include "TCPTestPeers.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace lumarest::testing {

struct EVPKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for subject `name`, signed by the issuer (self-signed without one).
inline CertPtr makeCertificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                               const char* subjectAltName) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600 * 24);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCA) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    }
    X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

struct TestCertificates {
    explicit TestCertificates(const char* caName = "Lumarest Test CA") : caName(caName) {}

    const char* caName;
    KeyPtr caKey{EVP_EC_gen("P-256")};
    CertPtr ca = makeCertificate(caKey.get(), caName, nullptr, nullptr, true, nullptr);
    KeyPtr serverKey{EVP_EC_gen("P-256")};
    CertPtr server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false, "DNS:localhost");

    // Writes the CA certificate as PEM to the path.
    void writeCA(const std::filesystem::path& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_X509(f, ca.get());
        std::fclose(f);
    }
};

using TLSServerContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

inline TLSServerContext tlsServerContext(const TestCertificates& certificates) {
    TLSServerContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(context.get(), certificates.server.get());
    SSL_CTX_use_PrivateKey(context.get(), certificates.serverKey.get());
    return context;
}

// OpenSSL writes with write(): a client gone must not raise SIGPIPE on the peer's thread.
inline void blockBrokenPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// The server side of TLS on an accepted socket; ok() tells whether the handshake succeeded.
class TLSServerSession {
public:
    TLSServerSession(SSL_CTX* context, int fd) : ssl_(SSL_new(context)) {
        blockBrokenPipeSignal();
        SSL_set_fd(ssl_, fd);
        ok_ = SSL_accept(ssl_) == 1;
    }
    ~TLSServerSession() { SSL_free(ssl_); }
    TLSServerSession(const TLSServerSession&) = delete;
    TLSServerSession& operator=(const TLSServerSession&) = delete;

    bool ok() const { return ok_; }
    void writeAll(ByteView bytes) {
        if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
            throw std::runtime_error("TLS test peer: write failed");
        }
    }
    // Exactly n bytes, or fewer when the stream ends.
    Bytes readUpTo(std::size_t n) {
        Bytes out(n);
        std::size_t got = 0;
        while (got < n) {
            const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(std::min<std::size_t>(n - got, 1 << 20)));
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // One SSL_read: the count, 0 at the peer's close_notify, or -1 on a
    // failure that lastError() describes.
    int readSome(std::uint8_t* into, std::size_t n) {
        const int r = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
        if (r > 0) {
            return r;
        }
        const int error = SSL_get_error(ssl_, r);
        lastError_ =
            error == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : "TLS error " + std::to_string(error);
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    const std::string& lastError() const { return lastError_; }

private:
    SSL* ssl_;
    bool ok_ = false;
    std::string lastError_;
};

// Serves one connection: the TLS handshake, then echoes until the client closes.
// A failed handshake just ends the connection.
class TLSEchoPeer {
public:
    explicit TLSEchoPeer(const TestCertificates& certificates)
        : context_(tlsServerContext(certificates)), peer_([this](int fd) {
              blockBrokenPipeSignal();
              SSL* ssl = SSL_new(context_.get());
              SSL_set_fd(ssl, fd);
              if (SSL_accept(ssl) == 1) {
                  handshakeDone_ = true;
                  char buffer[4096];
                  int n;
                  while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                      SSL_write(ssl, buffer, n);
                  }
              }
              SSL_free(ssl);
          }) {}

    std::uint16_t port() const { return peer_.port(); }
    bool handshakeDone() const { return handshakeDone_; }

private:
    TLSServerContext context_;
    std::atomic<bool> handshakeDone_{false};
    ScriptedPeer peer_;
};

} // namespace lumarest::testing
