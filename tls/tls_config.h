// tls_config.h: the TLS settings of a transfer (filled by the option setter,
// one set for the origin and one for an HTTPS proxy) and the per-connection
// copy of them that decides whether a connection or a TLS session may be
// reused. Matching is exact: every text here is a security setting.
#pragma once

#include <cstdint>

#include "vorn/vorn.h"

struct Connection;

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
// The same check on any config (a filter checks its own, the proxy's for
// "SSL-PROXY").
bool tls_config_check_versions(TransferHandle *xfer, const TlsConnConfig *config);
