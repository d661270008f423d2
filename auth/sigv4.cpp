// sigv4.cpp: AWS Signature Version 4: canonical request, string to sign,
// signing key and the Authorization line, and the transfer's glue that
// hashes the body about to be sent.
#include "auth/sigv4.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "auth/hash.h"
#include "engine/multi.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/connect.h"
#include "util/clock.h"
#include "util/date.h"
#include "util/growbuf.h"
#include "util/memory.h"
#include "util/text.h"
#include "vorn/mprintf.h"
#include "web/http.h"
#include "web/http_request.h"
#include "web/mime.h"

namespace {

using std::string_view;

// Signs a request for AWS by turning it into one canonical text, hashing that text and running the
// result through a chain of keyed hashes. sigv4_sign gathers the transfer's fields into a
// Sigv4Input for sigv4_build, which settles the provider words, gets the body hash through the
// payload_hash callback, then builds headers, query, scope and signature in that order.
// build_headers may replace the time stamp with the user's date, so the date in the scope has to
// be taken after it. The body hashing behind the callback reads an upload once and moves it back
// to its start, so that it can still be sent.
constexpr size_t kWordRoom = 65;
constexpr size_t kBufferCap = 102400;
constexpr size_t kMaxQueryPairs = 63;

// The first user header named `name` (followed by ':' or ';').
const char *find_header(const StringList *list, string_view name) {
  for (; list; list = list->next) {
    // The byte after the name must be a separator, so "Host" does not match "Hostname: x". Reading
    // it is within bounds because the first name.size() bytes have already matched.
    const char *h = list->data;
    if (h && vorn_strcase_equal_n(h, name.data(), name.size()) &&
        (h[name.size()] == ':' || h[name.size()] == ';')) {
      return h;
    }
  }
  return nullptr;
}

string_view trim_blanks(string_view v) {
  while (!v.empty() && char_is_blank(v.front())) {
    v.remove_prefix(1);
  }
  while (!v.empty() && char_is_blank(v.back())) {
    v.remove_suffix(1);
  }
  return v;
}

// One canonical header entry "name:value": the name lower-cased, blanks
// around the value dropped and inner runs of blanks made one space.
char *canonical_entry(string_view name, string_view value) {
  value = trim_blanks(value);
  // Two bytes more for the colon and the terminator; squeezing blanks can only make the value
  // shorter. Name "X-Foo" with value "  a   b " becomes "x-foo:a b".
  auto *out = static_cast<char *>(mem_malloc(name.size() + value.size() + 2));
  if (!out) {
    return nullptr;
  }
  str_copy_lower(out, name.data(), name.size());
  char *w = out + name.size();
  *w++ = ':';
  bool in_blank = false;
  for (char c : value) {
    if (char_is_blank(c)) {
      in_blank = true;
      continue;
    }
    // A run of blanks is written as one space only when another character follows. After the trim
    // above a value neither starts nor ends with a blank.
    if (in_blank) {
      *w++ = ' ';
      in_blank = false;
    }
    *w++ = c;
  }
  *w = '\0';
  return out;
}

// A growing list of owned entries.
struct EntryList {
  char **items;
  size_t count;
  size_t room;
};

void entries_free(EntryList *list) {
  for (size_t i = 0; i < list->count; ++i) {
    mem_free(list->items[i]);
  }
  mem_free(list->items);
  *list = EntryList{};
}

// Takes `entry` (freed on failure).
VornCode entries_add(EntryList *list, char *entry) {
  if (!entry) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (list->count == list->room) {
    // Room goes 8, 16, 32 and so on. The old array stays in the list when the call fails, so
    // entries_free still releases the earlier entries.
    size_t room = list->room ? 2 * list->room : 8;
    auto **items = static_cast<char **>(mem_realloc(list->items, room * sizeof(char *)));
    if (!items) {
      mem_free(entry);
      return VORNE_OUT_OF_MEMORY;
    }
    list->items = items;
    list->room = room;
  }
  list->items[list->count++] = entry;
  return VORNE_OK;
}

// Headers sort by name, then by value: a byte-wise sort of whole entries
// would put "x-a-b:" before "x-a:".
int header_compare(const char *a, const char *b) {
  // "x-a:" and "x-a-b:" agree in their first three bytes, and then the shorter name goes first.
  // Comparing whole entries would weigh ':' (0x3a) against '-' (0x2d) and turn the order round.
  size_t na = std::strcspn(a, ":");
  size_t nb = std::strcspn(b, ":");
  int c = std::memcmp(a, b, na < nb ? na : nb);
  if (c != 0 || na != nb) {
    return c != 0 ? c : (na < nb ? -1 : 1);
  }
  return std::strcmp(a + na, b + nb);
}

template <typename T, typename Less>
void insertion_sort(T *items, size_t n, Less less) {
  for (size_t i = 1; i < n; ++i) {
    // The item is copied out first because the shifting overwrites its slot. Equal items keep
    // their order, since only a strictly greater neighbour moves up. The cost grows with the
    // square of n, which suits short lists.
    T item = items[i];
    size_t j = i;
    while (j > 0 && less(item, items[j - 1])) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = item;
  }
}

// Appends one query name or value in canonical form.
VornCode append_query_text(GrowBuffer *buf, string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char enc[3];
    size_t n = 1;
    if (char_is_url_unreserved(c)) {
      // An escape that is already there is kept, with its digits upper-cased, so "%2f" becomes
      // "%2F" and is not encoded twice. A '%' without two hex digits behind it is encoded itself:
      // "a%2" becomes "a%252".
      enc[0] = c;
    } else if (c == '%' && i + 2 < text.size() && char_is_xdigit(text[i + 1]) &&
               char_is_xdigit(text[i + 2])) {
      enc[0] = '%';
      enc[1] = char_to_upper(text[i + 1]);
      enc[2] = char_to_upper(text[i + 2]);
      n = 3;
      i += 2;
    } else {
      // Plain char may be signed; without the cast a byte such as 0xE4 could give a negative table
      // index. It comes out as "%E4".
      auto b = static_cast<unsigned char>(c);
      enc[0] = '%';
      enc[1] = kHex[b >> 4];
      enc[2] = kHex[b & 0xf];
      n = 3;
    }
    VornCode rc = growbuf_append(buf, enc, n);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return VORNE_OK;
}

// Both views point into the query string given to canonical_query, so a pair is valid only as long
// as that string.
struct QueryPair {
  string_view name;
  string_view value;
  bool has_value;
};

VornCode canonical_query(TransferHandle *xfer, const char *query, GrowBuffer *out) {
  if (!query || !*query) {
    return VORNE_OK;
  }
  QueryPair pairs[kMaxQueryPairs];
  size_t count = 0;
  string_view rest(query);
  while (true) {
    size_t amp = rest.find('&');
    string_view pair = rest.substr(0, amp);
    // Empty pieces, as in "a=1&&b=2", are dropped and do not count towards the limit.
    if (!pair.empty()) {
      if (count == kMaxQueryPairs) {
        error_report(xfer, "aws-sigv4: too many query pairs in URL");
        return VORNE_BAD_URL;
      }
      // Only the first '=' splits, so "a=b=c" has the value "b=c", whose '=' is then encoded as
      // "%3D".
      size_t eq = pair.find('=');
      pairs[count++] = eq == string_view::npos
                           ? QueryPair{pair, string_view(), false}
                           : QueryPair{pair.substr(0, eq), pair.substr(eq + 1), true};
    }
    if (amp == string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  // By name, then by value.
  insertion_sort(pairs, count, [](const QueryPair &a, const QueryPair &b) {
    return a.name != b.name ? a.name < b.name : a.value < b.value;
  });
  for (size_t i = 0; i < count; ++i) {
    VornCode rc = append_query_text(out, pairs[i].name);
    if (rc == VORNE_OK) {
      // The '=' is written for a name without a value too: "b&a=1" becomes "a=1&b=".
      rc = growbuf_append(out, "=", 1);
    }
    if (rc == VORNE_OK) {
      rc = append_query_text(out, pairs[i].value);
    }
    if (rc == VORNE_OK && i + 1 < count) {
      rc = growbuf_append(out, "&", 1);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return VORNE_OK;
}

// "20150830T123600Z" from a user date header's value: the basic ISO form
// as it stands, an HTTP date converted.
bool date_value_to_stamp(string_view value, char stamp[17]) {
  value = trim_blanks(value);
  // Positions 8 and 15 hold the letters and the other places up to 14 must be digits. The length
  // is tested first, so the indexing stays within the view.
  bool iso = value.size() >= 16 && value[8] == 'T' && value[15] == 'Z';
  for (size_t i = 0; iso && i < 15; ++i) {
    iso = i == 8 || char_is_digit(value[i]);
  }
  if (iso) {
    std::memcpy(stamp, value.data(), 16);
    stamp[16] = '\0';
    return true;
  }
  char text[128];
  // The date parser gets a terminated string, which a view does not promise, hence the bounded
  // copy.
  if (value.size() >= sizeof(text)) {
    return false;
  }
  std::memcpy(text, value.data(), value.size());
  text[value.size()] = '\0';
  time_t when = date_parse(text);
  struct tm tm;
  // A result other than 16 characters counts as no date; a five-digit year, for example, does not
  // fit the 17 bytes and makes strftime return 0.
  return when != static_cast<time_t>(-1) && date_to_utc_fields(when, &tm) == VORNE_OK &&
         std::strftime(stamp, 17, "%Y%m%dT%H%M%SZ", &tm) == 16;
}

// Replaces the key with the HMAC of `data` under it, so calls in a row form the key chain. Input
// and output share one buffer, so hmac_digest must have taken in the key before it writes the
// result.
VornCode hmac_step(unsigned char key[32], size_t key_len, const char *data) {
  return hmac_digest(&kSha256HmacParams, key, key, key_len, data, std::strlen(data));
}

// Each word has 64 characters and a terminator, matching the %64 widths in sigv4_build's sscanf;
// change them together.
struct Words {
  char provider0[kWordRoom];
  char provider1[kWordRoom];
  char region[kWordRoom];
  char service[kWordRoom];
};

// Service and region from a host name of the form service.region.rest.
VornCode words_from_host(TransferHandle *xfer, const char *host, Words *w) {
  // Host "s3.us-east-1.example.com" gives service "s3" and region "us-east-1". A region from the
  // provider string is kept, and the host then needs only its first dot.
  const char *dot = host ? std::strchr(host, '.') : nullptr;
  if (!dot) {
    error_report(xfer, "aws-sigv4: service missing in parameters and hostname");
    return VORNE_BAD_URL;
  }
  size_t len = static_cast<size_t>(dot - host);
  if (len > kWordRoom - 1) {
    error_report(xfer, "aws-sigv4: service too long in hostname");
    return VORNE_BAD_URL;
  }
  std::memcpy(w->service, host, len);
  w->service[len] = '\0';
  if (!w->region[0]) {
    const char *start = dot + 1;
    const char *dot2 = std::strchr(start, '.');
    if (!dot2) {
      error_report(xfer, "aws-sigv4: region missing in parameters and hostname");
      return VORNE_BAD_URL;
    }
    len = static_cast<size_t>(dot2 - start);
    if (len > kWordRoom - 1) {
      error_report(xfer, "aws-sigv4: region too long in hostname");
      return VORNE_BAD_URL;
    }
    std::memcpy(w->region, start, len);
    w->region[len] = '\0';
  }
  return VORNE_OK;
}

// The canonical headers and the signed-header list. `date_header` gets the
// "X-Amz-Date: ..." line unless the user gave a date; `stamp` may be
// replaced by the user's date.
VornCode build_headers(TransferHandle *xfer, const Sigv4Input *in, const Words &w,
                       const char *hash_line, char stamp[17], GrowBuffer *canonical,
                       GrowBuffer *signed_names, char **date_header) {
  char prov1[kWordRoom];
  std::memcpy(prov1, w.provider1, sizeof(prov1));
  size_t p1 = std::strlen(prov1);
  str_copy_lower(prov1, w.provider1, p1);
  // The capital is for the header that is sent, "X-Amz-Date"; the first letter is lowered again
  // below for the canonical name "x-amz-date". The 72 bytes of date_name just hold "X-", 64
  // characters, "-Date" and the terminator.
  prov1[0] = char_to_upper(prov1[0]);
  char date_name[72];
  vorn_snprintf(date_name, sizeof(date_name), "X-%s-Date", prov1);
  prov1[0] = char_to_lower(prov1[0]);

  EntryList list{};
  VornCode rc = VORNE_OK;
  // A Host header from the user is picked up by the loop over the user's headers below, so adding
  // one here would sign it twice.
  if (!find_header(in->headers, "Host")) {
    if (in->host_line) {
      size_t len = std::strcspn(in->host_line, "\r\n");
      const char *colon = static_cast<const char *>(std::memchr(in->host_line, ':', len));
      // The returns in this block leave nothing behind, because the list is still empty.
      if (len > 261 || !colon) {
        return VORNE_BAD_URL;
      }
      rc = entries_add(&list, canonical_entry(string_view(in->host_line, colon - in->host_line),
                                              string_view(colon + 1, in->host_line + len - colon - 1)));
    } else {
      const char *host = in->host_name ? in->host_name : "";
      if (std::strlen(host) > 255) {
        return VORNE_BAD_URL;
      }
      rc = entries_add(&list, canonical_entry("host", host));
    }
  }
  if (rc == VORNE_OK && hash_line) {
    // The colon is always found: sigv4_build writes it into the line, and the provider word before
    // it cannot contain one.
    const char *colon = std::strchr(hash_line, ':');
    rc = entries_add(&list, canonical_entry(string_view(hash_line, colon - hash_line), colon + 1));
  }
  for (const StringList *h = in->headers; rc == VORNE_OK && h; h = h->next) {
    const char *text = h->data;
    if (!text) {
      continue;
    }
    const char *sep = std::strchr(text, ':');
    if (!sep) {
      sep = std::strchr(text, ';');
    }
    // "Name:" with nothing behind it is left out of the signature, while "Name;" goes in with an
    // empty value. A value made only of blanks is skipped in both forms.
    if (!sep || (*sep == ':' && !sep[1])) {
      continue;
    }
    const char *v = sep + 1;
    bool blank_only = *v != '\0';
    for (const char *q = v; *q && blank_only; ++q) {
      blank_only = char_is_space(*q);
    }
    if (blank_only) {
      continue;
    }
    rc = entries_add(&list, canonical_entry(string_view(text, sep - text), v));
  }
  const char *user_date = nullptr;
  if (rc == VORNE_OK) {
    // The user's own date header is already in the list from the loop above, so only the stamp has
    // to follow it. The provider's date header is preferred to a plain Date.
    user_date = find_header(in->headers, date_name);
    if (!user_date) {
      user_date = find_header(in->headers, "Date");
    }
    if (!user_date) {
      // A failed allocation needs no test here, as entries_add turns a null entry into
      // VORNE_OUT_OF_MEMORY.
      rc = entries_add(&list, vorn_aprintf("x-%s-date:%s", prov1, stamp));
      if (rc == VORNE_OK) {
        *date_header = vorn_aprintf("%s: %s\r\n", date_name, stamp);
        if (!*date_header) {
          rc = VORNE_OUT_OF_MEMORY;
        }
      }
    } else {
      const char *colon = std::strchr(user_date, ':');
      if (!colon || !date_value_to_stamp(colon + 1, stamp)) {
        error_report(xfer, "aws-sigv4: the date header holds no date");
        rc = VORNE_BAD_FUNCTION_ARGUMENT;
      }
    }
  }
  if (rc == VORNE_OK) {
    insertion_sort(list.items, list.count,
                   [](const char *a, const char *b) { return header_compare(a, b) < 0; });
    for (size_t i = 0; rc == VORNE_OK && i < list.count; ++i) {
      // Both texts come from the same sorted list, so the names in the signed list match the order
      // of the canonical headers.
      const char *e = list.items[i];
      rc = growbuf_append_printf(canonical, "%s\n", e);
      if (rc == VORNE_OK && i) {
        rc = growbuf_append(signed_names, ";", 1);
      }
      if (rc == VORNE_OK) {
        rc = growbuf_append(signed_names, e, std::strcspn(e, ":"));
      }
    }
  }
  entries_free(&list);
  return rc;
}

// A buffer that was never written has no data, and a null pointer must not reach a %s.
const char *text_or_empty(const GrowBuffer *b) { return b->data ? b->data : ""; }

}  // namespace

VornCode sigv4_build(TransferHandle *xfer, const Sigv4Input *in, char **out) {
  *out = nullptr;
  // With an Authorization header from the user there is nothing to sign: the call succeeds and
  // *out stays null, which sigv4_sign tests for.
  if (find_header(in->headers, "Authorization")) {
    return VORNE_OK;
  }
  Words w{};
  // Up to four words parted by colons: "aws:amz:us-east-1:s3" fills them all, while "aws:amz"
  // leaves region and service empty because `w` starts zeroed. A missing second word is copied
  // from the first.
  std::sscanf(in->provider ? in->provider : "aws:amz", "%64[^:]:%64[^:]:%64[^:]:%64s",
              w.provider0, w.provider1, w.region, w.service);
  if (!w.provider0[0]) {
    error_report(xfer, "first aws-sigv4 provider can't be empty");
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (!w.provider1[0]) {
    std::memcpy(w.provider1, w.provider0, sizeof(w.provider1));
  }
  if (!w.service[0]) {
    VornCode rc = words_from_host(xfer, in->host_name, &w);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  const bool s3 = vorn_strcase_equal(w.provider0, "aws") && vorn_strcase_equal(w.service, "s3");

  char payload[65];
  char *hash_line = nullptr;
  // 82 bytes just hold "x-", a 64-character word, "-content-sha256" and the terminator.
  char hash_name[82];
  vorn_snprintf(hash_name, sizeof(hash_name), "x-%s-content-sha256", w.provider1);
  const char *user_hash = find_header(in->headers, hash_name);
  const char *user_colon = user_hash ? std::strchr(user_hash, ':') : nullptr;
  VornCode rc = VORNE_OK;
  if (user_colon) {
    // A hash the user supplies is signed as it stands and the body is not read. The limit of 64
    // characters leaves room for the terminator in `payload`.
    string_view v = trim_blanks(user_colon + 1);
    if (v.size() > 64) {
      error_report(xfer, "aws-sigv4: the content hash header is too long");
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
    std::memcpy(payload, v.data(), v.size());
    payload[v.size()] = '\0';
  } else {
    // Outside S3 the body is hashed whatever the method. For S3 that holds for GET, HEAD, an empty
    // body and a POST from memory; other uploads are signed as UNSIGNED-PAYLOAD, which spares
    // reading them twice.
    bool hashed = !s3 || in->kind == REQUEST_GET || in->kind == REQUEST_HEAD ||
                  in->infilesize == 0 || (in->kind == REQUEST_POST && in->has_postfields);
    if (hashed) {
      rc = in->payload_hash(in->payload_ctx, payload);
    } else {
      std::memcpy(payload, kSigv4Unsigned, sizeof(kSigv4Unsigned));
    }
    if (rc != VORNE_OK) {
      return rc;
    }
    if (s3) {
      // S3 gets the payload value as a header of its own, which is signed along with the rest. The
      // line has no line end yet; the final format adds it.
      hash_line = vorn_aprintf("x-%s-content-sha256: %s", w.provider1, payload);
      if (!hash_line) {
        return VORNE_OUT_OF_MEMORY;
      }
    }
  }

  struct tm tm;
  rc = date_to_utc_fields(in->now, &tm);
  char stamp[17] = "";
  if (rc == VORNE_OK && std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm) == 0) {
    rc = VORNE_OUT_OF_MEMORY;
  }
  // From here on there is no early return: each step tests rc, and all paths reach the frees at
  // the end.
  GrowBuffer canonical_headers, signed_names, query, request;
  growbuf_init(&canonical_headers, kBufferCap);
  growbuf_init(&signed_names, kBufferCap);
  growbuf_init(&query, kBufferCap);
  // The request text holds the other three buffers, each up to kBufferCap, and the method, path
  // and payload hash besides.
  growbuf_init(&request, 4 * kBufferCap);
  char *date_header = nullptr;
  if (rc == VORNE_OK) {
    rc = build_headers(xfer, in, w, hash_line, stamp, &canonical_headers, &signed_names,
                       &date_header);
  }
  if (rc == VORNE_OK) {
    rc = canonical_query(xfer, in->query, &query);
  }
  char date[9] = "";
  // Taken only now, because build_headers may have put the user's date into `stamp`. A stamp of
  // 20150830T123600Z gives 20150830, and the scope and first key step must use the same day as the
  // signed date header.
  std::memcpy(date, stamp, 8);
  if (rc == VORNE_OK) {
    // The canonical headers end with a newline of their own, so the one in the format makes the
    // blank line that the canonical request needs before the signed names.
    rc = growbuf_append_printf(&request, "%s\n%s\n%s\n%s\n%s\n%s", in->method,
                               in->path && *in->path ? in->path : "/", text_or_empty(&query),
                               text_or_empty(&canonical_headers), text_or_empty(&signed_names),
                               payload);
  }
  char *result = nullptr;
  if (rc == VORNE_OK) {
    unsigned char digest[32];
    char request_hash[65];
    char scope[4 * kWordRoom + 16];
    char request_type[kWordRoom + 16];
    // The provider is needed in both cases: lower for "aws4_request" in the scope, upper for
    // "AWS4-HMAC-SHA256" and for the "AWS4" put before the secret.
    str_copy_lower(w.provider0, w.provider0, std::strlen(w.provider0));
    vorn_snprintf(request_type, sizeof(request_type), "%s4_request", w.provider0);
    vorn_snprintf(scope, sizeof(scope), "%s/%s/%s/%s", date, w.region, w.service, request_type);
    rc = sha256_digest(digest, growbuf_data(&request), growbuf_length(&request));
    hex_encode_lower(digest, 32, request_hash, sizeof(request_hash));
    str_copy_upper(w.provider0, w.provider0, std::strlen(w.provider0));
    char *to_sign = rc == VORNE_OK ? vorn_aprintf("%s4-HMAC-SHA256\n%s\n%s\n%s", w.provider0,
                                                  stamp, scope, request_hash)
                                   : nullptr;
    char *secret = rc == VORNE_OK ? vorn_aprintf("%s4%s", w.provider0, in->passwd ? in->passwd : "")
                                  : nullptr;
    if (rc == VORNE_OK && (!to_sign || !secret)) {
      rc = VORNE_OUT_OF_MEMORY;
    }
    unsigned char key[32];
    if (rc == VORNE_OK) {
      rc = hmac_digest(&kSha256HmacParams, key, secret, std::strlen(secret), date, 8);
    }
    if (secret) {
      // This string contains the user's secret key, so it is wiped before it is freed; the length
      // has to be read while the text is still there.
      mbedtls_platform_zeroize(secret, std::strlen(secret));
      mem_free(secret);
    }
    // The order is fixed by the scheme: date, region, service and request type give the signing
    // key, and the last step, over the string to sign, turns `key` into the signature itself.
    for (const char *part : {static_cast<const char *>(w.region), static_cast<const char *>(w.service),
                             static_cast<const char *>(request_type),
                             static_cast<const char *>(to_sign)}) {
      if (rc == VORNE_OK) {
        rc = hmac_step(key, 32, part);
      }
    }
    mem_free(to_sign);
    char signature[65];
    hex_encode_lower(key, 32, signature, sizeof(signature));
    mbedtls_platform_zeroize(key, sizeof(key));
    if (rc == VORNE_OK) {
      // The result may hold up to three header lines. date_header brings its own line end, while
      // hash_line gets one from the last argument.
      result = vorn_aprintf(
          "Authorization: %s4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s\r\n%s%s%s",
          w.provider0, in->user ? in->user : "", scope, text_or_empty(&signed_names), signature,
          date_header ? date_header : "", hash_line ? hash_line : "", hash_line ? "\r\n" : "");
      if (!result) {
        rc = VORNE_OUT_OF_MEMORY;
      }
    }
  }
  mem_free(hash_line);
  mem_free(date_header);
  growbuf_free(&canonical_headers);
  growbuf_free(&signed_names);
  growbuf_free(&query);
  growbuf_free(&request);
  *out = result;
  return rc;
}

// ---- The transfer's glue ----

namespace {

void verbose_note(TransferHandle *xfer, const char *text) {
  debug_output(xfer, VORN_DEBUG_TEXT, text, std::strlen(text));
}

// Moves the upload back to its start; false when the source cannot do it.
bool upload_seek_start(TransferHandle *xfer) {
  const OptionBlock &set = xfer->set;
  // The caller's seek function comes first. fseek is used only while the read function is the
  // default one, since only then is fread_in known to be a FILE; with a custom reader it can point
  // to anything.
  if (set.seek_func) {
    CallbackMark mark(xfer);
    return set.seek_func(set.seek_client, 0, SEEK_SET) == 0;
  }
  if (!set.is_fread_set && xfer->req.fread_in) {
    return std::fseek(static_cast<FILE *>(xfer->req.fread_in), 0, SEEK_SET) == 0;
  }
  return false;
}

// Reads a source through a running SHA-256 until it ends: the hex digest in
// `out`, or *paused when the source paused first. `bad_read` is the message
// for an answer larger than the buffer.
VornCode hash_source(TransferHandle *xfer, vorn_read_callback read, void *arg,
                     const char *bad_read, char out[65], bool *paused) {
  HashContext *ctx = hash_context_create(&kSha256HashParams);
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  char chunk[16 * 1024];
  VornCode rc = VORNE_OK;
  *paused = false;
  while (rc == VORNE_OK) {
    size_t n;
    {
      // The inner block ends the mark as soon as the callback returns, before its answer is
      // handled.
      CallbackMark mark(xfer);
      n = read(chunk, 1, sizeof(chunk), arg);
    }
    if (n == 0) {
      break;
    }
    // The two special answers are tested before n is used as a length, so they are never taken for
    // a number of bytes read.
    if (n == VORN_READ_PAUSE) {
      *paused = true;
      break;
    }
    if (n == VORN_READ_ABORT) {
      error_report(xfer, "operation aborted by callback");
      rc = VORNE_ABORTED_BY_CALLBACK;
    } else if (n > sizeof(chunk)) {
      error_report(xfer, "%s", bad_read);
      rc = VORNE_READ_ERROR;
    } else {
      hash_context_update(ctx, chunk, n);
    }
  }
  unsigned char digest[32];
  // Runs however the loop ended, as no other step here finishes the context; a return from inside
  // the loop would skip it. After a pause the digest covers only part of the body, and
  // after_hashing replaces it.
  hash_context_finish(ctx, digest);
  if (rc == VORNE_OK) {
    hex_encode_lower(digest, 32, out, 65);
  }
  return rc;
}

// The body is signed as UNSIGNED-PAYLOAD, which verbose output says.
VornCode sign_unhashed(TransferHandle *xfer, const char *what, const char *why, char out[65]) {
  char note[112];
  vorn_snprintf(note, sizeof(note), "aws-sigv4: the %s %s; signing it as UNSIGNED-PAYLOAD\n", what,
                why);
  verbose_note(xfer, note);
  std::memcpy(out, kSigv4Unsigned, sizeof(kSigv4Unsigned));
  return VORNE_OK;
}

// After a hashing pass: the source was moved back to its start (`rewound`);
// a paused source is signed as UNSIGNED-PAYLOAD.
VornCode after_hashing(TransferHandle *xfer, VornCode rc, bool rewound, bool paused,
                       const char *what, char out[65]) {
  if (rc != VORNE_OK) {
    return rc;
  }
  // Once the body has been read, a failed rewind is an error and not a reason to sign unhashed:
  // the send would start from the wrong place. This applies to a paused source too, which has
  // given up part of its data.
  if (!rewound) {
    error_report(xfer, "necessary data rewind wasn't possible");
    return VORNE_REWIND_FAILED;
  }
  return paused ? sign_unhashed(xfer, what, "paused while hashed", out) : VORNE_OK;
}

// Reads the whole upload once through a running SHA-256, then rewinds it.
VornCode hash_upload(TransferHandle *xfer, char out[65]) {
  RequestState &req = xfer->req;
  // The rewind before the first read also tests whether the source can seek at all. One that
  // cannot is left unread, so its data is still there to be sent.
  if (!req.fread_func || !upload_seek_start(xfer)) {
    return sign_unhashed(xfer, "upload", "cannot be read twice", out);
  }
  bool paused = false;
  VornCode rc = hash_source(xfer, req.fread_func, req.fread_in, "read function returned funny value",
                            out, &paused);
  bool rewound = rc == VORNE_OK && upload_seek_start(xfer);
  return after_hashing(xfer, rc, rewound, paused, "upload", out);
}

// The same for the prepared part of a form or MIME post, provided every
// source in it can seek back.
VornCode hash_mime(TransferHandle *xfer, uint8_t kind, char out[65]) {
  MimePart *part = nullptr;
  VornCode rc = mime_post_request_part(xfer, kind, &part);
  if (rc != VORNE_OK) {
    return rc;
  }
  bool rewindable;
  {
    CallbackMark mark(xfer);  // the check asks the caller's seek callbacks
    // The check runs before the rewind, so a part that cannot seek back is not moved.
    rewindable = mime_part_check_rewind(part) == VORNE_OK && mime_part_rewind(part) == VORNE_OK;
  }
  if (!rewindable) {
    return sign_unhashed(xfer, "MIME body", "cannot be read twice", out);
  }
  bool paused = false;
  rc = hash_source(xfer, mime_read, part, "Cannot read mime/post data", out, &paused);
  bool rewound = false;
  if (rc == VORNE_OK) {
    CallbackMark mark(xfer);
    rewound = mime_part_rewind(part) == VORNE_OK;
  }
  return after_hashing(xfer, rc, rewound, paused, "MIME body", out);
}

// The payload_hash callback that sigv4_sign sets; `p` is the transfer it put in payload_ctx. Forms
// are dealt with first, then a body in memory, then requests without a body, and only what is left
// is read as an upload.
VornCode transfer_payload_hash(void *p, char out[65]) {
  auto *xfer = static_cast<TransferHandle *>(p);
  const OptionBlock &set = xfer->set;
  uint8_t kind = xfer->req.method;
  unsigned char digest[32];
  if (kind == REQUEST_POST_FORM || kind == REQUEST_POST_MIME) {
    return hash_mime(xfer, kind, out);
  }
  if (set.postfields && kind != REQUEST_GET && kind != REQUEST_HEAD) {
    // A negative size means the fields are a terminated string. A size that is given is used as it
    // is, so the data may then contain zero bytes.
    size_t len = set.postfieldsize < 0 ? std::strlen(static_cast<const char *>(set.postfields))
                                       : static_cast<size_t>(set.postfieldsize);
    VornCode rc = sha256_digest(digest, set.postfields, len);
    if (rc == VORNE_OK) {
      hex_encode_lower(digest, 32, out, 65);
    }
    return rc;
  }
  if (kind == REQUEST_GET || kind == REQUEST_HEAD || xfer->req.infilesize == 0) {
    std::memcpy(out, kSigv4EmptyHash, sizeof(kSigv4EmptyHash));
    return VORNE_OK;
  }
  return hash_upload(xfer, out);
}

}  // namespace

VornCode sigv4_sign(TransferHandle *xfer, bool) {
  Connection *conn = xfer->conn;
  Sigv4Input in{};
  in.provider = xfer->set.str[STRING_AWS_SIGV4];
  in.host_name = conn ? conn->host.name : nullptr;
  // The Host line must already be in the request headers to be signed as sent; without it
  // sigv4_build falls back on the host name.
  in.host_line = xfer->request_headers[REQHDR_HOST];
  http_choose_method(xfer, conn, &in.method, &in.kind);
  in.path = xfer->up.path;
  in.query = xfer->up.query;
  in.headers = xfer->set.headers;
  in.user = xfer->req.user;
  in.passwd = xfer->req.passwd;
  in.infilesize = xfer->req.infilesize;
  in.has_postfields = xfer->set.postfields != nullptr;
  in.now = static_cast<time_t>(time_now().seconds);
  in.payload_hash = transfer_payload_hash;
  in.payload_ctx = xfer;
  char *line = nullptr;
  VornCode rc = sigv4_build(xfer, &in, &line);
  if (rc != VORNE_OK) {
    return rc;
  }
  // A null line means the user supplied the Authorization header, and the slot is left alone.
  // Otherwise the slot takes over the new string and the previous one is freed first, so signing
  // again does not leak it.
  if (line) {
    char *&slot = xfer->request_headers[REQHDR_AUTHORIZATION];
    mem_free(slot);
    slot = line;
  }
  // Set in both cases, as host authentication has no further step after a signed request.
  xfer->auth_host.done = true;
  return VORNE_OK;
}
