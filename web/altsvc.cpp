// altsvc.cpp: the alt-svc store, the Alt-Svc header parser, the cache file
// and the connect-to target it gives connection set-up.
#include "web/altsvc.h"

#include <cstdio>
#include <cstring>

#include "engine/protocol.h"
#include "engine/transfer.h"
#include "net/connect.h"
#include "util/memory.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "web/statefile.h"

namespace {

constexpr size_t kAlpnBuffer = 10;   // ALPN tokens stay below this
constexpr size_t kNameBuffer = 32;   // parameter names
constexpr size_t kHostMax = 512;     // host names stay below this
constexpr size_t kLineBufferSize = 4095;
constexpr size_t kDateTextMax = 64;
constexpr int64_t kDefaultMaxAge = 86400;


void entry_free(void *, void *payload) {
  auto *e = static_cast<AltSvcEntry *>(payload);
  mem_free(e->source_host);
  mem_free(e->dest_host);
  mem_free(e);
}

// Reads a token into buf: after blanks, up to the end, a blank, ';' or
// '='. False for an empty token or one that does not fit.
bool read_token(const char **pp, char *buf, size_t size) {
  const char *p = text_skip_blanks(*pp);
  size_t n = 0;
  while (p[n] && !char_is_blank(p[n]) && p[n] != ';' && p[n] != '=') {
    ++n;
  }
  if (!n || n >= size) {
    return false;
  }
  std::memcpy(buf, p, n);
  buf[n] = '\0';
  *pp = p + n;
  return true;
}

bool host_equal(const char *asked, const char *entry) {
  size_t len = std::strlen(asked);
  if (len && asked[len - 1] == '.') {
    --len;
  }
  return len == std::strlen(entry) && vorn_strcase_equal_n(asked, entry, len);
}

// A new entry, or NULL for an empty host or without memory. Brackets are
// dropped from hosts and a trailing dot from the source host; a host that
// is empty after that (a lone ".") gives none either.
AltSvcEntry *entry_make(AltSvcAlpn source_alpn, const char *source_host, size_t source_len,
                        uint16_t source_port, AltSvcAlpn dest_alpn, const char *dest_host,
                        size_t dest_len, uint16_t dest_port) {
  if (!source_len || !dest_len) {
    return nullptr;
  }
  if (source_len > 2 && source_host[0] == '[') {
    ++source_host;
    source_len -= 2;
  } else if (source_host[source_len - 1] == '.') {
    --source_len;
  }
  if (dest_len > 2 && dest_host[0] == '[') {
    ++dest_host;
    dest_len -= 2;
  }
  if (!source_len) {
    return nullptr;
  }
  auto *e = static_cast<AltSvcEntry *>(mem_calloc(1, sizeof(AltSvcEntry)));
  if (!e) {
    return nullptr;
  }
  e->source_host = str_duplicate_bounded(source_host, source_len);
  e->dest_host = str_duplicate_bounded(dest_host, dest_len);
  if (!e->source_host || !e->dest_host) {
    entry_free(nullptr, e);
    return nullptr;
  }
  e->source_alpn = source_alpn;
  e->source_port = source_port;
  e->dest_alpn = dest_alpn;
  e->dest_port = dest_port;
  return e;
}

void entry_append(AltSvcStore *store, AltSvcEntry *e) {
  list_insert_after(&store->entries, store->entries.tail, e, &e->element);
}

void remove_source(AltSvcStore *store, AltSvcAlpn alpn, const char *host, uint16_t port) {
  for (ListElement *el = store->entries.head; el;) {
    ListElement *next = el->next;
    auto *e = static_cast<AltSvcEntry *>(el->payload);
    if (e->source_alpn == alpn && e->source_port == port && host_equal(host, e->source_host)) {
      list_remove(&store->entries, el, nullptr);
    }
    el = next;
  }
}

// Reads a decimal number from the start of text: false without a digit or
// at the largest value.
bool leading_number(const char *text, uint64_t *out) {
  uint64_t n = 0;
  size_t i = 0;
  for (; char_is_digit(text[i]); ++i) {
    unsigned d = static_cast<unsigned>(text[i] - '0');
    if (n > (UINT64_MAX - d) / 10) {
      return false;
    }
    n = n * 10 + d;
  }
  if (!i || n == UINT64_MAX) {
    return false;
  }
  *out = n;
  return true;
}

bool is_host_char(char c) { return char_is_alnum(c) || c == '.' || c == '-'; }

bool scan_number(const char **pp, unsigned long max, unsigned long *out) {
  char word[24];
  uint64_t n = 0;
  if (!statefile_take_word(pp, word, sizeof(word) - 1) || !leading_number(word, &n) ||
      word[std::strspn(word, "0123456789")] || n > max) {
    return false;
  }
  *out = static_cast<unsigned long>(n);
  return true;
}

// The nine fields of a cache-file line into a new entry, or NULL.
AltSvcEntry *parse_line(const char *line) {
  const char *p = text_skip_blanks(line);
  if (*p == '#') {
    return nullptr;
  }
  char src_alpn[kAlpnBuffer + 1];
  char dst_alpn[kAlpnBuffer + 1];
  char src_host[kHostMax + 1];
  char dst_host[kHostMax + 1];
  char date[kDateTextMax + 1];
  unsigned long src_port = 0, dst_port = 0, persist = 0, priority = 0;
  if (!statefile_take_word(&p, src_alpn, kAlpnBuffer) || !statefile_take_word(&p, src_host, kHostMax) ||
      !scan_number(&p, 65535, &src_port) || !statefile_take_word(&p, dst_alpn, kAlpnBuffer) ||
      !statefile_take_word(&p, dst_host, kHostMax) || !scan_number(&p, 65535, &dst_port)) {
    return nullptr;
  }
  p = text_skip_blanks(p);
  if (!statefile_take_quoted(&p, date, kDateTextMax) || !scan_number(&p, 1, &persist) || !scan_number(&p, INT32_MAX, &priority)) {
    return nullptr;
  }
  AltSvcAlpn sid = altsvc_alpn_id(src_alpn);
  AltSvcAlpn did = altsvc_alpn_id(dst_alpn);
  int64_t expires = 0;
  // A date the parser cannot read would make the entry last for ever.
  if (!sid || !did || !statefile_read_date(date, &expires)) {
    return nullptr;
  }
  AltSvcEntry *e = entry_make(sid, src_host, std::strlen(src_host),
                              static_cast<uint16_t>(src_port), did, dst_host,
                              std::strlen(dst_host), static_cast<uint16_t>(dst_port));
  if (e) {
    e->expires = expires;
    e->persist = persist != 0;
    e->priority = static_cast<int>(priority);
  }
  return e;
}

// The page that describes the file format.
constexpr const char kFileHead[] =
    "# Your alt-svc cache. https://www.rfc-editor.org/rfc/rfc7838\n"
    "# This file was generated by libvorn! Edit at your own risk.\n";

VornCode write_entries(const void *data, FILE *out) {
  const auto *store = static_cast<const AltSvcStore *>(data);
  if (std::fputs(kFileHead, out) == EOF) {
    return VORNE_WRITE_ERROR;
  }
  for (ListElement *el = store->entries.head; el; el = el->next) {
    const auto *e = static_cast<const AltSvcEntry *>(el->payload);
    char date[kStateDateSize];
    statefile_format_date(e->expires, date);
    // The empty texts around each host are where brackets would go for an
    // IPv6 address.
    if (vorn_fprintf(out, "%s %s%s%s %u %s %s%s%s %u \"%s\" %u %d\n",
                     altsvc_alpn_text(e->source_alpn), "", e->source_host, "",
                     static_cast<unsigned>(e->source_port), altsvc_alpn_text(e->dest_alpn), "",
                     e->dest_host, "", static_cast<unsigned>(e->dest_port), date,
                     e->persist ? 1u : 0u, e->priority) < 0) {
      return VORNE_WRITE_ERROR;
    }
  }
  return VORNE_OK;
}

}  // namespace

// ---- Ids ----

AltSvcAlpn altsvc_alpn_id(const char *text) {
  if (vorn_strcase_equal(text, "h1")) {
    return ALTSVC_H1;
  }
  if (vorn_strcase_equal(text, "h2")) {
    return ALTSVC_H2;
  }
  if (vorn_strcase_equal(text, "h3")) {
    return ALTSVC_H3;
  }
  return ALTSVC_NONE;
}

const char *altsvc_alpn_text(AltSvcAlpn id) {
  switch (id) {
    case ALTSVC_H1:
      return "h1";
    case ALTSVC_H2:
      return "h2";
    case ALTSVC_H3:
      return "h3";
    default:
      return "";
  }
}

// ---- Store ----

AltSvcStore *altsvc_store_create() {
  auto *store = static_cast<AltSvcStore *>(mem_calloc(1, sizeof(AltSvcStore)));
  if (store) {
    list_init(&store->entries, entry_free);
    store->control = ALTSVC_H1;
  }
  return store;
}

VornCode altsvc_store_set_control(AltSvcStore *store, long bits) {
  if (!bits) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  store->control = bits;
  return VORNE_OK;
}

void altsvc_store_destroy(AltSvcStore **store) {
  if (!store || !*store) {
    return;
  }
  list_destroy(&(*store)->entries, nullptr);
  mem_free((*store)->file);
  mem_free_clear(*store);
}

bool altsvc_store_lookup(AltSvcStore *store, AltSvcAlpn source_alpn, const char *source_host,
                         uint16_t source_port, AltSvcEntry **out, long allowed) {
  int64_t now = statefile_now();
  for (ListElement *el = store->entries.head; el;) {
    ListElement *next = el->next;
    auto *e = static_cast<AltSvcEntry *>(el->payload);
    if (e->expires < now) {
      list_remove(&store->entries, el, nullptr);
    } else if (e->source_alpn == source_alpn && e->source_port == source_port &&
               (e->dest_alpn & allowed) && host_equal(source_host, e->source_host)) {
      *out = e;
      return true;
    }
    el = next;
  }
  return false;
}

// ---- Header ----

VornCode altsvc_apply_header(TransferHandle *, AltSvcStore *store, const char *value,
                             AltSvcAlpn source_alpn, const char *source_host,
                             uint16_t source_port) {
  const char *p = value;
  char alpn[kAlpnBuffer];
  if (!read_token(&p, alpn, sizeof(alpn))) {
    return VORNE_OK;
  }
  if (vorn_strcase_equal(alpn, "clear")) {
    remove_source(store, source_alpn, source_host, source_port);
    return VORNE_OK;
  }
  bool flushed = false;
  uint16_t port = source_port;
  size_t source_len = std::strlen(source_host);
  while (*p == '=') {
    ++p;
    if (*p != '"') {
      break;
    }
    ++p;
    AltSvcAlpn dest_alpn = altsvc_alpn_id(alpn);
    int64_t max_age = kDefaultMaxAge;
    bool persist = false;
    bool valid = true;
    const char *dest = source_host;
    size_t dest_len = source_len;
    if (*p != ':') {
      dest = p;
      if (*p == '[') {
        ++p;
        while (*p && std::strchr("0123456789abcdefABCDEF:.", *p)) {
          ++p;
        }
        if (*p != ']') {
          break;
        }
        ++p;  // the host keeps its brackets
      } else {
        while (is_host_char(*p)) {
          ++p;
        }
      }
      dest_len = static_cast<size_t>(p - dest);
      valid = dest_len && dest_len < kHostMax;
    }
    if (*p == ':') {
      ++p;
      uint64_t n = 0;
      const char *digits = p;
      while (char_is_digit(*p)) {
        ++p;
      }
      char text[8] = {};
      size_t len = static_cast<size_t>(p - digits);
      bool number = len && len < sizeof(text);
      if (number) {
        std::memcpy(text, digits, len);
        number = leading_number(text, &n);
      }
      if (!number || !n || n > 65535 || *p != '"') {
        valid = false;
      } else {
        port = static_cast<uint16_t>(n);
      }
    } else {
      valid = false;  // no port
    }
    if (*p != '"') {
      break;
    }
    ++p;
    for (;;) {
      p = text_skip_blanks(p);
      if (*p != ';') {
        break;
      }
      p = text_skip_blanks(p + 1);
      if (!*p || *p == '\r' || *p == '\n') {
        break;
      }
      char name[kNameBuffer];
      if (!read_token(&p, name, sizeof(name))) {
        name[0] = '\0';  // too long: a name that means nothing
        while (*p && !char_is_blank(*p) && *p != ';' && *p != '=') {
          ++p;
        }
      }
      p = text_skip_blanks(p);
      if (*p != '=') {
        return VORNE_OK;
      }
      p = text_skip_blanks(p + 1);
      if (!*p) {
        return VORNE_OK;
      }
      char number_text[24] = {};
      const char *v = p;
      size_t vlen;
      if (*p == '"') {
        v = ++p;
        const char *close = std::strchr(p, '"');
        if (!close) {
          return VORNE_OK;
        }
        vlen = static_cast<size_t>(close - v);
        p = close + 1;
      } else {
        while (*p && !char_is_blank(*p) && *p != ';' && *p != ',') {
          ++p;
        }
        vlen = static_cast<size_t>(p - v);
      }
      std::memcpy(number_text, v, vlen < sizeof(number_text) - 1 ? vlen : sizeof(number_text) - 1);
      uint64_t n = 0;
      if (leading_number(number_text, &n)) {
        if (vorn_strcase_equal(name, "ma")) {
          max_age = n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
        } else if (vorn_strcase_equal(name, "persist")) {
          persist = n == 1;
        }
      }
    }
    if (dest_alpn && valid) {
      if (!flushed) {
        remove_source(store, source_alpn, source_host, source_port);
        flushed = true;
      }
      AltSvcEntry *e = entry_make(source_alpn, source_host, source_len, source_port, dest_alpn,
                                  dest, dest_len, port);
      if (e) {
        e->expires = statefile_expiry_after(max_age);
        e->persist = persist;
        entry_append(store, e);
      }
    }
    if (*p == ',') {
      ++p;
      if (!read_token(&p, alpn, sizeof(alpn))) {
        break;
      }
    } else if (!*p || *p == ';' || *p == '\r' || *p == '\n') {
      break;
    }
  }
  return VORNE_OK;
}

// ---- Cache file ----

bool altsvc_store_add_line(AltSvcStore *store, const char *line) {
  AltSvcEntry *e = parse_line(line);
  if (e) {
    entry_append(store, e);
  }
  return e != nullptr;
}

VornCode altsvc_store_load_file(TransferHandle *xfer, AltSvcStore *store, const char *file) {
  return statefile_load(xfer, "alt-svc", &store->file, file, kLineBufferSize, store,
                        [](void *st, const char *line) {
                          altsvc_store_add_line(static_cast<AltSvcStore *>(st), line);
                          return VORNE_OK;  // a line that gives nothing is skipped
                        });
}

VornCode altsvc_store_save(TransferHandle *xfer, AltSvcStore *store, const char *file) {
  if (!store) {
    return VORNE_OK;
  }
  if (!file) {
    file = store->file;
  }
  if ((store->control & kAltSvcReadOnlyFile) || !file || !*file) {
    return VORNE_OK;
  }
  VornCode rc = statefile_save(xfer, file, store, write_entries);
  if (rc != VORNE_OK) {
    error_report(xfer, "Failed to save alt-svc entries to %s", file);
  }
  return rc;
}

// ---- Before connecting ----

VornCode altsvc_connect_target(TransferHandle *xfer, const Connection *conn, char **out_host,
                               int *out_port) {
  *out_host = nullptr;
  *out_port = -1;
  if (!xfer->altsvc || !(conn->handler->protocol & VORNPROTO_HTTPS) || conn->remote_port < 0) {
    return VORNE_OK;
  }
  AltSvcEntry *e = nullptr;
  if (!altsvc_store_lookup(xfer->altsvc, ALTSVC_H1, conn->host.name,
                           static_cast<uint16_t>(conn->remote_port), &e,
                           ALTSVC_H1 & xfer->altsvc->control)) {
    return VORNE_OK;
  }
  *out_host = mem_strdup(e->dest_host);
  if (!*out_host) {
    return VORNE_OUT_OF_MEMORY;
  }
  *out_port = e->dest_port;
  return VORNE_OK;
}
