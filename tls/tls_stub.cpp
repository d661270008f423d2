// tls_stub.cpp: the TLS layer until the backend is linked in. The backend
// record already carries the real backend's identity and capability bits,
// so option checks and feature reports answer as they finally will; every
// operation that would need the backend refuses.
#include <cstring>

#include "engine/memory.h"
#include "engine/text.h"
#include "engine/transfer.h"
#include "tls/tls.h"

namespace {

// Returns 0 for a missing or empty buffer and for a formatting error, so a negative result is
// never turned into a huge size_t.
size_t stub_version(char *buf, size_t size) {
  if (!buf || size == 0) {
    return 0;
  }
  int n = vorn_snprintf(buf, size, "mbedTLS/(not linked)");
  return n > 0 ? static_cast<size_t>(n) : 0;
}

VornCode stub_connect_blocking(ConnFilter *, TransferHandle *) { return VORNE_NOT_BUILT_IN; }

// done is set even though the call fails, so a caller that looks at it never reads an unset value.
VornCode stub_connect_nonblocking(ConnFilter *, TransferHandle *, bool *done) {
  *done = false;
  return VORNE_NOT_BUILT_IN;
}

void stub_adjust_pollset(ConnFilter *, TransferHandle *, PollSet *) {}
void *stub_get_internals(ConnFilter *, int) { return nullptr; }
void stub_close(ConnFilter *, TransferHandle *) {}

// The failure shows in two places, as with stub_send: -1 as the count and the reason in *err. The
// buffer is left untouched.
ssize_t stub_recv(ConnFilter *, TransferHandle *, char *, size_t, VornCode *err) {
  *err = VORNE_NOT_BUILT_IN;
  return -1;
}

ssize_t stub_send(ConnFilter *, TransferHandle *, const void *, size_t, VornCode *err) {
  *err = VORNE_NOT_BUILT_IN;
  return -1;
}

// Operations that need a real TLS connection point to the stub functions above, the others to the
// shared tls_default_* functions. Entries left null have no fallback, so a caller must test them
// first, as tls_free_multi_data does.
const TlsBackend kMbedTlsStubBackend = {
    .id = TLS_BACKEND_MBEDTLS,
    .name = "mbedtls",
    // Everything but certificate-chain information and TLS 1.3 cipher lists.
    .supports = TLS_SUPPORTS_CA_PATH | TLS_SUPPORTS_PINNED_KEY | TLS_SUPPORTS_CTX_CALLBACK |
                TLS_SUPPORTS_HTTPS_PROXY | TLS_SUPPORTS_CA_BLOB,
    .data_size = 0,
    .init = tls_default_init,
    .cleanup = tls_default_cleanup,
    .version = stub_version,
    .check_alive = tls_default_check_alive,
    .shutdown = tls_default_shutdown,
    .data_pending = tls_default_data_pending,
    .random = tls_default_random,
    .cert_status_request = tls_default_cert_status_request,
    .connect_blocking = stub_connect_blocking,
    .connect_nonblocking = stub_connect_nonblocking,
    .adjust_pollset = stub_adjust_pollset,
    .get_internals = stub_get_internals,
    .close = stub_close,
    .close_all = tls_default_close_all,
    .session_free = tls_default_session_free,
    .set_engine = tls_default_set_engine,
    .set_engine_default = tls_default_set_engine_default,
    .engines_list = tls_default_engines_list,
    .false_start = tls_default_false_start,
    .sha256 = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .free_multi_data = nullptr,
    .recv = stub_recv,
    .send = stub_send,
};

const VornSslBackend kBackendInfo = {TLS_BACKEND_MBEDTLS, "mbedtls"};
// The null at the end marks where the list stops, since tls_global_set_backend hands it out
// without a length.
const VornSslBackend *kAvailableBackends[] = {&kBackendInfo, nullptr};

// Set between tls_global_init and tls_global_cleanup. It is a flag and not a count, so one cleanup
// ends any number of inits.
bool g_tls_initialised = false;

}  // namespace

// The forwarders below and the session code reach the backend through this pointer. It is const
// itself, so the choice is fixed at build time and tls_global_set_backend can only confirm it.
const TlsBackend *const g_tls_backend = &kMbedTlsStubBackend;

// ---- Defaults ----

bool tls_default_init() { return true; }
void tls_default_cleanup() {}
int tls_default_check_alive(ConnFilter *, TransferHandle *) { return -1; }
VornCode tls_default_shutdown(ConnFilter *, TransferHandle *) { return VORNE_OK; }
bool tls_default_data_pending(ConnFilter *, const TransferHandle *) { return false; }
// Refuses instead of reporting success, because the buffer is not filled; a caller must not use
// its bytes after this.
VornCode tls_default_random(TransferHandle *, unsigned char *, size_t) {
  return VORNE_NOT_BUILT_IN;
}
bool tls_default_cert_status_request() { return false; }
void tls_default_close_all(TransferHandle *) {}
// Leaves the object alone, so with this backend tls_session_kill merely drops its pointer to the
// session.
void tls_default_session_free(void *) {}
VornCode tls_default_set_engine(TransferHandle *, const char *) { return VORNE_NOT_BUILT_IN; }
VornCode tls_default_set_engine_default(TransferHandle *) { return VORNE_NOT_BUILT_IN; }
StringList *tls_default_engines_list(TransferHandle *) { return nullptr; }
bool tls_default_false_start() { return false; }

// ---- Global ----

bool tls_global_init() {
  // Repeated calls succeed without running the backend's init again.
  if (g_tls_initialised) {
    return true;
  }
  g_tls_initialised = true;
  return g_tls_backend->init();
}

void tls_global_cleanup() {
  // Makes a cleanup without an init, or a second one in a row, do nothing.
  if (!g_tls_initialised) {
    return;
  }
  g_tls_backend->cleanup();
  g_tls_initialised = false;
}

// Selects nothing; it answers 0 if the id or the name fits the built-in backend and 1 otherwise.
// Either is enough: a wrong id with the name "mbedtls" gives 0, while a wrong id with a null name
// gives 1. The list is handed out in both cases.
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
  // Comparing with bit, not with zero, demands all the bits asked for: if a mask of 6 meets a
  // supports value of 2, the AND gives 2 and the answer is false. A mask of 0 is always true.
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
  // The backend may leave this operation null, as the stub does, so the pointer is tested before
  // the call.
  if (g_tls_backend->free_multi_data && multi_tls_data) {
    g_tls_backend->free_multi_data(multi_tls_data);
  }
}

void *tls_get_internals(TransferHandle *, int, int) {
  return nullptr;  // no TLS filter exists yet
}

// ---- Settings ----

void tls_settings_init(TlsSettings *origin, TlsSettings *proxy) {
  // Verification and session reuse are on unless changed later. The three flags must be set before
  // the copy below, which gives the proxy everything the origin holds at that moment, not only
  // these flags.
  origin->primary.verify_peer = true;
  origin->primary.verify_host = true;
  origin->primary.session_id = true;
  *proxy = *origin;
}

void tls_conn_config_update_verify(TransferHandle *, bool) {
  // Connections keep no TLS configuration yet.
}

void tls_config_free(TlsConnConfig *c) {
  // Holding the addresses of the members lets the loop pass each member itself to mem_free_clear
  // and not a copy of its pointer. A new owned string has to be added to this list, or it will not
  // be freed.
  char **texts[] = {&c->ca_path,    &c->ca_file,    &c->issuer_cert, &c->client_cert,
                    &c->cipher_list, &c->cipher_list13, &c->pinned_key, &c->crl_file,
                    &c->curves};
  for (char **t : texts) {
    mem_free_clear(*t);
  }
  // The blobs have another type than the strings, so they cannot join the list above.
  mem_free_clear(c->cert_blob);
  mem_free_clear(c->ca_blob);
  mem_free_clear(c->issuer_blob);
}

// ---- Session caches ----

TlsSessionEntry *tls_session_table_create(size_t count) {
  // Zeroed memory is what makes every slot start out empty, with a null session. A count of 0
  // still yields one entry.
  return static_cast<TlsSessionEntry *>(mem_calloc(count ? count : 1, sizeof(TlsSessionEntry)));
}

// Can be run again on an emptied entry: the null session keeps session_free from being called
// twice for one object.
void tls_session_kill(TlsSessionEntry *entry) {
  if (entry->session) {
    g_tls_backend->session_free(entry->session);
    entry->session = nullptr;
  }
  entry->age = 0;
  tls_config_free(&entry->config);
  mem_free_clear(entry->name);
  mem_free_clear(entry->conn_to_host);
}

void tls_session_table_free(TlsSessionEntry *table, size_t count) {
  if (!table) {
    return;
  }
  // count must not exceed the number of entries allocated, as each one is read before the block is
  // released.
  for (size_t i = 0; i < count; ++i) {
    tls_session_kill(&table[i]);
  }
  mem_free(table);
}

// No TLS filters until the backend is linked: every insertion is refused.
VornCode tls_filter_insert_after(ConnFilter *, TransferHandle *) { return VORNE_NOT_BUILT_IN; }
VornCode tls_proxy_filter_insert_after(ConnFilter *, TransferHandle *) {
  return VORNE_NOT_BUILT_IN;
}
VornCode tls_filter_add(TransferHandle *, Connection *, int) { return VORNE_NOT_BUILT_IN; }
// Unlike the insertions, removal reports a failed shutdown; no filter can have been added that it
// could remove.
VornCode tls_filter_remove(TransferHandle *, int) { return VORNE_SSL_SHUTDOWN_FAILED; }
