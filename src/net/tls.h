// TLS 1.3 over any Conn, so the end-to-end layer runs inside the outer one.
//
// Both ends of every connection are this program: TLS 1.3 only, TLS_AES_128_GCM_SHA256 first
// (a relayed byte is encrypted three times and it is the fastest suite here), no session
// tickets (nothing is resumed), and clients do not check the peer's certificate — the proofs
// bound to the keying-material exporter authenticate the peer instead.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace velkaro::net {

// A shared TLS context (certificate and settings), read-only once made; any thread.
class TlsConfig {
 public:
  struct Impl;
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  bool IsServer() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// A server configuration with a fresh self-signed identity: an ECDSA P-256 key and an X.509
// certificate with a random serial number in [0, 2^62-1], common name "velkaro", valid from an
// hour ago for ten years, key usage digital signature, extended key usage server
// authentication. Any thread.
Result<TlsConfigPtr> TLSServerConfig();

// The client configuration (no certificate verification), made once per process. Any thread.
Result<TlsConfigPtr> TlsClientConfig();

// A TLS connection over an inner Conn.
//
// OpenSSL's connection object must never be used by two threads at once, yet one task reads
// while others write. It works on memory buffers only: its calls run under a short internal lock
// and never block, and bytes move between those buffers and the inner connection outside that
// lock. Thread rules: the handshake on the owner's task (Read and Write run it when it has not
// run); then one reader and any number of writers (whole Writes are serialised, so records
// leave in the order they were made); Close and the deadline setters (passed to the inner
// connection) from any thread.
class TlsConn final : public Conn {
 public:
  // A client over `inner`; a null `config` means TlsClientConfig().
  static Result<std::shared_ptr<TlsConn>> Client(ConnPtr inner, TlsConfigPtr config = nullptr);
  // A server over `inner` with a configuration from TLSServerConfig.
  static Result<std::shared_ptr<TlsConn>> Server(ConnPtr inner, TlsConfigPtr config);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake once; later calls return its outcome. Bounded by the inner connection's
  // deadlines. Failures: the inner connection's error, or "tls: " and OpenSSL's reason.
  Result<void> Handshake();

  // The keying-material exporter value (RFC 8446 section 7.5) with no context, `length` bytes.
  // Needs a finished handshake.
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::size_t length) const;

  // Reads plaintext. A close_notify from the peer, or the inner stream ending between records,
  // gives ErrEOF; ending inside a record gives ErrUnexpectedEOF.
  Result<std::size_t> Read(std::span<char> buf) override;
  Result<void> Write(std::string_view data) override;
  // Closes the inner connection (no close_notify, so it never waits for the peer).
  void Close() override;
  // Sends close_notify (as a Write does: bounded by the write deadline), for a graceful end.
  Result<void> CloseNotify();

  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

  const ConnPtr& Inner() const { return inner_; }
  // The negotiated suite ("TLS_AES_128_GCM_SHA256"); empty before the handshake.
  std::string CipherSuite() const;
  // The peer's certificate in DER form; empty when there is none.
  std::string PeerCertificateDer() const;

 private:
  struct Engine;
  TlsConn(ConnPtr inner, std::unique_ptr<Engine> engine);
  static Result<std::shared_ptr<TlsConn>> Make(ConnPtr inner, TlsConfigPtr config, bool server);

  Result<void> EnsureHandshake();
  // With write_mu_ held: sends what OpenSSL produced.
  Result<void> FlushLocked();
  // After releasing write_mu_ (or on the reader): sends output nobody else will send.
  void FlushPending();

  ConnPtr inner_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace velkaro::net
