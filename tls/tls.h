// tls.h: the TLS layer as the engine sees it: the backend record through
// which everything reaches the one TLS backend, the per-transfer TLS settings
// that the option setter fills, the session cache entries, and the global
// and forwarding entry points.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

struct ConnFilter;
struct PollSet;

// Capability bits of a backend (TlsBackend.supports).
enum : uint32_t {
  TLS_SUPPORTS_CA_PATH = 0x01,        // a CA directory
  TLS_SUPPORTS_CERT_INFO = 0x02,      // certificate-chain information
  TLS_SUPPORTS_PINNED_KEY = 0x04,     // pinned public keys
  TLS_SUPPORTS_CTX_CALLBACK = 0x08,   // the context callback
  TLS_SUPPORTS_HTTPS_PROXY = 0x10,    // TLS to an HTTPS proxy
  TLS_SUPPORTS_TLS13_CIPHERS = 0x20,  // TLS 1.3 cipher lists
  TLS_SUPPORTS_CA_BLOB = 0x40,        // CA certificates from memory
};

// Backend ids.
inline constexpr int TLS_BACKEND_MBEDTLS = 11;

// The CA bundle and directory used when nothing else is configured.
inline constexpr char kDefaultCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr char kDefaultCaPath[] = "/etc/ssl/certs";

// The part of the TLS settings that a connection keeps and that decides
// whether a connection or a TLS session may be reused. Texts and blobs point
// at the transfer's option copies in TlsSettings, and at owned copies in a
// connection's or session entry's clone.
struct TlsConnConfig {
  char *ca_path;
  char *ca_file;
  char *issuer_cert;
  char *client_cert;
  char *cipher_list;
  char *cipher_list13;
  char *pinned_key;
  char *crl_file;
  OptionBlob *cert_blob;
  OptionBlob *ca_blob;
  OptionBlob *issuer_blob;
  char *curves;
  uint8_t ssl_options;   // the low byte of VORNOPT_SSL_OPTIONS
  uint32_t version_max;  // VORN_SSLVERSION_MAX_* (kept shifted)
  uint8_t version;       // VORN_SSLVERSION_*
  bool verify_peer;
  bool verify_host;
  bool verify_status;
  bool session_id;  // use the session cache; not compared for reuse
};

// The TLS settings of a transfer, one for the origin and one for the proxy.
struct TlsSettings {
  TlsConnConfig primary;
  int32_t verify_result;  // never set by the backend, reads 0
  vorn_ssl_ctx_callback ctx_callback;  // origin only
  void *ctx_data;
  char *cert_type;
  char *key;
  OptionBlob *key_blob;
  char *key_type;
  char *key_passwd;
  bool certinfo;
  bool falsestart;
  // The six low bits of VORNOPT_SSL_OPTIONS.
  bool enable_beast;
  bool no_revoke;
  bool no_partialchain;
  bool revoke_best_effort;
  bool native_ca_store;
  bool auto_client_cert;
};

// One slot of a TLS session cache. The slot is empty while `session` is NULL.
struct TlsSessionEntry {
  char *name;          // host name, owned
  char *conn_to_host;  // owned, or NULL
  const char *scheme;  // the handler's static scheme text
  void *session;       // backend session object
  size_t session_size;
  int32_t age;
  int remote_port;
  int conn_to_port;  // -1 when no connect-to port applied
  TlsConnConfig config;  // owned deep copy
};

// The record of one TLS backend. Every slot is filled; the tls_default_*
// functions stand in where a backend has nothing to do.
struct TlsBackend {
  int id;
  const char *name;
  uint32_t supports;  // TLS_SUPPORTS_*
  size_t data_size;   // per-connection backend data, allocated zeroed
  bool (*init)();
  void (*cleanup)();
  // Writes the version text into buf (always terminated); answers its length.
  size_t (*version)(char *buf, size_t size);
  // 1 alive, 0 dead, -1 cannot tell.
  int (*check_alive)(ConnFilter *cf, TransferHandle *xfer);
  VornCode (*shutdown)(ConnFilter *cf, TransferHandle *xfer);
  bool (*data_pending)(ConnFilter *cf, const TransferHandle *xfer);
  VornCode (*random)(TransferHandle *xfer, unsigned char *buf, size_t len);
  bool (*cert_status_request)();
  VornCode (*connect_blocking)(ConnFilter *cf, TransferHandle *xfer);
  VornCode (*connect_nonblocking)(ConnFilter *cf, TransferHandle *xfer, bool *done);
  void (*adjust_pollset)(ConnFilter *cf, TransferHandle *xfer, PollSet *ps);
  void *(*get_internals)(ConnFilter *cf, int info_kind);
  void (*close)(ConnFilter *cf, TransferHandle *xfer);
  void (*close_all)(TransferHandle *xfer);
  void (*session_free)(void *session);
  VornCode (*set_engine)(TransferHandle *xfer, const char *engine);
  VornCode (*set_engine_default)(TransferHandle *xfer);
  StringList *(*engines_list)(TransferHandle *xfer);
  bool (*false_start)();
  // May be NULL.
  VornCode (*sha256)(const unsigned char *input, size_t input_len, unsigned char *out,
                     size_t out_size);
  void (*attach)(ConnFilter *cf, TransferHandle *xfer);  // may be NULL
  void (*detach)(ConnFilter *cf, TransferHandle *xfer);  // may be NULL
  void (*free_multi_data)(void *multi_tls_data);         // may be NULL
  // Bytes received, 0 at the end, or -1 with *err set.
  ssize_t (*recv)(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len, VornCode *err);
  // Bytes sent or -1 with *err set.
  ssize_t (*send)(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                  VornCode *err);
};

// The backend in use, fixed at build time.
extern const TlsBackend *const g_tls_backend;

// Defaults for backends with nothing to do.
bool tls_default_init();
void tls_default_cleanup();
int tls_default_check_alive(ConnFilter *cf, TransferHandle *xfer);
VornCode tls_default_shutdown(ConnFilter *cf, TransferHandle *xfer);
bool tls_default_data_pending(ConnFilter *cf, const TransferHandle *xfer);
VornCode tls_default_random(TransferHandle *xfer, unsigned char *buf, size_t len);
bool tls_default_cert_status_request();
void tls_default_close_all(TransferHandle *xfer);
void tls_default_session_free(void *session);
VornCode tls_default_set_engine(TransferHandle *xfer, const char *engine);
VornCode tls_default_set_engine_default(TransferHandle *xfer);
StringList *tls_default_engines_list(TransferHandle *xfer);
bool tls_default_false_start();

// ---- Global ----

// Runs the backend's init once per process; later calls answer true at once.
bool tls_global_init();
// The backend's cleanup when initialised.
void tls_global_cleanup();
// 0 when id or name (ASCII case ignored) names the current backend, else 1.
// *available (when given) receives the NULL-terminated list of backends.
int tls_global_set_backend(int id, const char *name, const VornSslBackend ***available);
int tls_backend_id();
// True when the current backend has every bit of `bit`.
bool tls_backend_supports(const TransferHandle *xfer, uint32_t bit);

// ---- Forwarders to one backend operation each ----

size_t tls_version_text(char *buf, size_t size);
VornCode tls_random(TransferHandle *xfer, unsigned char *buf, size_t len);
bool tls_cert_status_supported();
bool tls_false_start_supported(const TransferHandle *xfer);
VornCode tls_set_engine(TransferHandle *xfer, const char *engine);
VornCode tls_set_engine_default(TransferHandle *xfer);
StringList *tls_engines_list(TransferHandle *xfer);
void tls_free_multi_data(void *multi_tls_data);
// The backend's context of the first TLS filter on that socket index, or NULL.
void *tls_get_internals(TransferHandle *xfer, int sockindex, int info_kind);

// ---- Settings ----

// Defaults of both settings: verify peer, verify host and the session cache
// on; the proxy settings start as a copy of the origin's.
void tls_settings_init(TlsSettings *origin, TlsSettings *proxy);
// When the transfer has a connection, copies the verify bits of its origin
// (or proxy) settings into that connection's config. Nothing to do until
// connections keep TLS configs.
void tls_conn_config_update_verify(TransferHandle *xfer, bool proxy);
// Frees the owned texts and blobs of a cloned config and clears them.
void tls_config_free(TlsConnConfig *config);

// ---- Session caches ----

// A zeroed table of `count` entries, or NULL.
TlsSessionEntry *tls_session_table_create(size_t count);
// Empties an entry: backend session freed, names and config copy freed.
void tls_session_kill(TlsSessionEntry *entry);
// Kills every entry and frees the table; NULL is accepted.
void tls_session_table_free(TlsSessionEntry *table, size_t count);

// ---- TLS filters ----

struct ConnFilter;
struct Connection;

// An "SSL" filter for `at`'s connection, inserted right after it.
VornCode tls_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
// The same with an "SSL-PROXY" filter (TLS to an HTTPS proxy).
VornCode tls_proxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
// An "SSL" filter pushed as the new head of the chain of `sockindex`
// (STARTTLS); the protocol then connects the chain again.
VornCode tls_filter_add(TransferHandle *xfer, Connection *conn, int sockindex);
// Removes the TLS filter of that chain after a shutdown (FTP's CCC): VORNE_OK
// or VORNE_SSL_SHUTDOWN_FAILED.
VornCode tls_filter_remove(TransferHandle *xfer, int sockindex);
