/*
 * Applies the minimum version, the cipher list, the options and the passphrase refusal to an
 * OpenSSL context, and returns at the first setting the library rejects.
 */
#include "lan/tls_policy.h"

#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace plovex::lan {
namespace {

// An encrypted key is refused, never asked for on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Status ApplyServerTlsPolicy(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    // A failed call may leave entries in this thread's OpenSSL error queue, where a later call's
    // error check could pick them up.
    ERR_clear_error();
    return Status::Error("tls: cannot set the minimum version");
  }
  const std::string ciphers(kTls12Ciphers);
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    ERR_clear_error();
    return Status::Error("tls: cannot set the cipher list");
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  return Status::OK();
}

}  // namespace plovex::lan
