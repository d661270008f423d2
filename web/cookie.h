// cookie.h: the cookie jar. Cookies come from Set-Cookie response headers,
// from cookie files in the Netscape format and from VORNOPT_COOKIELIST; each
// HTTP request asks the jar for the cookies of its host, path and security.
// The jar keeps its cookies in 63 buckets keyed by the last two labels of
// the domain; the buckets give the order of the jar's lists, and two
// indexes over them keep storing and matching from walking a bucket. The
// engine reaches the jar through web/webstate.h; this header holds the
// record layouts and the parts the tests drive directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "util/hash.h"
#include "util/llist.h"
#include "web/webstate.h"

// One cookie: a single record whose texts are owned: one by one while it is
// parsed, in one block (`texts`) once stored.
struct Cookie {
  Cookie *next;      // next cookie of the same bucket, or of a match list
  char *name;
  char *value;       // never NULL once stored
  char *path;        // as given, or NULL
  char *match_path;  // the path used for matching, or NULL
  char *domain;      // without a leading dot, or NULL
  int64_t expires;   // seconds since the epoch; 0 = session cookie
  int64_t creation;  // order of creation within the jar
  bool tail_match;   // the domain also covers its sub-domains
  bool secure;       // sent only in a secure context
  bool live;         // from a response or the option, not from a file
  bool httponly;
  uint8_t prefix;    // COOKIE_PREFIX_* bits
  // Link in the jar's list of the cookies of its domain (letter case
  // ignored), oldest first; unlinked in copies.
  ListElement domain_link;
  char *texts;  // the block holding every text above, or NULL when each is its own
};

enum : uint8_t {
  COOKIE_PREFIX_SECURE = 1,  // name begins with "__Secure-"
  COOKIE_PREFIX_HOST = 2,    // name begins with "__Host-"
};

inline constexpr size_t kCookieBuckets = 63;
inline constexpr size_t kCookieLineMax = 5000;        // header or file line
inline constexpr size_t kCookieNameValueMax = 4096;   // name and value together
inline constexpr size_t kCookieExpiresMax = 128;      // longest Expires value read
inline constexpr size_t kCookieMaxPerResponse = 50;   // taken from one response
inline constexpr size_t kCookieMaxPerRequest = 150;   // sent in one request
inline constexpr size_t kCookieHeaderMax = 8190;      // the Cookie line stays below this
// next_expiry when no cookie of the jar expires.
inline constexpr int64_t kCookieNoExpiry = INT64_MAX;

struct CookieJar {
  Cookie *buckets[kCookieBuckets];
  Cookie *bucket_tails[kCookieBuckets];  // the last cookie of each bucket
  // Every cookie under its name, domain, tail match and path (letter case
  // ignored): what a new cookie replaces, found without a walk. The key is
  // the cookie's address with the hash of those fields.
  HashTable by_key;
  // The cookies of each domain, oldest first (which is their order in their
  // bucket): a LinkedList per domain text, and one for those without.
  HashTable by_domain;
  LinkedList no_domain;
  int64_t next_expiry;    // at or below the earliest expiry held
  size_t count;
  int64_t last_creation;
  bool active;            // false while a file is being read
  bool new_session;       // session cookies of files are dropped
};

// The bucket of a domain: 0 for none and for IPv4 literals, else a hash of
// the last two labels that ignores case.
size_t cookie_hash(const char *domain);

// The matching form of a path: surrounding double quotes dropped, a path
// that does not begin with '/' becomes "/", one trailing '/' removed (so "/"
// becomes the empty text). A new text, or NULL when memory runs out.
char *cookie_clean_path(const char *path);

// Removes every expired cookie, unless nothing can have expired yet.
void cookie_jar_prune(CookieJar *jar);

// Copies of the cookies to send for host and path (the query is ignored),
// in send order: longer path, longer domain, longer name, later creation
// first; at most kCookieMaxPerRequest. NULL when none match or memory ran
// out. Free with cookie_chain_free.
Cookie *cookie_jar_match(TransferHandle *xfer, CookieJar *jar, const char *host, const char *path,
                         bool secure);
void cookie_chain_free(Cookie *list);

// One cookie-file line without the line end: a new text, or NULL.
char *cookie_file_line(const Cookie *cookie);

// Writes the jar to `file` ("-" is standard output) through a temporary
// file beside it; the old file stays whole when anything fails. Expired
// cookies are removed first.
VornCode cookie_jar_save(TransferHandle *xfer, CookieJar *jar, const char *file);

// A request is a secure context over TLS and towards the loopback names.
bool cookie_context_secure(bool tls, const char *host);

// Appends the Cookie request line: the jar's cookies for host and path when
// the transfer's cookie engine is on, then `extra` (VORNOPT_COOKIE's text,
// NULL for none). The line stays below kCookieHeaderMax bytes: the first
// cookie that would reach it ends the list and drops `extra` too. Nothing
// is appended when there is nothing to send. VORNE_OUT_OF_MEMORY when the
// buffer cannot grow.
VornCode cookie_append_request_line(TransferHandle *xfer, GrowBuffer *buf, const char *host,
                                    const char *path, bool secure, const char *extra);
