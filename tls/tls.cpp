// tls.cpp: the TLS layer between the filter chain and the backend: settings
// and per-connection configs, reuse matching, the session cache, the "SSL"
// and "SSL-PROXY" filter types, peer names and public-key pinning.
#include "tls/tls.h"

#include <arpa/inet.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/base64.h"
#include "util/clock.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "util/random.h"
#include "engine/share.h"
#include "util/text.h"
#include "engine/trace.h"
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

void tls_default_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  plat_socket_t sock = filter_get_socket(cf, xfer);
  if (sock == PLAT_BAD_SOCKET) {
    return;
  }
  auto *ctx = static_cast<TlsFilterCtx *>(cf->context);
  if (ctx && ctx->connect_step == TLS_STEP_WAIT_WRITE) {
    pollset_change(ps, sock, POLLSET_OUT, POLLSET_IN);
  } else {
    pollset_change(ps, sock, POLLSET_IN, POLLSET_OUT);
  }
}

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

// ---- Settings ----

void tls_settings_init(TlsSettings *origin, TlsSettings *proxy) {
  origin->primary.verify_peer = true;
  origin->primary.verify_host = true;
  origin->primary.session_id = true;
  *proxy = *origin;
}

VornCode tls_settings_load_strings(TransferHandle *xfer) {
  OptionBlock &s = xfer->set;
  struct Slots {
    TlsSettings *settings;
    int ca_path, ca_file, issuer, cert, ciphers, ciphers13, pinned, crl, curves;
    int cert_type, key, key_type, key_passwd;
    int cert_blob, ca_blob, issuer_blob, key_blob;
  };
  const Slots kSlots[] = {
      {&s.ssl, STRING_SSL_CAPATH, STRING_SSL_CAFILE, STRING_SSL_ISSUERCERT, STRING_CERT,
       STRING_SSL_CIPHER_LIST, STRING_SSL_CIPHER13_LIST, STRING_SSL_PINNEDPUBKEY,
       STRING_SSL_CRLFILE, STRING_SSL_EC_CURVES, STRING_CERT_TYPE, STRING_KEY, STRING_KEY_TYPE,
       STRING_KEY_PASSWD, BLOB_SLOT_CERT, BLOB_SLOT_CAINFO, BLOB_SLOT_ISSUERCERT, BLOB_SLOT_KEY},
      {&s.proxy_ssl, STRING_SSL_CAPATH_PROXY, STRING_SSL_CAFILE_PROXY,
       STRING_SSL_ISSUERCERT_PROXY, STRING_PROXY_CERT, STRING_SSL_CIPHER_LIST_PROXY,
       STRING_SSL_CIPHER13_LIST_PROXY, STRING_SSL_PINNEDPUBKEY_PROXY, STRING_SSL_CRLFILE_PROXY,
       -1, STRING_PROXY_CERT_TYPE, STRING_PROXY_KEY, STRING_PROXY_KEY_TYPE,
       STRING_PROXY_KEY_PASSWD, BLOB_SLOT_CERT_PROXY, BLOB_SLOT_CAINFO_PROXY,
       BLOB_SLOT_ISSUERCERT_PROXY, BLOB_SLOT_KEY_PROXY},
  };
  for (const Slots &k : kSlots) {
    TlsConnConfig &c = k.settings->primary;
    c.ca_path = s.str[k.ca_path];
    c.ca_file = s.str[k.ca_file];
    c.issuer_cert = s.str[k.issuer];
    c.client_cert = s.str[k.cert];
    c.cipher_list = s.str[k.ciphers];
    c.cipher_list13 = s.str[k.ciphers13];
    c.pinned_key = s.str[k.pinned];
    c.crl_file = s.str[k.crl];
    c.curves = k.curves >= 0 ? s.str[k.curves] : nullptr;
    c.cert_blob = s.blobs[k.cert_blob];
    c.ca_blob = s.blobs[k.ca_blob];
    c.issuer_blob = s.blobs[k.issuer_blob];
    k.settings->cert_type = s.str[k.cert_type];
    k.settings->key = s.str[k.key];
    k.settings->key_type = s.str[k.key_type];
    k.settings->key_passwd = s.str[k.key_passwd];
    k.settings->key_blob = s.blobs[k.key_blob];
  }
  return VORNE_OK;
}

// ---- Configs ----

namespace {

// One allocation: the record, then the bytes.
OptionBlob *blob_dup(const OptionBlob *source) {
  if (source->length > SIZE_MAX - sizeof(OptionBlob)) {
    return nullptr;
  }
  auto *copy = static_cast<OptionBlob *>(mem_malloc(sizeof(OptionBlob) + source->length));
  if (!copy) {
    return nullptr;
  }
  copy->data = copy + 1;
  copy->length = source->length;
  copy->flags = BLOB_COPY;
  if (source->length > 0) {
    std::memcpy(copy->data, source->data, source->length);
  }
  return copy;
}

bool text_dup(char **target, const char *source) {
  if (!source) {
    *target = nullptr;
    return true;
  }
  *target = mem_strdup(source);
  return *target != nullptr;
}

}  // namespace

bool tls_blob_equal(const OptionBlob *a, const OptionBlob *b) {
  if (!a || !b) {
    return a == b;
  }
  return a->length == b->length &&
         (a->length == 0 || std::memcmp(a->data, b->data, a->length) == 0);
}

bool tls_config_match(const TlsConnConfig *a, const TlsConnConfig *b) {
  // Every text is a security setting (trust anchors, pins, revocation lists,
  // what may be negotiated), so letter case counts everywhere.
  return a->version == b->version && a->version_max == b->version_max &&
         a->ssl_options == b->ssl_options && a->verify_peer == b->verify_peer &&
         a->verify_host == b->verify_host && a->verify_status == b->verify_status &&
         tls_blob_equal(a->cert_blob, b->cert_blob) && tls_blob_equal(a->ca_blob, b->ca_blob) &&
         tls_blob_equal(a->issuer_blob, b->issuer_blob) &&
         str_equal_nullsafe(a->ca_path, b->ca_path) &&
         str_equal_nullsafe(a->ca_file, b->ca_file) &&
         str_equal_nullsafe(a->issuer_cert, b->issuer_cert) &&
         str_equal_nullsafe(a->client_cert, b->client_cert) &&
         str_equal_nullsafe(a->cipher_list, b->cipher_list) &&
         str_equal_nullsafe(a->cipher_list13, b->cipher_list13) &&
         str_equal_nullsafe(a->curves, b->curves) &&
         str_equal_nullsafe(a->crl_file, b->crl_file) &&
         str_equal_nullsafe(a->pinned_key, b->pinned_key);
}

bool tls_config_clone(const TlsConnConfig *source, TlsConnConfig *target) {
  target->version = source->version;
  target->version_max = source->version_max;
  target->verify_peer = source->verify_peer;
  target->verify_host = source->verify_host;
  target->verify_status = source->verify_status;
  target->session_id = source->session_id;
  target->ssl_options = source->ssl_options;
  OptionBlob *const *blobs[] = {&source->cert_blob, &source->ca_blob, &source->issuer_blob};
  OptionBlob **targets[] = {&target->cert_blob, &target->ca_blob, &target->issuer_blob};
  for (size_t i = 0; i < 3; ++i) {
    if (*blobs[i]) {
      *targets[i] = blob_dup(*blobs[i]);
      if (!*targets[i]) {
        return false;
      }
    }
  }
  return text_dup(&target->ca_path, source->ca_path) &&
         text_dup(&target->ca_file, source->ca_file) &&
         text_dup(&target->issuer_cert, source->issuer_cert) &&
         text_dup(&target->client_cert, source->client_cert) &&
         text_dup(&target->cipher_list, source->cipher_list) &&
         text_dup(&target->cipher_list13, source->cipher_list13) &&
         text_dup(&target->pinned_key, source->pinned_key) &&
         text_dup(&target->curves, source->curves) &&
         text_dup(&target->crl_file, source->crl_file);
}

bool tls_conn_config_match(const TlsConnConfig *a, const TlsConnConfig *b) {
  if (!a || !b) {
    return a == b;
  }
  return tls_config_match(a, b);
}

VornCode tls_conn_config_clone(const TlsConnConfig *source, TlsConnConfig *target) {
  if (!tls_config_clone(source, target)) {
    tls_config_free(target);
    return VORNE_OUT_OF_MEMORY;
  }
  return VORNE_OK;
}

void tls_config_free(TlsConnConfig *c) {
  char **texts[] = {&c->ca_path,     &c->ca_file,       &c->issuer_cert,
                    &c->client_cert, &c->cipher_list,   &c->cipher_list13,
                    &c->pinned_key,  &c->crl_file,      &c->curves};
  for (char **t : texts) {
    mem_free_clear(*t);
  }
  mem_free_clear(c->cert_blob);
  mem_free_clear(c->ca_blob);
  mem_free_clear(c->issuer_blob);
}

namespace {

void config_destroy(TlsConnConfig *config) {
  if (config) {
    tls_config_free(config);
    mem_free(config);
  }
}

TlsConnConfig *config_copy(const TlsConnConfig *source) {
  auto *config = static_cast<TlsConnConfig *>(mem_calloc(1, sizeof(TlsConnConfig)));
  if (config && !tls_config_clone(source, config)) {
    config_destroy(config);
    return nullptr;
  }
  return config;
}

}  // namespace

VornCode tls_conn_config_init(TransferHandle *xfer, Connection *conn) {
  tls_settings_load_strings(xfer);
  TlsConnConfig *origin = config_copy(&xfer->set.ssl.primary);
  TlsConnConfig *proxy = origin ? config_copy(&xfer->set.proxy_ssl.primary) : nullptr;
  if (!proxy) {
    config_destroy(origin);
    return VORNE_OUT_OF_MEMORY;
  }
  tls_conn_config_free(conn);
  conn->tls_config = origin;
  conn->proxy_tls_config = proxy;
  return VORNE_OK;
}

void tls_conn_config_free(Connection *conn) {
  if (!conn) {
    return;
  }
  config_destroy(conn->tls_config);
  config_destroy(conn->proxy_tls_config);
  conn->tls_config = nullptr;
  conn->proxy_tls_config = nullptr;
}

bool tls_config_match_conn(TransferHandle *xfer, const Connection *conn, bool proxy) {
  const TlsConnConfig *config = proxy ? conn->proxy_tls_config : conn->tls_config;
  if (!config) {
    return false;
  }
  tls_settings_load_strings(xfer);
  return tls_config_match(proxy ? &xfer->set.proxy_ssl.primary : &xfer->set.ssl.primary, config);
}

void tls_conn_config_update_verify(TransferHandle *xfer, bool proxy) {
  if (!xfer || !xfer->conn) {
    return;
  }
  TlsConnConfig *config = proxy ? xfer->conn->proxy_tls_config : xfer->conn->tls_config;
  if (!config) {
    return;
  }
  // A connection's config tells how it was checked when it was made. A check
  // can be dropped from it, but never added afterwards: that would let a
  // connection made without verification pass for a verified one.
  const TlsConnConfig &now = (proxy ? xfer->set.proxy_ssl : xfer->set.ssl).primary;
  config->verify_peer = config->verify_peer && now.verify_peer;
  config->verify_host = config->verify_host && now.verify_host;
  config->verify_status = config->verify_status && now.verify_status;
}

namespace {

bool check_versions(TransferHandle *xfer, const TlsConnConfig *config) {
  if (config->version > VORN_SSLVERSION_TLSV1_3) {
    error_report(xfer, "Unrecognized parameter value passed via VORNOPT_SSLVERSION");
    return false;
  }
  if (config->version_max == VORN_SSLVERSION_MAX_NONE ||
      config->version_max == VORN_SSLVERSION_MAX_DEFAULT) {
    return true;
  }
  if ((config->version_max >> 16) >= config->version) {
    return true;
  }
  error_report(xfer, "VORN_SSLVERSION_MAX incompatible with VORN_SSLVERSION");
  return false;
}

}  // namespace

bool tls_check_version_option(TransferHandle *xfer) {
  return check_versions(xfer, &xfer->set.ssl.primary);
}

// ---- Session caches ----

namespace {

// A table carries a small head before its entries: the age counter that a
// handle's own table uses (a share keeps its own) and the entry count.
struct SessionTableHead {
  int32_t age;
  size_t count;
};
constexpr size_t kHeadSize = (sizeof(SessionTableHead) + alignof(std::max_align_t) - 1) /
                             alignof(std::max_align_t) * alignof(std::max_align_t);

SessionTableHead *table_head(TlsSessionEntry *table) {
  return reinterpret_cast<SessionTableHead *>(reinterpret_cast<char *>(table) - kHeadSize);
}

bool shares_sessions(const TransferHandle *xfer) {
  return share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION) && xfer->share->tls_sessions &&
         xfer->share->tls_sessions == xfer->tls_sessions;
}

int32_t *age_counter(TransferHandle *xfer) {
  return shares_sessions(xfer) ? &xfer->share->session_age : &table_head(xfer->tls_sessions)->age;
}

// The next age for a refreshed entry. Before the counter could overflow,
// every age is halved, which keeps their order.
int32_t next_age(TransferHandle *xfer) {
  int32_t *counter = age_counter(xfer);
  if (*counter >= INT32_MAX - 1) {
    for (size_t i = 0; i < xfer->num_tls_sessions; ++i) {
      xfer->tls_sessions[i].age /= 2;
    }
    *counter /= 2;
  }
  return ++*counter;
}

TlsFilterCtx *filter_ctx(const ConnFilter *cf) { return static_cast<TlsFilterCtx *>(cf->context); }

const char *conn_to_host(const Connection *conn) {
  return (conn->flags & CONN_FLAG_CONN_TO_HOST) ? conn->connect_to_host.name : nullptr;
}

int conn_to_port(const Connection *conn) {
  return (conn->flags & CONN_FLAG_CONN_TO_PORT) ? conn->conn_to_port : -1;
}

const char *conn_scheme(const Connection *conn) {
  return conn->handler ? conn->handler->scheme : nullptr;
}

}  // namespace

TlsSessionEntry *tls_session_table_create(size_t count) {
  if (count == 0) {
    count = 1;
  }
  if (count > (SIZE_MAX - kHeadSize) / sizeof(TlsSessionEntry)) {
    return nullptr;
  }
  auto *block = static_cast<char *>(mem_calloc(1, kHeadSize + count * sizeof(TlsSessionEntry)));
  if (!block) {
    return nullptr;
  }
  auto *head = reinterpret_cast<SessionTableHead *>(block);
  head->age = 1;
  head->count = count;
  return reinterpret_cast<TlsSessionEntry *>(block + kHeadSize);
}

void tls_session_kill(TlsSessionEntry *entry) {
  if (entry->session) {
    g_tls_backend->session_free(entry->session);
    entry->session = nullptr;
  }
  entry->session_size = 0;
  entry->age = 0;
  tls_config_free(&entry->config);
  mem_free_clear(entry->name);
  mem_free_clear(entry->conn_to_host);
}

void tls_session_table_free(TlsSessionEntry *table, size_t count) {
  if (!table) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    tls_session_kill(&table[i]);
  }
  mem_free(table_head(table));
}

VornCode tls_session_cache_init(TransferHandle *xfer, size_t count) {
  if (share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION) || xfer->tls_sessions) {
    return VORNE_OK;
  }
  xfer->tls_sessions = tls_session_table_create(count);
  if (!xfer->tls_sessions) {
    xfer->num_tls_sessions = 0;
    return VORNE_OUT_OF_MEMORY;
  }
  xfer->num_tls_sessions = count ? count : 1;
  return VORNE_OK;
}

void tls_session_cache_close_all(TransferHandle *xfer) {
  if (xfer->tls_sessions && !(xfer->share && xfer->share->tls_sessions == xfer->tls_sessions)) {
    tls_session_table_free(xfer->tls_sessions, xfer->num_tls_sessions);
  }
  xfer->tls_sessions = nullptr;
  xfer->num_tls_sessions = 0;
  g_tls_backend->close_all(xfer);
}

void tls_session_lock(TransferHandle *xfer) {
  if (share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION)) {
    share_lock(xfer->share, xfer, VORN_LOCK_DATA_TLS_SESSION);
  }
}

void tls_session_unlock(TransferHandle *xfer) {
  if (share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION)) {
    share_unlock(xfer->share, xfer, VORN_LOCK_DATA_TLS_SESSION);
  }
}

bool tls_session_get(ConnFilter *cf, TransferHandle *xfer, void **session, size_t *size) {
  *session = nullptr;
  const TlsSettings *settings = tls_filter_settings(cf, xfer);
  const TlsConnConfig *config = tls_filter_conn_config(cf);
  const TlsFilterCtx *ctx = filter_ctx(cf);
  if (!settings->primary.session_id || !xfer->tls_sessions || !config || !ctx->peer.hostname) {
    return true;
  }
  const Connection *conn = cf->conn;
  const char *to_host = conn_to_host(conn);
  int to_port = conn_to_port(conn);
  for (size_t i = 0; i < xfer->num_tls_sessions; ++i) {
    TlsSessionEntry &e = xfer->tls_sessions[i];
    if (!e.session || !vorn_strcase_equal(e.name, ctx->peer.hostname)) {
      continue;
    }
    if (to_host ? !(e.conn_to_host && vorn_strcase_equal(e.conn_to_host, to_host))
                : e.conn_to_host != nullptr) {
      continue;
    }
    if (e.conn_to_port != to_port || e.remote_port != ctx->port ||
        !e.scheme || !conn_scheme(conn) || !vorn_strcase_equal(e.scheme, conn_scheme(conn)) ||
        !tls_config_match(config, &e.config)) {
      continue;
    }
    e.age = next_age(xfer);
    *session = e.session;
    if (size) {
      *size = e.session_size;
    }
    return false;
  }
  return true;
}

VornCode tls_session_add(ConnFilter *cf, TransferHandle *xfer, void *session, size_t size,
                         bool *added) {
  if (added) {
    *added = false;
  }
  const TlsConnConfig *config = tls_filter_conn_config(cf);
  const TlsFilterCtx *ctx = filter_ctx(cf);
  if (!xfer->tls_sessions || !config || !ctx->peer.hostname) {
    return VORNE_OK;
  }
  const Connection *conn = cf->conn;
  char *name = mem_strdup(ctx->peer.hostname);
  char *to_host = nullptr;
  if (name && conn_to_host(conn)) {
    to_host = mem_strdup(conn_to_host(conn));
  }
  if (!name || (conn_to_host(conn) && !to_host)) {
    mem_free(name);
    return VORNE_OUT_OF_MEMORY;
  }
  // Entry 0 is taken only once every other slot is; from then on the entry
  // with the smallest age goes (the first of them on a tie).
  TlsSessionEntry *table = xfer->tls_sessions;
  size_t count = xfer->num_tls_sessions;
  size_t candidate = 0;
  size_t i = 1;
  for (; i < count && table[i].session; ++i) {
    if (table[i].age < table[candidate].age) {
      candidate = i;
    }
  }
  TlsSessionEntry *e;
  if (i >= count) {
    e = &table[candidate];
    tls_session_kill(e);
  } else {
    e = &table[i];
  }
  e->session = session;
  e->session_size = size;
  e->age = *age_counter(xfer);
  mem_free(e->name);
  mem_free(e->conn_to_host);
  e->name = name;
  e->conn_to_host = to_host;
  e->conn_to_port = conn_to_port(conn);
  e->remote_port = ctx->port;
  e->scheme = conn_scheme(conn);
  if (!tls_config_clone(config, &e->config)) {
    tls_config_free(&e->config);
    e->session = nullptr;
    e->session_size = 0;
    e->age = 0;
    mem_free_clear(e->name);
    mem_free_clear(e->conn_to_host);
    return VORNE_OUT_OF_MEMORY;
  }
  if (added) {
    *added = true;
  }
  return VORNE_OK;
}

void tls_session_delete(TransferHandle *xfer, void *session) {
  for (size_t i = 0; xfer->tls_sessions && i < xfer->num_tls_sessions; ++i) {
    if (xfer->tls_sessions[i].session == session) {
      tls_session_kill(&xfer->tls_sessions[i]);
      return;
    }
  }
}

// ---- Peer names ----

void tls_peer_free(TlsPeer *peer) {
  if (peer->dispname != peer->hostname) {
    mem_free(peer->dispname);
  }
  mem_free(peer->hostname);
  mem_free(peer->sni);
  *peer = TlsPeer{};
}

VornCode tls_peer_init(TlsPeer *peer, ConnFilter *cf) {
  TlsFilterCtx *ctx = filter_ctx(cf);
  const Connection *conn = cf->conn;
  const char *host;
  const char *disp;
  int port;
  if (tls_filter_is_proxy(cf)) {
    host = conn->http_proxy.host.name;
    disp = conn->http_proxy.host.dispname;
    port = conn->http_proxy.port;
  } else {
    host = conn->host.name;
    disp = conn->host.dispname;
    port = conn->remote_port;
  }
  if (!host || (peer->hostname && std::strcmp(peer->hostname, host) == 0)) {
    ctx->port = port;
    return VORNE_OK;
  }
  tls_peer_free(peer);
  peer->hostname = mem_strdup(host);
  if (!peer->hostname) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (disp && std::strcmp(disp, host) != 0) {
    peer->dispname = mem_strdup(disp);
    if (!peer->dispname) {
      tls_peer_free(peer);
      return VORNE_OUT_OF_MEMORY;
    }
  } else {
    peer->dispname = peer->hostname;
  }
  unsigned char addr[4];
  peer->is_ip_address = host[0] != '\0' && inet_pton(AF_INET, host, addr) == 1;
  if (host[0] != '\0' && !peer->is_ip_address) {
    size_t len = std::strlen(host);
    if (host[len - 1] == '.') {
      len--;  // the name without its root dot
    }
    if (len <= 65534) {
      peer->sni = static_cast<char *>(mem_malloc(len + 1));
      if (!peer->sni) {
        tls_peer_free(peer);
        return VORNE_OUT_OF_MEMORY;
      }
      for (size_t i = 0; i < len; ++i) {
        peer->sni[i] = char_to_lower(host[i]);
      }
      peer->sni[len] = '\0';
    }
  }
  ctx->port = port;
  return VORNE_OK;
}

// ---- Filters ----

namespace {

const AlpnSpec kAlpnHttp11 = {{"http/1.1"}, 1};

// Makes the transfer the driving one for the duration of a call and puts
// the previous one back afterwards.
class DriveScope {
 public:
  DriveScope(ConnFilter *cf, TransferHandle *xfer) : ctx_(filter_ctx(cf)) {
    if (ctx_) {
      saved_ = ctx_->xfer;
      ctx_->xfer = xfer;
    }
  }
  ~DriveScope() {
    if (ctx_) {
      ctx_->xfer = saved_;
    }
  }
  DriveScope(const DriveScope &) = delete;
  DriveScope &operator=(const DriveScope &) = delete;

 private:
  TlsFilterCtx *ctx_;
  TransferHandle *saved_ = nullptr;
};

TlsFilterCtx *filter_ctx_new(const AlpnSpec *alpn) {
  auto *ctx = static_cast<TlsFilterCtx *>(mem_calloc(1, sizeof(TlsFilterCtx)));
  if (!ctx) {
    return nullptr;
  }
  ctx->backend = mem_calloc(1, g_tls_backend->data_size ? g_tls_backend->data_size : 1);
  if (!ctx->backend) {
    mem_free(ctx);
    return nullptr;
  }
  ctx->alpn = alpn;
  return ctx;
}

void filter_ctx_free(TlsFilterCtx *ctx) {
  if (ctx) {
    tls_peer_free(&ctx->peer);
    mem_free(ctx->backend);
    mem_free(ctx);
  }
}

void tls_filter_close_backend(ConnFilter *cf, TransferHandle *xfer) {
  TlsFilterCtx *ctx = filter_ctx(cf);
  if (ctx) {
    DriveScope drive(cf, xfer);
    g_tls_backend->close(cf, xfer);
    ctx->state = TLS_STATE_NONE;
    ctx->connect_step = TLS_STEP_CONFIGURE;
    tls_peer_free(&ctx->peer);
  }
  cf->connected = false;
}

void tls_filter_destroy(ConnFilter *cf, TransferHandle *xfer) {
  tls_filter_close_backend(cf, xfer);
  filter_ctx_free(filter_ctx(cf));
  cf->context = nullptr;
}

VornCode tls_filter_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  *done = false;
  TlsFilterCtx *ctx = filter_ctx(cf);
  if (!ctx || !tls_filter_conn_config(cf)) {
    return VORNE_FAILED_INIT;
  }
  DriveScope drive(cf, xfer);
  if (cf->next && !cf->next->connected) {
    bool below = false;
    VornCode result = filter_connect(cf->next, xfer, blocking, &below);
    if (result != VORNE_OK || !below) {
      return result;
    }
  }
  VornCode result = tls_peer_init(&ctx->peer, cf);
  if (result != VORNE_OK) {
    return result;
  }
  // The versions the backend will use are the filter's own (the proxy's for
  // "SSL-PROXY").
  if (!check_versions(xfer, tls_filter_conn_config(cf))) {
    return VORNE_SSL_CONNECT_ERROR;
  }
  if (blocking) {
    ctx->state = TLS_STATE_NEGOTIATING;
    result = g_tls_backend->connect_blocking(cf, xfer);
    *done = result == VORNE_OK;
  } else {
    result = g_tls_backend->connect_nonblocking(cf, xfer, done);
  }
  if (result == VORNE_OK && *done) {
    cf->connected = true;
    ctx->handshake_done = time_now();
  }
  return result;
}

void tls_filter_close(ConnFilter *cf, TransferHandle *xfer) {
  tls_filter_close_backend(cf, xfer);
  if (cf->next) {
    filter_close(cf->next, xfer);
  }
}

void tls_filter_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  if (!cf->connected) {
    DriveScope drive(cf, xfer);
    g_tls_backend->adjust_pollset(cf, xfer, ps);
  }
}

bool tls_filter_data_pending(ConnFilter *cf, TransferHandle *xfer) {
  if (filter_ctx(cf)) {
    DriveScope drive(cf, xfer);
    if (g_tls_backend->data_pending(cf, xfer)) {
      return true;
    }
  }
  return cf->next ? filter_data_pending(cf->next, xfer) : false;
}

ssize_t tls_filter_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                        VornCode *err) {
  *err = VORNE_OK;
  DriveScope drive(cf, xfer);
  return g_tls_backend->send(cf, xfer, buf, len, err);
}

ssize_t tls_filter_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len,
                        VornCode *err) {
  *err = VORNE_OK;
  DriveScope drive(cf, xfer);
  return g_tls_backend->recv(cf, xfer, buf, len, err);
}

VornCode tls_filter_control(ConnFilter *cf, TransferHandle *xfer, int event, int, void *) {
  DriveScope drive(cf, xfer);
  if (event == FILTER_EVENT_ATTACH && g_tls_backend->attach) {
    g_tls_backend->attach(cf, xfer);
  } else if (event == FILTER_EVENT_DETACH && g_tls_backend->detach) {
    g_tls_backend->detach(cf, xfer);
  }
  return VORNE_OK;
}

bool tls_filter_is_alive(ConnFilter *cf, TransferHandle *xfer, bool *input_pending) {
  int alive;
  {
    DriveScope drive(cf, xfer);
    alive = g_tls_backend->check_alive(cf, xfer);
  }
  if (alive >= 1) {
    *input_pending = true;
    return true;
  }
  if (alive == 0) {
    *input_pending = false;
    return false;
  }
  return cf->next ? cf->next->type->is_alive(cf->next, xfer, input_pending) : false;
}

VornCode tls_filter_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1,
                          void *pres2) {
  if (query == FILTER_QUERY_APPCONNECT_TIME) {
    const TlsFilterCtx *ctx = filter_ctx(cf);
    if (cf->connected && ctx && pres2) {
      *static_cast<TimeValue *>(pres2) = ctx->handshake_done;
    }
    return VORNE_OK;
  }
  return cf->next ? cf->next->type->query(cf->next, xfer, query, pres1, pres2)
                  : VORNE_UNKNOWN_OPTION;
}

VornCode filter_create_of(ConnFilter **out, const FilterType *type, TransferHandle *xfer,
                          Connection *conn) {
  *out = nullptr;
  // A connection made before its configs existed gets them now, from the
  // transfer that asks for TLS on it.
  if (!conn->tls_config || !conn->proxy_tls_config) {
    VornCode result = tls_conn_config_init(xfer, conn);
    if (result != VORNE_OK) {
      return result;
    }
  }
  TlsFilterCtx *ctx =
      filter_ctx_new(tls_alpn_spec_for(conn->http_version, conn->flags & CONN_FLAG_ALPN_WANTED));
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ConnFilter *cf = nullptr;
  if (filter_create(&cf, type, ctx) != VORNE_OK) {
    filter_ctx_free(ctx);
    return VORNE_OUT_OF_MEMORY;
  }
  cf->conn = conn;
  *out = cf;
  return VORNE_OK;
}

}  // namespace

const FilterType kTlsFilterType = {
    .name = "SSL",
    .flags = FILTER_FLAG_TLS,
    .log_level = 0,
    .destroy = tls_filter_destroy,
    .connect = tls_filter_connect,
    .close = tls_filter_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = tls_filter_adjust_pollset,
    .data_pending = tls_filter_data_pending,
    .send = tls_filter_send,
    .recv = tls_filter_recv,
    .control = tls_filter_control,
    .is_alive = tls_filter_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = tls_filter_query,
};

// The application-connect time of a transfer is the origin's handshake, so
// the proxy filter passes every query on.
const FilterType kTlsProxyFilterType = {
    .name = "SSL-PROXY",
    .flags = FILTER_FLAG_TLS,
    .log_level = 0,
    .destroy = tls_filter_destroy,
    .connect = tls_filter_connect,
    .close = tls_filter_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = tls_filter_adjust_pollset,
    .data_pending = tls_filter_data_pending,
    .send = tls_filter_send,
    .recv = tls_filter_recv,
    .control = tls_filter_control,
    .is_alive = tls_filter_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

const AlpnSpec *tls_alpn_spec_for(int, bool alpn_wanted) {
  return alpn_wanted ? &kAlpnHttp11 : nullptr;
}

bool tls_filter_is_proxy(const ConnFilter *cf) { return cf->type == &kTlsProxyFilterType; }

TlsConnConfig *tls_filter_conn_config(const ConnFilter *cf) {
  if (!cf->conn) {
    return nullptr;
  }
  return tls_filter_is_proxy(cf) ? cf->conn->proxy_tls_config : cf->conn->tls_config;
}

TlsSettings *tls_filter_settings(const ConnFilter *cf, TransferHandle *xfer) {
  return tls_filter_is_proxy(cf) ? &xfer->set.proxy_ssl : &xfer->set.ssl;
}

VornCode tls_filter_create(ConnFilter **out, TransferHandle *xfer, Connection *conn) {
  return filter_create_of(out, &kTlsFilterType, xfer, conn);
}

VornCode tls_filter_insert_after(ConnFilter *at, TransferHandle *xfer) {
  ConnFilter *cf = nullptr;
  VornCode result = filter_create_of(&cf, &kTlsFilterType, xfer, at->conn);
  if (result == VORNE_OK) {
    filter_insert_after(at, cf);
  }
  return result;
}

VornCode tls_proxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer) {
  ConnFilter *cf = nullptr;
  VornCode result = filter_create_of(&cf, &kTlsProxyFilterType, xfer, at->conn);
  if (result == VORNE_OK) {
    filter_insert_after(at, cf);
  }
  return result;
}

VornCode tls_filter_add(TransferHandle *xfer, Connection *conn, int sockindex) {
  if (!conn || sockindex < 0 || sockindex > 1) {
    return VORNE_FAILED_INIT;
  }
  ConnFilter *cf = nullptr;
  VornCode result = tls_filter_create(&cf, xfer, conn);
  if (result == VORNE_OK) {
    conn_filters_push(xfer, conn, sockindex, cf);
  }
  return result;
}

VornCode tls_filter_remove(TransferHandle *xfer, int sockindex) {
  Connection *conn = xfer ? xfer->conn : nullptr;
  if (!conn || sockindex < 0 || sockindex > 1) {
    return VORNE_OK;
  }
  ConnFilter **link = &conn->filters[sockindex];
  while (*link && (*link)->type != &kTlsFilterType) {
    link = &(*link)->next;
  }
  ConnFilter *cf = *link;
  if (!cf) {
    return VORNE_OK;
  }
  VornCode shutdown;
  {
    DriveScope drive(cf, xfer);
    shutdown = g_tls_backend->shutdown(cf, xfer);
  }
  // Unlinked here, since it may be the head of the chain; then destroyed.
  *link = cf->next;
  filter_chain_discard(nullptr, cf, xfer, true);
  return shutdown != VORNE_OK ? VORNE_SSL_SHUTDOWN_FAILED : VORNE_OK;
}

// ---- Pinning ----

namespace {

constexpr std::string_view kPinHashPrefix = "sha256//";
constexpr long kPinFileMax = 1048576;

VornCode pin_check_hashes(std::string_view pinned, const unsigned char *key, size_t key_len) {
  if (!g_tls_backend->sha256) {
    return VORNE_PINNED_KEY_MISMATCH;
  }
  unsigned char digest[32];
  VornCode result = g_tls_backend->sha256(key, key_len, digest, sizeof(digest));
  if (result != VORNE_OK) {
    return result;
  }
  char *encoded = nullptr;
  size_t encoded_len = 0;
  result = base64_encode(reinterpret_cast<const char *>(digest), sizeof(digest), &encoded,
                         &encoded_len);
  if (result != VORNE_OK) {
    return result;
  }
  std::string_view want(encoded, encoded_len);
  result = VORNE_PINNED_KEY_MISMATCH;
  // Items are "sha256//<base64>", joined by ";".
  while (pinned.substr(0, kPinHashPrefix.size()) == kPinHashPrefix) {
    pinned.remove_prefix(kPinHashPrefix.size());
    size_t cut = pinned.find(";sha256//");
    if (pinned.substr(0, cut) == want) {
      result = VORNE_OK;
      break;
    }
    if (cut == std::string_view::npos) {
      break;
    }
    pinned.remove_prefix(cut + 1);
  }
  mem_free(encoded);
  return result;
}

// The base64 text between the PEM markers of a public key, line ends removed,
// decoded and compared.
bool pin_pem_matches(std::string_view file, const unsigned char *key, size_t key_len) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "\n-----END PUBLIC KEY-----";
  size_t begin = 0;
  for (;;) {
    begin = file.find(kBegin, begin);
    if (begin == std::string_view::npos) {
      return false;
    }
    if (begin == 0 || file[begin - 1] == '\n') {
      break;
    }
    begin += kBegin.size();
  }
  std::string_view body = file.substr(begin + kBegin.size());
  size_t end = body.find(kEnd);
  if (end == std::string_view::npos) {
    return false;
  }
  body = body.substr(0, end);
  char *text = static_cast<char *>(mem_malloc(body.size() + 1));
  if (!text) {
    return false;
  }
  size_t n = 0;
  for (char c : body) {
    if (c != '\r' && c != '\n') {
      text[n++] = c;
    }
  }
  text[n] = '\0';
  unsigned char *decoded = nullptr;
  size_t decoded_len = 0;
  bool match = base64_decode(text, &decoded, &decoded_len) == VORNE_OK &&
               decoded_len == key_len && std::memcmp(decoded, key, key_len) == 0;
  mem_free(decoded);
  mem_free(text);
  return match;
}

bool pin_file_matches(const char *name, const unsigned char *key, size_t key_len) {
  FILE *f = std::fopen(name, "rb");
  if (!f) {
    return false;
  }
  bool match = false;
  char *data = nullptr;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    size = std::ftell(f);
  }
  if (size >= 0 && size <= kPinFileMax && static_cast<size_t>(size) >= key_len &&
      std::fseek(f, 0, SEEK_SET) == 0) {
    data = static_cast<char *>(mem_malloc(static_cast<size_t>(size) + 1));
  }
  if (data && std::fread(data, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size)) {
    data[size] = '\0';
    match = tls_pin_data_matches(data, static_cast<size_t>(size), key, key_len);
  }
  mem_free(data);
  std::fclose(f);
  return match;
}

}  // namespace

bool tls_pin_data_matches(const char *data, size_t len, const unsigned char *key, size_t key_len) {
  if (len < key_len || key_len == 0) {
    return false;
  }
  if (len == key_len) {
    return std::memcmp(data, key, key_len) == 0;
  }
  return pin_pem_matches(std::string_view(data, len), key, key_len);
}

VornCode tls_pinned_key_check(TransferHandle *, const char *pinned, const unsigned char *key,
                              size_t key_len) {
  if (!pinned) {
    return VORNE_OK;
  }
  if (!key || key_len == 0) {
    return VORNE_PINNED_KEY_MISMATCH;
  }
  std::string_view setting(pinned);
  if (setting.substr(0, kPinHashPrefix.size()) == kPinHashPrefix) {
    return pin_check_hashes(setting, key, key_len);
  }
  return pin_file_matches(pinned, key, key_len) ? VORNE_OK : VORNE_PINNED_KEY_MISMATCH;
}

void tls_certinfo_free(TransferHandle *xfer) {
  VornCertInfo &certs = xfer->info.certs;
  for (int i = 0; certs.certinfo && i < certs.num_of_certs; ++i) {
    vorn_strlist_free_all(certs.certinfo[i]);
  }
  mem_free(certs.certinfo);
  certs.certinfo = nullptr;
  certs.num_of_certs = 0;
}
