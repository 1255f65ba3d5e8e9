/*
 * Puts TLS in front of a plain HTTP server by decrypting each connection and copying its bytes
 * both ways. MakeCertificate builds the key and certificate in memory; TlsFront::Start loads them,
 * opens the listener and then starts one thread that runs all the asynchronous work. Each accepted
 * socket becomes a Session, which handshakes, connects to the backend and runs two copy loops, Up
 * and Down. The handlers share sockets and buffers without a lock because that one thread runs
 * them all.
 */
#include "tls_front.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace plovex::devfleet {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

// The free function is a template argument, so the deleter holds no state. BIO_free_all fits the
// void signature, while BIO_free returns an int.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext appends a copy (-1 is the end), so ext is freed on success and on failure.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Relays one accepted TLS connection to the plain backend.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Tcp::socket socket, ssl::context& ctx, Tcp::endpoint backend)
      : tls_(std::move(socket), ctx), plain_(tls_.get_executor()), backend_(backend) {}

  // The Session must already be owned by a shared_ptr. Each handler captures self, which keeps the
  // object alive while an operation is pending. The backend is contacted only after a successful
  // handshake.
  void Start() {
    auto self = shared_from_this();
    tls_.async_handshake(ssl::stream_base::server, [self](boost::system::error_code ec) {
      if (ec) return self->Close();
      self->plain_.async_connect(self->backend_, [self](boost::system::error_code ec) {
        if (ec) return self->Close();
        self->Up();
        self->Down();
      });
    });
  }

 private:
  // Client to backend. The next read starts only after the whole chunk is written, so up_ is not
  // overwritten while in use and a slow backend slows the client. A read of 100 bytes writes 100,
  // not the full 16384.
  void Up() {
    auto self = shared_from_this();
    tls_.async_read_some(asio::buffer(up_), [self](boost::system::error_code ec, size_t n) {
      if (ec) return self->Close();
      asio::async_write(self->plain_, asio::buffer(self->up_, n),
                        [self](boost::system::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->Up();
                        });
    });
  }
  // Backend to client, running alongside Up with its own buffer.
  void Down() {
    auto self = shared_from_this();
    plain_.async_read_some(asio::buffer(down_), [self](boost::system::error_code ec, size_t n) {
      if (ec) {
        // The backend closed: end the TLS side properly, then close.
        self->tls_.async_shutdown([self](boost::system::error_code) { self->Close(); });
        return;
      }
      asio::async_write(self->tls_, asio::buffer(self->down_, n),
                        [self](boost::system::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->Down();
                        });
    });
  }
  // Both loops may end up here, so a second close must do no harm and errors are ignored. Closing
  // cancels the other loop's pending operations; their handlers then drop the last references to
  // the Session.
  void Close() {
    boost::system::error_code ignored;
    tls_.lowest_layer().close(ignored);
    plain_.close(ignored);
  }

  ssl::stream<Tcp::socket> tls_;
  Tcp::socket plain_;
  Tcp::endpoint backend_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

}  // namespace

Result<Certificate> MakeCertificate(bool expired) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return Status::Error("make certificate: out of memory");
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
  long day = 24 * 3600;
  // Offsets are seconds from now. The normal start lies 60 seconds back to tolerate a slightly
  // slow client clock; the expired window runs from 48 to 24 hours ago, so it is well formed but
  // over.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * day : -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : day);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("plovex-dev-fleet"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // The key must be set before the extensions, because the "hash" identifier is computed from it.
  X509_set_pubkey(cert.get(), key.get());
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return Status::Error("make certificate: extensions refused");
  }
  // The signature covers every field set above, so signing comes last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Status::Error("make certificate: signing failed");
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return Status::Error("make certificate: PEM encoding failed");
  }
  return Certificate{BioText(cert_bio.get()), BioText(key_bio.get())};
}

// Members are destroyed in reverse order: the acceptor goes before its io_context, and ctx
// outlives the sessions held by pending handlers.
struct TlsFront::Impl {
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context ioc;
  Tcp::acceptor acceptor{ioc};
  Tcp::endpoint backend;
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
      if (ec) return;  // closed
      std::make_shared<Session>(std::move(socket), ctx, backend)->Start();
      Accept();
    });
  }
};

TlsFront::TlsFront() : impl_(std::make_unique<Impl>()) {}

// Stopping does not wait for open connections. The join comes before Impl is freed because the
// handlers use it; after a failed Start there is no thread to join.
TlsFront::~TlsFront() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Status TlsFront::Start(const Certificate& cert, const std::string& host, int backend_port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Status::Error("tls front: bad host " + host);
  impl_->ctx.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->ctx.use_certificate_chain(asio::buffer(cert.cert_pem), ec);
  if (!ec) impl_->ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem, ec);
  if (ec) return Status::Error("tls front: " + ec.message());
  impl_->backend = Tcp::endpoint(address, static_cast<unsigned short>(backend_port));
  Tcp::endpoint listen(address, 0);
  // Each step runs only while ec is clear, so the first failure is the one reported.
  impl_->acceptor.open(listen.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(listen, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::Error("tls front: listen: " + ec.message());
  // An accept must be pending before the thread starts, since run() returns at once when it has no
  // work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return Status::OK();
}

// Needs a successful Start: the system picks the port at bind, and local_endpoint throws on a
// closed acceptor.
int TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace plovex::devfleet
