// tls_fixture.h: what the TLS unit tests share: certificates made in
// process with mbed TLS (a test CA and certificates it signs), an in-process
// TLS server on memory buffers, and a step pipe (step_pipe.h) between the
// client's TLS filter and that server which can answer try-again between
// every byte.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <string>
#include <vector>

#include "net/cfilter.h"
#include "net/connect.h"
#include "engine/transfer.h"
#include "step_pipe.h"

namespace tlsfix {

struct Identity {
  std::string cert_pem;
  std::string key_pem;
  std::string pubkey_der;  // the certificate's public key (SubjectPublicKeyInfo)
};

struct Pki {
  Identity ca;        // "vorn test CA"
  Identity server;    // localhost, IP 127.0.0.1, valid
  Identity expired;   // localhost, expired
  Identity other;     // other.example only
  Identity ip_only;   // IP 10.1.2.3 only, no name
  Identity client;    // a client certificate signed by the CA
};

// Made once per test run (EC P-256 keys, SHA-256 signatures).
const Pki &pki();

// Writes text into a new file in a fresh temporary directory; answers its name.
std::string temp_file(const std::string &name, const std::string &content);

// A TLS server configuration; connections made from it share its session cache.
struct ServerOptions {
  const Identity *identity = nullptr;  // default: pki().server
  int min_minor = MBEDTLS_SSL_MINOR_VERSION_1;
  int max_minor = MBEDTLS_SSL_MINOR_VERSION_3;
  bool require_client_cert = false;
  bool session_cache = true;
};

class ServerConfig {
 public:
  explicit ServerConfig(const ServerOptions &options = ServerOptions{});
  ~ServerConfig();
  ServerConfig(const ServerConfig &) = delete;
  ServerConfig &operator=(const ServerConfig &) = delete;

  mbedtls_ssl_config conf;
  int resumed = 0;  // handshakes that resumed a cached session

 private:
  static int cache_get(void *data, mbedtls_ssl_session *session);
  static int cache_set(void *data, const mbedtls_ssl_session *session);
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt cert_;
  mbedtls_x509_crt ca_;
  mbedtls_pk_context key_;
  mbedtls_ssl_cache_context cache_;
};

// One server connection. The client's bytes arrive in `in`; the server's
// bytes for the client wait in `out`. pump() runs the server as far as it
// can: handshake, then reading into `received`, and once `received` holds
// `respond_after` it sends `response` (after a renegotiation when asked)
// and, with close_after, a close-notify.
class ServerConn {
 public:
  explicit ServerConn(ServerConfig *config);
  ~ServerConn();
  ServerConn(const ServerConn &) = delete;
  ServerConn &operator=(const ServerConn &) = delete;

  void pump();

  std::string in;
  std::string out;
  std::string received;
  std::string respond_after;  // empty: never respond
  std::string response;
  bool renegotiate = false;
  bool close_after = true;
  bool handshake_done = false;
  bool renegotiated = false;
  bool responded = false;
  int failure = 0;  // the first hard mbed TLS error of the server
  mbedtls_ssl_context ssl;

 private:
  static int bio_send(void *ctx, const unsigned char *buf, size_t len);
  static int bio_recv(void *ctx, unsigned char *buf, size_t len);
  size_t sent_ = 0;
  bool closed_ = false;
};

// The test transport: a step pipe whose peer is a ServerConn.
struct PipeCtx : steppipe::Pipe {
  PipeCtx() { socket = -1; }
  void turn() override;
  void took(std::string_view bytes) override;

  ServerConn *server = nullptr;
  bool eof = false;  // once the server's bytes are used up: end of stream
  long calls = 0;    // turns of the peer
};

// A transfer handle and a connection to `host` (port 443, scheme HTTPS)
// whose chain 0 is an "SSL" filter over a PIPE filter.
class Client {
 public:
  explicit Client(const char *host = "localhost");
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Makes the connection's configs and the chain (options must be set first).
  void build(ServerConn *server, bool one_byte);
  // Drives the connect until done or failed; answers the result.
  VornCode handshake(long max_calls = 2000000);
  // Sends all of data (answering try-again by calling again); the result.
  VornCode send_all(const std::string &data);
  // Receives until the end of the stream or a failure; the result.
  VornCode recv_all(std::string *into, long max_calls = 2000000);
  // Frees the chain and the connection's configs.
  void teardown();

  TransferHandle *xfer = nullptr;
  std::unique_ptr<Connection> conn;
  ConnFilter *tls = nullptr;
  PipeCtx pipe;
  char errbuf[256] = {0};
  std::string host;
};

}  // namespace tlsfix
