// tls_fixture.cpp: in-process certificates, server and transport for the
// TLS unit tests.
#include "tls_fixture.h"

#include <gtest/gtest.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509_csr.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "util/clock.h"
#include "engine/protocol.h"
#include "tls/tls.h"

namespace tlsfix {
namespace {

// Generates EC keys and certificates in memory and runs an mbed TLS server against the client's
// TLS filter without a socket. make_pki() signs the identities with one CA key, and pki() keeps
// them for the whole process. Client bytes reach the server through PipeCtx::took(), which appends
// them to ServerConn::in and pumps; what the server writes gathers in ServerConn::out until
// PipeCtx::turn() moves it to the pipe. A Client is used in the order build(), handshake(), then
// send_all() and recv_all(). A ServerConfig must outlive its connections, because they keep a
// pointer to its conf.
struct Rng {
  Rng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  }
  ~Rng() {
    // The generator holds a pointer to the entropy context from seeding, so it is freed first.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

Rng &rng() {
  static Rng r;
  return r;
}

struct Key {
  Key() {
    mbedtls_pk_init(&pk);
    // Setup allocates the EC context that mbedtls_pk_ec() hands out on the next line, so it has to
    // come before key generation.
    mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random,
                        &rng().drbg);
  }
  ~Key() { mbedtls_pk_free(&pk); }
  std::string pem() {
    unsigned char buf[2048];
    mbedtls_pk_write_key_pem(&pk, buf, sizeof(buf));
    return reinterpret_cast<char *>(buf);
  }
  std::string pub_der() {
    unsigned char buf[1024];
    int n = mbedtls_pk_write_pubkey_der(&pk, buf, sizeof(buf));
    // The DER writer fills the buffer from its end and returns the length, so the data starts at
    // sizeof(buf) - n. A 91-byte P-256 key, for example, begins at offset 933.
    return std::string(reinterpret_cast<char *>(buf) + sizeof(buf) - n, n);
  }
  mbedtls_pk_context pk;
};

// Appends one tag-length-value element. Lengths below 128 take a single byte; longer ones take
// 0x82 and two big-endian bytes, so 300 becomes 82 01 2c. Two bytes hold at most 65535.
void der_append(std::string *out, unsigned char tag, const std::string &value) {
  out->push_back(static_cast<char>(tag));
  if (value.size() < 128) {
    out->push_back(static_cast<char>(value.size()));
  } else {
    out->push_back(static_cast<char>(0x82));
    out->push_back(static_cast<char>(value.size() >> 8));
    out->push_back(static_cast<char>(value.size() & 0xff));
  }
  *out += value;
}

// Filled by position in make_pki(), so reordering or inserting fields silently changes what the
// initialisers there mean. The keys are borrowed and need to live only until make_cert() returns;
// a self-signed certificate has the same key as subject and issuer.
struct CertSpec {
  Key *subject;
  Key *issuer;
  const char *subject_name;
  const char *issuer_name;
  bool ca;
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // four bytes each
  const char *not_before = "20200101000000";
  const char *not_after = "20991231235959";
  int serial;
};

std::string make_cert(const CertSpec &s) {
  mbedtls_x509write_cert w;
  mbedtls_x509write_crt_init(&w);
  mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&w, &s.subject->pk);
  mbedtls_x509write_crt_set_issuer_key(&w, &s.issuer->pk);
  mbedtls_x509write_crt_set_subject_name(&w, s.subject_name);
  mbedtls_x509write_crt_set_issuer_name(&w, s.issuer_name);
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  mbedtls_mpi_lset(&serial, s.serial);
  mbedtls_x509write_crt_set_serial(&w, &serial);
  mbedtls_x509write_crt_set_validity(&w, s.not_before, s.not_after);
  mbedtls_x509write_crt_set_basic_constraints(&w, s.ca ? 1 : 0, -1);
  // Both identifiers are hashes of the public keys, so the subject and issuer keys must already be
  // set.
  mbedtls_x509write_crt_set_subject_key_identifier(&w);
  mbedtls_x509write_crt_set_authority_key_identifier(&w);
  if (s.ca) {
    mbedtls_x509write_crt_set_key_usage(&w, MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN);
  }
  if (!s.dns.empty() || !s.ips.empty()) {
    std::string names;
    for (const std::string &d : s.dns) {
      der_append(&names, 0x82, d);
    }
    for (const std::string &ip : s.ips) {
      der_append(&names, 0x87, ip);
    }
    std::string san;
    der_append(&san, 0x30, names);
    // The writer copies the value, so san may go out of scope before the certificate is written.
    mbedtls_x509write_crt_set_extension(&w, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                        MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
                                        reinterpret_cast<const unsigned char *>(san.data()),
                                        san.size());
  }
  unsigned char buf[4096];
  int rc = mbedtls_x509write_crt_pem(&w, buf, sizeof(buf), mbedtls_ctr_drbg_random, &rng().drbg);
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&w);
  // Checked only after both contexts are freed; EXPECT records the failure without leaving the
  // function.
  EXPECT_EQ(rc, 0);
  return reinterpret_cast<char *>(buf);
}

// The keys are locals: only their PEM and DER text survives in the returned Pki. Serial numbers
// differ from one certificate to the next under the shared issuer name.
Pki make_pki() {
  Pki p;
  Key ca_key, server_key, other_key, ip_key, client_key;
  const char *ca_name = "CN=vorn test CA";
  p.ca = {make_cert({&ca_key, &ca_key, ca_name, ca_name, true, {}, {}, "20200101000000",
                     "20991231235959", 1}),
          ca_key.pem(), ca_key.pub_der()};
  // The address is built with an explicit length of 4, because its zero bytes would otherwise end
  // the string after 0x7f.
  p.server = {make_cert({&server_key, &ca_key, "CN=localhost", ca_name, false, {"localhost"},
                         {std::string("\x7f\x00\x00\x01", 4)}, "20200101000000",
                         "20991231235959", 2}),
              server_key.pem(), server_key.pub_der()};
  // Shares server_key, names and address with p.server, so the validity end and the serial are all
  // that differ. Its pubkey_der is therefore equal to the server's as well.
  p.expired = {make_cert({&server_key, &ca_key, "CN=localhost", ca_name, false, {"localhost"},
                          {std::string("\x7f\x00\x00\x01", 4)}, "20200101000000",
                          "20210101000000", 3}),
               server_key.pem(), server_key.pub_der()};
  p.other = {make_cert({&other_key, &ca_key, "CN=other.example", ca_name, false,
                        {"other.example"}, {}, "20200101000000", "20991231235959", 4}),
             other_key.pem(), other_key.pub_der()};
  p.ip_only = {make_cert({&ip_key, &ca_key, "CN=10.1.2.3", ca_name, false, {},
                          {std::string("\x0a\x01\x02\x03", 4)}, "20200101000000",
                          "20991231235959", 5}),
               ip_key.pem(), ip_key.pub_der()};
  p.client = {make_cert({&client_key, &ca_key, "CN=vorn client", ca_name, false, {}, {},
                         "20200101000000", "20991231235959", 6}),
              client_key.pem(), client_key.pub_der()};
  return p;
}

// mbed TLS recognises PEM input only when the length counts the terminating NUL, hence size() + 1.
// ASSERT_EQ needs a void function and returns only from this one, so the caller carries on after a
// failure.
void parse_or_fail(mbedtls_x509_crt *crt, const std::string &pem) {
  ASSERT_EQ(mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char *>(pem.c_str()),
                                   pem.size() + 1),
            0);
}

}  // namespace

const Pki &pki() {
  static Pki p = make_pki();
  return p;
}

std::string temp_file(const std::string &name, const std::string &content) {
  // mkdtemp() overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/vorn-tls-XXXXXX";
  if (!mkdtemp(dir)) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  std::string path = std::string(dir) + "/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned. Binary mode keeps DER content unchanged.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// ---- Server ----

ServerConfig::ServerConfig(const ServerOptions &o) {
  const Identity &id = o.identity ? *o.identity : pki().server;
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
  mbedtls_x509_crt_init(&cert_);
  mbedtls_x509_crt_init(&ca_);
  mbedtls_pk_init(&key_);
  mbedtls_ssl_cache_init(&cache_);
  mbedtls_ssl_config_init(&conf);
  parse_or_fail(&cert_, id.cert_pem);
  parse_or_fail(&ca_, pki().ca.cert_pem);
  EXPECT_EQ(mbedtls_pk_parse_key(&key_, reinterpret_cast<const unsigned char *>(id.key_pem.c_str()),
                                 id.key_pem.size() + 1, nullptr, 0),
            0);
  // Defaults come first because they would overwrite the version limits and other settings made
  // below.
  mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                              MBEDTLS_SSL_PRESET_DEFAULT);
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg_);
  mbedtls_ssl_conf_own_cert(&conf, &cert_, &key_);
  mbedtls_ssl_conf_min_version(&conf, 3, o.min_minor);
  mbedtls_ssl_conf_max_version(&conf, 3, o.max_minor);
  mbedtls_ssl_conf_renegotiation(&conf, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
  // Without this branch the server keeps its default of not asking the client for a certificate.
  if (o.require_client_cert) {
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf, &ca_, nullptr);
  }
  // The callbacks get this object as their context instead of the bare cache, so that cache_get()
  // can count hits. Without them resumed stays 0.
  if (o.session_cache) {
    mbedtls_ssl_conf_session_cache(&conf, this, cache_get, cache_set);
  }
}

// A return of 0 means that the session the client offered was found, which is what counts as a
// resumption.
int ServerConfig::cache_get(void *data, mbedtls_ssl_session *session) {
  auto *self = static_cast<ServerConfig *>(data);
  int rc = mbedtls_ssl_cache_get(&self->cache_, session);
  if (rc == 0) {
    self->resumed++;
  }
  return rc;
}

int ServerConfig::cache_set(void *data, const mbedtls_ssl_session *session) {
  return mbedtls_ssl_cache_set(&static_cast<ServerConfig *>(data)->cache_, session);
}

ServerConfig::~ServerConfig() {
  // conf points at the cache, key, certificates and generator, so it is released before them.
  mbedtls_ssl_config_free(&conf);
  mbedtls_ssl_cache_free(&cache_);
  mbedtls_pk_free(&key_);
  mbedtls_x509_crt_free(&ca_);
  mbedtls_x509_crt_free(&cert_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

ServerConn::ServerConn(ServerConfig *config) {
  mbedtls_ssl_init(&ssl);
  mbedtls_ssl_setup(&ssl, &config->conf);
  // The callbacks keep this pointer, so a connection must stay at its address; copying is deleted
  // for that reason.
  mbedtls_ssl_set_bio(&ssl, this, bio_send, bio_recv, nullptr);
}

ServerConn::~ServerConn() { mbedtls_ssl_free(&ssl); }

// Accepts the whole buffer every time, so the server never has to wait for room to write.
int ServerConn::bio_send(void *ctx, const unsigned char *buf, size_t len) {
  static_cast<ServerConn *>(ctx)->out.append(reinterpret_cast<const char *>(buf), len);
  return static_cast<int>(len);
}

int ServerConn::bio_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *self = static_cast<ServerConn *>(ctx);
  // An empty buffer means "not yet": returning 0 here would tell mbed TLS that the peer had closed
  // the stream.
  if (self->in.empty()) {
    return MBEDTLS_ERR_SSL_WANT_READ;
  }
  size_t n = std::min(len, self->in.size());
  std::memcpy(buf, self->in.data(), n);
  self->in.erase(0, n);
  return static_cast<int>(n);
}

// Can be called any number of times: each call resumes from the state flags and sent_ and stops
// where more client bytes are needed. After a hard error or a sent close-notify it does nothing,
// so later input stays unread in `in`.
void ServerConn::pump() {
  auto note = [this](int rc) {
    if (rc < 0 && rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE &&
        failure == 0) {
      failure = rc;
    }
  };
  if (failure != 0 || closed_) {
    return;
  }
  if (!handshake_done) {
    int rc = mbedtls_ssl_handshake(&ssl);
    if (rc != 0) {
      note(rc);
      return;
    }
    handshake_done = true;
  }
  unsigned char buf[4096];
  // Drains all the data that can be decrypted now; WANT_READ is the normal way out. A return of 0
  // has no error code of its own, so it is recorded as -1.
  for (;;) {
    int rc = mbedtls_ssl_read(&ssl, buf, sizeof(buf));
    if (rc > 0) {
      received.append(reinterpret_cast<char *>(buf), rc);
      continue;
    }
    note(rc == 0 ? -1 : rc);
    break;
  }
  // The marker is searched for in everything received so far, so it is found even when it arrives
  // split over several reads.
  if (respond_after.empty() || received.find(respond_after) == std::string::npos || responded) {
    return;
  }
  // The renegotiated flag keeps a later pump from asking again while the response is still going
  // out.
  if (renegotiate && !renegotiated) {
    int rc = mbedtls_ssl_renegotiate(&ssl);
    if (rc != 0) {
      note(rc);
      return;
    }
    renegotiated = true;
  }
  // One write may take only part of the data, and sent_ survives between pumps. If 16384 bytes go
  // per call, a 40000-byte response takes 16384, 16384 and 7232.
  while (sent_ < response.size()) {
    int rc = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char *>(response.data()) + sent_,
                               response.size() - sent_);
    if (rc < 0) {
      note(rc);
      return;
    }
    sent_ += static_cast<size_t>(rc);
  }
  responded = true;
  if (close_after) {
    mbedtls_ssl_close_notify(&ssl);
    closed_ = true;
  }
}

// ---- The pipe's peer ----

void PipeCtx::turn() {
  ++calls;
  // Pump before collecting, so that output produced by this very turn is handed over too.
  server->pump();
  reply().append(server->out);
  server->out.clear();
  // A server that failed closes the connection, as a real one would.
  hold_open = !eof && server->failure == 0;
}

void PipeCtx::took(std::string_view bytes) {
  // Anything the server writes in answer stays in server->out until the next turn().
  server->in.append(bytes);
  server->pump();
}

// ---- Client ----

Client::Client(const char *h) : conn(std::make_unique<Connection>()), host(h) {
  xfer = vorn_easy_init();
  vorn_easy_setopt(xfer, VORNOPT_ERRORBUFFER, errbuf);
  // The connection borrows the characters of the host member, so that string must not change while
  // conn is in use.
  conn->host.name = host.data();
  conn->host.dispname = host.c_str();
  conn->port = conn->remote_port = 443;
  conn->handler = scheme_lookup("HTTPS");
  conn->sockets[0] = conn->sockets[1] = PLAT_BAD_SOCKET;
  xfer->conn = conn.get();
  xfer->progress.operation_start = xfer->progress.single_start = time_now();
}

// Options on xfer must be set before this call. A failed ASSERT leaves only build(), so tls is
// still null then and the test must not go on to the handshake.
void Client::build(ServerConn *server, bool one_byte) {
  ASSERT_EQ(tls_session_cache_init(xfer, 5), VORNE_OK);
  ASSERT_EQ(tls_conn_config_init(xfer, conn.get()), VORNE_OK);
  pipe.server = server;
  pipe.again_between = one_byte;
  // One-byte mode moves a single byte per step and turns on again_between, to exercise resuming at
  // each point of a TLS record.
  pipe.send_step = pipe.recv_step = one_byte ? 1 : 0;
  ConnFilter *bottom = steppipe::pipe_filter(&pipe);
  ASSERT_NE(bottom, nullptr);
  conn_filters_push(xfer, conn.get(), 0, bottom);
  ASSERT_EQ(tls_filter_add(xfer, conn.get(), 0), VORNE_OK);
  // The TLS filter was added last and is now the head of the chain, so calls through tls pass down
  // to the pipe.
  tls = conn->filters[0];
}

// VORNE_OK with done still false means call again. The call limit turns a stalled handshake into a
// timeout result instead of a hang.
VornCode Client::handshake(long max_calls) {
  for (long i = 0; i < max_calls; ++i) {
    bool done = false;
    VornCode rc = filter_connect(tls, xfer, false, &done);
    if (rc != VORNE_OK || done) {
      return rc;
    }
  }
  return VORNE_OPERATION_TIMEDOUT;
}

VornCode Client::send_all(const std::string &data) {
  size_t off = 0;
  for (long i = 0; off < data.size() && i < 10000000; ++i) {
    VornCode err = VORNE_OK;
    ssize_t n = filter_send(tls, xfer, data.data() + off, data.size() - off, &err);
    // On try-again the offset stays put, so the next call offers the same bytes from the same
    // position.
    if (n < 0) {
      if (err != VORNE_AGAIN) {
        return err;
      }
      continue;
    }
    off += static_cast<size_t>(n);
  }
  return off == data.size() ? VORNE_OK : VORNE_OPERATION_TIMEDOUT;
}

VornCode Client::recv_all(std::string *into, long max_calls) {
  char buf[3000];
  for (long i = 0; i < max_calls; ++i) {
    VornCode err = VORNE_OK;
    ssize_t n = filter_recv(tls, xfer, buf, sizeof(buf), &err);
    // Zero is the end of the stream and the only successful exit. Bytes appended before an error
    // or the call limit remain in `into`.
    if (n == 0) {
      return VORNE_OK;
    }
    if (n < 0) {
      if (err != VORNE_AGAIN) {
        return err;
      }
      continue;
    }
    into->append(buf, static_cast<size_t>(n));
  }
  return VORNE_OPERATION_TIMEDOUT;
}

void Client::teardown() {
  // The chain goes before the configs it was built from, and tls is cleared because it pointed
  // into that chain.
  conn_filters_destroy(xfer, conn.get(), 0);
  tls = nullptr;
  tls_conn_config_free(conn.get());
}

Client::~Client() {
  teardown();
  // conn is owned by this object and not by the handle, so it is detached before the handle is
  // cleaned up.
  xfer->conn = nullptr;
  vorn_easy_cleanup(xfer);
}

}  // namespace tlsfix
