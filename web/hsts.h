// hsts.h: the HSTS store. Hosts that said over HTTPS that they want to be
// reached only over HTTPS ("Strict-Transport-Security") are kept here with
// an expiry; an "http" URL for such a host is switched to "https" before a
// connection is set up. The store loads from and saves to a cache file and
// exchanges entries with the user's HSTS read and write callbacks. The
// engine reaches it through web/webstate.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/llist.h"
#include "web/webstate.h"

// The expiry that stands for "unlimited".
inline constexpr int64_t kHstsUnlimited = INT64_MAX;
// Longest host name the store knows.
inline constexpr size_t kHstsHostMax = 256;

struct HstsEntry {
  ListElement element;  // place in HstsStore.entries
  char *host;           // without a trailing dot, case kept
  bool subdomains;      // covers the host's sub-domains too
  int64_t expires;      // seconds since the epoch, or kHstsUnlimited
};

struct HstsStore {
  LinkedList entries;  // HstsEntry, in insertion order
  char *file;          // the cache file last loaded, used to save without a name
};

// The entry that answers for host (one trailing dot ignored), or NULL. With
// subdomain_matching, an entry covering sub-domains answers for them too.
// Expired entries met on the way are removed.
HstsEntry *hsts_store_lookup(HstsStore *store, const char *host, bool subdomain_matching);

// Learns from a Strict-Transport-Security value received from host over
// TLS. VORNE_BAD_FUNCTION_ARGUMENT for a value without max-age, with a
// directive twice or a bad number (nothing changes then); VORNE_OK for an
// IPv4-literal host, which is never stored.
VornCode hsts_apply_header(HstsStore *store, const char *host, const char *value);

// Takes one cache-file line: a comment or a line without both fields is
// skipped; a known host keeps the later expiry. VORNE_OUT_OF_MEMORY is the
// only failure.
VornCode hsts_store_add_line(HstsStore *store, const char *line);

// Adds an entry at the end. VORNE_BAD_FUNCTION_ARGUMENT for an empty name.
VornCode hsts_entry_add(HstsStore *store, const char *host, bool subdomains, int64_t expires);
