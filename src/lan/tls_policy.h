#pragma once
// The protocol and cipher policy of the agent's HTTPS listener: TLS 1.2 or newer;
// in TLS 1.2 only ECDHE key exchange with an AEAD cipher (AES-GCM or
// ChaCha20-Poly1305), so CBC suites with SHA-1 or SHA-2 MACs and static RSA key
// exchange are never negotiated; TLS 1.3 with the library's default suites (all
// AEAD). The server's cipher order is preferred; no renegotiation. A private key
// loaded into the context later is never decrypted with a passphrase (OpenSSL would
// otherwise ask for one on the terminal and wait).
//
// Errors: "tls: cannot set the minimum version", "tls: cannot set the cipher list"
// (the context is then unusable for serving).
//
// Thread safety: call on a context before it is shared.

#include <openssl/types.h>

#include <string_view>

#include "common/status.h"

namespace plovex::lan {

// The TLS 1.2 cipher list, in OpenSSL's syntax.
inline constexpr std::string_view kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

Status ApplyServerTlsPolicy(SSL_CTX* ctx);

}  // namespace plovex::lan
