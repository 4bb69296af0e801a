/*
 * Sets up OpenSSL contexts fixed to TLS 1.3 and runs a TLS session over another Conn by moving
 * bytes through two memory BIOs by hand. A server context gets a fresh key and self-signed
 * certificate from AddIdentity, while the client context is built once and shared. Handshake, Read
 * and Write loop the same way: call OpenSSL under ssl_mu, send what its write BIO holds over the
 * inner connection, and on SSL_ERROR_WANT_READ feed another chunk from the inner connection into
 * the read BIO. Handshake failures, and read or write failures that leave the stream unusable, are
 * stored and returned by later calls.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <vector>

#include "base/random.h"

namespace velkaro::net {

struct TlsConfig::Impl {
  SSL_CTX* ctx = nullptr;
  bool server = false;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;
bool TlsConfig::IsServer() const { return impl_->server; }

namespace {

// Suites in order of preference; the server's order decides.
constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr int kCertValidYears = 10;
constexpr long kCertBackdateSeconds = 3600;  // tolerates clocks that run a little behind
// Plaintext handed to OpenSSL at once: four full records, one write to the inner connection.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Bytes taken from the inner connection at once: more than one full record.
constexpr std::size_t kReadChunk = 32 * 1024;

// The reason of the oldest queued OpenSSL error; empties the thread's error queue.
std::string TakeOpenSslError() {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code == 0) {
    reason = "internal error";
  } else if (const char* r = ERR_reason_error_string(code); r != nullptr) {
    reason = r;
  } else {
    reason = fmt::format("error {:08x}", code);
  }
  // Errors queued behind the first are dropped so they cannot surface as the reason of a later,
  // unrelated failure on this thread.
  ERR_clear_error();
  return reason;
}

Error TlsError(std::string_view what) { return Errorf("tls: {}", what); }

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Both roles share these settings, and pinning minimum and maximum to TLS 1.3 leaves nothing else
// to negotiate. Any failing setter returns at once, and the unique_ptr frees the half-built
// context through Impl's destructor.
Result<std::unique_ptr<TlsConfig::Impl>> NewContext(bool server) {
  auto impl = std::make_unique<TlsConfig::Impl>();
  impl->server = server;
  impl->ctx = SSL_CTX_new(TLS_method());
  SSL_CTX* ctx = impl->ctx;
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kCipherSuites) != 1 || SSL_CTX_set_num_tickets(ctx, 0) != 1) {
    return Fail(TlsError(TakeOpenSslError()));
  }
  // The server picks from its own kCipherSuites order, so TLS_AES_128_GCM_SHA256 wins whenever
  // offered; with tickets and the session cache off, no session is kept or resumed.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Neither role checks certificates, and a server sends no certificate request, so
  // PeerCertificateDer is empty on the server side.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return impl;
}

// Builds one extension from an OpenSSL configuration string; the certificate is both issuer and
// subject because it signs itself.
Result<void> AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &v3, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Fail(TlsError(TakeOpenSslError()));
  return {};
}

// A fresh key and a self-signed certificate for it, installed into `ctx`.
Result<void> AddIdentity(SSL_CTX* ctx) {
  auto fail = [] { return Fail(TlsError(TakeOpenSslError())); };
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail();
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail();
  // A random serial below 2^62 stays a positive INTEGER of at most 8 bytes.
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), RandomUint64() >> 2) != 1) {
    return fail();
  }
  // The end date is computed in UTC: the year gets kCertValidYears more and timegm normalises, so
  // a leap-day start moves to the next day when the target year has none.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += kCertValidYears;
  std::time_t until = timegm(&tm);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kCertBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), until) == nullptr) {
    return fail();
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("velkaro"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail();
  }
  // Key usage is critical and limited to signatures, which is what an ECDSA key does in the TLS
  // 1.3 handshake.
  if (auto r = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !r) return r;
  if (auto r = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !r) return r;
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail();
  // The context takes its own references to certificate and key, so the local pointers may free
  // theirs; check_private_key confirms that the two match.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fail();
  }
  return {};
}

}  // namespace

Result<TlsConfigPtr> TLSServerConfig() {
  auto impl = NewContext(true);
  if (!impl) return Fail(impl.error());
  if (auto r = AddIdentity((*impl)->ctx); !r) return Fail(r.error());
  return std::make_shared<const TlsConfig>(std::move(*impl));
}

// The static is initialised once, thread-safely, on the first call; its outcome, a failure
// included, is what every later caller gets, and all clients share one SSL_CTX.
Result<TlsConfigPtr> TlsClientConfig() {
  static const Result<TlsConfigPtr> config = []() -> Result<TlsConfigPtr> {
    auto impl = NewContext(false);
    if (!impl) return Fail(impl.error());
    return std::make_shared<const TlsConfig>(std::move(*impl));
  }();
  return config;
}

// ---- TlsConn ----

// Lock order: hs_mu, read_mu, write_mu, ssl_mu. ssl_mu is held only around OpenSSL calls,
// never while the inner connection is used.
struct TlsConn::Engine {
  TlsConfigPtr config;  // keeps the SSL_CTX alive
  SSL* ssl = nullptr;   // owns both memory BIOs
  BIO* rbio = nullptr;  // inner connection -> OpenSSL
  BIO* wbio = nullptr;  // OpenSSL -> inner connection

  std::mutex hs_mu;
  std::mutex read_mu;
  std::mutex write_mu;
  mutable std::mutex ssl_mu;

  std::atomic<bool> handshake_done{false};
  std::atomic<bool> closed{false};
  std::optional<Error> hs_err;     // under hs_mu
  std::optional<Error> read_err;   // under read_mu: the stream ended or broke
  std::optional<Error> write_err;  // under write_mu: a record may be half sent
  std::vector<char> inbuf = std::vector<char>(kReadChunk);  // under read_mu
  std::string outbuf;                                       // under write_mu

  ~Engine() { SSL_free(ssl); }

  // With ssl_mu held: moves what OpenSSL produced into `out`.
  void TakeOutputLocked(std::string& out) {
    out.clear();
    std::size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) return;
    out.resize(pending);
    int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  bool HasOutput() const {
    std::lock_guard lock(ssl_mu);
    return BIO_ctrl_pending(wbio) > 0;
  }

  void Feed(const char* data, std::size_t n) {
    std::lock_guard lock(ssl_mu);
    // A memory BIO grows as needed; it does not refuse bytes.
    BIO_write(rbio, data, static_cast<int>(n));
  }
};

TlsConn::TlsConn(ConnPtr inner, std::unique_ptr<Engine> engine)
    : inner_(std::move(inner)), engine_(std::move(engine)) {}

TlsConn::~TlsConn() = default;

Result<std::shared_ptr<TlsConn>> TlsConn::Client(ConnPtr inner, TlsConfigPtr config) {
  if (!config) {
    auto shared = TlsClientConfig();
    if (!shared) return Fail(shared.error());
    config = *shared;
  }
  return Make(std::move(inner), std::move(config), false);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Server(ConnPtr inner, TlsConfigPtr config) {
  // A client context has no certificate, so it is refused; a null config reaches Make, which
  // rejects it.
  if (config && !config->IsServer()) return Fail(TlsError("server needs a server configuration"));
  return Make(std::move(inner), std::move(config), true);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Make(ConnPtr inner, TlsConfigPtr config, bool server) {
  if (!inner || !config) return Fail(TlsError("no connection or configuration"));
  auto engine = std::make_unique<Engine>();
  engine->config = config;
  engine->ssl = SSL_new(config->impl().ctx);
  if (engine->ssl == nullptr) return Fail(TlsError(TakeOpenSslError()));
  engine->rbio = BIO_new(BIO_s_mem());
  engine->wbio = BIO_new(BIO_s_mem());
  if (engine->rbio == nullptr || engine->wbio == nullptr) {
    BIO_free(engine->rbio);
    BIO_free(engine->wbio);
    return Fail(TlsError(TakeOpenSslError()));
  }
  // An empty buffer means "more bytes needed", not the end of the stream.
  BIO_set_mem_eof_return(engine->rbio, -1);
  BIO_set_mem_eof_return(engine->wbio, -1);
  SSL_set_bio(engine->ssl, engine->rbio, engine->wbio);
  if (server) {
    SSL_set_accept_state(engine->ssl);
  } else {
    SSL_set_connect_state(engine->ssl);
  }
  return std::shared_ptr<TlsConn>(new TlsConn(std::move(inner), std::move(engine)));
}

Result<void> TlsConn::Handshake() {
  Engine& e = *engine_;
  std::lock_guard hs(e.hs_mu);
  if (e.handshake_done) return {};
  if (e.hs_err) return Fail(*e.hs_err);
  auto fail = [&](const Error& err) {
    e.hs_err = err;
    return Fail(err);
  };
  // read_mu keeps Read off the inner connection during the handshake; write_mu is taken inside it,
  // following the lock order.
  std::lock_guard rd(e.read_mu);
  for (;;) {
    int rc = 0;
    int err = SSL_ERROR_NONE;
    std::string reason;
    {
      std::lock_guard lock(e.ssl_mu);
      ERR_clear_error();
      rc = SSL_do_handshake(e.ssl);
      if (rc != 1) {
        err = SSL_get_error(e.ssl, rc);
        // The reason is taken right after the failing call; WANT_READ only asks for bytes and has
        // none.
        if (err != SSL_ERROR_WANT_READ) reason = TakeOpenSslError();
      }
    }
    {
      // Handshake messages, or the alert that tells the peer why it failed.
      std::lock_guard w(e.write_mu);
      auto r = FlushLocked();
      // Output goes out even after a failure so the alert reaches the peer; a flush error is
      // reported only if the handshake had not already failed.
      if (!r && (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ)) return fail(r.error());
    }
    if (rc == 1) {
      e.handshake_done = true;
      return {};
    }
    if (err != SSL_ERROR_WANT_READ) return fail(TlsError(reason));
    auto n = inner_->Read(e.inbuf);
    // Any failure, an inner timeout included, stays in hs_err, so later calls return it instead of
    // retrying.
    if (!n) return fail(n.error());
    e.Feed(e.inbuf.data(), *n);
  }
}

Result<void> TlsConn::EnsureHandshake() {
  if (engine_->handshake_done) return {};
  return Handshake();
}

// Loops until the write BIO is empty. A failed inner Write is stored because part of a record may
// already be on the wire, and later writes then fail the same way.
Result<void> TlsConn::FlushLocked() {
  Engine& e = *engine_;
  if (e.write_err) return Fail(*e.write_err);
  for (;;) {
    {
      std::lock_guard lock(e.ssl_mu);
      e.TakeOutputLocked(e.outbuf);
    }
    if (e.outbuf.empty()) return {};
    if (auto r = inner_->Write(e.outbuf); !r) {
      e.write_err = r.error();
      return r;
    }
  }
}

// Called after write_mu is released and by the reader; each round checks again, since OpenSSL may
// produce more while a batch is sent.
void TlsConn::FlushPending() {
  Engine& e = *engine_;
  // Whoever holds write_mu looks for output again after letting it go, so giving up when it is
  // taken loses nothing.
  while (e.HasOutput()) {
    std::unique_lock w(e.write_mu, std::try_to_lock);
    if (!w.owns_lock()) return;
    if (!FlushLocked()) return;  // the error stays with the writers
  }
}

Result<std::size_t> TlsConn::Read(std::span<char> buf) {
  Engine& e = *engine_;
  if (e.closed) return Fail(ErrClosed);
  // The handshake runs before read_mu is taken because Handshake locks read_mu itself and
  // std::mutex is not recursive.
  if (auto r = EnsureHandshake(); !r) return Fail(r.error());
  std::lock_guard rd(e.read_mu);
  if (e.read_err) return Fail(*e.read_err);
  if (buf.empty()) return 0;
  for (;;) {
    if (e.closed) return Fail(ErrClosed);
    int rc = 0;
    int err = SSL_ERROR_NONE;
    std::size_t n = 0;
    bool produced = false;
    bool partial = false;
    std::string reason;
    {
      std::lock_guard lock(e.ssl_mu);
      ERR_clear_error();
      rc = SSL_read_ex(e.ssl, buf.data(), buf.size(), &n);
      if (rc != 1) {
        err = SSL_get_error(e.ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) {
          reason = TakeOpenSslError();
        }
        // partial tells whether OpenSSL still holds bytes of an unfinished record; it decides
        // between ErrEOF and ErrUnexpectedEOF if the inner stream then ends.
        partial = SSL_has_pending(e.ssl) == 1 || BIO_ctrl_pending(e.rbio) > 0;
      }
      // Reading can make OpenSSL emit records of its own; the reader does not hold write_mu, so
      // FlushPending sends them.
      produced = BIO_ctrl_pending(e.wbio) > 0;
    }
    if (produced) FlushPending();
    if (rc == 1) return n;
    if (err == SSL_ERROR_ZERO_RETURN) {
      e.read_err = ErrEOF;
      return Fail(ErrEOF);
    }
    if (err != SSL_ERROR_WANT_READ) {
      e.read_err = TlsError(reason);
      return Fail(*e.read_err);
    }
    auto got = inner_->Read(e.inbuf);
    if (!got) {
      if (Is(got.error(), ErrEOF)) {
        // E.g. 3 bytes of a 5-byte record header left in the read BIO give ErrUnexpectedEOF; an
        // empty BIO gives ErrEOF. Either way it is stored.
        e.read_err = partial ? ErrUnexpectedEOF : ErrEOF;
        return Fail(*e.read_err);
      }
      // Nothing was consumed: after a timeout the caller may read on.
      return Fail(got.error());
    }
    e.Feed(e.inbuf.data(), *got);
  }
}

Result<void> TlsConn::Write(std::string_view data) {
  Engine& e = *engine_;
  if (e.closed) return Fail(ErrClosed);
  if (auto r = EnsureHandshake(); !r) return Fail(r.error());
  Result<void> result;
  {
    std::lock_guard w(e.write_mu);
    if (e.closed) return Fail(ErrClosed);
    if (e.write_err) return Fail(*e.write_err);
    while (!data.empty()) {
      // E.g. 150 KiB goes out as chunks of 64, 64 and 22 KiB, each sent on the inner connection
      // before the next is encrypted.
      std::size_t chunk = std::min(data.size(), kWriteChunk);
      std::size_t written = 0;
      int rc = 0;
      std::string reason;
      {
        std::lock_guard lock(e.ssl_mu);
        ERR_clear_error();
        rc = SSL_write_ex(e.ssl, data.data(), chunk, &written);
        if (rc != 1) reason = TakeOpenSslError();
        // The output is taken under the same ssl_mu, and write_mu keeps other writers from
        // slipping records in between.
        e.TakeOutputLocked(e.outbuf);
      }
      if (rc != 1) {
        e.write_err = TlsError(reason);
        result = Fail(*e.write_err);
        break;
      }
      if (auto r = inner_->Write(e.outbuf); !r) {
        e.write_err = r.error();
        result = r;
        break;
      }
      data.remove_prefix(written);
    }
  }
  FlushPending();
  return result;
}

// Sends no close_notify and flushes nothing; Read notices closed on its next round, Write before
// and after taking write_mu.
void TlsConn::Close() {
  engine_->closed = true;
  inner_->Close();
}

Result<void> TlsConn::CloseNotify() {
  Engine& e = *engine_;
  if (e.closed) return Fail(ErrClosed);
  if (!e.handshake_done) return Fail(TlsError("handshake not complete"));
  Result<void> result;
  {
    std::lock_guard w(e.write_mu);
    {
      std::lock_guard lock(e.ssl_mu);
      ERR_clear_error();
      SSL_shutdown(e.ssl);  // queues close_notify; the reply, if any, is the reader's business
      // Cleared again so nothing SSL_shutdown queued becomes a later failure's reason; the outcome
      // of sending is what is returned.
      ERR_clear_error();
    }
    result = FlushLocked();
  }
  FlushPending();
  return result;
}

// ssl_mu is held because the reader or a writer may be inside OpenSSL on the same SSL; the final 0
// means no context value.
Result<std::string> TlsConn::ExportKeyingMaterial(std::string_view label,
                                                  std::size_t length) const {
  const Engine& e = *engine_;
  if (!e.handshake_done) return Fail(TlsError("handshake not complete"));
  std::string out(length, '\0');
  std::lock_guard lock(e.ssl_mu);
  ERR_clear_error();
  if (SSL_export_keying_material(e.ssl, reinterpret_cast<unsigned char*>(out.data()), length,
                                 label.data(), label.size(), nullptr, 0, 0) != 1) {
    return Fail(TlsError(TakeOpenSslError()));
  }
  return out;
}

std::string TlsConn::CipherSuite() const {
  std::lock_guard lock(engine_->ssl_mu);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(engine_->ssl);
  if (cipher == nullptr) return "";
  const char* name = SSL_CIPHER_standard_name(cipher);
  return name != nullptr ? name : SSL_CIPHER_get_name(cipher);
}

std::string TlsConn::PeerCertificateDer() const {
  X509Ptr cert;
  {
    std::lock_guard lock(engine_->ssl_mu);
    cert.reset(SSL_get1_peer_certificate(engine_->ssl));
  }
  if (!cert) return "";
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return "";
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return der;
}

}  // namespace velkaro::net
