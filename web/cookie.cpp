// cookie.cpp: the cookie jar, the Set-Cookie and cookie-file parsers, the
// Netscape cookie file and the Cookie request line.
#include "web/cookie.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "engine/share.h"
#include "engine/transfer.h"
#include "net/resolve.h"
#include "util/memory.h"
#include "util/strlist.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "web/statefile.h"

namespace {

constexpr size_t kNameOrValueMax = 4095;  // a name or a value alone stays below this


bool case_equal_n(const char *a, const char *b, size_t n) {
  return vorn_strcase_equal_n(a, b, n) != 0;
}

// Two optional texts are equal ignoring case; two absent texts are too.
bool optional_case_equal(const char *a, const char *b) {
  if (!a || !b) {
    return !a && !b;
  }
  return vorn_strcase_equal(a, b) != 0;
}

bool has_control_byte(const char *text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x01 && c <= 0x08) || (c >= 0x0a && c <= 0x1f) || c == 0x7f) {
      return true;
    }
  }
  return false;
}

uint8_t name_prefix(const char *name) {
  if (vorn_strcase_equal_n(name, "__Secure-", 9)) {
    return COOKIE_PREFIX_SECURE;
  }
  if (vorn_strcase_equal_n(name, "__Host-", 7)) {
    return COOKIE_PREFIX_HOST;
  }
  return 0;
}

// The cookie's texts, which it owns one by one or, once packed, in one block.
void cookie_texts_free(Cookie *co) {
  if (co->texts) {
    mem_free(co->texts);
  } else {
    mem_free(co->name);
    mem_free(co->value);
    mem_free(co->path);
    mem_free(co->match_path);
    mem_free(co->domain);
  }
}

void cookie_free(Cookie *co) {
  if (!co) {
    return;
  }
  cookie_texts_free(co);
  mem_free(co);
}

// One text of a cookie: where it goes, and its bytes (NULL: none).
struct TextPart {
  char **slot;
  const char *text;
  size_t len;
};

// Gives the cookie the texts in one new block, freeing what the slots held
// (texts of their own), which costs a jar of many cookies a fifth of the
// allocations. False (the cookie unchanged) when memory runs out.
bool cookie_texts_pack(Cookie *co, const TextPart (&parts)[5]) {
  size_t total = 0;
  for (const TextPart &t : parts) {
    total += t.text ? t.len + 1 : 0;
  }
  auto *block = static_cast<char *>(mem_malloc(total ? total : 1));
  if (!block) {
    return false;
  }
  char *at = block;
  for (const TextPart &t : parts) {
    char *copy = nullptr;
    if (t.text) {
      std::memcpy(at, t.text, t.len);
      at[t.len] = '\0';
      copy = at;
      at += t.len + 1;
    }
    mem_free(*t.slot);
    *t.slot = copy;
  }
  co->texts = block;
  return true;
}

TextPart text_part(char **slot) { return {slot, *slot, *slot ? std::strlen(*slot) : 0}; }

// Moves the texts of a parsed cookie into one block.
bool cookie_pack(Cookie *co) {
  if (co->texts) {
    return true;
  }
  return cookie_texts_pack(co, {text_part(&co->name), text_part(&co->value), text_part(&co->path),
                                text_part(&co->match_path), text_part(&co->domain)});
}

// The matching form of a path (see cookie_clean_path), within the path or
// the constant "/".
std::string_view clean_path_view(std::string_view path) {
  if (!path.empty() && path.front() == '"') {
    path.remove_prefix(1);
  }
  if (!path.empty() && path.back() == '"') {
    path.remove_suffix(1);
  }
  if (path.empty() || path.front() != '/') {
    return "/";
  }
  if (path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

// Replaces *slot with a copy of n bytes of text.
bool set_text(char **slot, const char *text, size_t n) {
  char *copy = str_duplicate_bounded(text, n);
  if (!copy) {
    return false;
  }
  mem_free(*slot);
  *slot = copy;
  return true;
}

bool set_path(Cookie *co, const char *text, size_t n) {
  if (!set_text(&co->path, text, n)) {
    return false;
  }
  char *clean = cookie_clean_path(co->path);
  if (!clean) {
    return false;
  }
  mem_free(co->match_path);
  co->match_path = clean;
  return true;
}

// The host ends with the domain at a label boundary (or equals it).
bool tail_matches(const char *domain, const char *host) {
  size_t dlen = std::strlen(domain);
  size_t hlen = std::strlen(host);
  if (dlen > hlen || !vorn_strcase_equal(host + hlen - dlen, domain)) {
    return false;
  }
  return dlen == hlen || host[hlen - dlen - 1] == '.';
}

// The expiry that an Expires text gives: past the parser's range the latest
// time, before 1970 already expired; 0 (a session cookie) for a non-date.
int64_t expiry_from_date(const char *text) {
  int64_t t = 0;
  if (!statefile_read_date(text, &t)) {
    return 0;
  }
  return t > 0 ? t : 1;
}

int64_t expiry_from_max_age(const char *text) {
  if (*text == '"') {
    ++text;
  }
  vorn_off_t n = 0;
  switch (offset_parse(text, nullptr, 10, &n)) {
    case OFFSET_PARSE_OK:
      return n == 0 ? 1 : statefile_expiry_after(n);
    case OFFSET_PARSE_OVERFLOW:
      return INT64_MAX;
    default:
      return 1;  // a sign or no digits: expired
  }
}

enum class AttrResult { kOk, kDrop, kNoMemory };

// The domain attribute against the host the cookie came from.
AttrResult take_domain(Cookie *co, const char *value, const char *host) {
  if (*value == '.') {
    ++value;
  }
  size_t len = std::strlen(value);
  const char *dot = static_cast<const char *>(std::memchr(value, '.', len));
  bool wide = !vorn_strcase_equal(value, "localhost") && !(dot && dot < value + len - 1);
  if (wide) {
    return AttrResult::kDrop;  // a top-level name never matches a host
  }
  bool literal = is_ipv4_literal(host ? host : value);
  if (host) {
    bool ok = literal ? std::strcmp(value, host) == 0 : tail_matches(value, host);
    if (!ok) {
      return AttrResult::kDrop;
    }
  }
  if (!set_text(&co->domain, value, len)) {
    return AttrResult::kNoMemory;
  }
  co->tail_match = !is_ipv4_literal(value);
  return AttrResult::kOk;
}

// Fills co from a Set-Cookie value: kDrop when the cookie breaks a rule.
AttrResult parse_header(CookieJar *jar, Cookie *co, const char *line, const char *host,
                        const char *default_path, bool secure_context) {
  if (strnlen(line, kCookieLineMax + 1) > kCookieLineMax) {
    return AttrResult::kDrop;
  }
  bool first = true;
  bool have_path = false;
  bool have_domain = false;
  const char *p = line;
  for (;;) {
    p = text_skip_blanks(p);
    const char *name = p;
    while (*p && !std::strchr(";\t\r\n=", *p)) {
      ++p;
    }
    size_t name_len = static_cast<size_t>(p - name);
    while (name_len && char_is_blank(name[name_len - 1])) {
      --name_len;
    }
    p = text_skip_blanks(p);
    const char *value = nullptr;
    size_t value_len = 0;
    if (*p == '=') {
      value = text_skip_blanks(p + 1);
      p = value;
      while (*p && *p != ';' && *p != '\r' && *p != '\n') {
        ++p;
      }
      value_len = static_cast<size_t>(p - value);
      while (value_len && char_is_blank(value[value_len - 1])) {
        --value_len;
      }
      if (std::memchr(value, '\t', value_len)) {
        return AttrResult::kDrop;
      }
    }
    if (name_len >= kNameOrValueMax || value_len >= kNameOrValueMax ||
        name_len + value_len > kCookieNameValueMax) {
      return AttrResult::kDrop;
    }
    if (first) {
      first = false;
      if (!value || has_control_byte(name, name_len) || has_control_byte(value, value_len)) {
        return AttrResult::kDrop;
      }
      if (!set_text(&co->name, name, name_len) || !set_text(&co->value, value, value_len)) {
        return AttrResult::kNoMemory;
      }
      if (name_len > 6 && name[0] == '_' && name[1] == '_') {
        co->prefix = name_prefix(co->name);
      }
    } else if (!value) {
      if (name_len == 6 && case_equal_n(name, "secure", 6)) {
        if (!secure_context && jar->active) {
          return AttrResult::kDrop;
        }
        co->secure = true;
      } else if (name_len == 8 && case_equal_n(name, "httponly", 8)) {
        co->httponly = true;
      }
    } else if (name_len == 4 && case_equal_n(name, "path", 4)) {
      if (!set_path(co, value, value_len)) {
        return AttrResult::kNoMemory;
      }
      have_path = true;
    } else if (name_len == 6 && case_equal_n(name, "domain", 6) && value_len) {
      char *text = str_duplicate_bounded(value, value_len);
      if (!text) {
        return AttrResult::kNoMemory;
      }
      AttrResult r = take_domain(co, text, host);
      mem_free(text);
      if (r != AttrResult::kOk) {
        return r;
      }
      have_domain = true;
    } else if (name_len == 7 && case_equal_n(name, "max-age", 7)) {
      char *text = str_duplicate_bounded(value, value_len);
      if (!text) {
        return AttrResult::kNoMemory;
      }
      co->expires = expiry_from_max_age(text);
      mem_free(text);
    } else if (name_len == 7 && case_equal_n(name, "expires", 7) && !co->expires &&
               value_len < kCookieExpiresMax) {
      char text[kCookieExpiresMax];
      std::memcpy(text, value, value_len);
      text[value_len] = '\0';
      co->expires = expiry_from_date(text);
    }
    p = text_skip_blanks(p);
    if (*p != ';') {
      break;
    }
    ++p;
  }
  if (!have_domain && host && !set_text(&co->domain, host, std::strlen(host))) {
    return AttrResult::kNoMemory;
  }
  if (!have_path && default_path) {
    size_t len = std::strcspn(default_path, "?");
    const char *slash = static_cast<const char *>(mem_find_last(default_path, '/', len));
    if (slash && !set_path(co, default_path, static_cast<size_t>(slash - default_path) + 1)) {
      return AttrResult::kNoMemory;
    }
  }
  if (!co->name || !*co->name) {
    return AttrResult::kDrop;
  }
  return AttrResult::kOk;
}

// Fills co from a cookie-file line; its texts come in one block.
AttrResult parse_file_line(CookieJar *jar, Cookie *co, const char *line, bool secure_context) {
  if (std::strncmp(line, "#HttpOnly_", 10) == 0) {
    co->httponly = true;
    line += 10;
  }
  if (*line == '#') {
    return AttrResult::kDrop;
  }
  size_t end = std::strcspn(line, "\r\n");
  std::string_view domain, path, match_path, name, value;
  int field = 0;
  size_t pos = 0;
  while (pos < end) {
    if (line[pos] == '\t') {
      ++pos;
      continue;  // empty fields do not count
    }
    const char *tok = line + pos;
    size_t len = 0;
    while (pos + len < end && tok[len] != '\t') {
      ++len;
    }
    pos += len;
    if (field == 2) {
      bool is_flag = (len == 4 && std::strncmp(tok, "TRUE", 4) == 0) ||
                     (len == 5 && std::strncmp(tok, "FALSE", 5) == 0);
      if (!is_flag) {
        path = std::string_view(tok, len);
        match_path = clean_path_view(path);
        field = 3;
        continue;
      }
      // The path is missing: this field is already the secure flag.
      path = match_path = "/";
      field = 3;
    }
    switch (field) {
      case 0:
        if (*tok == '.') {
          ++tok;
          --len;
        }
        domain = std::string_view(tok, len);
        break;
      case 1:
        co->tail_match = len == 4 && case_equal_n(tok, "TRUE", 4);
        break;
      case 3:
        if (len == 4 && case_equal_n(tok, "TRUE", 4)) {
          if (!secure_context && jar->active) {
            return AttrResult::kDrop;
          }
          co->secure = true;
        }
        break;
      case 4: {
        char digits[24];
        if (len >= sizeof(digits)) {
          return AttrResult::kDrop;
        }
        std::memcpy(digits, tok, len);
        digits[len] = '\0';
        vorn_off_t n = 0;
        const char *stop = nullptr;
        if (offset_parse(digits, &stop, 10, &n) != OFFSET_PARSE_OK || *stop) {
          return AttrResult::kDrop;
        }
        co->expires = n;
        break;
      }
      case 5:
        name = std::string_view(tok, len);
        break;
      case 6:
        value = std::string_view(tok, len);
        break;
      default:
        return AttrResult::kDrop;  // an eighth field
    }
    ++field;
  }
  if (field == 6) {
    value = "";  // six fields: an empty value
    field = 7;
  }
  if (field != 7) {
    return AttrResult::kDrop;
  }
  if (!cookie_texts_pack(co, {{&co->name, name.data(), name.size()},
                              {&co->value, value.data(), value.size()},
                              {&co->path, path.data(), path.size()},
                              {&co->match_path, match_path.data(), match_path.size()},
                              {&co->domain, domain.data(), domain.size()}})) {
    return AttrResult::kNoMemory;
  }
  co->prefix = name_prefix(co->name);
  return AttrResult::kOk;
}

// The part of an existing secure cookie's path that a non-secure cookie of
// the same name may not cover: up to (not including) its second '/'.
bool covers_secure_path(const Cookie *secure_one, const char *path) {
  const char *mp = secure_one->match_path;
  const char *second = std::strchr(mp + (*mp ? 1 : 0), '/');
  size_t len = second ? static_cast<size_t>(second - mp) : std::strlen(mp);
  return vorn_strcase_equal_n(path, mp, len) != 0;
}

// Takes every field but the place, the links and the creation number from
// `fresh` into `old`, then frees the fresh shell.
void replace_fields(Cookie *old, Cookie *fresh) {
  Cookie kept = *old;
  cookie_texts_free(old);
  *old = *fresh;
  old->next = kept.next;
  old->domain_link = kept.domain_link;
  old->creation = kept.creation;
  mem_free(fresh);
}

// ---- The jar's indexes ----

constexpr size_t kIndexSlotsFirst = 64;

// A hash that ignores letter case: clearing bit 5 folds the letters (and
// pairs some other bytes, which the comparison then tells apart).
uint32_t case_hash(uint32_t h, const char *text, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    h = (h * 33) ^ (static_cast<unsigned char>(text[i]) & 0xdfu);
  }
  return h;
}

bool case_equal_bytes(const char *a, const char *b, size_t len) {
  if (std::memcmp(a, b, len) == 0) {
    return true;  // the usual case: the same text in the same case
  }
  for (size_t i = 0; i < len; ++i) {
    if (char_to_upper(a[i]) != char_to_upper(b[i])) {
      return false;
    }
  }
  return true;
}

// The replace-or-add key: the cookie and the hash of its name, domain
// (and, with one, tail match) and matching path, as the storing rules
// compare them. The hash is worked out once per lookup.
struct CookieKey {
  const Cookie *cookie;
  size_t hash;
};

CookieKey cookie_key(const Cookie *co) {
  uint32_t h = 5381;
  if (co->name) {
    h = case_hash(h, co->name, std::strlen(co->name));
  }
  h = (h * 33) ^ (co->domain ? (co->tail_match ? 2u : 1u) : 0u);
  if (co->domain) {
    h = case_hash(h, co->domain, std::strlen(co->domain));
  }
  h = (h * 33) ^ (co->match_path ? 1u : 0u);
  if (co->match_path) {
    h = case_hash(h, co->match_path, std::strlen(co->match_path));
  }
  return CookieKey{co, h};
}

CookieKey key_of(const void *bytes) {
  CookieKey k;
  std::memcpy(&k, bytes, sizeof(k));
  return k;
}

size_t key_hash(const void *key, size_t, size_t num_slots) { return key_of(key).hash % num_slots; }

bool key_equal(const void *key1, size_t, const void *key2, size_t) {
  CookieKey k1 = key_of(key1);
  CookieKey k2 = key_of(key2);
  const Cookie *a = k1.cookie;
  const Cookie *b = k2.cookie;
  return k1.hash == k2.hash && optional_case_equal(a->name, b->name) &&
         optional_case_equal(a->domain, b->domain) &&
         (!a->domain || a->tail_match == b->tail_match) &&
         optional_case_equal(a->match_path, b->match_path);
}

size_t domain_hash(const void *key, size_t key_len, size_t num_slots) {
  return case_hash(5381, static_cast<const char *>(key), key_len) % num_slots;
}

bool domain_equal(const void *key1, size_t key1_len, const void *key2, size_t key2_len) {
  return key1_len == key2_len && case_equal_bytes(static_cast<const char *>(key1),
                                                  static_cast<const char *>(key2), key1_len);
}

// A domain's list goes with its entry; its cookies belong to the buckets.
void domain_list_free(void *value) { mem_free(value); }

void jar_indexes_init(CookieJar *jar) {
  hash_init(&jar->by_key, kIndexSlotsFirst, key_hash, key_equal, nullptr);
  hash_init(&jar->by_domain, kIndexSlotsFirst, domain_hash, domain_equal, domain_list_free);
  list_init(&jar->no_domain, nullptr);
}

// Keeps the slot lists short as a table fills; a failed resize leaves a
// table that still works.
void index_grow(HashTable *table) {
  if (table->num_entries > 2 * table->num_slots && table->num_slots <= SIZE_MAX / 32) {
    hash_resize(table, table->num_slots * 4);
  }
}

LinkedList *domain_list_find(CookieJar *jar, const char *domain, size_t len) {
  if (!domain) {
    return &jar->no_domain;
  }
  return static_cast<LinkedList *>(hash_find(&jar->by_domain, domain, len));
}

// Enters a new cookie, whose key is `key`, into both indexes; `list` is its
// domain's list, or NULL when the jar has none yet. False (nothing entered)
// when memory runs out.
bool index_add(CookieJar *jar, Cookie *co, const CookieKey &key, LinkedList *list) {
  size_t dlen = co->domain ? std::strlen(co->domain) : 0;
  bool list_made = false;
  if (!list) {
    list = static_cast<LinkedList *>(mem_malloc(sizeof(LinkedList)));
    if (!list || !hash_add(&jar->by_domain, co->domain, dlen, list)) {
      mem_free(list);
      return false;
    }
    list_init(list, nullptr);
    index_grow(&jar->by_domain);
    list_made = true;
  }
  if (!hash_add(&jar->by_key, &key, sizeof(key), co)) {
    if (list_made) {
      hash_delete(&jar->by_domain, co->domain, dlen);
    }
    return false;
  }
  index_grow(&jar->by_key);
  list_insert_after(list, list->tail, co, &co->domain_link);
  return true;
}

void index_remove(CookieJar *jar, Cookie *co) {
  CookieKey key = cookie_key(co);
  hash_delete(&jar->by_key, &key, sizeof(key));
  size_t dlen = co->domain ? std::strlen(co->domain) : 0;
  LinkedList *list = domain_list_find(jar, co->domain, dlen);
  if (!list) {
    return;
  }
  list_remove(list, &co->domain_link, nullptr);
  if (!list->head && co->domain) {
    hash_delete(&jar->by_domain, co->domain, dlen);
  }
}

Cookie *cookie_of(const ListElement *e) { return static_cast<Cookie *>(e->payload); }

// Unlinks and frees every cookie that `gone` accepts, keeping the buckets'
// order and their tails.
template <typename Fn>
void jar_remove_if(CookieJar *jar, Fn &&gone) {
  for (size_t b = 0; b < kCookieBuckets; ++b) {
    Cookie **link = &jar->buckets[b];
    Cookie *last = nullptr;
    while (Cookie *co = *link) {
      if (gone(co)) {
        *link = co->next;
        index_remove(jar, co);
        cookie_free(co);
        jar->count--;
        continue;
      }
      last = co;
      link = &co->next;
    }
    jar->bucket_tails[b] = last;
  }
}

// Stores co in the jar (taking it over). The stored cookie, or NULL when it
// was dropped. A cookie replaces the one with its name, domain, tail match
// and path; the indexes find both that one and, for the rule against
// overlaying secure cookies, the others of its domain.
Cookie *jar_store(CookieJar *jar, Cookie *co, bool secure_context) {
  if (!cookie_pack(co)) {
    cookie_free(co);
    return nullptr;
  }
  size_t dlen = co->domain ? std::strlen(co->domain) : 0;
  LinkedList *list = domain_list_find(jar, co->domain, dlen);
  if (!co->secure && !secure_context && co->match_path) {
    for (ListElement *e = list ? list->head : nullptr; e; e = e->next) {
      const auto *old = static_cast<const Cookie *>(e->payload);
      if (old->secure && old->match_path && optional_case_equal(old->name, co->name) &&
          covers_secure_path(old, co->match_path)) {
        cookie_free(co);  // would overlay a secure cookie from an insecure origin
        return nullptr;
      }
    }
  }
  // A cookie of a domain the jar holds no cookie of replaces nothing.
  CookieKey key = cookie_key(co);
  auto *stored = list && list->head
                     ? static_cast<Cookie *>(hash_find(&jar->by_key, &key, sizeof(key)))
                     : nullptr;
  if (stored) {
    if (!co->live && stored->live) {
      cookie_free(co);  // what a server set wins over a file
      return nullptr;
    }
    replace_fields(stored, co);
  } else {
    if (!index_add(jar, co, key, list)) {
      cookie_free(co);
      return nullptr;
    }
    size_t bucket = cookie_hash(co->domain);
    co->next = nullptr;
    if (jar->bucket_tails[bucket]) {
      jar->bucket_tails[bucket]->next = co;
    } else {
      jar->buckets[bucket] = co;
    }
    jar->bucket_tails[bucket] = co;
    jar->count++;
    stored = co;
  }
  if (stored->expires && stored->expires < jar->next_expiry) {
    jar->next_expiry = stored->expires;
  }
  return stored;
}

Cookie *cookie_copy(const Cookie *co) {
  auto *d = static_cast<Cookie *>(mem_calloc(1, sizeof(Cookie)));
  if (!d) {
    return nullptr;
  }
  *d = *co;
  d->next = nullptr;
  d->domain_link = {};
  d->name = d->value = d->path = d->match_path = d->domain = d->texts = nullptr;
  if ((co->name && !(d->name = mem_strdup(co->name))) ||
      (co->value && !(d->value = mem_strdup(co->value))) ||
      (co->path && !(d->path = mem_strdup(co->path))) ||
      (co->match_path && !(d->match_path = mem_strdup(co->match_path))) ||
      (co->domain && !(d->domain = mem_strdup(co->domain)))) {
    cookie_free(d);
    return nullptr;
  }
  return d;
}

bool path_matches(const char *match_path, const char *request_path) {
  if (!match_path || !match_path[0] || !match_path[1]) {
    return true;  // none, "" or one character: every path
  }
  size_t rlen = std::strcspn(request_path, "?");
  if (rlen == 0 || request_path[0] != '/') {
    request_path = "/";
    rlen = 1;
  }
  size_t mlen = std::strlen(match_path);
  if (mlen > rlen || std::strncmp(request_path, match_path, mlen) != 0) {
    return false;
  }
  return mlen == rlen || request_path[mlen] == '/';
}

// The rest of a match once the domain fits: security and path.
bool cookie_fits_request(const Cookie *co, const char *path, bool secure) {
  return (!co->secure || secure) && path_matches(co->match_path, path);
}

size_t text_len(const char *text) { return text ? std::strlen(text) : 0; }

// Send order: longer path, longer domain, longer name, later creation.
bool send_before(const Cookie *a, const Cookie *b) {
  size_t la = text_len(a->path), lb = text_len(b->path);
  if (la != lb) {
    return la > lb;
  }
  la = text_len(a->domain);
  lb = text_len(b->domain);
  if (la != lb) {
    return la > lb;
  }
  la = text_len(a->name);
  lb = text_len(b->name);
  if (la != lb) {
    return la > lb;
  }
  return a->creation > b->creation;
}

void jar_lock(TransferHandle *xfer) {
  if (xfer) {
    share_lock_kind(xfer, VORN_LOCK_DATA_COOKIE, VORN_LOCK_ACCESS_SINGLE);
  }
}

void jar_unlock(TransferHandle *xfer) {
  if (xfer) {
    share_unlock_kind(xfer, VORN_LOCK_DATA_COOKIE);
  }
}

bool jar_is_shared(const TransferHandle *xfer) {
  return xfer->share && xfer->share->cookies == xfer->cookies;
}

// The page that describes the file format.
constexpr const char kFileHead[] =
    "# Netscape HTTP Cookie File\n"
    "# https://www.rfc-editor.org/rfc/rfc6265\n"
    "# This file was generated by libvorn! Edit at your own risk.\n"
    "\n";

VornCode write_cookies(const void *data, FILE *out) {
  const auto *jar = static_cast<const CookieJar *>(data);
  if (std::fputs(kFileHead, out) == EOF) {
    return VORNE_WRITE_ERROR;
  }
  size_t n = 0;
  Cookie **all = nullptr;
  if (jar->count) {
    all = static_cast<Cookie **>(mem_malloc(jar->count * sizeof(Cookie *)));
    if (!all) {
      return VORNE_OUT_OF_MEMORY;
    }
    for (Cookie *b : jar->buckets) {
      for (Cookie *co = b; co; co = co->next) {
        if (co->domain && n < jar->count) {
          all[n++] = co;
        }
      }
    }
  }
  std::sort(all, all + n,
            [](const Cookie *a, const Cookie *b) { return a->creation > b->creation; });
  VornCode rc = VORNE_OK;
  for (size_t i = 0; i < n && rc == VORNE_OK; ++i) {
    char *line = cookie_file_line(all[i]);
    if (!line) {
      rc = VORNE_OUT_OF_MEMORY;
    } else if (vorn_fprintf(out, "%s\n", line) < 0) {
      rc = VORNE_WRITE_ERROR;
    }
    mem_free(line);
  }
  mem_free(all);
  return rc;
}

}  // namespace

// ---- Small parts ----

size_t cookie_hash(const char *domain) {
  if (!domain || is_ipv4_literal(domain)) {
    return 0;
  }
  const char *start = domain;
  const char *last = std::strrchr(domain, '.');
  if (last) {
    const char *second = last;
    while (second > domain && second[-1] != '.') {
      --second;
    }
    if (second > domain) {
      start = second;  // after the second-to-last dot
    }
  }
  uint32_t h = 5381;
  for (const char *p = start; *p; ++p) {
    h = (h * 33) ^ static_cast<unsigned char>(char_to_upper(*p));
  }
  return h % kCookieBuckets;
}

char *cookie_clean_path(const char *path) {
  std::string_view clean = clean_path_view(path);
  return str_duplicate_bounded(clean.data(), clean.size());
}

bool cookie_context_secure(bool tls, const char *host) {
  return tls || (host && (vorn_strcase_equal(host, "localhost") ||
                          std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "::1") == 0));
}

char *cookie_file_line(const Cookie *co) {
  bool dot = co->tail_match && co->domain && co->domain[0] != '.';
  return vorn_aprintf("%s%s%s\t%s\t%s\t%s\t%lld\t%s\t%s", co->httponly ? "#HttpOnly_" : "",
                      dot ? "." : "", co->domain ? co->domain : "unknown",
                      co->tail_match ? "TRUE" : "FALSE", co->path ? co->path : "/",
                      co->secure ? "TRUE" : "FALSE", static_cast<long long>(co->expires),
                      co->name ? co->name : "", co->value ? co->value : "");
}

void cookie_chain_free(Cookie *list) {
  while (list) {
    Cookie *next = list->next;
    cookie_free(list);
    list = next;
  }
}

// ---- Adding ----

Cookie *cookie_parse_and_add(TransferHandle *, CookieJar *jar, bool is_header,
                             bool skip_expiry_pruning, const char *line, const char *domain,
                             const char *path, bool secure) {
  if (!jar || !line) {
    return nullptr;
  }
  auto *co = static_cast<Cookie *>(mem_calloc(1, sizeof(Cookie)));
  if (!co) {
    return nullptr;
  }
  AttrResult r = is_header ? parse_header(jar, co, line, domain, path, secure)
                           : parse_file_line(jar, co, line, secure);
  bool ok = r == AttrResult::kOk;
  if (ok && (co->prefix & COOKIE_PREFIX_SECURE) && !co->secure) {
    ok = false;
  }
  if (ok && (co->prefix & COOKIE_PREFIX_HOST) &&
      (!co->secure || !co->path || std::strcmp(co->path, "/") != 0 || co->tail_match)) {
    ok = false;
  }
  if (ok && !jar->active && jar->new_session && !co->expires) {
    ok = false;
  }
  if (!ok) {
    cookie_free(co);
    return nullptr;
  }
  co->live = jar->active;
  co->creation = ++jar->last_creation;
  if (!skip_expiry_pruning) {
    cookie_jar_prune(jar);
  }
  return jar_store(jar, co, secure);
}

void cookie_jar_prune(CookieJar *jar) {
  // next_expiry never lies above the earliest expiry held: every store lowers
  // it and removals cannot make it wrong. So a jar without expiring cookies
  // is not scanned again for every request.
  int64_t now = statefile_now();
  if (now < jar->next_expiry) {
    return;
  }
  int64_t earliest = kCookieNoExpiry;
  jar_remove_if(jar, [&](const Cookie *co) {
    if (co->expires && co->expires < now) {
      return true;
    }
    if (co->expires && co->expires < earliest) {
      earliest = co->expires;
    }
    return false;
  });
  jar->next_expiry = earliest;
}

// ---- Jar life cycle ----

CookieJar *cookie_jar_create_or_load(TransferHandle *xfer, const char *file, CookieJar *jar,
                                     bool new_session) {
  bool created = false;
  if (!jar) {
    jar = static_cast<CookieJar *>(mem_calloc(1, sizeof(CookieJar)));
    if (!jar) {
      return nullptr;
    }
    jar->next_expiry = kCookieNoExpiry;
    jar->active = true;
    jar_indexes_init(jar);
    created = true;
  }
  jar->new_session = new_session;
  if (xfer && file) {
    bool from_stdin = std::strcmp(file, "-") == 0;
    FILE *in = from_stdin ? stdin : std::fopen(file, "rb");
    if (in) {
      char *buf = static_cast<char *>(mem_malloc(kCookieLineMax));
      if (!buf) {
        if (!from_stdin) {
          std::fclose(in);
        }
        if (created) {
          cookie_jar_destroy(jar);
        }
        return nullptr;
      }
      jar->active = false;
      ReadBudget budget = statefile_budget();
      while (file_read_line(buf, kCookieLineMax, in, &budget)) {
        if (vorn_strcase_equal_n(buf, "Set-Cookie:", 11)) {
          cookie_parse_and_add(nullptr, jar, true, true, text_skip_blanks(buf + 11), nullptr,
                               nullptr, true);
        } else {
          cookie_parse_and_add(nullptr, jar, false, true, buf, nullptr, nullptr, true);
        }
      }
      mem_free(buf);
      if (!from_stdin) {
        std::fclose(in);
      }
      statefile_budget_report(xfer, "cookie", file, budget);
      cookie_jar_prune(jar);
    }
  }
  if (xfer) {
    xfer->flags |= XFER_FLAG_COOKIE_ENGINE;
  }
  jar->active = true;
  return jar;
}

void cookie_jar_load_queued_files(TransferHandle *xfer) {
  for (const StringList *f = xfer->cookie_files; f; f = f->next) {
    jar_lock(xfer);
    CookieJar *jar =
        cookie_jar_create_or_load(xfer, f->data, xfer->cookies, xfer->set.cookiesession);
    if (jar) {
      xfer->cookies = jar;
    }
    jar_unlock(xfer);
  }
}

void cookie_jar_remove_all(CookieJar *jar) {
  if (!jar) {
    return;
  }
  hash_clean(&jar->by_key);
  hash_clean(&jar->by_domain);
  list_init(&jar->no_domain, nullptr);
  for (size_t b = 0; b < kCookieBuckets; ++b) {
    cookie_chain_free(jar->buckets[b]);
    jar->buckets[b] = nullptr;
    jar->bucket_tails[b] = nullptr;
  }
  jar->count = 0;
  jar->next_expiry = kCookieNoExpiry;
}

void cookie_jar_remove_session(CookieJar *jar) {
  if (!jar) {
    return;
  }
  jar_remove_if(jar, [](const Cookie *co) { return co->expires == 0; });
}

void cookie_jar_destroy(CookieJar *jar) {
  if (!jar) {
    return;
  }
  // The indexes go first: freeing their large slot arrays makes the C
  // library gather the small blocks freed so far, and these are few then.
  hash_destroy(&jar->by_key);
  hash_destroy(&jar->by_domain);
  for (Cookie *head : jar->buckets) {
    cookie_chain_free(head);
  }
  mem_free(jar);
}

// ---- Matching and the request line ----

namespace {

// The jar's cookies to send for host and path, in send order, into out; the
// count. They stay the jar's: valid until it changes. 0 also when a host of
// very many labels finds no memory for its list of domains.
size_t jar_find_matches(CookieJar *jar, const char *host, const char *path, bool secure,
                        Cookie *(&out)[kCookieMaxPerRequest]) {
  if (!jar || !host) {
    return 0;
  }
  size_t bucket = cookie_hash(host);
  if (!jar->buckets[bucket]) {
    return 0;
  }
  cookie_jar_prune(jar);
  if (!path) {
    path = "/";
  }
  // The cookies a walk of the host's bucket would send: those of the host's
  // own domain; for a name, those covering sub-domains of each domain it
  // ends in at a label boundary; those without a domain, which live in
  // bucket 0; each only when its domain shares the host's bucket. Taken
  // oldest first, which is the bucket's order, so the same ones come first.
  struct Source {
    ListElement *next;
    bool own_domain;  // else only cookies that cover sub-domains match
  };
  bool host_is_ip = is_ipv4_literal(host);
  size_t hlen = std::strlen(host);
  size_t num_tails = 2;  // the host itself and the cookies without a domain
  for (size_t i = 0; i < hlen && !host_is_ip; ++i) {
    num_tails += host[i] == '.';
  }
  Source small[16];
  Source *sources = small;
  if (num_tails > std::size(small)) {
    sources = static_cast<Source *>(mem_malloc(num_tails * sizeof(Source)));
    if (!sources) {
      return 0;
    }
  }
  size_t k = 0;
  for (size_t i = 0; i <= hlen; ++i) {
    if (i > 0 && (host_is_ip || host[i - 1] != '.')) {
      continue;
    }
    auto *list = static_cast<LinkedList *>(hash_find(&jar->by_domain, host + i, hlen - i));
    if (list && cookie_hash(host + i) == bucket) {
      sources[k++] = Source{list->head, i == 0};
    }
  }
  if (bucket == 0 && jar->no_domain.head) {
    sources[k++] = Source{jar->no_domain.head, true};
  }
  size_t n = 0;
  while (n < kCookieMaxPerRequest) {
    Source *oldest = nullptr;
    for (size_t j = 0; j < k; ++j) {
      if (sources[j].next &&
          (!oldest || cookie_of(sources[j].next)->creation < cookie_of(oldest->next)->creation)) {
        oldest = &sources[j];
      }
    }
    if (!oldest) {
      break;
    }
    Cookie *co = cookie_of(oldest->next);
    oldest->next = oldest->next->next;
    if ((oldest->own_domain || co->tail_match) && cookie_fits_request(co, path, secure)) {
      out[n++] = co;
    }
  }
  if (sources != small) {
    mem_free(sources);
  }
  std::stable_sort(out, out + n, send_before);
  return n;
}

VornCode append_text(GrowBuffer *buf, const char *text) {
  return growbuf_append(buf, text, std::strlen(text));
}

}  // namespace

Cookie *cookie_jar_match(TransferHandle *, CookieJar *jar, const char *host, const char *path,
                         bool secure) {
  Cookie *found[kCookieMaxPerRequest];
  size_t n = jar_find_matches(jar, host, path, secure, found);
  Cookie *head = nullptr;
  Cookie **tail = &head;
  for (size_t i = 0; i < n; ++i) {
    Cookie *copy = cookie_copy(found[i]);
    if (!copy) {
      cookie_chain_free(head);
      return nullptr;
    }
    *tail = copy;
    tail = &copy->next;
  }
  return head;
}

VornCode cookie_append_request_line(TransferHandle *xfer, GrowBuffer *buf, const char *host,
                                    const char *path, bool secure, const char *extra) {
  // The jar's own cookies are written while the lock holds it still.
  bool from_jar = xfer->cookies && (xfer->flags & XFER_FLAG_COOKIE_ENGINE);
  Cookie *found[kCookieMaxPerRequest];
  size_t n = 0;
  if (from_jar) {
    jar_lock(xfer);
    n = jar_find_matches(xfer->cookies, host, path, secure, found);
  }
  VornCode rc = VORNE_OK;
  size_t len = 8;  // "Cookie: "
  size_t sent = 0;
  bool full = false;
  for (size_t i = 0; i < n && rc == VORNE_OK; ++i) {
    const Cookie *co = found[i];
    if (!co->value) {
      continue;
    }
    size_t more = std::strlen(co->name) + std::strlen(co->value) + 1;
    if (len + more >= kCookieHeaderMax) {
      full = true;
      break;
    }
    rc = append_text(buf, sent ? "; " : "Cookie: ");
    if (rc == VORNE_OK) {
      rc = append_text(buf, co->name);
    }
    if (rc == VORNE_OK) {
      rc = growbuf_append(buf, "=", 1);
    }
    if (rc == VORNE_OK) {
      rc = append_text(buf, co->value);
    }
    len += more + (sent ? 2 : 0);
    ++sent;
  }
  if (from_jar) {
    jar_unlock(xfer);
  }
  if (rc == VORNE_OK && extra && !full) {
    rc = append_text(buf, sent ? "; " : "Cookie: ");
    if (rc == VORNE_OK) {
      rc = append_text(buf, extra);
    }
    ++sent;
  }
  if (rc == VORNE_OK && sent) {
    rc = growbuf_append(buf, "\r\n", 2);
  }
  return rc;
}

// ---- Files and lists ----

VornCode cookie_jar_save(TransferHandle *xfer, CookieJar *jar, const char *file) {
  cookie_jar_prune(jar);
  if (std::strcmp(file, "-") == 0) {
    VornCode rc = write_cookies(jar, stdout);
    if (std::fflush(stdout) != 0 && rc == VORNE_OK) {
      rc = VORNE_WRITE_ERROR;
    }
    return rc;
  }
  return statefile_save(xfer, file, jar, write_cookies);
}

void cookie_jar_flush(TransferHandle *xfer, bool free_jar) {
  jar_lock(xfer);
  const char *file = xfer->set.str[STRING_COOKIEJAR];
  if (file && xfer->cookies && cookie_jar_save(xfer, xfer->cookies, file) != VORNE_OK) {
    error_report(xfer, "Failed to save cookies to %s", file);
  }
  if (free_jar && xfer->cookies) {
    if (!jar_is_shared(xfer)) {
      cookie_jar_destroy(xfer->cookies);
    }
    xfer->cookies = nullptr;
  }
  jar_unlock(xfer);
}

StringList *cookie_jar_export_lines(TransferHandle *xfer) {
  CookieJar *jar = xfer->cookies;
  if (!jar || !jar->count) {
    return nullptr;
  }
  jar_lock(xfer);
  StringList *list = nullptr;
  StringList *tail = nullptr;
  bool failed = false;
  for (Cookie *b : jar->buckets) {
    for (Cookie *co = b; co && !failed; co = co->next) {
      if (!co->domain) {
        continue;
      }
      char *line = cookie_file_line(co);
      StringList *node = line ? strlist_append_owned(nullptr, line) : nullptr;
      if (!node) {
        mem_free(line);
        failed = true;
      } else if (tail) {
        tail->next = node;
        tail = node;
      } else {
        list = tail = node;
      }
    }
  }
  jar_unlock(xfer);
  if (failed) {
    vorn_strlist_free_all(list);
    return nullptr;
  }
  return list;
}
