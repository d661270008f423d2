// digest.cpp: HTTP Digest (MD5, SHA-256 and their -sess forms, userhash, qop
// auth and auth-int) and the SASL DIGEST-MD5 response.
#include "auth/digest.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <string_view>

#include "auth/hash.h"
#include "auth/http_auth.h"
#include "engine/transfer.h"
#include "util/base64.h"
#include "util/memory.h"
#include "util/random.h"
#include "util/text.h"
#include "vorn/mprintf.h"
#include "web/http.h"

namespace {

bool replace_text(char **slot, const char *value) {
  char *copy = mem_strdup(value);
  if (!copy) {
    return false;
  }
  mem_free(*slot);
  *slot = copy;
  return true;
}

struct AlgoName {
  const char *name;
  int id;  // -1: known but not computable here
};

// SHA-512/256 is not SHA-256 cut short: without a primitive for it the only
// honest answer is none.
constexpr AlgoName kAlgorithms[] = {
    {"MD5", DIGEST_ALGO_MD5},
    {"MD5-sess", DIGEST_ALGO_MD5_SESS},
    {"SHA-256", DIGEST_ALGO_SHA256},
    {"SHA-256-SESS", DIGEST_ALGO_SHA256_SESS},
    {"SHA-512-256", -1},
    {"SHA-512-256-SESS", -1},
};

bool is_sess(uint8_t algo) { return (algo & 1) != 0; }
bool uses_sha256(uint8_t algo) { return algo >= DIGEST_ALGO_SHA256; }

// Whether the comma-separated `list` holds `word` (case-insensitive), each
// piece taken whole, with its leading blanks skipped when `trim`.
bool list_has(std::string_view list, std::string_view word, bool trim) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    while (trim && !piece.empty() && char_is_blank(piece.front())) {
      piece.remove_prefix(1);
    }
    if (piece.size() == word.size() &&
        vorn_strcase_equal_n(piece.data(), word.data(), word.size())) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    list.remove_prefix(comma + 1);
  }
}

// Picks "auth" over "auth-int" from a qop list; NULL when neither is there.
const char *pick_qop(const char *value) {
  return list_has(value, "auth", true)       ? "auth"
         : list_has(value, "auth-int", true) ? "auth-int"
                                             : nullptr;
}

// H(text) in lower-case hex: 32 digits for MD5, 64 for SHA-256.
VornCode hash_hex(bool sha256, const char *text, size_t len, char out[65]) {
  unsigned char digest[32];
  VornCode rc = sha256 ? sha256_digest(digest, text, len) : md5_digest(digest, text, len);
  if (rc == VORNE_OK) {
    hex_encode_lower(digest, sha256 ? 32 : 16, out, 65);
  }
  return rc;
}

VornCode hash_printf(bool sha256, char out[65], const char *format, ...)
    __attribute__((format(printf, 3, 4)));

VornCode hash_printf(bool sha256, char out[65], const char *format, ...) {
  GrowBuffer buf;
  growbuf_init(&buf, 16 * 1024 * 1024);
  va_list args;
  va_start(args, format);
  VornCode rc = growbuf_append_vprintf(&buf, format, args);
  va_end(args);
  if (rc == VORNE_OK) {
    rc = hash_hex(sha256, growbuf_data(&buf) ? growbuf_data(&buf) : "", growbuf_length(&buf), out);
  }
  if (growbuf_data(&buf)) {
    mbedtls_platform_zeroize(growbuf_data(&buf), growbuf_length(&buf));
  }
  growbuf_free(&buf);
  return rc;
}

}  // namespace

void digest_state_clear(DigestState *st) {
  for (char **text : {&st->nonce, &st->cnonce, &st->realm, &st->opaque, &st->qop,
                      &st->algorithm}) {
    mem_free(*text);
    *text = nullptr;
  }
  st->nc = 0;
  st->algo = 0;
  st->flags = 0;
}

void digest_state_release(TransferHandle *xfer) {
  for (DigestState **slot : {&xfer->digest, &xfer->proxy_digest}) {
    if (*slot) {
      digest_state_clear(*slot);
      mem_free(*slot);
      *slot = nullptr;
    }
  }
}

bool auth_digest_is_available() { return true; }

namespace {

enum class PairRead { kOk, kMalformed, kTooLong, kControl };

// A value longer than its buffer is refused whole: cut short it would send
// a nonce the server never gave, and its tail would be read as more pairs.
// So is one holding a control byte (TAB aside), escaped or not: realm,
// nonce and opaque are copied into the request line.
PairRead read_pair(const char *text, char key[kDigestKeyMax], char value[kDigestValueMax],
                   const char **end) {
  size_t k = 0;
  while (*text && *text != '=' && k < kDigestKeyMax - 1) {
    key[k++] = *text++;
  }
  key[k] = '\0';
  if (*text != '=') {
    return PairRead::kMalformed;
  }
  ++text;
  bool quoted = *text == '"';
  if (quoted) {
    ++text;
  }
  bool escape = false;
  size_t v = 0;
  for (; *text; ++text) {
    char c = *text;
    if (!escape) {
      if (quoted && c == '\\') {
        escape = true;
        continue;
      }
      if (c == ',' && !quoted) {
        ++text;
        break;
      }
      if (c == '\r' || c == '\n') {
        if (quoted) {
          return PairRead::kMalformed;
        }
        ++text;
        break;
      }
      if (c == '"') {
        if (!quoted) {
          return PairRead::kMalformed;
        }
        ++text;
        break;
      }
    }
    escape = false;
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return PairRead::kControl;
    }
    if (v == kDigestValueMax - 1) {
      return PairRead::kTooLong;
    }
    value[v++] = c;
  }
  if (escape) {
    return PairRead::kMalformed;
  }
  value[v] = '\0';
  *end = text;
  return PairRead::kOk;
}

}  // namespace

bool digest_get_pair(const char *text, char key[kDigestKeyMax], char value[kDigestValueMax],
                     const char **end) {
  return read_pair(text, key, value, end) == PairRead::kOk;
}

VornCode digest_decode_challenge(const char *text, DigestState *st) {
  bool had_nonce = st->nonce != nullptr;
  DigestState fresh{};
  bool stale = false;
  bool sess_algo = false;
  VornCode rc = VORNE_OK;
  char key[kDigestKeyMax];
  char value[kDigestValueMax];
  while (rc == VORNE_OK) {
    text = text_skip_blanks(text);
    const char *end = nullptr;
    PairRead read = read_pair(text, key, value, &end);
    if (read == PairRead::kTooLong || read == PairRead::kControl) {
      rc = VORNE_BAD_CONTENT_ENCODING;
      break;
    }
    if (read != PairRead::kOk) {
      break;
    }
    text = end;
    char **slot = vorn_strcase_equal(key, "nonce")    ? &fresh.nonce
                  : vorn_strcase_equal(key, "realm")  ? &fresh.realm
                  : vorn_strcase_equal(key, "opaque") ? &fresh.opaque
                                                      : nullptr;
    if (slot) {
      if (!replace_text(slot, value)) {
        rc = VORNE_OUT_OF_MEMORY;
      }
    } else if (vorn_strcase_equal(key, "stale")) {
      if (vorn_strcase_equal(value, "true")) {
        stale = true;
        fresh.flags |= DIGEST_FLAG_STALE;
        fresh.nc = 1;
      }
    } else if (vorn_strcase_equal(key, "qop")) {
      const char *qop = pick_qop(value);
      mem_free(fresh.qop);
      fresh.qop = nullptr;
      if (qop && !(fresh.qop = mem_strdup(qop))) {
        rc = VORNE_OUT_OF_MEMORY;
      }
    } else if (vorn_strcase_equal(key, "algorithm")) {
      const AlgoName *found = nullptr;
      for (const AlgoName &a : kAlgorithms) {
        if (vorn_strcase_equal(value, a.name)) {
          found = &a;
        }
      }
      if (!found) {
        rc = VORNE_BAD_CONTENT_ENCODING;
      } else if (found->id < 0) {
        rc = VORNE_NOT_BUILT_IN;
      } else if (!replace_text(&fresh.algorithm, value)) {
        rc = VORNE_OUT_OF_MEMORY;
      } else {
        fresh.algo = static_cast<uint8_t>(found->id);
        sess_algo = is_sess(fresh.algo);
      }
    } else if (vorn_strcase_equal(key, "userhash")) {
      if (vorn_strcase_equal(value, "true")) {
        fresh.flags |= DIGEST_FLAG_USERHASH;
      }
    }
    text = text_skip_blanks(text);
    if (*text == ',') {
      ++text;
    }
  }
  if (rc == VORNE_OK) {
    if (!fresh.nonce || (sess_algo && !fresh.qop)) {
      rc = VORNE_BAD_CONTENT_ENCODING;
    } else if (had_nonce && !stale) {
      rc = VORNE_LOGIN_DENIED;  // a new nonce that is not stale: the answer was wrong
    }
  }
  if (rc != VORNE_OK) {
    digest_state_clear(&fresh);
    return rc;
  }
  digest_state_clear(st);
  *st = fresh;
  return VORNE_OK;
}

char *digest_escape_quotes(const char *text) {
  size_t n = 0;
  for (const char *p = text; *p; ++p) {
    n += (*p == '"' || *p == '\\') ? 2 : 1;
  }
  auto *out = static_cast<char *>(mem_malloc(n + 1));
  if (!out) {
    return nullptr;
  }
  char *w = out;
  for (const char *p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      *w++ = '\\';
    }
    *w++ = *p;
  }
  *w = '\0';
  return out;
}

VornCode digest_create_response(TransferHandle *xfer, const char *user, const char *passwd,
                                const char *method, const char *uri, DigestState *st,
                                char **out, size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  const bool sha = uses_sha256(st->algo);
  const char *realm = st->realm ? st->realm : "";
  if (st->nc == 0) {
    st->nc = 1;
  }
  if (!st->cnonce) {
    char hex[33];
    VornCode rc = random_hex(xfer, hex, sizeof(hex));
    if (rc != VORNE_OK) {
      return rc;
    }
    char *encoded = nullptr;
    size_t encoded_len = 0;
    rc = base64_encode(hex, std::strlen(hex), &encoded, &encoded_len);
    if (rc != VORNE_OK) {
      return rc;
    }
    st->cnonce = encoded;
  }
  char userh[65] = "";
  VornCode rc = VORNE_OK;
  if (st->flags & DIGEST_FLAG_USERHASH) {
    rc = hash_printf(sha, userh, "%s:%s", user, realm);
  }
  char ha1[65];
  if (rc == VORNE_OK) {
    rc = hash_printf(sha, ha1, "%s:%s:%s", user, realm, passwd);
  }
  if (rc == VORNE_OK && is_sess(st->algo)) {
    rc = hash_printf(sha, ha1, "%s:%s:%s", ha1, st->nonce, st->cnonce);
  }
  char ha2[65];
  bool auth_int = st->qop && vorn_strcase_equal(st->qop, "auth-int");
  if (rc == VORNE_OK) {
    if (auth_int) {
      // The body is not at hand here; its hash is that of no bytes.
      char empty[65];
      rc = hash_hex(sha, "", 0, empty);
      if (rc == VORNE_OK) {
        rc = hash_printf(sha, ha2, "%s:%s:%s", method, uri, empty);
      }
    } else {
      rc = hash_printf(sha, ha2, "%s:%s", method, uri);
    }
  }
  char response[65];
  if (rc == VORNE_OK) {
    rc = st->qop ? hash_printf(sha, response, "%s:%s:%08x:%s:%s:%s", ha1, st->nonce, st->nc,
                               st->cnonce, st->qop, ha2)
                 : hash_printf(sha, response, "%s:%s:%s", ha1, st->nonce, ha2);
  }
  mbedtls_platform_zeroize(ha1, sizeof(ha1));
  if (rc != VORNE_OK) {
    return rc;
  }
  char *e_user = digest_escape_quotes((st->flags & DIGEST_FLAG_USERHASH) ? userh : user);
  char *e_realm = digest_escape_quotes(realm);
  char *e_nonce = digest_escape_quotes(st->nonce);
  char *e_opaque = st->opaque ? digest_escape_quotes(st->opaque) : nullptr;
  GrowBuffer buf;
  growbuf_init(&buf, 64 * 1024);
  if (!e_user || !e_realm || !e_nonce || (st->opaque && !e_opaque)) {
    rc = VORNE_OUT_OF_MEMORY;
  } else if (st->qop) {
    rc = growbuf_append_printf(&buf,
                               "username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                               "cnonce=\"%s\", nc=%08x, qop=%s, response=\"%s\"",
                               e_user, e_realm, e_nonce, uri, st->cnonce, st->nc, st->qop,
                               response);
    st->nc++;
  } else {
    rc = growbuf_append_printf(&buf,
                               "username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                               "response=\"%s\"",
                               e_user, e_realm, e_nonce, uri, response);
  }
  if (rc == VORNE_OK && e_opaque) {
    rc = growbuf_append_printf(&buf, ", opaque=\"%s\"", e_opaque);
  }
  if (rc == VORNE_OK && st->algorithm) {
    rc = growbuf_append_printf(&buf, ", algorithm=%s", st->algorithm);
  }
  if (rc == VORNE_OK && (st->flags & DIGEST_FLAG_USERHASH)) {
    rc = growbuf_append_str(&buf, ", userhash=true");
  }
  mem_free(e_user);
  mem_free(e_realm);
  mem_free(e_nonce);
  mem_free(e_opaque);
  if (rc != VORNE_OK) {
    growbuf_free(&buf);
    return rc;
  }
  *out_len = growbuf_length(&buf);
  *out = growbuf_data(&buf);
  return VORNE_OK;
}

VornCode http_digest_input(TransferHandle *xfer, bool proxy, const char *value) {
  if (!vorn_strcase_equal_n(value, "Digest", 6) || !char_is_blank(value[6])) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  DigestState *&slot = proxy ? xfer->proxy_digest : xfer->digest;
  if (!slot && !(slot = static_cast<DigestState *>(mem_calloc(1, sizeof(DigestState))))) {
    return VORNE_OUT_OF_MEMORY;
  }
  return digest_decode_challenge(text_skip_blanks(value + 6), slot);
}

VornCode http_digest_output(TransferHandle *xfer, bool proxy, const char *method,
                            const char *path) {
  const char *user = proxy ? xfer->req.proxyuser : xfer->req.user;
  const char *passwd = proxy ? xfer->req.proxypasswd : xfer->req.passwd;
  DigestState *st = proxy ? xfer->proxy_digest : xfer->digest;
  AuthPick &pick = proxy ? xfer->auth_proxy : xfer->auth_host;
  char *&header = xfer->request_headers[proxy ? REQHDR_PROXY_AUTHORIZATION : REQHDR_AUTHORIZATION];
  mem_free(header);
  header = nullptr;
  if (!st || !st->nonce) {
    pick.done = false;
    return VORNE_OK;
  }
  const char *query = std::strchr(path, '?');
  char *uri = (pick.iestyle && query)
                  ? str_duplicate_bounded(path, static_cast<size_t>(query - path))
                  : mem_strdup(path);
  if (!uri) {
    return VORNE_OUT_OF_MEMORY;
  }
  char *response = nullptr;
  size_t len = 0;
  VornCode rc = digest_create_response(xfer, user ? user : "", passwd ? passwd : "", method, uri,
                                       st, &response, &len);
  mem_free(uri);
  if (rc != VORNE_OK) {
    return rc;
  }
  header = vorn_aprintf("%sAuthorization: Digest %s\r\n", proxy ? "Proxy-" : "", response);
  mem_free(response);
  if (!header) {
    return VORNE_OUT_OF_MEMORY;
  }
  pick.done = true;
  return VORNE_OK;
}

// ---- SASL DIGEST-MD5 ----

namespace {

enum class KeyValue { kFound, kMissing, kTooLong };

// A value cut to its buffer would be answered as if the server had sent it.
KeyValue find_key_value(const char *challenge, const char *key, char *buf, size_t size,
                        char end_char) {
  const char *found = std::strstr(challenge, key);
  if (!found) {
    return KeyValue::kMissing;
  }
  const char *p = found + std::strlen(key);
  size_t n = 0;
  for (; *p && *p != end_char; ++p) {
    if (n + 1 >= size) {
      return KeyValue::kTooLong;
    }
    buf[n++] = *p;
  }
  buf[n] = '\0';
  return KeyValue::kFound;
}

}  // namespace

bool digest_find_key_value(const char *challenge, const char *key, char *buf, size_t size,
                           char end_char) {
  return find_key_value(challenge, key, buf, size, end_char) == KeyValue::kFound;
}

VornCode sasl_digest_md5_message(const char *user, const char *passwd, const char *realm,
                                 const char *nonce, const char *cnonce, const char *digest_uri,
                                 BufferHolder *out) {
  // A1 starts with the raw 16-byte digest of user:realm:password.
  GrowBuffer buf;
  growbuf_init(&buf, 64 * 1024);
  VornCode rc = growbuf_append_printf(&buf, "%s:%s:%s", user, realm, passwd);
  unsigned char inner[16];
  if (rc == VORNE_OK) {
    rc = md5_digest(inner, growbuf_data(&buf), growbuf_length(&buf));
  }
  if (growbuf_data(&buf)) {
    mbedtls_platform_zeroize(growbuf_data(&buf), growbuf_length(&buf));
  }
  growbuf_free(&buf);
  if (rc == VORNE_OK) {
    rc = growbuf_append(&buf, inner, sizeof(inner));
  }
  mbedtls_platform_zeroize(inner, sizeof(inner));
  if (rc == VORNE_OK) {
    rc = growbuf_append_printf(&buf, ":%s:%s", nonce, cnonce);
  }
  char ha1[65];
  if (rc == VORNE_OK) {
    rc = hash_hex(false, growbuf_data(&buf), growbuf_length(&buf), ha1);
  }
  growbuf_free(&buf);
  char ha2[65];
  char response[65];
  if (rc == VORNE_OK) {
    rc = hash_printf(false, ha2, "AUTHENTICATE:%s", digest_uri);
  }
  if (rc == VORNE_OK) {
    rc = hash_printf(false, response, "%s:%s:00000001:%s:auth:%s", ha1, nonce, cnonce, ha2);
  }
  mbedtls_platform_zeroize(ha1, sizeof(ha1));
  if (rc != VORNE_OK) {
    return rc;
  }
  char *msg = vorn_aprintf(
      "username=\"%s\",realm=\"%s\",nonce=\"%s\",cnonce=\"%s\",nc=\"%s\",digest-uri=\"%s\","
      "response=%s,qop=%s",
      user, realm, nonce, cnonce, "00000001", digest_uri, response, "auth");
  if (!msg) {
    return VORNE_OUT_OF_MEMORY;
  }
  bufholder_set(out, msg, std::strlen(msg), mem_free);
  return VORNE_OK;
}

VornCode auth_sasl_digest_md5_response(TransferHandle *xfer, const char *challenge,
                                       const char *user, const char *passwd,
                                       const char *service, const char *host,
                                       BufferHolder *out) {
  if (!challenge || !*challenge) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  char nonce[64];
  char realm[128] = "";
  char algorithm[64];
  char qop[64];
  if (!digest_find_key_value(challenge, "nonce=\"", nonce, sizeof(nonce), '"')) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  switch (find_key_value(challenge, "realm=\"", realm, sizeof(realm), '"')) {
    case KeyValue::kFound:
      break;
    case KeyValue::kMissing:
      realm[0] = '\0';
      break;
    case KeyValue::kTooLong:
      return VORNE_BAD_CONTENT_ENCODING;
  }
  if (!digest_find_key_value(challenge, "algorithm=", algorithm, sizeof(algorithm), ',') ||
      !digest_find_key_value(challenge, "qop=\"", qop, sizeof(qop), '"')) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  // Servers write the value as a token or as a quoted string.
  if (std::strcmp(algorithm, "md5-sess") != 0 && std::strcmp(algorithm, "\"md5-sess\"") != 0) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  if (!list_has(qop, "auth", false)) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  char cnonce[33];
  VornCode rc = random_hex(xfer, cnonce, sizeof(cnonce));
  if (rc != VORNE_OK) {
    return rc;
  }
  char *spn = auth_build_spn(service, host, nullptr);
  if (!spn) {
    return VORNE_OUT_OF_MEMORY;
  }
  rc = sasl_digest_md5_message(user ? user : "", passwd ? passwd : "", realm, nonce, cnonce, spn,
                               out);
  mem_free(spn);
  return rc;
}
