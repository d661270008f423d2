// tls.h: the TLS layer as the engine sees it. This header holds the record
// through which everything reaches the one TLS backend, the backend defaults,
// the process-wide set-up and the one-line forwarders to the backend; it
// includes the four parts of the layer, each with its own contract:
//   tls/tls_config.h   per-transfer settings, per-connection configs, reuse
//   tls/tls_session.h  the session cache
//   tls/tls_filter.h   the "SSL" and "SSL-PROXY" filters, STARTTLS add/remove
//   tls/tls_pin.h      pinned public keys, certificate information
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "tls/tls_config.h"
#include "tls/tls_filter.h"
#include "tls/tls_pin.h"
#include "tls/tls_session.h"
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
