// tls.h: the TLS layer as the engine sees it: the backend record through
// which everything reaches the one TLS backend, the per-transfer TLS settings
// that the option setter fills, the per-connection configuration that decides
// reuse, the session cache, the two TLS filter types ("SSL" to the origin,
// "SSL-PROXY" to an HTTPS proxy) and the functions that put them into a
// chain, and the public-key pinning check.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "util/timevalue.h"
#include "vorn/vorn.h"

struct Connection;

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

// ---- Settings and connection configs ----

// Defaults of both settings: verify peer, verify host and the session cache
// on; the proxy settings start as a copy of the origin's.
void tls_settings_init(TlsSettings *origin, TlsSettings *proxy);
// Points the texts and blobs of both settings at the handle's option copies
// (nothing is duplicated; the handle keeps ownership). The proxy settings
// have no curve list of their own. Always VORNE_OK.
VornCode tls_settings_load_strings(TransferHandle *xfer);

// Exact equality of two blobs: both absent, or the same length and bytes.
bool tls_blob_equal(const OptionBlob *a, const OptionBlob *b);
// Every field that decides reuse, compared exactly (texts case-sensitively,
// two absent texts equal). The session-cache bit takes no part.
bool tls_config_match(const TlsConnConfig *a, const TlsConnConfig *b);
// Deep copy of source into target (which should start zeroed). False at the
// first failed allocation; what was copied stays in target for
// tls_config_free.
bool tls_config_clone(const TlsConnConfig *source, TlsConnConfig *target);
// Frees the owned texts and blobs of a cloned config and clears them.
void tls_config_free(TlsConnConfig *config);
// The same match with NULL allowed (two NULLs equal, one NULL not).
bool tls_conn_config_match(const TlsConnConfig *a, const TlsConnConfig *b);
// tls_config_clone that leaves target empty on VORNE_OUT_OF_MEMORY. A
// transfer's settings point at its option texts only after
// tls_settings_load_strings; tls_conn_config_init does both.
VornCode tls_conn_config_clone(const TlsConnConfig *source, TlsConnConfig *target);

// The connection's two configs (origin and proxy), deep copies of the
// transfer's settings (loaded from the options first). Configs the
// connection already had are replaced. VORNE_OUT_OF_MEMORY leaves none.
VornCode tls_conn_config_init(TransferHandle *xfer, Connection *conn);
// Frees both configs of the connection (NULL conn or configs are fine).
void tls_conn_config_free(Connection *conn);
// Whether the transfer's current origin (proxy: proxy) settings match the
// connection's config, so that the connection may carry the transfer. A
// connection without a config never matches.
bool tls_config_match_conn(TransferHandle *xfer, const Connection *conn, bool proxy);
// When the transfer has a connection, copies the verify bits of its origin
// (or proxy) settings into that connection's config.
void tls_conn_config_update_verify(TransferHandle *xfer, bool proxy);
// The version settings of the origin: false, with a message, for a minimum
// above 7 or a maximum below the minimum.
bool tls_check_version_option(TransferHandle *xfer);

// ---- Session caches ----

// A zeroed table of `count` entries, or NULL. The table carries its own age
// counter (starting at 1) for a handle that owns it.
TlsSessionEntry *tls_session_table_create(size_t count);
// Empties an entry: backend session freed, names and config copy freed.
void tls_session_kill(TlsSessionEntry *entry);
// Kills every entry and frees the table; NULL is accepted.
void tls_session_table_free(TlsSessionEntry *table, size_t count);
// At transfer start: unless the handle uses a share's table or already has
// one, its own table of `count` entries. VORNE_OUT_OF_MEMORY when it cannot
// be made.
VornCode tls_session_cache_init(TransferHandle *xfer, size_t count);
// At handle close: the handle's own table (not a share's) is emptied and
// freed, then the backend's close-all runs.
void tls_session_cache_close_all(TransferHandle *xfer);
// The share's lock of kind VORN_LOCK_DATA_TLS_SESSION, only when the
// handle's share shares sessions.
void tls_session_lock(TransferHandle *xfer);
void tls_session_unlock(TransferHandle *xfer);
// Looks up a session for the filter's peer. Answers true when NO usable
// session was found (*session NULL); false with *session (and *size when
// given) set when one was, refreshing its age. Call between lock and unlock.
bool tls_session_get(ConnFilter *cf, TransferHandle *xfer, void **session, size_t *size);
// Stores a backend session for the filter's peer in a free slot or in place
// of the oldest. *added (when given) tells whether the cache took ownership
// of the session; when it did not, the caller still owns it (no table:
// VORNE_OK with nothing added; VORNE_OUT_OF_MEMORY with the slot left empty).
VornCode tls_session_add(ConnFilter *cf, TransferHandle *xfer, void *session, size_t size,
                         bool *added);
// Empties the entry that holds that session object (the first match).
void tls_session_delete(TransferHandle *xfer, void *session);

// ---- TLS filters ----

enum TlsConnState : uint8_t {
  TLS_STATE_NONE = 0,
  TLS_STATE_NEGOTIATING = 1,
  TLS_STATE_COMPLETE = 2,
};

// The backend's connect step (kept in the filter context so that the poll
// set can follow it).
enum TlsConnectStep : uint8_t {
  TLS_STEP_CONFIGURE = 0,
  TLS_STEP_HANDSHAKE = 1,
  TLS_STEP_WAIT_READ = 2,
  TLS_STEP_WAIT_WRITE = 3,
  TLS_STEP_FINISH = 4,
  TLS_STEP_DONE = 5,
};

// Application protocols a backend may offer (this backend offers none).
inline constexpr size_t kAlpnMaxEntries = 3;
inline constexpr size_t kAlpnMaxName = 9;
struct AlpnSpec {
  char entries[kAlpnMaxEntries][kAlpnMaxName + 1];
  size_t count;
};

// Who the filter talks to.
struct TlsPeer {
  char *hostname;     // owned copy
  char *dispname;     // owned copy, or == hostname when the same
  char *sni;          // owned lower-case copy without a trailing dot, or NULL
  bool is_ip_address;  // an IPv4 literal: no SNI, the certificate's IP names are checked
};

struct TlsFilterCtx {
  TlsConnState state;
  TlsConnectStep connect_step;
  TlsPeer peer;
  const AlpnSpec *alpn;  // static, or NULL
  void *backend;         // zeroed block of g_tls_backend->data_size bytes
  TransferHandle *xfer;  // the transfer driving the filter right now
  TimeValue handshake_done;
  int port;
};

extern const FilterType kTlsFilterType;       // "SSL": TLS to the origin
extern const FilterType kTlsProxyFilterType;  // "SSL-PROXY": TLS to an HTTPS proxy

// A new unconnected "SSL" filter for conn (not linked). On failure *out is
// NULL and nothing is left allocated (VORNE_OUT_OF_MEMORY).
VornCode tls_filter_create(ConnFilter **out, TransferHandle *xfer, Connection *conn);
// An "SSL" filter for `at`'s connection, inserted right after it.
VornCode tls_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
// The same with an "SSL-PROXY" filter (TLS to an HTTPS proxy).
VornCode tls_proxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
// An "SSL" filter pushed as the new head of the chain of `sockindex`
// (STARTTLS); the protocol then connects the chain again.
VornCode tls_filter_add(TransferHandle *xfer, Connection *conn, int sockindex);
// Removes the first "SSL" filter of that chain after the backend's shutdown
// (FTP's CCC): VORNE_OK (also when there is none) or
// VORNE_SSL_SHUTDOWN_FAILED (the filter is removed all the same).
VornCode tls_filter_remove(TransferHandle *xfer, int sockindex);

// The "http/1.1" list when the connection wants ALPN, else NULL.
const AlpnSpec *tls_alpn_spec_for(int http_version, bool alpn_wanted);
bool tls_filter_is_proxy(const ConnFilter *cf);
// The connection's proxy or origin config for the filter (NULL when the
// connection has none).
TlsConnConfig *tls_filter_conn_config(const ConnFilter *cf);
// The transfer's proxy or origin settings for the filter.
TlsSettings *tls_filter_settings(const ConnFilter *cf, TransferHandle *xfer);
// Peer names from the connection (the proxy's for "SSL-PROXY").
// VORNE_OUT_OF_MEMORY leaves the peer empty.
VornCode tls_peer_init(TlsPeer *peer, ConnFilter *cf);
void tls_peer_free(TlsPeer *peer);
// The poll set a backend uses while connecting: the filter's socket for
// writing in TLS_STEP_WAIT_WRITE, else for reading.
void tls_default_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps);

// ---- Pinning and certificate information ----

// Checks a peer's DER public key against the pinned setting: either
// "sha256//<base64>" items joined by ";", or the name of a file holding the
// key as DER or PEM. VORNE_OK when nothing is pinned or it matches,
// VORNE_PINNED_KEY_MISMATCH otherwise (also for an unusable pin file),
// VORNE_OUT_OF_MEMORY.
VornCode tls_pinned_key_check(TransferHandle *xfer, const char *pinned, const unsigned char *key,
                              size_t key_len);
// The pin file's test on its content: the DER key itself (same length), or
// a PEM public-key block holding it.
bool tls_pin_data_matches(const char *data, size_t len, const unsigned char *key, size_t key_len);
// Empties the transfer's certificate information.
void tls_certinfo_free(TransferHandle *xfer);
