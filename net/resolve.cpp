// resolve.cpp: name resolution, the DNS cache, the resolve list, connect-to
// entries and the small address helpers.
#include "net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/clock.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "util/printf.h"
#include "util/random.h"
#include "engine/share.h"
#include "util/text.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "web/webstate.h"

namespace {

using std::string_view;

// Texts longer than this in one resolve-list address are refused before they
// are copied anywhere.
constexpr size_t kMaxAddressItem = 63;
// The size bound walks with the oldest age, which is kept below this.
constexpr int64_t kMaxPruneAge = 2147483646;

// Brackets work on x's DNS cache and on the inuse counts of its entries, which are plain integers
// and may be reached from several handles through a share. A NULL handle takes no lock, so code
// without a transfer can still drop a reference.
void dns_lock(TransferHandle *x) {
  if (x) {
    share_lock_kind(x, VORN_LOCK_DATA_DNS, VORN_LOCK_ACCESS_SINGLE);
  }
}

void dns_unlock(TransferHandle *x) {
  if (x) {
    share_unlock_kind(x, VORN_LOCK_DATA_DNS);
  }
}

// The hash calls this when it drops a value, so removing an entry from the cache only gives back
// the cache's own reference. An entry that a connection still uses lives on until that user
// releases it.
void entry_destructor(void *value) { dns_entry_unref(static_cast<DnsEntry *>(value)); }

int64_t now_seconds() { return time_now().seconds; }

// The IP version the transfer's connection (or, before one exists, its
// options) asks for.
uint8_t ip_version_of(const TransferHandle *x) {
  return x->conn ? x->conn->ip_version : x->set.ipver;
}

// Compares lengths first, so the subtraction below cannot wrap when the text is shorter than the
// tail.
bool ends_with_nocase(string_view text, string_view tail) {
  return text.size() >= tail.size() &&
         vorn_strcase_equal_n(text.data() + text.size() - tail.size(), tail.data(), tail.size());
}

// The size test asks for at least one character before the suffix: a bare ".onion" has 6
// characters and is not matched, while "a.onion" and "a.onion." are.
bool is_onion(string_view host) {
  return host.size() > 6 && (ends_with_nocase(host, ".onion") || ends_with_nocase(host, ".onion."));
}

// The length is tested before the comparison because a string_view need not end in a NUL.
// "localhost" and "app.localhost" match; "mylocalhost" does not, since the suffix includes the
// dot.
bool is_localhost(string_view host) {
  return (host.size() == 9 && vorn_strcase_equal_n(host.data(), "localhost", 9)) ||
         ends_with_nocase(host, ".localhost");
}

// Reads 1-5 decimal digits worth at most 65535 from the front of *text.
bool take_port(string_view *text, int *out) {
  size_t i = 0;
  long value = 0;
  while (i < text->size() && char_is_digit((*text)[i])) {
    value = value * 10 + ((*text)[i] - '0');
    // Testing after each digit keeps value far from overflow however long the digit run is:
    // "65535" passes, "65536" stops at its last digit. On failure neither *text nor *out has been
    // changed.
    if (value > 65535) {
      return false;
    }
    ++i;
  }
  if (i == 0) {
    return false;
  }
  *out = static_cast<int>(value);
  text->remove_prefix(i);
  return true;
}

// Consumes c only when it is the next character, so callers can chain these tests to walk through
// a colon-separated entry. On a mismatch the text stays as it was.
bool take_char(string_view *text, char c) {
  if (text->empty() || text->front() != c) {
    return false;
  }
  text->remove_prefix(1);
  return true;
}

// A node with its socket address and canonical name in one block.
AddrInfo *node_create(const struct sockaddr_in &sa, const char *canonname) {
  size_t name_len = canonname ? std::strlen(canonname) + 1 : 0;
  // Layout is the node, then the socket address, then the name with its NUL. One mem_free of the
  // node therefore releases all three, which is what addrinfo_free relies on; addr and canonname
  // must never be freed by themselves.
  size_t size = sizeof(AddrInfo) + sizeof(struct sockaddr_in) + name_len;
  auto *block = static_cast<unsigned char *>(mem_calloc(1, size));
  if (!block) {
    return nullptr;
  }
  auto *ai = reinterpret_cast<AddrInfo *>(block);
  unsigned char *addr = block + sizeof(AddrInfo);
  std::memcpy(addr, &sa, sizeof(sa));
  ai->family = AF_INET;
  ai->socktype = SOCK_STREAM;
  ai->protocol = IPPROTO_TCP;
  ai->addrlen = sizeof(struct sockaddr_in);
  ai->addr = reinterpret_cast<struct sockaddr *>(addr);
  if (canonname) {
    ai->canonname = reinterpret_cast<char *>(addr + sizeof(struct sockaddr_in));
    std::memcpy(ai->canonname, canonname, name_len);
  }
  return ai;
}

// The shuffle of a new entry's list in two steps: prepare allocates and
// draws the random words (the only step that can fail), apply reorders and
// cannot fail, so a failure later in dns_cache_add leaves the list as given.
struct Shuffle {
  AddrInfo **nodes = nullptr;
  uint32_t *words = nullptr;
  size_t n = 0;
  ~Shuffle() {
    mem_free(nodes);
    mem_free(words);
  }
};

// False when memory ran out. Without random data nothing will be reordered.
bool shuffle_prepare(TransferHandle *x, AddrInfo *list, Shuffle *s) {
  size_t n = addrinfo_count(list);
  // Leaves s->n at 0, which shuffle_apply takes as a sign to hand the list back untouched. The
  // same happens below when no random data can be had.
  if (n < 2) {
    return true;
  }
  if (n > SIZE_MAX / sizeof(AddrInfo *)) {
    return false;
  }
  s->nodes = static_cast<AddrInfo **>(mem_malloc(n * sizeof(AddrInfo *)));
  s->words = static_cast<uint32_t *>(mem_malloc(n * sizeof(uint32_t)));
  if (!s->nodes || !s->words) {
    return false;
  }
  if (random_bytes(x, reinterpret_cast<unsigned char *>(s->words), n * sizeof(uint32_t)) !=
      VORNE_OK) {
    return true;  // the order is kept
  }
  size_t i = 0;
  for (AddrInfo *ai = list; ai; ai = ai->next) {
    s->nodes[i++] = ai;
  }
  // Set last, once both arrays are filled, because a nonzero n is what makes shuffle_apply use
  // them.
  s->n = n;
  return true;
}

// One random word per node; for i from the last index down to 1 node i
// swaps with node (word[i] mod (i + 1)). Answers the new head.
AddrInfo *shuffle_apply(Shuffle *s, AddrInfo *list) {
  if (s->n < 2) {
    return list;
  }
  AddrInfo **nodes = s->nodes;
  // With nodes A, B, C and words[2] = 7, words[1] = 4: k = 2 gives j = 7 % 3 = 1 and the order A,
  // C, B; k = 1 gives j = 4 % 2 = 0 and the order C, A, B.
  for (size_t k = s->n - 1; k > 0; --k) {
    size_t j = s->words[k] % (k + 1);
    AddrInfo *t = nodes[k];
    nodes[k] = nodes[j];
    nodes[j] = t;
  }
  // The swaps moved only pointers in the array, so the next links still show the old order. They
  // are rebuilt here, and the last node must be ended explicitly or the list could loop.
  for (size_t k = 0; k + 1 < s->n; ++k) {
    nodes[k]->next = nodes[k + 1];
  }
  nodes[s->n - 1]->next = nullptr;
  return nodes[0];
}

// State of one pass over the cache. oldest collects the greatest age among the entries that are
// kept, and dns_cache_prune derives the age limit of its next pass from it.
struct PruneWalk {
  int64_t now;
  int64_t max_age;
  int64_t oldest;
};

bool prune_predicate(void *user, void *value) {
  auto *w = static_cast<PruneWalk *>(user);
  return dns_entry_is_stale(static_cast<DnsEntry *>(value), w->now, w->max_age, &w->oldest);
}

VornCode resolve_list_syntax(TransferHandle *x, const char *text) {
  error_report(x, "Couldn't parse VORNOPT_RESOLVE entry '%s'", text);
  return VORNE_OPTION_SYNTAX;
}

// Removes the entry a "-host:port" item names; anything malformed is ignored.
void resolve_list_remove(TransferHandle *x, const char *text) {
  string_view rest(text + 1);
  size_t colon = rest.find(':');
  if (colon == string_view::npos || colon == 0) {
    return;
  }
  std::string_view host = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  int port = 0;
  // The length check must come before the copy below, since hostbuf has room for kDnsKeyHostMax
  // characters and the NUL.
  if (host.size() > kDnsKeyHostMax || !take_port(&rest, &port)) {
    return;
  }
  char hostbuf[kDnsKeyHostMax + 1];
  std::memcpy(hostbuf, host.data(), host.size());
  hostbuf[host.size()] = '\0';
  char key[kDnsKeySize];
  size_t key_len = dns_cache_key(key, sizeof(key), hostbuf, port);
  dns_lock(x);
  // Removal needs the same key that dns_cache_add built, hence the shared dns_cache_key. An entry
  // in use elsewhere leaves the cache but is freed only with its last reference.
  hash_delete(x->dns_cache, key, key_len);
  dns_unlock(x);
}

// Adds one "[+]host:port:addr[,addr]..." item.
VornCode resolve_list_add(TransferHandle *x, const char *text) {
  string_view rest(text);
  // A leading '+' makes the entry age like a looked-up one; without it the entry becomes permanent
  // further down.
  bool expires = take_char(&rest, '+');
  size_t colon = rest.find(':');
  if (colon == string_view::npos || colon == 0 || colon > kDnsKeyHostMax) {
    return resolve_list_syntax(x, text);
  }
  char host[kDnsKeyHostMax + 1];
  std::memcpy(host, rest.data(), colon);
  host[colon] = '\0';
  rest.remove_prefix(colon + 1);
  int port = 0;
  if (!take_port(&rest, &port) || !take_char(&rest, ':')) {
    return resolve_list_syntax(x, text);
  }

  AddrInfo *head = nullptr;
  // tail points at the link to fill next, so addresses are appended in the order given. Until
  // dns_cache_add succeeds the list belongs to this function, and each early return below has to
  // free it.
  AddrInfo **tail = &head;
  while (true) {
    size_t comma = rest.find(',');
    // Without a comma, find answers npos and substr takes the whole remainder, which makes it the
    // last item. Empty items, as in "a,,b", are skipped.
    string_view item = rest.substr(0, comma);
    if (!item.empty()) {
      if (item.front() == '[') {
        if (item.size() < 2 || item.back() != ']') {
          addrinfo_free(head);
          return resolve_list_syntax(x, text);
        }
        item = item.substr(1, item.size() - 2);
      }
      // Guards the fixed buffer below. It also applies to IPv6 items, which are otherwise passed
      // over, so an overlong one fails the whole entry.
      if (item.size() > kMaxAddressItem) {
        addrinfo_free(head);
        return resolve_list_syntax(x, text);
      }
      // An IPv6 address has no use in an IPv4-only system: it is passed over.
      if (!item.empty() && item.find(':') == string_view::npos) {
        char addr[kMaxAddressItem + 1];
        std::memcpy(addr, item.data(), item.size());
        addr[item.size()] = '\0';
        if (!is_ipv4_literal(addr)) {
          addrinfo_free(head);
          return resolve_list_syntax(x, text);
        }
        AddrInfo *ai = addrinfo_from_ipv4_text(addr, port);
        if (!ai) {
          addrinfo_free(head);
          return VORNE_OUT_OF_MEMORY;
        }
        *tail = ai;
        tail = &ai->next;
      }
    }
    if (comma == string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  // Reached when the items were all empty or IPv6: an entry that yields no usable address is a
  // syntax error, not an empty cache entry.
  if (!head) {
    return resolve_list_syntax(x, text);
  }

  char key[kDnsKeySize];
  size_t key_len = dns_cache_key(key, sizeof(key), host, port);
  dns_lock(x);
  // The old entry goes first so that the given addresses take the place of whatever was cached for
  // this host and port. Both steps run under one lock, so other users of a shared cache do not see
  // the gap.
  hash_delete(x->dns_cache, key, key_len);
  DnsEntry *entry = dns_cache_add(x, head, host, 0, port);
  if (entry) {
    if (!expires) {
      // Zero is the mark that dns_entry_is_stale never lets expire. It is written while the lock
      // is still held, before another handle can judge the entry's age.
      entry->timestamp = 0;
    }
    dns_entry_unref(entry);  // the cache keeps its own
  }
  dns_unlock(x);
  if (!entry) {
    // dns_cache_add takes over the list only on success, so after a failure it is freed here.
    addrinfo_free(head);
    return VORNE_OUT_OF_MEMORY;
  }
  if (std::strcmp(host, "*") == 0) {
    x->flags |= XFER_FLAG_RESOLVE_WILDCARD;
  }
  return VORNE_OK;
}

// The lookup of one key, with the stale and IP-version checks.
DnsEntry *lookup_key(TransferHandle *x, const char *key, size_t key_len) {
  HashTable *cache = x->dns_cache;
  auto *e = static_cast<DnsEntry *>(hash_find(cache, key, key_len));
  if (!e) {
    return nullptr;
  }
  // A timeout of -1 switches the age check off. A timeout of 0 makes each entry except the
  // permanent ones stale at once, as an age of 0 already reaches the limit.
  if (x->set.dns_cache_timeout != -1 &&
      dns_entry_is_stale(e, now_seconds(), x->set.dns_cache_timeout, nullptr)) {
    hash_delete(cache, key, key_len);
    return nullptr;
  }
  uint8_t want = ip_version_of(x);
  int family = want == VORN_IPRESOLVE_V4 ? AF_INET : want == VORN_IPRESOLVE_V6 ? AF_INET6 : 0;
  // An entry without an address of the wanted family is dropped from the cache rather than just
  // passed over, so a later lookup can put a fresh one in its place.
  if (family && !addrinfo_find_family(e->addr, family)) {
    hash_delete(cache, key, key_len);
    return nullptr;
  }
  return e;
}

// The platform resolver for IPv4 stream addresses; never pending. NULL with
// *oom set when memory ran out.
AddrInfo *resolver_lookup(const char *host, int port, bool *oom) {
  char service[12];
  const char *svc = nullptr;
  // Without a positive port no service is passed on. The buffer fits the largest int, 10 digits,
  // and its NUL.
  if (port > 0) {
    vorn_snprintf(service, sizeof(service), "%d", port);
    svc = service;
  }
  AddrInfo *list = nullptr;
  int rc = addrinfo_get(host, svc, SOCK_STREAM, &list);
  *oom = rc == EAI_MEMORY;
  return rc == 0 ? list : nullptr;
}

}  // namespace

// ---- Resolution ----

int resolve_host(TransferHandle *x, const char *host, int port, bool allow_doh,
                 DnsEntry **entry) {
  *entry = nullptr;
  // The steps run from cheapest to dearest: refused names, the cache, the start callback, literals
  // and localhost, and at last DoH or the platform resolver. On RESOLVE_OK the caller holds one
  // reference to *entry, whether it came from the cache or was just made.
  string_view name(host ? host : "");
  if (is_onion(name)) {
    error_report(x, "Not resolving .onion address (RFC 7686)");
    return RESOLVE_FAILED;
  }
  if (x->dns_cache) {
    *entry = dns_cache_fetch(x, host, port);
    // A hit ends here, so the start callback below runs only when a new resolution is about to
    // begin.
    if (*entry) {
      return RESOLVE_OK;
    }
  }
  if (ip_version_of(x) == VORN_IPRESOLVE_V6) {
    // No address can come of it, a literal's or a looked-up one's: say why
    // rather than leaving a bare connect failure.
    error_report(x, "IPv6 was asked for, but this build resolves and connects over IPv4 only");
    return RESOLVE_FAILED;
  }
  if (x->set.resolver_start) {
    int answer;
    {
      // The inner scope limits the mark's lifetime to the user's callback.
      CallbackMark mark(x);
      answer = x->set.resolver_start(nullptr, nullptr, x->set.resolver_start_client);
    }
    // Any nonzero answer from the callback cancels the resolution.
    if (answer) {
      return RESOLVE_FAILED;
    }
  }

  AddrInfo *list = nullptr;
  bool oom = true;  // a literal or localhost node fails only for want of memory
  struct in_addr in;
  if (plat_inet_pton(AF_INET, host, &in) == 1) {
    list = addrinfo_from_ip(AF_INET, &in, host, port);
  } else if (is_localhost(name)) {
    in.s_addr = htonl(INADDR_LOOPBACK);
    list = addrinfo_from_ip(AF_INET, &in, host, port);
  } else if (allow_doh && x->set.doh) {
    // DoH fills *entry and chooses the result by itself, so the list handling below is not for it.
    // Its answers may come later, through resolve_check_pending.
    return doh_resolve(x, host, port, entry);
  } else {
    list = resolver_lookup(host, port, &oom);
  }
  if (!list) {
    return oom ? RESOLVE_OUT_OF_MEMORY : RESOLVE_FAILED;
  }
  // The lock is taken only now, so a slow lookup does not hold up other users of a shared cache.
  dns_lock(x);
  *entry = dns_cache_add(x, list, host, 0, port);
  dns_unlock(x);
  if (!*entry) {
    addrinfo_free(list);
    return RESOLVE_OUT_OF_MEMORY;
  }
  return RESOLVE_OK;
}

int resolve_host_timeout(TransferHandle *x, const char *host, int port, DnsEntry **entry,
                         int64_t time_left) {
  *entry = nullptr;
  // Only a negative remainder counts as timed out; zero still starts the lookup.
  if (time_left < 0) {
    return RESOLVE_TIMEDOUT;
  }
  return resolve_host(x, host, port, true, entry);
}

VornCode resolve_check_pending(TransferHandle *x, DnsEntry **entry) {
  *entry = nullptr;
  // Only DoH can leave a resolution pending, since the platform resolver answers within the call.
  // Without DoH state there is nothing to wait for, and the name counts as unresolvable.
  return x->req.doh ? doh_collect_answers(x, entry) : VORNE_COULDNT_RESOLVE_HOST;
}

unsigned resolver_pollset_none(TransferHandle *, plat_socket_t *) { return 0; }

// ---- The DNS cache ----

void dns_cache_init(HashTable *cache, size_t num_slots) {
  // Registering entry_destructor ties removal to reference counting: each entry in the table
  // accounts for one count, which the table gives back when it deletes the entry.
  hash_init(cache, num_slots, hash_string_default, hash_key_compare_default, entry_destructor);
}

void dns_cache_destroy(HashTable *cache) {
  hash_destroy(cache);
}

void dns_cache_clear(HashTable *cache) {
  hash_clean(cache);
}

// For callers that do not hold the DNS lock; dns_cache_clear itself takes none.
void dns_cache_clear_locked(TransferHandle *x, HashTable *cache) {
  dns_lock(x);
  dns_cache_clear(cache);
  dns_unlock(x);
}

size_t dns_cache_key(char *out, size_t out_len, const char *host, int port) {
  size_t host_len = std::strlen(host);
  if (host_len > kDnsKeyHostMax) {
    host_len = kDnsKeyHostMax;
  }
  // Host "Example.COM" with port 443 becomes "example.com:443". Lower-casing makes lookups ignore
  // case, and since every add, lookup and delete builds its key here, a change of format stays
  // consistent.
  int n = vorn_snprintf(out, out_len, "%.*s:%u", static_cast<int>(host_len), host,
                        static_cast<unsigned>(port));
  for (size_t i = 0; i < host_len && i < out_len; ++i) {
    out[i] = char_to_lower(out[i]);
  }
  // Measures what is really in the buffer instead of trusting n, which may count characters that
  // did not fit.
  return n < 0 ? 0 : std::strlen(out);
}

// Neither locks nor counts a use: the caller must hold the DNS lock, and the result is good only
// while it does. dns_cache_fetch is the form that lets an entry be kept.
DnsEntry *dns_cache_lookup(TransferHandle *x, const char *host, int port) {
  if (!x->dns_cache) {
    return nullptr;
  }
  char key[kDnsKeySize];
  size_t key_len = dns_cache_key(key, sizeof(key), host, port);
  DnsEntry *e = lookup_key(x, key, key_len);
  // The exact name is tried first, so a "*" entry serves only hosts without an entry of their own.
  // The port still has to match, as it is part of the key.
  if (!e && (x->flags & XFER_FLAG_RESOLVE_WILDCARD)) {
    key_len = dns_cache_key(key, sizeof(key), "*", port);
    e = lookup_key(x, key, key_len);
  }
  return e;
}

DnsEntry *dns_cache_fetch(TransferHandle *x, const char *host, int port) {
  dns_lock(x);
  DnsEntry *e = dns_cache_lookup(x, host, port);
  if (e) {
    // Counted before the lock is dropped; otherwise another handle could delete the entry and free
    // it between the two steps.
    e->inuse++;
  }
  dns_unlock(x);
  return e;
}

DnsEntry *dns_cache_add(TransferHandle *x, AddrInfo *list, const char *host, size_t host_len,
                        int port) {
  Shuffle shuffle;
  if (x && x->set.dns_shuffle_addresses && !shuffle_prepare(x, list, &shuffle)) {
    return nullptr;
  }
  // A host_len of 0 means that host is a whole C string. Otherwise only the first host_len bytes
  // are the name, which is why the key is later built from the copy in the entry.
  if (!host_len) {
    host_len = std::strlen(host);
  }
  auto *e = static_cast<DnsEntry *>(mem_calloc(1, sizeof(DnsEntry) + host_len));
  if (!e) {
    return nullptr;
  }
  e->timestamp = now_seconds();
  if (e->timestamp == 0) {
    e->timestamp = 1;  // 0 marks a permanent entry
  }
  // This count belongs to the caller; the cache adds its own below. A cached entry therefore
  // starts at 2 and returns to 1 when the caller releases it.
  e->inuse = 1;
  e->port = port;
  std::memcpy(e->hostname, host, host_len);
  HashTable *cache = x ? x->dns_cache : nullptr;
  if (cache) {
    char key[kDnsKeySize];
    size_t key_len = dns_cache_key(key, sizeof(key), e->hostname, port);
    if (!hash_add(cache, key, key_len, e)) {
      mem_free(e);
      return nullptr;  // the list stays the caller's, in its order
    }
    e->inuse++;
  }
  // Nowhere to keep it without a cache: the caller's reference is the only one.
  e->addr = shuffle_apply(&shuffle, list);
  return e;
}

// Expects the DNS lock to be held when the entry may be shared; dns_entry_release is the variant
// that takes it. The last reference frees the address list together with the entry.
void dns_entry_unref(DnsEntry *entry) {
  if (!entry) {
    return;
  }
  if (--entry->inuse > 0) {
    return;
  }
  addrinfo_free(entry->addr);
  mem_free(entry);
}

void dns_entry_release(TransferHandle *x, DnsEntry *entry) {
  if (!entry) {
    return;
  }
  dns_lock(x);
  dns_entry_unref(entry);
  dns_unlock(x);
}

bool dns_entry_is_stale(const DnsEntry *entry, int64_t now_s, int64_t max_age_s,
                        int64_t *oldest_age) {
  if (entry->timestamp == 0) {
    return false;
  }
  int64_t age = now_s - entry->timestamp;
  // An age equal to the limit is stale already. dns_cache_prune needs this: when it sets the limit
  // to the oldest age found, at least that entry goes, so each further pass makes progress.
  if (age >= max_age_s) {
    return true;
  }
  if (oldest_age && age > *oldest_age) {
    *oldest_age = age;
  }
  return false;
}

void dns_cache_prune(TransferHandle *x) {
  HashTable *cache = x ? x->dns_cache : nullptr;
  if (!cache) {
    return;
  }
  dns_lock(x);
  // With -1 nothing expires, but the size bound still holds.
  PruneWalk walk{now_seconds(),
                 x->set.dns_cache_timeout == -1 ? INT64_MAX : x->set.dns_cache_timeout, 0};
  // The first pass applies the configured timeout. While the cache is still too full, each next
  // pass uses the greatest surviving age as its limit: with ages 10, 40 and 90 it removes 90, then
  // 40. Permanent entries never raise oldest, so the loop also ends when only they and entries of
  // age 0 remain, even above the bound.
  while (true) {
    walk.oldest = 0;
    hash_clean_with(cache, &walk, prune_predicate);
    if (cache->num_entries <= kDnsCacheMaxEntries || walk.oldest <= 0) {
      break;
    }
    walk.max_age = walk.oldest > kMaxPruneAge ? kMaxPruneAge : walk.oldest;
  }
  dns_unlock(x);
}

VornCode dns_load_resolve_list(TransferHandle *x) {
  if (!x->resolve || !x->dns_cache) {
    return VORNE_OK;
  }
  // Cleared first, then set again only if this list adds a "*" entry, so each new list decides
  // afresh whether lookups fall back to the wildcard.
  x->flags &= ~XFER_FLAG_RESOLVE_WILDCARD;
  for (const StringList *item = x->resolve; item; item = item->next) {
    // An item without text is treated as an empty string, which resolve_list_add refuses as a
    // syntax error.
    const char *text = item->data ? item->data : "";
    if (text[0] == '-') {
      resolve_list_remove(x, text);
      continue;
    }
    VornCode rc = resolve_list_add(x, text);
    if (rc != VORNE_OK) {
      // Items before the bad one stay in the cache, and x->resolve is kept, so the next call
      // starts again from the first item.
      return rc;
    }
  }
  // Marks the list as loaded, so that later calls return at once. The strings are not freed here.
  x->resolve = nullptr;
  return VORNE_OK;
}

// ---- Connect-to ----

VornCode connect_to_lookup(TransferHandle *x, const StringList *list, const char *host,
                           bool ipv6_literal, int port, char **out_host, int *out_port) {
  *out_host = nullptr;
  *out_port = -1;
  string_view h(host ? host : "");
  // For host "a.example" and port 443, the entry "a.example:443:b.example:8443" is eaten from the
  // left: the host, its colon, "443" and its colon go, leaving "b.example:8443" as the target. The
  // first entry that applies wins; when none does, the result is VORNE_OK with *out_host NULL and
  // *out_port -1.
  for (; list; list = list->next) {
    string_view rest(list->data ? list->data : "");
    // HOST: empty matches any host.
    if (!take_char(&rest, ':')) {
      if (ipv6_literal && !take_char(&rest, '[')) {
        continue;
      }
      if (rest.size() < h.size() || !vorn_strcase_equal_n(rest.data(), h.data(), h.size())) {
        continue;
      }
      rest.remove_prefix(h.size());
      // The comparison above only proves a prefix. Requiring the colon here keeps host "a.example"
      // from matching an entry for "a.example.org".
      if ((ipv6_literal && !take_char(&rest, ']')) || !take_char(&rest, ':')) {
        continue;
      }
    }
    // PORT: empty matches any port.
    if (!take_char(&rest, ':')) {
      int entry_port = 0;
      // A malformed port in the matching part only skips the entry, whereas a malformed target
      // port further down is an error.
      if (!take_port(&rest, &entry_port) || entry_port != port || !take_char(&rest, ':')) {
        continue;
      }
    }
    if (rest.empty()) {
      continue;  // nothing to connect to instead
    }
    if (rest.front() == '[') {
      error_report(x, "Use of IPv6 in *_CONNECT_TO without IPv6 support built-in");
      return VORNE_NOT_BUILT_IN;
    }
    size_t colon = rest.find(':');
    string_view target_host = rest.substr(0, colon);
    int target_port = -1;
    if (colon != string_view::npos) {
      string_view digits = rest.substr(colon + 1);
      // The second emptiness test catches trailing text such as "8443x". A colon with nothing
      // after it is accepted and leaves the port at -1, meaning unchanged.
      if (!digits.empty() && (!take_port(&digits, &target_port) || !digits.empty())) {
        error_report(x, "No valid port number in connect to host string (%.*s)",
                     static_cast<int>(rest.size()), rest.data());
        return VORNE_OPTION_SYNTAX;
      }
    }
    // A target of just ":" names neither a host nor a port, so the search goes on.
    if (target_host.empty() && target_port < 0) {
      continue;
    }
    // A target such as ":8443" changes only the port and leaves *out_host NULL. A host that is set
    // is a copy which the caller must free.
    if (!target_host.empty()) {
      *out_host = str_duplicate_view(target_host);
      if (!*out_host) {
        return VORNE_OUT_OF_MEMORY;
      }
    }
    *out_port = target_port;
    return VORNE_OK;
  }
  return VORNE_OK;
}

// ---- Address lists ----

void addr_to_text(const AddrInfo *node, char *buf, size_t size) {
  if (!size) {
    return;
  }
  // Set first so that the caller has a valid, empty string whenever the node cannot be shown.
  buf[0] = '\0';
  if (!node || node->family != AF_INET || node->addrlen < sizeof(struct sockaddr_in)) {
    return;
  }
  struct sockaddr_in sa;
  // Copied into a local because node->addr is a generic sockaddr pointer; this avoids reading it
  // through another type.
  std::memcpy(&sa, node->addr, sizeof(sa));
  if (!plat_inet_ntop(AF_INET, &sa.sin_addr, buf, static_cast<socklen_t>(size))) {
    buf[0] = '\0';
  }
}

bool is_ipv4_literal(const char *text) {
  struct in_addr in;
  return text && plat_inet_pton(AF_INET, text, &in) == 1;
}

int addrinfo_get(const char *host, const char *service, int socktype, AddrInfo **list) {
  *list = nullptr;
  struct addrinfo *res = nullptr;
  int rc = plat_getaddrinfo(host, service, socktype, &res);
  if (rc != 0) {
    return rc;
  }
  AddrInfo *head = nullptr;
  AddrInfo **tail = &head;
  for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
    // Addresses of other families are dropped here, and the length test makes the copy below read
    // only bytes that are there.
    if (ai->ai_family != AF_INET || !ai->ai_addr ||
        ai->ai_addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
      continue;
    }
    struct sockaddr_in sa;
    std::memcpy(&sa, ai->ai_addr, sizeof(sa));
    AddrInfo *node = node_create(sa, ai->ai_canonname);
    if (!node) {
      // Both lists must go on this path: the nodes built so far and the platform's own result.
      addrinfo_free(head);
      plat_freeaddrinfo(res);
      return EAI_MEMORY;
    }
    node->flags = ai->ai_flags;
    node->socktype = ai->ai_socktype ? ai->ai_socktype : SOCK_STREAM;
    node->protocol = ai->ai_protocol ? ai->ai_protocol : IPPROTO_TCP;
    *tail = node;
    tail = &node->next;
  }
  plat_freeaddrinfo(res);
  if (!head) {
    // A name that has only addresses of other families is reported like an unknown name, so
    // success always comes with at least one node.
    return EAI_NONAME;
  }
  *list = head;
  return 0;
}

AddrInfo *addrinfo_from_ip(int family, const void *address, const char *name, int port) {
  if (family != AF_INET || !address) {
    return nullptr;
  }
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  // The port is stored in network byte order, as the socket calls expect.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, address, sizeof(sa.sin_addr));
  return node_create(sa, name);
}

AddrInfo *addrinfo_from_ipv4_text(const char *text, int port) {
  struct in_addr in;
  if (!text || plat_inet_pton(AF_INET, text, &in) != 1) {
    return nullptr;
  }
  return addrinfo_from_ip(AF_INET, &in, text, port);
}

void addrinfo_free(AddrInfo *list) {
  while (list) {
    // Read before the node is freed, since the link lives inside the freed block.
    AddrInfo *next = list->next;
    mem_free(list);
    list = next;
  }
}

const AddrInfo *addrinfo_find_family(const AddrInfo *list, int family) {
  for (; list; list = list->next) {
    if (list->family == family) {
      return list;
    }
  }
  return nullptr;
}

// Continues a search after node, so a caller can step through one family's addresses in a mixed
// list.
const AddrInfo *addrinfo_next_family(const AddrInfo *node, int family) {
  return node ? addrinfo_find_family(node->next, family) : nullptr;
}

size_t addrinfo_count(const AddrInfo *list) {
  size_t n = 0;
  for (; list; list = list->next) {
    ++n;
  }
  return n;
}

// ---- Host helpers ----

int netif_lookup_address(int family, const char *name, char *buf, size_t size) {
  // Overlong names are turned away before the platform call, and a zero-sized buffer could not
  // hold even an empty result.
  if (family != AF_INET || !name || std::strlen(name) > 15 || size == 0) {
    return NETIF_NOT_FOUND;
  }
  struct in_addr in;
  if (plat_interface_address(name, &in) != 0 ||
      !plat_inet_ntop(AF_INET, &in, buf, static_cast<socklen_t>(size))) {
    return NETIF_NOT_FOUND;
  }
  return NETIF_FOUND;
}

bool host_is_ascii(const char *text) {
  if (!text) {
    return true;
  }
  for (; *text; ++text) {
    // The cast matters: where plain char is signed, bytes from 0x80 up would be negative and slip
    // through the comparison.
    if (static_cast<unsigned char>(*text) >= 0x80) {
      return false;
    }
  }
  return true;
}

int host_set_display_name(HostName *host) {
  // The display name shares the text of name, so it is valid only as long as name is and must not
  // be freed separately.
  host->dispname = host->name;
  return 0;
}

int get_short_hostname(char *buf, size_t size) {
  if (!size) {
    return -1;
  }
  buf[0] = '\0';
  int rc = plat_gethostname(buf, size);
  // gethostname need not end a name that it had to cut, so the last byte is forced to NUL before
  // strchr reads the buffer.
  buf[size - 1] = '\0';
  if (rc) {
    return rc;
  }
  // Keeps only the first label: "box.example.org" becomes "box".
  if (char *dot = std::strchr(buf, '.')) {
    *dot = '\0';
  }
  return 0;
}
