// tls.cpp: the TLS layer's frame: the backend in use, its defaults for
// backends with nothing to do, process-wide set-up and the forwarders to
// single backend operations.
#include "tls/tls.h"

#include "net/connect.h"
#include "util/random.h"
#include "util/text.h"
#include "engine/transfer.h"
#include "tls/mbedtls.h"

const TlsBackend *const g_tls_backend = &kMbedTlsBackend;

namespace {

const VornSslBackend kBackendInfo = {TLS_BACKEND_MBEDTLS, "mbedtls"};
const VornSslBackend *kAvailableBackends[] = {&kBackendInfo, nullptr};

bool g_tls_initialised = false;

}  // namespace

// ---- Defaults ----

bool tls_default_init() { return true; }
void tls_default_cleanup() {}
int tls_default_check_alive(ConnFilter *, TransferHandle *) { return -1; }
VornCode tls_default_shutdown(ConnFilter *, TransferHandle *) { return VORNE_OK; }
bool tls_default_data_pending(ConnFilter *, const TransferHandle *) { return false; }
VornCode tls_default_random(TransferHandle *, unsigned char *, size_t) {
  return VORNE_NOT_BUILT_IN;
}
bool tls_default_cert_status_request() { return false; }
void tls_default_close_all(TransferHandle *) {}
void tls_default_session_free(void *) {}
VornCode tls_default_set_engine(TransferHandle *, const char *) { return VORNE_NOT_BUILT_IN; }
VornCode tls_default_set_engine_default(TransferHandle *) { return VORNE_NOT_BUILT_IN; }
StringList *tls_default_engines_list(TransferHandle *) { return nullptr; }
bool tls_default_false_start() { return false; }

// ---- Global ----

bool tls_global_init() {
  if (g_tls_initialised) {
    return true;
  }
  g_tls_initialised = true;
  if (!g_tls_backend->init()) {
    return false;
  }
  // The library's random numbers come from the backend's generator from now on.
  g_random_source = tls_random;
  return true;
}

void tls_global_cleanup() {
  if (!g_tls_initialised) {
    return;
  }
  if (g_random_source == tls_random) {
    g_random_source = nullptr;
  }
  g_tls_backend->cleanup();
  g_tls_initialised = false;
}

int tls_global_set_backend(int id, const char *name, const VornSslBackend ***available) {
  if (available) {
    *available = kAvailableBackends;
  }
  if (id == g_tls_backend->id || (name && vorn_strcase_equal(name, g_tls_backend->name))) {
    return 0;
  }
  return 1;
}

int tls_backend_id() { return g_tls_backend->id; }

bool tls_backend_supports(const TransferHandle *, uint32_t bit) {
  return (g_tls_backend->supports & bit) == bit;
}

// ---- Forwarders ----

size_t tls_version_text(char *buf, size_t size) { return g_tls_backend->version(buf, size); }

VornCode tls_random(TransferHandle *xfer, unsigned char *buf, size_t len) {
  return g_tls_backend->random(xfer, buf, len);
}

bool tls_cert_status_supported() { return g_tls_backend->cert_status_request(); }

bool tls_false_start_supported(const TransferHandle *) { return g_tls_backend->false_start(); }

VornCode tls_set_engine(TransferHandle *xfer, const char *engine) {
  return g_tls_backend->set_engine(xfer, engine);
}

VornCode tls_set_engine_default(TransferHandle *xfer) {
  return g_tls_backend->set_engine_default(xfer);
}

StringList *tls_engines_list(TransferHandle *xfer) { return g_tls_backend->engines_list(xfer); }

void tls_free_multi_data(void *multi_tls_data) {
  if (g_tls_backend->free_multi_data && multi_tls_data) {
    g_tls_backend->free_multi_data(multi_tls_data);
  }
}

void *tls_get_internals(TransferHandle *xfer, int sockindex, int info_kind) {
  if (!xfer || !xfer->conn || sockindex < 0 || sockindex > 1) {
    return nullptr;
  }
  for (ConnFilter *cf = xfer->conn->filters[sockindex]; cf; cf = cf->next) {
    if (cf->type == &kTlsFilterType || cf->type == &kTlsProxyFilterType) {
      return g_tls_backend->get_internals(cf, info_kind);
    }
  }
  return nullptr;
}
