// tls_config.cpp: the TLS settings of a transfer, the per-connection configs
// copied from them and the exact matching that decides reuse.
#include "tls/tls_config.h"

#include <cstdint>
#include <cstring>

#include "net/connect.h"
#include "util/memory.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"

// ---- Settings ----

void tls_settings_init(TlsSettings *origin, TlsSettings *proxy) {
  // The checks are switched on before the copy below, so the proxy settings start with the same
  // three bits. No other field is set here: whatever origin already holds goes into proxy as well.
  origin->primary.verify_peer = true;
  origin->primary.verify_host = true;
  origin->primary.session_id = true;
  *proxy = *origin;
}

// Fills both settings from the option arrays by plain pointer assignment. Old pointers are
// overwritten without being freed, which is right only because the settings borrow them; a cloned
// config run through here would lose its owned copies.
VornCode tls_settings_load_strings(TransferHandle *xfer) {
  OptionBlock &s = xfer->set;
  struct Slots {
    TlsSettings *settings;
    int ca_path, ca_file, issuer, cert, ciphers, ciphers13, pinned, crl, curves;
    int cert_type, key, key_type, key_passwd;
    int cert_blob, ca_blob, issuer_blob, key_blob;
  };
  // The initializers are positional, so each row must follow the member order of Slots exactly.
  // Two swapped string indices would still compile and put, say, a CA file where the CRL file
  // belongs.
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
    // The proxy row has -1 here, which must not be used as an index; it turns into an absent curve
    // list.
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
  // Guards the addition below: a length near SIZE_MAX would wrap around to a small allocation that
  // the copy then overruns.
  if (source->length > SIZE_MAX - sizeof(OptionBlob)) {
    return nullptr;
  }
  auto *copy = static_cast<OptionBlob *>(mem_malloc(sizeof(OptionBlob) + source->length));
  if (!copy) {
    return nullptr;
  }
  // The bytes start right behind the record, so a 100-byte blob takes sizeof(OptionBlob) + 100 in
  // one block. One mem_free of the record releases both; data must never be freed by itself.
  copy->data = copy + 1;
  copy->length = source->length;
  copy->flags = BLOB_COPY;
  // An empty blob may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (source->length > 0) {
    std::memcpy(copy->data, source->data, source->length);
  }
  return copy;
}

// An absent text is a successful copy, so false means only that an allocation failed. The target
// is null in both cases, which leaves nothing dangling for tls_config_free.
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
    // At least one side is null here, so this is true only when both are.
    return a == b;
  }
  return a->length == b->length &&
         (a->length == 0 || std::memcmp(a->data, b->data, a->length) == 0);
}

// Compares what was configured, not what was negotiated: two configs with different maximum
// versions differ even if both would end up on the same protocol version. Neither argument may be
// null; tls_conn_config_match is the variant for that. A new field that decides reuse has to be
// added here and in tls_config_clone, and in tls_config_free too if it is owned.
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

// Overwrites target's pointers without freeing them, so target must not own anything yet. It must
// also be zeroed: absent blobs are not written at all, and after a failure the remaining texts are
// untouched, yet tls_config_free will look at every one of them.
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
  // The two arrays are paired by index, so an entry added to one needs its partner in the other
  // and a higher bound here.
  for (size_t i = 0; i < 3; ++i) {
    if (*blobs[i]) {
      *targets[i] = blob_dup(*blobs[i]);
      if (!*targets[i]) {
        return false;
      }
    }
  }
  // The chain stops at the first failed copy; the texts after it keep the null they had in a
  // zeroed target.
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
    // Releases the part that was copied before the failure, so the caller has nothing to clean up.
    tls_config_free(target);
    return VORNE_OUT_OF_MEMORY;
  }
  return VORNE_OK;
}

// Meant for clones only. A transfer's own settings borrow their texts and blobs from the option
// block, and freeing them here would leave that block with dangling pointers. The version and
// verify fields keep their values.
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
  // Zeroed memory is what tls_config_clone relies on for absent blobs and for cleaning up after a
  // failure halfway.
  auto *config = static_cast<TlsConnConfig *>(mem_calloc(1, sizeof(TlsConnConfig)));
  if (config && !tls_config_clone(source, config)) {
    config_destroy(config);
    return nullptr;
  }
  return config;
}

}  // namespace

// Both copies are finished before the connection is touched, so a failed allocation returns with
// the connection's earlier configs still in place.
VornCode tls_conn_config_init(TransferHandle *xfer, Connection *conn) {
  tls_settings_load_strings(xfer);
  TlsConnConfig *origin = config_copy(&xfer->set.ssl.primary);
  // The proxy copy is tried only after the origin copy succeeded, so a null proxy covers both
  // failures. In the first case origin is null as well, which config_destroy accepts.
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
  // The settings only borrow their texts, so they are pointed at the current option values before
  // comparing; otherwise an option changed since the last load would be missed or a stale pointer
  // read.
  tls_settings_load_strings(xfer);
  return tls_config_match(proxy ? &xfer->set.proxy_ssl.primary : &xfer->set.ssl.primary, config);
}

void tls_conn_config_update_verify(TransferHandle *xfer, bool proxy) {
  if (!xfer || !xfer->conn) {
    return;
  }
  // The proxy flag must pick the same side here and for the settings below, or the origin's bits
  // would be applied to the proxy's config.
  TlsConnConfig *config = proxy ? xfer->conn->proxy_tls_config : xfer->conn->tls_config;
  if (!config) {
    return;
  }
  // A connection's config tells how it was checked when it was made. A check
  // can be dropped from it, but never added afterwards: that would let a
  // connection made without verification pass for a verified one.
  const TlsConnConfig &now = (proxy ? xfer->set.proxy_ssl : xfer->set.ssl).primary;
  // Each bit can only go from true to false. Config true with setting false gives false; config
  // false with setting true stays false.
  config->verify_peer = config->verify_peer && now.verify_peer;
  config->verify_host = config->verify_host && now.verify_host;
  config->verify_status = config->verify_status && now.verify_status;
}

bool tls_config_check_versions(TransferHandle *xfer, const TlsConnConfig *config) {
  if (config->version > VORN_SSLVERSION_TLSV1_3) {
    error_report(xfer, "Unrecognized parameter value passed via VORNOPT_SSLVERSION");
    return false;
  }
  // Neither value names a concrete upper limit, so there is nothing to compare with the minimum.
  if (config->version_max == VORN_SSLVERSION_MAX_NONE ||
      config->version_max == VORN_SSLVERSION_MAX_DEFAULT) {
    return true;
  }
  // The maximum is stored 16 bits higher than the minimum, so it is shifted down first. A maximum
  // of 6 << 16 becomes 6: it passes with a minimum of 6 and is refused with a minimum of 7.
  if ((config->version_max >> 16) >= config->version) {
    return true;
  }
  error_report(xfer, "VORN_SSLVERSION_MAX incompatible with VORN_SSLVERSION");
  return false;
}

bool tls_check_version_option(TransferHandle *xfer) {
  return tls_config_check_versions(xfer, &xfer->set.ssl.primary);
}
