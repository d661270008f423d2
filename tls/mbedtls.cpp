// mbedtls.cpp: the mbed TLS backend: TLS 1.0 to 1.2 client handshakes over
// the next filter of the chain, certificate and key loading, verification
// (with the IP-address check mbed TLS lacks), pinning, session export and
// resumption, record I/O, random numbers and error texts.
#include "tls/mbedtls.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include "net/conncache.h"
#include "net/connect.h"
#include "util/clock.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

// ---- Shared CA chains ----

struct FileStamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  time_t mtime;
  long mtime_ns;
};

bool stamp_of(const char *name, FileStamp *out) {
  struct stat st;
  if (stat(name, &st) != 0) {
    return false;
  }
  *out = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return true;
}

bool stamp_equal(const FileStamp &a, const FileStamp &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime &&
         a.mtime_ns == b.mtime_ns;
}

// The trusted chain parsed from one CA file and/or directory.
struct CaEntry {
  CaEntry *next;
  char *file;  // NULL when no file was loaded
  char *dir;   // NULL when no directory was loaded
  FileStamp file_stamp;
  FileStamp dir_stamp;
  mbedtls_x509_crt chain;
  long refs;
  bool reusable;  // false: freed with its last user (stale, or loaded only in part)
};

// Connections of several handles (even threads) may share entries.
pthread_mutex_t g_ca_lock = PTHREAD_MUTEX_INITIALIZER;
CaEntry *g_ca_entries = nullptr;
constexpr size_t kCaCacheKeep = 4;  // unused entries kept for later connections

void ca_entry_free(CaEntry *e) {
  mbedtls_x509_crt_free(&e->chain);
  mem_free(e->file);
  mem_free(e->dir);
  mem_free(e);
}

// Frees unused entries that are not to be reused, and unused reusable ones
// beyond the first kCaCacheKeep. Called with the lock held.
void ca_prune() {
  size_t kept = 0;
  for (CaEntry **link = &g_ca_entries; *link;) {
    CaEntry *e = *link;
    bool keep = e->refs > 0 || (e->reusable && kept < kCaCacheKeep);
    if (e->refs == 0 && keep) {
      kept++;
    }
    if (keep) {
      link = &e->next;
      continue;
    }
    *link = e->next;
    ca_entry_free(e);
  }
}

// The chain for that file and directory (either may be NULL), parsed now
// unless an unchanged one is cached. NULL with *file_error set when the file
// cannot be parsed, NULL alone when out of memory. A directory that cannot
// be read sets *dir_error; the entry (with the file's certificates) is
// still given.
CaEntry *ca_acquire(const char *file, const char *dir, int *file_error, int *dir_error) {
  *file_error = 0;
  *dir_error = 0;
  FileStamp fs{};
  FileStamp ds{};
  bool stamped = (!file || stamp_of(file, &fs)) && (!dir || stamp_of(dir, &ds));
  pthread_mutex_lock(&g_ca_lock);
  if (stamped) {
    for (CaEntry *e = g_ca_entries; e; e = e->next) {
      if (e->reusable && str_equal_nullsafe(e->file, file) && str_equal_nullsafe(e->dir, dir) &&
          (!file || stamp_equal(e->file_stamp, fs)) && (!dir || stamp_equal(e->dir_stamp, ds))) {
        e->refs++;
        pthread_mutex_unlock(&g_ca_lock);
        return e;
      }
    }
  }
  auto *e = static_cast<CaEntry *>(mem_calloc(1, sizeof(CaEntry)));
  if (!e || (file && !(e->file = mem_strdup(file))) || (dir && !(e->dir = mem_strdup(dir)))) {
    if (e) {
      mem_free(e->file);
      mem_free(e);
    }
    pthread_mutex_unlock(&g_ca_lock);
    return nullptr;
  }
  mbedtls_x509_crt_init(&e->chain);
  if (file) {
    int rc = mbedtls_x509_crt_parse_file(&e->chain, file);
    if (rc < 0) {
      *file_error = rc;
      ca_entry_free(e);
      pthread_mutex_unlock(&g_ca_lock);
      return nullptr;
    }
  }
  if (dir) {
    int rc = mbedtls_x509_crt_parse_path(&e->chain, dir);
    if (rc < 0) {
      *dir_error = rc;
    }
  }
  e->file_stamp = fs;
  e->dir_stamp = ds;
  e->refs = 1;
  e->reusable = stamped && *dir_error == 0;
  if (e->reusable) {
    // Older chains of the same names describe files that have changed.
    for (CaEntry *old = g_ca_entries; old; old = old->next) {
      if (str_equal_nullsafe(old->file, file) && str_equal_nullsafe(old->dir, dir)) {
        old->reusable = false;
      }
    }
  }
  e->next = g_ca_entries;
  g_ca_entries = e;
  ca_prune();
  pthread_mutex_unlock(&g_ca_lock);
  return e;
}

void ca_release(CaEntry *e) {
  if (!e) {
    return;
  }
  pthread_mutex_lock(&g_ca_lock);
  e->refs--;
  ca_prune();
  pthread_mutex_unlock(&g_ca_lock);
}

// ---- Per-filter data ----

struct TlsMbedData {
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt ca_own;  // certificates from a CA blob, this filter's own
  CaEntry *ca_shared;       // certificates from the CA file and/or directory
  // The CA directory not read yet: it is read, together with the CA file,
  // only for a peer that the file or blob alone does not verify. NULL when
  // nothing waits.
  const char *ca_dir_waiting;
  mbedtls_x509_crt client_cert;
  mbedtls_x509_crl crl;
  mbedtls_pk_context key;
  mbedtls_ssl_config config;
  int *ciphersuites;             // the configured list, 0-terminated, or NULL
  mbedtls_ecp_group_id *curves;  // the configured list, NONE-terminated, or NULL
  // A record that mbed TLS accepted but could not send at once: its length,
  // and bytes already reported as sent beyond what a later, shorter call took.
  size_t write_pending;
  size_t write_credit;
  bool set_up;     // the mbed TLS objects are initialised
  bool entropy_own;  // `entropy` is in use (the library's source was missing)
  bool ca_linked;  // ca_own's last certificate points at ca_shared's chain
  bool crl_loaded;
};

TlsFilterCtx *ctx_of(ConnFilter *cf) { return static_cast<TlsFilterCtx *>(cf->context); }
TlsMbedData *data_of(ConnFilter *cf) {
  TlsFilterCtx *ctx = ctx_of(cf);
  return ctx ? static_cast<TlsMbedData *>(ctx->backend) : nullptr;
}

// Signature hashes from SHA-224 up, every key kind and curve, RSA keys of at
// least 2048 bits: SHA-1 signatures and shorter RSA keys can be forged or
// factored.
const mbedtls_x509_crt_profile kCertProfile = {
    MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA224) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA256) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA384) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA512),
    0xfffffff,
    0xfffffff,
    2048,
};

// mbed TLS's text for a code, for the "(-0x%04X) %s" pairs of messages.
struct ErrorText {
  explicit ErrorText(int rc) : code(static_cast<unsigned>(rc < 0 ? -rc : rc)) {
    mbedtls_strerror(rc, text, sizeof(text));
  }
  unsigned code;
  char text[128];
};

// ---- Socket callbacks: the next filter is the transport ----

int bio_send(void *context, const unsigned char *buf, size_t len) {
  auto *cf = static_cast<ConnFilter *>(context);
  VornCode err = VORNE_OK;
  ssize_t n = filter_send(cf->next, ctx_of(cf)->xfer, buf, len > INT_MAX ? INT_MAX : len, &err);
  if (n < 0) {
    return err == VORNE_AGAIN ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
  }
  // Nothing taken is a try-again too; mbed TLS would take 0 for success.
  return n == 0 && len > 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : static_cast<int>(n);
}

int bio_recv(void *context, unsigned char *buf, size_t len) {
  if (!buf) {
    return 0;
  }
  auto *cf = static_cast<ConnFilter *>(context);
  VornCode err = VORNE_OK;
  ssize_t n = filter_recv(cf->next, ctx_of(cf)->xfer, reinterpret_cast<char *>(buf),
                          len > INT_MAX ? INT_MAX : len, &err);
  if (n < 0) {
    return err == VORNE_AGAIN ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
  }
  return static_cast<int>(n);
}

// ---- Configuration ----

int version_to_minor(long version) {
  switch (version) {
    case VORN_SSLVERSION_TLSV1_0:
      return MBEDTLS_SSL_MINOR_VERSION_1;
    case VORN_SSLVERSION_TLSV1_1:
      return MBEDTLS_SSL_MINOR_VERSION_2;
    case VORN_SSLVERSION_TLSV1_2:
      return MBEDTLS_SSL_MINOR_VERSION_3;
    default:
      return -1;
  }
}

VornCode set_versions(TransferHandle *xfer, TlsMbedData *d, const TlsConnConfig *cfg) {
  long max = (cfg->version_max == VORN_SSLVERSION_MAX_NONE ||
              cfg->version_max == VORN_SSLVERSION_MAX_DEFAULT)
                 ? VORN_SSLVERSION_TLSV1_2
                 : static_cast<long>(cfg->version_max >> 16);
  int max_minor = version_to_minor(max);
  switch (cfg->version) {
    case VORN_SSLVERSION_DEFAULT:
    case VORN_SSLVERSION_TLSV1: {
      if (max_minor < 0) {
        error_report(xfer, "unsupported max version passed via VORNOPT_SSLVERSION");
        return VORNE_SSL_CONNECT_ERROR;
      }
      // TLS 1.0 and 1.1 are deprecated: only a caller who names one of them,
      // as the minimum or as a maximum below TLS 1.2, gets them.
      int min_minor = max_minor < MBEDTLS_SSL_MINOR_VERSION_3 ? max_minor
                                                               : MBEDTLS_SSL_MINOR_VERSION_3;
      mbedtls_ssl_conf_min_version(&d->config, MBEDTLS_SSL_MAJOR_VERSION_3, min_minor);
      mbedtls_ssl_conf_max_version(&d->config, MBEDTLS_SSL_MAJOR_VERSION_3, max_minor);
      return VORNE_OK;
    }
    case VORN_SSLVERSION_TLSV1_0:
    case VORN_SSLVERSION_TLSV1_1:
    case VORN_SSLVERSION_TLSV1_2:
    case VORN_SSLVERSION_TLSV1_3: {
      int min_minor = version_to_minor(cfg->version);
      if (min_minor < 0) {
        error_report(xfer, "unsupported min version passed via VORNOPT_SSLVERSION");
        return VORNE_SSL_CONNECT_ERROR;
      }
      if (max_minor < 0) {
        error_report(xfer, "unsupported max version passed via VORNOPT_SSLVERSION");
        return VORNE_SSL_CONNECT_ERROR;
      }
      mbedtls_ssl_conf_min_version(&d->config, MBEDTLS_SSL_MAJOR_VERSION_3, min_minor);
      mbedtls_ssl_conf_max_version(&d->config, MBEDTLS_SSL_MAJOR_VERSION_3, max_minor);
      return VORNE_OK;
    }
    default:
      error_report(xfer, "Unrecognized parameter passed via VORNOPT_SSLVERSION");
      return VORNE_SSL_CONNECT_ERROR;
  }
}

// Items of a cipher or curve list: separated by ':', ',' or blanks.
bool is_list_separator(char c) { return c == ':' || c == ',' || char_is_blank(c); }

template <typename Fn>
bool for_each_item(std::string_view list, Fn &&fn) {
  while (!list.empty()) {
    size_t n = 0;
    while (n < list.size() && !is_list_separator(list[n])) {
      n++;
    }
    if (n > 0 && !fn(list.substr(0, n))) {
      return false;
    }
    list.remove_prefix(n < list.size() ? n + 1 : n);
  }
  return true;
}

size_t count_items(std::string_view list) {
  size_t count = 0;
  for_each_item(list, [&](std::string_view) {
    count++;
    return true;
  });
  return count;
}

// The cipher list in mbed TLS's suite names (letter case ignored). A name
// mbed TLS does not know cannot be applied and is refused.
VornCode set_ciphers(TransferHandle *xfer, TlsMbedData *d, const char *list) {
  size_t count = count_items(list);
  if (count == 0) {
    error_report(xfer, "No cipher suite in the cipher list");
    return VORNE_NOT_BUILT_IN;
  }
  d->ciphersuites = static_cast<int *>(mem_calloc(count + 1, sizeof(int)));
  if (!d->ciphersuites) {
    return VORNE_OUT_OF_MEMORY;
  }
  size_t k = 0;
  bool ok = for_each_item(list, [&](std::string_view item) {
    char name[96];
    int id = 0;
    if (item.size() < sizeof(name)) {
      for (size_t i = 0; i < item.size(); ++i) {
        name[i] = char_to_upper(item[i]);
      }
      name[item.size()] = '\0';
      id = mbedtls_ssl_get_ciphersuite_id(name);
    }
    if (id == 0) {
      error_report(xfer, "Cipher suite not available with mbedTLS: %.*s",
                   static_cast<int>(item.size() > 90 ? 90 : item.size()), item.data());
      return false;
    }
    d->ciphersuites[k++] = id;
    return true;
  });
  if (!ok) {
    return VORNE_NOT_BUILT_IN;
  }
  mbedtls_ssl_conf_ciphersuites(&d->config, d->ciphersuites);
  return VORNE_OK;
}

// The curve list in mbed TLS's curve names (letter case ignored).
VornCode set_curves(TransferHandle *xfer, TlsMbedData *d, const char *list) {
  size_t count = count_items(list);
  if (count == 0) {
    error_report(xfer, "No curve in the curve list");
    return VORNE_NOT_BUILT_IN;
  }
  d->curves = static_cast<mbedtls_ecp_group_id *>(
      mem_calloc(count + 1, sizeof(mbedtls_ecp_group_id)));
  if (!d->curves) {
    return VORNE_OUT_OF_MEMORY;
  }
  size_t k = 0;
  bool ok = for_each_item(list, [&](std::string_view item) {
    for (const mbedtls_ecp_curve_info *c = mbedtls_ecp_curve_list();
         c->grp_id != MBEDTLS_ECP_DP_NONE; ++c) {
      if (std::strlen(c->name) == item.size() &&
          vorn_strcase_equal_n(c->name, item.data(), item.size())) {
        d->curves[k++] = c->grp_id;
        return true;
      }
    }
    error_report(xfer, "Curve not available with mbedTLS: %.*s",
                 static_cast<int>(item.size() > 90 ? 90 : item.size()), item.data());
    return false;
  });
  if (!ok) {
    return VORNE_NOT_BUILT_IN;
  }
  d->curves[k] = MBEDTLS_ECP_DP_NONE;
  mbedtls_ssl_conf_curves(&d->config, d->curves);
  return VORNE_OK;
}

// The groups offered for the key exchange when the user names none: the
// fast ones first, then the rest of what mbed TLS supports in its own order.
// Its own order starts with secp521r1, which servers accept and which makes
// a full handshake several times slower.
const mbedtls_ecp_group_id *default_curves() {
  static const auto list = [] {
    // Room for every group id the enumeration has (MBEDTLS_ECP_DP_MAX may
    // count fewer than a build enables) and the end mark.
    std::array<mbedtls_ecp_group_id, 32> out{};
    const mbedtls_ecp_group_id first[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                          MBEDTLS_ECP_DP_SECP384R1};
    const mbedtls_ecp_group_id *supported = mbedtls_ecp_grp_id_list();
    auto is_supported = [supported](mbedtls_ecp_group_id id) {
      for (const mbedtls_ecp_group_id *g = supported; *g != MBEDTLS_ECP_DP_NONE; ++g) {
        if (*g == id) {
          return true;
        }
      }
      return false;
    };
    size_t k = 0;
    for (mbedtls_ecp_group_id id : first) {
      if (is_supported(id)) {
        out[k++] = id;
      }
    }
    for (const mbedtls_ecp_group_id *g = supported; *g != MBEDTLS_ECP_DP_NONE; ++g) {
      if (std::find(std::begin(first), std::end(first), *g) == std::end(first) &&
          k < out.size() - 1) {
        out[k++] = *g;
      }
    }
    out[k] = MBEDTLS_ECP_DP_NONE;
    return out;
  }();
  return list.data();
}

// The suites offered when the user names none: those with ChaCha20-Poly1305
// first, then the rest in mbed TLS's own order. Both ChaCha20-Poly1305 and
// AES-GCM are AEAD suites of equal standing, and mbed TLS opens ChaCha20
// records about half again as fast as AES-GCM ones (it hashes GCM 16 bytes
// at a time), so a server that follows the client's order sends bulk data
// faster.
const int *default_ciphersuites() {
  static const auto list = [] {
    std::array<int, 512> out{};
    const int *all = mbedtls_ssl_list_ciphersuites();
    auto is_chacha = [](int id) {
      const mbedtls_ssl_ciphersuite_t *info = mbedtls_ssl_ciphersuite_from_id(id);
      return info && info->cipher == MBEDTLS_CIPHER_CHACHA20_POLY1305;
    };
    size_t k = 0;
    for (bool chacha : {true, false}) {
      for (const int *id = all; *id != 0 && k < out.size() - 1; ++id) {
        if (is_chacha(*id) == chacha) {
          out[k++] = *id;
        }
      }
    }
    out[k] = 0;
    return out;
  }();
  return list.data();
}

// PEM input must end in a NUL that its length counts; DER is taken as is.
// The copy (wiped before it is freed) gets the NUL in both cases.
unsigned char *blob_copy(const OptionBlob *blob, size_t *len_out) {
  auto *copy = static_cast<unsigned char *>(mem_malloc(blob->length + 1));
  if (!copy) {
    return nullptr;
  }
  if (blob->length > 0) {
    std::memcpy(copy, blob->data, blob->length);
  }
  copy[blob->length] = '\0';
  std::string_view text(reinterpret_cast<const char *>(copy), blob->length);
  *len_out = text.find("-----BEGIN ") != std::string_view::npos ? blob->length + 1 : blob->length;
  return copy;
}

void blob_copy_free(unsigned char *copy, size_t len) {
  if (copy) {
    mbedtls_platform_zeroize(copy, len);
    mem_free(copy);
  }
}

// Takes the shared chain of that file and directory (either may be NULL)
// for this filter, in place of the one it had.
VornCode ca_load(TransferHandle *xfer, TlsMbedData *d, const char *ca_file, const char *ca_dir) {
  int file_error = 0;
  int dir_error = 0;
  CaEntry *entry = ca_acquire(ca_file, ca_dir, &file_error, &dir_error);
  if (file_error) {
    ErrorText e(file_error);
    error_report(xfer, "Error reading ca cert file %s - mbedTLS: (-0x%04X) %s", ca_file, e.code,
                 e.text);
    return VORNE_CA_FILE_BAD;
  }
  if (!entry) {
    return VORNE_OUT_OF_MEMORY;
  }
  ca_release(d->ca_shared);
  d->ca_shared = entry;
  if (dir_error) {
    ErrorText e(dir_error);
    error_report(xfer, "Error reading ca cert path %s - mbedTLS: (-0x%04X) %s", ca_dir, e.code,
                 e.text);
    return VORNE_CA_FILE_BAD;
  }
  return VORNE_OK;
}

VornCode load_client_keys(TransferHandle *xfer, TlsMbedData *d, const TlsSettings *settings);

VornCode load_certificates(TransferHandle *xfer, TlsMbedData *d, const TlsConnConfig *cfg,
                           const TlsSettings *settings) {
  // Trusted certificates: a CA blob stands in for the CA file, and goes with
  // the directory as the file would.
  if (cfg->ca_blob && cfg->verify_peer) {
    size_t len = 0;
    unsigned char *copy = blob_copy(cfg->ca_blob, &len);
    if (!copy) {
      return VORNE_OUT_OF_MEMORY;
    }
    int rc = mbedtls_x509_crt_parse(&d->ca_own, copy, len);
    blob_copy_free(copy, cfg->ca_blob->length + 1);
    if (rc < 0) {
      ErrorText e(rc);
      error_report(xfer, "Error importing ca cert blob - mbedTLS: (-0x%04X) %s", e.code, e.text);
      return VORNE_SSL_CERT_PROBLEM;
    }
  }
  // Without verification nothing trusted is needed. With a CA file or blob
  // the directory waits: it holds the system's certificates, which the
  // system's bundle (the default CA file) holds too, and parsing every file
  // in it costs more than the rest of a short transfer. It is still opened
  // now, so that a directory that cannot be read fails as it always did.
  // A context callback may verify in its own way: it gets everything now.
  const char *ca_file = (!cfg->ca_blob && cfg->verify_peer) ? cfg->ca_file : nullptr;
  const char *ca_dir = cfg->verify_peer ? cfg->ca_path : nullptr;
  if (ca_dir && (cfg->ca_blob || ca_file) && !xfer->set.ssl.ctx_callback) {
    DIR *dir = opendir(ca_dir);
    if (!dir) {
      ErrorText e(MBEDTLS_ERR_X509_FILE_IO_ERROR);
      error_report(xfer, "Error reading ca cert path %s - mbedTLS: (-0x%04X) %s", ca_dir, e.code,
                   e.text);
      return VORNE_CA_FILE_BAD;
    }
    closedir(dir);
    d->ca_dir_waiting = ca_dir;
    ca_dir = nullptr;
  }
  if (ca_file || ca_dir) {
    VornCode result = ca_load(xfer, d, ca_file, ca_dir);
    if (result != VORNE_OK) {
      return result;
    }
  }
  return load_client_keys(xfer, d, settings);
}

// The client's own certificate and key, and the CRL.
VornCode load_client_keys(TransferHandle *xfer, TlsMbedData *d, const TlsSettings *settings) {
  // The client's own certificate and key.
  const char *cert_file = settings->primary.client_cert;
  if (cert_file) {
    int rc = mbedtls_x509_crt_parse_file(&d->client_cert, cert_file);
    if (rc != 0) {
      ErrorText e(rc);
      error_report(xfer, "Error reading client cert file %s - mbedTLS: (-0x%04X) %s", cert_file,
                   e.code, e.text);
      return VORNE_SSL_CERT_PROBLEM;
    }
  }
  if (settings->primary.cert_blob) {
    size_t len = 0;
    unsigned char *copy = blob_copy(settings->primary.cert_blob, &len);
    if (!copy) {
      return VORNE_OUT_OF_MEMORY;
    }
    int rc = mbedtls_x509_crt_parse(&d->client_cert, copy, len);
    blob_copy_free(copy, settings->primary.cert_blob->length + 1);
    if (rc != 0) {
      ErrorText e(rc);
      error_report(xfer, "Error reading client cert blob - mbedTLS: (-0x%04X) %s", e.code,
                   e.text);
      return VORNE_SSL_CERT_PROBLEM;
    }
  }
  const char *passwd = settings->key_passwd;
  if (settings->key) {
    int rc = mbedtls_pk_parse_keyfile(&d->key, settings->key, passwd);
    if (rc != 0) {
      ErrorText e(rc);
      error_report(xfer, "Error reading private key %s - mbedTLS: (-0x%04X) %s", settings->key,
                   e.code, e.text);
      return VORNE_SSL_CERT_PROBLEM;
    }
  } else if (settings->key_blob) {
    size_t len = 0;
    unsigned char *copy = blob_copy(settings->key_blob, &len);
    if (!copy) {
      return VORNE_OUT_OF_MEMORY;
    }
    int rc = mbedtls_pk_parse_key(&d->key, copy, len,
                                  reinterpret_cast<const unsigned char *>(passwd),
                                  passwd ? std::strlen(passwd) : 0);
    blob_copy_free(copy, settings->key_blob->length + 1);
    if (rc != 0) {
      ErrorText e(rc);
      error_report(xfer, "Error parsing private key - mbedTLS: (-0x%04X) %s", e.code, e.text);
      return VORNE_SSL_CERT_PROBLEM;
    }
  }

  const char *crl_file = settings->primary.crl_file;
  if (crl_file) {
    int rc = mbedtls_x509_crl_parse_file(&d->crl, crl_file);
    if (rc != 0) {
      ErrorText e(rc);
      error_report(xfer, "Error reading CRL file %s - mbedTLS: (-0x%04X) %s", crl_file, e.code,
                   e.text);
      return VORNE_CRL_FILE_BAD;
    }
    d->crl_loaded = true;
  }
  return VORNE_OK;
}

// The trusted chain handed to mbed TLS: the blob's certificates followed by
// the shared ones, or either alone.
mbedtls_x509_crt *trusted_chain(TlsMbedData *d) {
  mbedtls_x509_crt *shared =
      (d->ca_shared && d->ca_shared->chain.version != 0) ? &d->ca_shared->chain : nullptr;
  if (d->ca_own.version == 0) {
    return shared;
  }
  if (shared) {
    mbedtls_x509_crt *tail = &d->ca_own;
    while (tail->next) {
      tail = tail->next;
    }
    tail->next = shared;
    d->ca_linked = true;
  }
  return &d->ca_own;
}

void unlink_shared_chain(TlsMbedData *d) {
  if (!d->ca_linked) {
    return;
  }
  mbedtls_x509_crt *shared = &d->ca_shared->chain;
  for (mbedtls_x509_crt *c = &d->ca_own; c; c = c->next) {
    if (c->next == shared) {
      c->next = nullptr;
      break;
    }
  }
  d->ca_linked = false;
}

void tls_mbed_close(ConnFilter *cf, TransferHandle *xfer);
mbedtls_entropy_context *shared_entropy();

VornCode connect_configure(ConnFilter *cf, TransferHandle *xfer) {
  TlsFilterCtx *ctx = ctx_of(cf);
  TlsMbedData *d = data_of(cf);
  if (transfer_time_left(xfer, nullptr, true) < 0) {
    error_report(xfer, "SSL connection timeout");
    return VORNE_OPERATION_TIMEDOUT;
  }
  const TlsConnConfig *cfg = tls_filter_conn_config(cf);
  TlsSettings *settings = tls_filter_settings(cf, xfer);
  tls_settings_load_strings(xfer);
  if (cfg->version == VORN_SSLVERSION_SSLV2 || cfg->version == VORN_SSLVERSION_SSLV3) {
    error_report(xfer, "Not supported SSL version");
    return VORNE_NOT_BUILT_IN;
  }
  // Restricting the issuer is a security setting mbed TLS offers no check
  // for: refused rather than silently left out.
  if (cfg->issuer_cert || cfg->issuer_blob) {
    error_report(xfer, "Issuer certificate checks are not available with mbedTLS");
    return VORNE_NOT_BUILT_IN;
  }

  if (d->set_up) {
    tls_mbed_close(cf, xfer);  // a connect that failed half way starts afresh
  }
  // The connection's generator draws its seed from the library's entropy
  // source, which gathers fresh entropy from the system for every seed:
  // setting up a source of its own would cost about as much as a resumed
  // handshake. Only when that source is missing does it get its own.
  mbedtls_entropy_context *entropy = shared_entropy();
  {
    if (!entropy) {
      mbedtls_entropy_init(&d->entropy);
      d->entropy_own = true;
      entropy = &d->entropy;
    }
    mbedtls_ctr_drbg_init(&d->drbg);
    mbedtls_x509_crt_init(&d->ca_own);
    mbedtls_x509_crt_init(&d->client_cert);
    mbedtls_pk_init(&d->key);
    mbedtls_x509_crl_init(&d->crl);
    mbedtls_ssl_config_init(&d->config);
    mbedtls_ssl_init(&d->ssl);
    d->set_up = true;
  }
  int rc = mbedtls_ctr_drbg_seed(&d->drbg, mbedtls_entropy_func, entropy, nullptr, 0);
  if (rc != 0) {
    ErrorText e(rc);
    error_report(xfer, "mbedtls_ctr_drbg_seed returned (-0x%04X) %s", e.code, e.text);
    return VORNE_FAILED_INIT;
  }
  VornCode result = load_certificates(xfer, d, cfg, settings);
  if (result != VORNE_OK) {
    return result;
  }

  if (mbedtls_ssl_config_defaults(&d->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    error_report(xfer, "mbedTLS: ssl_config failed");
    return VORNE_SSL_CONNECT_ERROR;
  }
  if (mbedtls_ssl_setup(&d->ssl, &d->config) != 0) {
    error_report(xfer, "mbedTLS: ssl_init failed");
    return VORNE_SSL_CONNECT_ERROR;
  }
  mbedtls_ssl_conf_cert_profile(&d->config, &kCertProfile);
  result = set_versions(xfer, d, cfg);
  if (result != VORNE_OK) {
    return result;
  }
  // The handshake never fails on the certificate: the result is checked
  // once it is done, where verify-host can be left out.
  mbedtls_ssl_conf_authmode(&d->config, MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_conf_rng(&d->config, mbedtls_ctr_drbg_random, &d->drbg);
  mbedtls_ssl_set_bio(&d->ssl, cf, bio_send, bio_recv, nullptr);
  if (cfg->cipher_list) {
    result = set_ciphers(xfer, d, cfg->cipher_list);
  } else {
    mbedtls_ssl_conf_ciphersuites(&d->config, default_ciphersuites());
  }
  if (result == VORNE_OK && cfg->curves) {
    result = set_curves(xfer, d, cfg->curves);
  } else if (result == VORNE_OK) {
    mbedtls_ssl_conf_curves(&d->config, default_curves());
  }
  if (result != VORNE_OK) {
    return result;
  }
  mbedtls_ssl_conf_renegotiation(&d->config, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
  mbedtls_ssl_conf_session_tickets(&d->config, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);

  if (settings->primary.session_id) {
    void *old = nullptr;
    tls_session_lock(xfer);
    if (!tls_session_get(cf, xfer, &old, nullptr)) {
      rc = mbedtls_ssl_set_session(&d->ssl, static_cast<const mbedtls_ssl_session *>(old));
      if (rc != 0) {
        tls_session_unlock(xfer);
        error_report(xfer, "mbedtls_ssl_set_session returned -0x%x", static_cast<unsigned>(-rc));
        return VORNE_SSL_CONNECT_ERROR;
      }
    }
    tls_session_unlock(xfer);
  }

  mbedtls_ssl_conf_ca_chain(&d->config, trusted_chain(d), d->crl_loaded ? &d->crl : nullptr);
  if (settings->key || settings->key_blob) {
    mbedtls_ssl_conf_own_cert(&d->config, &d->client_cert, &d->key);
  }
  // An IP address gets no server name; its certificate is checked against
  // the address after the handshake.
  if (ctx->peer.sni && mbedtls_ssl_set_hostname(&d->ssl, ctx->peer.sni) != 0) {
    error_report(xfer, "Failed to set SNI");
    return VORNE_SSL_CONNECT_ERROR;
  }
  if (xfer->set.ssl.ctx_callback) {
    result = xfer->set.ssl.ctx_callback(xfer, &d->config, xfer->set.ssl.ctx_data);
    if (result != VORNE_OK) {
      error_report(xfer, "error signaled by ssl ctx callback");
      return result;
    }
  }
  ctx->connect_step = TLS_STEP_HANDSHAKE;
  return VORNE_OK;
}

}  // namespace

// mbed TLS keeps only the DNS names of the extension parsed, so the
// extension is walked here.
bool tls_mbed_cert_names_ip(const mbedtls_x509_crt *crt, const char *address) {
  unsigned char ip[4];
  if (inet_pton(AF_INET, address, ip) != 1 || !crt->v3_ext.p) {
    return false;
  }
  unsigned char *p = crt->v3_ext.p;
  const unsigned char *end = p + crt->v3_ext.len;
  size_t len = 0;
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
    return false;
  }
  end = p + len;
  static const unsigned char kSanOid[] = {0x55, 0x1d, 0x11};  // 2.5.29.17
  while (p < end) {
    size_t ext_len = 0;
    if (mbedtls_asn1_get_tag(&p, end, &ext_len,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
      return false;
    }
    const unsigned char *ext_end = p + ext_len;
    size_t oid_len = 0;
    if (mbedtls_asn1_get_tag(&p, ext_end, &oid_len, MBEDTLS_ASN1_OID) != 0) {
      return false;
    }
    bool is_san = oid_len == sizeof(kSanOid) && std::memcmp(p, kSanOid, oid_len) == 0;
    p += oid_len;
    int critical = 0;
    int rc = mbedtls_asn1_get_bool(&p, ext_end, &critical);
    if (rc != 0 && rc != MBEDTLS_ERR_ASN1_UNEXPECTED_TAG) {
      return false;
    }
    size_t value_len = 0;
    if (mbedtls_asn1_get_tag(&p, ext_end, &value_len, MBEDTLS_ASN1_OCTET_STRING) != 0) {
      return false;
    }
    if (is_san) {
      unsigned char *q = p;
      const unsigned char *q_end = p + value_len;
      size_t names_len = 0;
      if (mbedtls_asn1_get_tag(&q, q_end, &names_len,
                               MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
        return false;
      }
      q_end = q + names_len;
      while (q < q_end) {
        unsigned char tag = *q++;
        size_t n = 0;
        if (mbedtls_asn1_get_len(&q, q_end, &n) != 0) {
          return false;
        }
        if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && n == sizeof(ip) &&
            std::memcmp(q, ip, sizeof(ip)) == 0) {
          return true;
        }
        q += n;
      }
      return false;
    }
    p = const_cast<unsigned char *>(ext_end);
  }
  return false;
}

namespace {

// BADCERT_BAD_KEY when the peer's key is on a curve this connection does
// not offer, as the handshake checks it.
uint32_t peer_curve_flag(const TlsMbedData *d, const mbedtls_x509_crt *peer) {
  if (!mbedtls_pk_can_do(&peer->pk, MBEDTLS_PK_ECKEY)) {
    return 0;
  }
  mbedtls_ecp_group_id id = mbedtls_pk_ec(peer->pk)->grp.id;
  for (const mbedtls_ecp_group_id *g = d->config.curve_list; g && *g != MBEDTLS_ECP_DP_NONE; ++g) {
    if (*g == id) {
      return 0;
    }
  }
  return MBEDTLS_X509_BADCERT_BAD_KEY;
}

// The CA directory that waited is read (with the CA file, the set a
// connection without waiting trusts) and the peer's chain verified against
// everything trusted. *flags becomes what the handshake would have given
// against that set: the chain's verification and the checks of the peer's
// certificate against the connection (key usage, curve), which do not
// depend on what is trusted and so are kept from the handshake.
VornCode verify_with_waiting_dir(ConnFilter *cf, TransferHandle *xfer,
                                 const mbedtls_x509_crt *peer, uint32_t *flags) {
  TlsMbedData *d = data_of(cf);
  const TlsConnConfig *cfg = tls_filter_conn_config(cf);
  const char *dir = d->ca_dir_waiting;
  d->ca_dir_waiting = nullptr;
  unlink_shared_chain(d);
  VornCode result = ca_load(xfer, d, cfg->ca_blob ? nullptr : cfg->ca_file, dir);
  if (result != VORNE_OK) {
    return result;
  }
  mbedtls_x509_crt *trusted = trusted_chain(d);
  mbedtls_x509_crl *crl = d->crl_loaded ? &d->crl : nullptr;
  mbedtls_ssl_conf_ca_chain(&d->config, trusted, crl);  // for a renegotiation
  uint32_t chain_flags = 0;
  mbedtls_x509_crt_verify_with_profile(const_cast<mbedtls_x509_crt *>(peer), trusted, crl,
                                       &kCertProfile, ctx_of(cf)->peer.sni, &chain_flags, nullptr,
                                       nullptr);
  constexpr uint32_t kPeerOnly = MBEDTLS_X509_BADCERT_KEY_USAGE |
                                 MBEDTLS_X509_BADCERT_EXT_KEY_USAGE |
                                 MBEDTLS_X509_BADCERT_NS_CERT_TYPE;
  *flags = chain_flags | (*flags & kPeerOnly) | peer_curve_flag(d, peer);
  return VORNE_OK;
}

VornCode verify_peer(ConnFilter *cf, TransferHandle *xfer) {
  TlsFilterCtx *ctx = ctx_of(cf);
  TlsMbedData *d = data_of(cf);
  const TlsConnConfig *cfg = tls_filter_conn_config(cf);
  uint32_t flags = mbedtls_ssl_get_verify_result(&d->ssl);
  const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&d->ssl);
  if (flags != 0 && flags != UINT32_MAX && peer && d->ca_dir_waiting) {
    VornCode result = verify_with_waiting_dir(cf, xfer, peer, &flags);
    if (result != VORNE_OK) {
      return result;
    }
  }
  if (flags != UINT32_MAX) {
    if (ctx->peer.is_ip_address) {
      if (!peer || !tls_mbed_cert_names_ip(peer, ctx->peer.hostname)) {
        flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
      }
    } else if (!ctx->peer.sni) {
      flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;  // no name to check it against
    }
  }
  if (!cfg->verify_host && flags != UINT32_MAX) {
    flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
  }
  if (flags && cfg->verify_peer) {
    static constexpr struct {
      uint32_t flag;
      const char *name;
    } kFlags[] = {
        {MBEDTLS_X509_BADCERT_EXPIRED, "BADCERT_EXPIRED"},
        {MBEDTLS_X509_BADCERT_REVOKED, "BADCERT_REVOKED"},
        {MBEDTLS_X509_BADCERT_CN_MISMATCH, "BADCERT_CN_MISMATCH"},
        {MBEDTLS_X509_BADCERT_NOT_TRUSTED, "BADCERT_NOT_TRUSTED"},
        {MBEDTLS_X509_BADCERT_FUTURE, "BADCERT_FUTURE"},
    };
    const char *name = nullptr;
    for (const auto &f : kFlags) {
      if (flags != UINT32_MAX && (flags & f.flag)) {
        name = f.name;
        break;
      }
    }
    if (name) {
      error_report(xfer, "Cert verify failed: %s", name);
    } else if (flags == UINT32_MAX) {
      error_report(xfer, "Cert verify failed: no verification result");
    } else {
      char info[256];
      int n = mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
      size_t len = n > 0 ? static_cast<size_t>(n) : 0;
      const char *nl = static_cast<const char *>(std::memchr(info, '\n', len));
      error_report(xfer, "Cert verify failed: %.*s",
                   static_cast<int>(nl ? static_cast<size_t>(nl - info) : len), info);
    }
    return VORNE_PEER_VERIFY_FAILED;
  }

  const char *pinned = tls_filter_settings(cf, xfer)->primary.pinned_key;
  if (!pinned) {
    return VORNE_OK;
  }
  if (!peer || peer->raw.len == 0) {
    error_report(xfer, "Failed due to missing peer certificate");
    return VORNE_PINNED_KEY_MISMATCH;
  }
  unsigned char der[2086];
  int n = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context *>(&peer->pk), der,
                                      sizeof(der));
  if (n <= 0) {
    error_report(xfer, "Failed copying public key from peer certificate");
    return VORNE_PINNED_KEY_MISMATCH;
  }
  // The key is written at the end of the buffer.
  VornCode result = tls_pinned_key_check(xfer, pinned, der + sizeof(der) - static_cast<size_t>(n),
                                         static_cast<size_t>(n));
  if (result == VORNE_PINNED_KEY_MISMATCH) {
    error_report(xfer, "SSL: public key does not match pinned public key");
  }
  return result;
}

VornCode store_session(ConnFilter *cf, TransferHandle *xfer) {
  TlsMbedData *d = data_of(cf);
  auto *session = static_cast<mbedtls_ssl_session *>(mem_calloc(1, sizeof(mbedtls_ssl_session)));
  if (!session) {
    return VORNE_OUT_OF_MEMORY;
  }
  mbedtls_ssl_session_init(session);
  int rc = mbedtls_ssl_get_session(&d->ssl, session);
  if (rc != 0) {
    if (rc != MBEDTLS_ERR_SSL_ALLOC_FAILED) {
      mbedtls_ssl_session_free(session);
    }
    mem_free(session);
    error_report(xfer, "mbedtls_ssl_get_session returned -0x%x", static_cast<unsigned>(-rc));
    return VORNE_SSL_CONNECT_ERROR;
  }
  bool added = false;
  tls_session_lock(xfer);
  void *old = nullptr;
  if (!tls_session_get(cf, xfer, &old, nullptr)) {
    tls_session_delete(xfer, old);
  }
  VornCode result = tls_session_add(cf, xfer, session, 0, &added);
  tls_session_unlock(xfer);
  if (!added) {
    mbedtls_ssl_session_free(session);
    mem_free(session);
  }
  if (result != VORNE_OK) {
    error_report(xfer, "failed to store ssl session");
  }
  return result;
}

VornCode connect_common(ConnFilter *cf, TransferHandle *xfer, bool nonblocking, bool *done) {
  TlsFilterCtx *ctx = ctx_of(cf);
  TlsMbedData *d = data_of(cf);
  *done = false;
  if (ctx->state == TLS_STATE_COMPLETE) {
    *done = true;
    return VORNE_OK;
  }
  if (ctx->connect_step == TLS_STEP_CONFIGURE) {
    VornCode result = connect_configure(cf, xfer);
    if (result != VORNE_OK) {
      return result;
    }
  }
  while (ctx->connect_step == TLS_STEP_HANDSHAKE || ctx->connect_step == TLS_STEP_WAIT_READ ||
         ctx->connect_step == TLS_STEP_WAIT_WRITE) {
    int64_t left = transfer_time_left(xfer, nullptr, true);
    if (left < 0) {
      error_report(xfer, "SSL connection timeout");
      return VORNE_OPERATION_TIMEDOUT;
    }
    // Without blocking, the handshake is simply tried again: mbed TLS asks
    // the filter below, which answers try-again when nothing has come, and
    // bytes it already buffered are never missed by a socket poll.
    if (!nonblocking && ctx->connect_step != TLS_STEP_HANDSHAKE &&
        !filter_data_pending(cf->next, xfer)) {
      plat_socket_t sock = filter_get_socket(cf, xfer);
      if (sock != PLAT_BAD_SOCKET) {
        bool reading = ctx->connect_step == TLS_STEP_WAIT_READ;
        int ready = sockets_wait_ready(reading ? sock : PLAT_BAD_SOCKET, PLAT_BAD_SOCKET,
                                       reading ? PLAT_BAD_SOCKET : sock, left > 0 ? left : -1);
        if (ready < 0) {
          error_report(xfer, "select/poll on SSL socket, errno: %d", errno);
          return VORNE_SSL_CONNECT_ERROR;
        }
        if (ready == 0) {
          error_report(xfer, "SSL connection timeout");
          return VORNE_OPERATION_TIMEDOUT;
        }
      }
    }
    int rc = mbedtls_ssl_handshake(&d->ssl);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
      ctx->connect_step = TLS_STEP_WAIT_READ;
    } else if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      ctx->connect_step = TLS_STEP_WAIT_WRITE;
    } else if (rc != 0) {
      ErrorText e(rc);
      error_report(xfer, "ssl_handshake returned - mbedTLS: (-0x%04X) %s", e.code, e.text);
      return VORNE_SSL_CONNECT_ERROR;
    } else {
      VornCode result = verify_peer(cf, xfer);
      if (result != VORNE_OK) {
        return result;
      }
      ctx->connect_step = TLS_STEP_FINISH;
    }
    if (nonblocking && ctx->connect_step != TLS_STEP_FINISH) {
      return VORNE_OK;
    }
  }
  if (ctx->connect_step == TLS_STEP_FINISH) {
    if (tls_filter_settings(cf, xfer)->primary.session_id) {
      VornCode result = store_session(cf, xfer);
      if (result != VORNE_OK) {
        return result;
      }
    }
    ctx->connect_step = TLS_STEP_DONE;
  }
  if (ctx->connect_step == TLS_STEP_DONE) {
    ctx->state = TLS_STATE_COMPLETE;
    *done = true;
  }
  ctx->connect_step = TLS_STEP_CONFIGURE;
  return VORNE_OK;
}

// ---- Backend operations ----

// The library-wide entropy source and the generator behind tls_mbed_random,
// seeded once. mbed TLS locks the source for each use.
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
bool g_drbg_ready = false;

mbedtls_entropy_context *shared_entropy() { return g_drbg_ready ? &g_entropy : nullptr; }

bool tls_mbed_init() {
  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  g_drbg_ready = mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, nullptr, 0) == 0;
  return true;
}

void tls_mbed_cleanup() {
  mbedtls_ctr_drbg_free(&g_drbg);
  mbedtls_entropy_free(&g_entropy);
  g_drbg_ready = false;
  tls_mbed_ca_cache_clear();
}

size_t tls_mbed_version(char *buf, size_t size) {
  if (!buf || size == 0) {
    return 0;
  }
  unsigned v = mbedtls_version_get_number();
  int n = vorn_snprintf(buf, size, "mbedTLS/%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool tls_mbed_data_pending(ConnFilter *cf, const TransferHandle *) {
  TlsMbedData *d = data_of(cf);
  if (!d || !d->set_up) {
    return false;
  }
  // Decrypted bytes, or a record already read from below but not yet opened.
  return mbedtls_ssl_get_bytes_avail(&d->ssl) != 0 || mbedtls_ssl_check_pending(&d->ssl) != 0;
}

VornCode random_into(mbedtls_ctr_drbg_context *drbg, TransferHandle *xfer, unsigned char *buf,
                     size_t len) {
  while (len > 0) {
    size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    int rc = mbedtls_ctr_drbg_random(drbg, buf, n);
    if (rc != 0) {
      ErrorText e(rc);
      error_report(xfer, "mbedtls_ctr_drbg_random returned (-0x%04X) %s", e.code, e.text);
      return VORNE_FAILED_INIT;
    }
    buf += n;
    len -= n;
  }
  return VORNE_OK;
}

VornCode tls_mbed_random(TransferHandle *xfer, unsigned char *buf, size_t len) {
  if (g_drbg_ready) {
    return random_into(&g_drbg, xfer, buf, len);
  }
  // The shared generator could not be seeded at start: a fresh one.
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  VornCode result;
  int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  if (rc != 0) {
    ErrorText e(rc);
    error_report(xfer, "mbedtls_ctr_drbg_seed returned (-0x%04X) %s", e.code, e.text);
    result = VORNE_FAILED_INIT;
  } else {
    result = random_into(&drbg, xfer, buf, len);
  }
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return result;
}

VornCode tls_mbed_connect_blocking(ConnFilter *cf, TransferHandle *xfer) {
  bool done = false;
  return connect_common(cf, xfer, false, &done);
}

VornCode tls_mbed_connect_nonblocking(ConnFilter *cf, TransferHandle *xfer, bool *done) {
  return connect_common(cf, xfer, true, done);
}

void *tls_mbed_get_internals(ConnFilter *cf, int) {
  TlsMbedData *d = data_of(cf);
  return d ? &d->ssl : nullptr;
}

void tls_mbed_close(ConnFilter *cf, TransferHandle *) {
  TlsMbedData *d = data_of(cf);
  if (!d) {
    return;
  }
  if (d->set_up) {
    mbedtls_pk_free(&d->key);
    mbedtls_x509_crt_free(&d->client_cert);
    unlink_shared_chain(d);
    mbedtls_x509_crt_free(&d->ca_own);
    mbedtls_x509_crl_free(&d->crl);
    // The context refers to the configuration, so it goes first.
    mbedtls_ssl_free(&d->ssl);
    mbedtls_ssl_config_free(&d->config);
    mbedtls_ctr_drbg_free(&d->drbg);
    if (d->entropy_own) {
      mbedtls_entropy_free(&d->entropy);
    }
  }
  ca_release(d->ca_shared);
  mem_free(d->ciphersuites);
  mem_free(d->curves);
  std::memset(static_cast<void *>(d), 0, sizeof(*d));
}

void tls_mbed_session_free(void *session) {
  auto *s = static_cast<mbedtls_ssl_session *>(session);
  if (s) {
    mbedtls_ssl_session_free(s);
    mem_free(s);
  }
}

VornCode tls_mbed_sha256(const unsigned char *input, size_t input_len, unsigned char *out,
                         size_t out_size) {
  if (out_size < 32 || mbedtls_sha256_ret(input, input_len, out, 0) != 0) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  return VORNE_OK;
}

bool wants_again(int rc) {
  // A read may need to write and a write to read (renegotiation).
  return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// How long a shutdown waits for the socket, in all.
constexpr int64_t kShutdownWaitMs = 2000;

// Ends the session cleanly: the close-notify tells the peer that the data
// ended here and was not cut short (FTP servers refuse an upload without
// it). On the primary connection the peer's close-notify is read as well,
// since the connection goes on in the clear (FTP's CCC) and its bytes
// must not be taken for plain text.
VornCode tls_mbed_shutdown(ConnFilter *cf, TransferHandle *xfer) {
  TlsMbedData *d = data_of(cf);
  const TlsFilterCtx *ctx = ctx_of(cf);
  if (!d || !d->set_up || !ctx || ctx->state != TLS_STATE_COMPLETE) {
    return VORNE_OK;
  }
  const plat_socket_t sock = filter_get_socket(cf, xfer);
  const TimeValue start = time_now();
  auto wait = [&](bool reading) {
    const int64_t left = kShutdownWaitMs - time_diff_ms(time_now(), start);
    if (left <= 0 || sock == PLAT_BAD_SOCKET) {
      return false;
    }
    return sockets_wait_ready(reading ? sock : PLAT_BAD_SOCKET, PLAT_BAD_SOCKET,
                              reading ? PLAT_BAD_SOCKET : sock, left) > 0;
  };
  for (;;) {
    int rc = mbedtls_ssl_close_notify(&d->ssl);
    if (rc == 0) {
      break;
    }
    if (!wants_again(rc) || !wait(rc == MBEDTLS_ERR_SSL_WANT_READ)) {
      return VORNE_SSL_SHUTDOWN_FAILED;
    }
  }
  if (cf->sockindex != 0) {
    return VORNE_OK;
  }
  unsigned char scratch[256];
  for (;;) {
    int rc = mbedtls_ssl_read(&d->ssl, scratch, sizeof(scratch));
    if (rc > 0) {
      continue;  // data the peer sent before its close-notify has no reader now
    }
    if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
      return VORNE_OK;
    }
    if (!wants_again(rc) || !wait(rc == MBEDTLS_ERR_SSL_WANT_READ)) {
      return VORNE_SSL_SHUTDOWN_FAILED;
    }
  }
}

// The peer ended the transport without a close-notify, so what came may be
// cut short: says how far the transfer got, with the counts the plain-text
// path gives when a connection closes early.
void report_cut_close(TransferHandle *xfer) {
  const RequestState &req = xfer->req;
  if (req.bytecount + req.headerbytecount == 0) {
    error_report(xfer, "TLS connection closed without close_notify before any reply");
  } else if (req.header_expected) {
    error_report(xfer, "TLS connection closed before the response header was complete");
  } else if (req.size >= 0) {
    error_report(xfer,
                 "TLS connection closed before the body was complete, with %lld bytes "
                 "remaining to read",
                 static_cast<long long>(req.size - req.bytecount));
  } else {
    error_report(xfer, "TLS connection closed without close_notify after %lld bytes of body",
                 static_cast<long long>(req.bytecount));
  }
}

ssize_t tls_mbed_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len,
                      VornCode *err) {
  TlsMbedData *d = data_of(cf);
  if (!d || !d->set_up) {
    *err = VORNE_RECV_ERROR;
    return -1;
  }
  int rc = mbedtls_ssl_read(&d->ssl, reinterpret_cast<unsigned char *>(buf), len);
  if (rc > 0) {
    return rc;
  }
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    return 0;
  }
  if (wants_again(rc)) {
    *err = VORNE_AGAIN;
    return -1;
  }
  *err = VORNE_RECV_ERROR;
  if (!xfer) {
    return -1;
  }
  if (rc == 0 || rc == MBEDTLS_ERR_SSL_CONN_EOF) {
    // The end of the transport without a close-notify is no clean end.
    report_cut_close(xfer);
  } else if (rc != MBEDTLS_ERR_NET_RECV_FAILED) {  // the transport said what failed
    ErrorText e(rc);
    error_report(xfer, "TLS receive failed - mbedTLS: (-0x%04X) %s", e.code, e.text);
  }
  return -1;
}

ssize_t tls_mbed_send(ConnFilter *cf, TransferHandle *, const void *buf, size_t len,
                      VornCode *err) {
  TlsMbedData *d = data_of(cf);
  if (!d || !d->set_up) {
    *err = VORNE_SEND_ERROR;
    return -1;
  }
  if (len == 0) {
    return 0;  // no empty records
  }
  if (d->write_credit > 0) {
    size_t n = len < d->write_credit ? len : d->write_credit;
    d->write_credit -= n;
    return static_cast<ssize_t>(n);
  }
  const auto *bytes = static_cast<const unsigned char *>(buf);
  if (d->write_pending > 0) {
    // The record holding the first write_pending bytes is already made; this
    // call only flushes it, whatever the buffer holds now.
    int rc = mbedtls_ssl_write(&d->ssl, bytes, d->write_pending);
    if (rc < 0) {
      *err = wants_again(rc) ? VORNE_AGAIN : VORNE_SEND_ERROR;
      return -1;
    }
    size_t sent = d->write_pending;
    d->write_pending = 0;
    if (sent > len) {
      d->write_credit = sent - len;
      sent = len;
    }
    return static_cast<ssize_t>(sent);
  }
  int rc = mbedtls_ssl_write(&d->ssl, bytes, len);
  if (rc >= 0) {
    return rc;
  }
  if (wants_again(rc)) {
    // When the handshake is over and bytes wait to go out, mbed TLS took
    // this data into a record: the caller will offer it again.
    if (d->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER && d->ssl.out_left > 0) {
      int max = mbedtls_ssl_get_max_out_record_payload(&d->ssl);
      d->write_pending = (max > 0 && len > static_cast<size_t>(max)) ? static_cast<size_t>(max)
                                                                     : len;
    }
    *err = VORNE_AGAIN;
    return -1;
  }
  *err = VORNE_SEND_ERROR;
  return -1;
}

}  // namespace

const TlsBackend kMbedTlsBackend = {
    .id = TLS_BACKEND_MBEDTLS,
    .name = "mbedtls",
    // Everything but certificate-chain information and TLS 1.3 cipher lists.
    .supports = TLS_SUPPORTS_CA_PATH | TLS_SUPPORTS_PINNED_KEY | TLS_SUPPORTS_CTX_CALLBACK |
                TLS_SUPPORTS_HTTPS_PROXY | TLS_SUPPORTS_CA_BLOB,
    .data_size = sizeof(TlsMbedData),
    .init = tls_mbed_init,
    .cleanup = tls_mbed_cleanup,
    .version = tls_mbed_version,
    .check_alive = tls_default_check_alive,
    .shutdown = tls_mbed_shutdown,
    .data_pending = tls_mbed_data_pending,
    .random = tls_mbed_random,
    .cert_status_request = tls_default_cert_status_request,
    .connect_blocking = tls_mbed_connect_blocking,
    .connect_nonblocking = tls_mbed_connect_nonblocking,
    .adjust_pollset = tls_default_adjust_pollset,
    .get_internals = tls_mbed_get_internals,
    .close = tls_mbed_close,
    .close_all = tls_default_close_all,
    .session_free = tls_mbed_session_free,
    .set_engine = tls_default_set_engine,
    .set_engine_default = tls_default_set_engine_default,
    .engines_list = tls_default_engines_list,
    .false_start = tls_default_false_start,
    .sha256 = tls_mbed_sha256,
    .attach = nullptr,
    .detach = nullptr,
    .free_multi_data = nullptr,
    .recv = tls_mbed_recv,
    .send = tls_mbed_send,
};

size_t tls_mbed_ca_cache_entries() {
  pthread_mutex_lock(&g_ca_lock);
  size_t n = 0;
  for (CaEntry *e = g_ca_entries; e; e = e->next) {
    n++;
  }
  pthread_mutex_unlock(&g_ca_lock);
  return n;
}

void tls_mbed_ca_cache_clear() {
  pthread_mutex_lock(&g_ca_lock);
  for (CaEntry **link = &g_ca_entries; *link;) {
    CaEntry *e = *link;
    if (e->refs > 0) {
      e->reusable = false;  // freed when its last connection closes
      link = &e->next;
      continue;
    }
    *link = e->next;
    ca_entry_free(e);
  }
  pthread_mutex_unlock(&g_ca_lock);
}
