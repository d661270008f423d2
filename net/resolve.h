// resolve.h: host names become address lists here. A DNS cache (one per
// multi handle, or the share's when DNS data is shared) keeps resolved
// entries keyed by host and port with an age limit and a size bound; the
// resolve list (VORNOPT_RESOLVE) preloads, overrides or removes entries.
// Resolution is IPv4 only: literals and "localhost" names are answered
// here, everything else goes to the platform resolver.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "util/hash.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

struct Connection;
struct HostName;
struct StringList;

// One address of a list. The node, its socket address (addrlen bytes) and
// its canonical name are one allocation: addrinfo_free frees node by node.
struct AddrInfo {
  int flags;
  int family;    // AF_INET
  int socktype;  // SOCK_STREAM
  int protocol;  // IPPROTO_TCP
  socklen_t addrlen;      // 16 for IPv4
  char *canonname;        // inside the block, or NULL
  struct sockaddr *addr;  // inside the block
  AddrInfo *next;
};

// A cached resolution of host and port. The cache holds one reference and
// every user one more; the last unref frees the list and the entry.
struct DnsEntry {
  AddrInfo *addr;
  int64_t timestamp;  // seconds since the epoch; 0 = permanent (never stale)
  long inuse;         // references
  int port;
  char hostname[1];   // the name as resolved, NUL-terminated (allocated to fit)
};

// Results of resolve_host and resolve_host_timeout.
enum : int {
  RESOLVE_OK = 0,
  RESOLVE_PENDING = 1,
  RESOLVE_FAILED = -1,
  RESOLVE_TIMEDOUT = -2,  // resolve_host_timeout: no time was left
  RESOLVE_OUT_OF_MEMORY = -3,
};

// Results of netif_lookup_address.
enum : int { NETIF_NOT_FOUND = 0, NETIF_NO_ADDRESS = 1, NETIF_FOUND = 2 };

// More entries than this make dns_cache_prune drop the oldest ones.
inline constexpr size_t kDnsCacheMaxEntries = 29999;
// The longest host name part of a cache key.
inline constexpr size_t kDnsKeyHostMax = 255;
// Room for a cache key: host, ':', port and NUL.
inline constexpr size_t kDnsKeySize = kDnsKeyHostMax + 8;

// ---- Resolution ----

// Resolves host for port: RESOLVE_OK with *entry holding a reference (give
// it back with dns_entry_release), RESOLVE_PENDING while an asynchronous
// lookup runs, RESOLVE_FAILED without a message (the caller reports), or
// RESOLVE_OUT_OF_MEMORY. ".onion" names are refused with "Not resolving
// .onion address (RFC 7686)", and with IPv6 only asked every name and
// literal fails with a message saying that this build speaks IPv4 only.
int resolve_host(TransferHandle *xfer, const char *host, int port, bool allow_doh,
                 DnsEntry **entry);
// RESOLVE_TIMEDOUT at once when time_left is negative; otherwise
// resolve_host with DNS over HTTPS allowed. 0 means no limit.
int resolve_host_timeout(TransferHandle *xfer, const char *host, int port, DnsEntry **entry,
                         int64_t time_left);
// While DNS over HTTPS runs for the transfer, its answer; without it
// VORNE_COULDNT_RESOLVE_HOST. *entry is set (with a reference) once known.
VornCode resolve_check_pending(TransferHandle *xfer, DnsEntry **entry);
// The resolver waits on no sockets: always 0.
unsigned resolver_pollset_none(TransferHandle *xfer, plat_socket_t *socks);

// ---- The DNS cache ----

// Sets up a table whose element destructor drops the cache's reference.
void dns_cache_init(HashTable *cache, size_t num_slots);
// Drops every entry and the table (the entries live on while referenced).
void dns_cache_destroy(HashTable *cache);
// Drops every entry (the table stays usable).
void dns_cache_clear(HashTable *cache);
// The same under the transfer's DNS lock.
void dns_cache_clear_locked(TransferHandle *xfer, HashTable *cache);
// "host:port" with the host lower-cased and cut at kDnsKeyHostMax characters,
// into out (kDnsKeySize bytes). Answers the key's length.
size_t dns_cache_key(char *out, size_t out_len, const char *host, int port);
// The transfer's entry for host and port, without adding a reference; NULL
// on a miss. Stale entries and entries without an address of the IP
// version the connection asks for are removed on the way.
DnsEntry *dns_cache_lookup(TransferHandle *xfer, const char *host, int port);
// The same under the DNS lock, adding a reference to a found entry.
DnsEntry *dns_cache_fetch(TransferHandle *xfer, const char *host, int port);
// Stores a new entry for the list (shuffled first with
// VORNOPT_DNS_SHUFFLE_ADDRESSES), replacing one with the same key. host_len 0
// measures the host. Returns the entry with two references (the cache's and
// the caller's), or NULL when memory ran out (the list is then still the
// caller's). The caller holds the DNS lock.
DnsEntry *dns_cache_add(TransferHandle *xfer, AddrInfo *list, const char *host,
                        size_t host_len, int port);
// Drops one reference; the last one frees the list and the entry. NULL is fine.
void dns_entry_unref(DnsEntry *entry);
// The same under the transfer's DNS lock.
void dns_entry_release(TransferHandle *xfer, DnsEntry *entry);
// True when the entry is older than max_age_s seconds (permanent entries
// never are). *oldest_age (may be NULL) is raised to the age of a younger
// entry.
bool dns_entry_is_stale(const DnsEntry *entry, int64_t now_s, int64_t max_age_s,
                        int64_t *oldest_age);
// Removes stale entries of the transfer's cache; while more than
// kDnsCacheMaxEntries remain, the oldest go too.
void dns_cache_prune(TransferHandle *xfer);
// Applies the transfer's pending resolve list once (then forgets it):
// VORNE_OK, VORNE_OUT_OF_MEMORY or VORNE_OPTION_SYNTAX with "Couldn't parse
// VORNOPT_RESOLVE entry '%s'".
VornCode dns_load_resolve_list(TransferHandle *xfer);

// ---- Connect-to ----

// Walks a VORNOPT_CONNECT_TO list ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
// entries) for the first entry matching host (an IPv6 literal host is
// written in brackets in the entry) and port. On VORNE_OK *out_host is a new
// text or NULL and *out_port the port or -1; both unchanged (NULL, -1) when
// nothing matched. A bracketed target: VORNE_NOT_BUILT_IN; a bad port:
// VORNE_OPTION_SYNTAX (both reported); VORNE_OUT_OF_MEMORY.
VornCode connect_to_lookup(TransferHandle *xfer, const StringList *list, const char *host,
                           bool ipv6_literal, int port, char **out_host, int *out_port);

// ---- Address lists ----

// The node's IPv4 address as dotted text; empty for other families.
void addr_to_text(const AddrInfo *node, char *buf, size_t size);
// The platform accepts the text as an IPv4 literal.
bool is_ipv4_literal(const char *text);
// Copies every IPv4 answer of the platform resolver for host and service
// (may be NULL) into own nodes: 0 with *list set, the resolver's code, EAI_MEMORY
// when memory ran out, EAI_NONAME when no usable node came back.
int addrinfo_get(const char *host, const char *service, int socktype, AddrInfo **list);
// One IPv4 node for the 4-byte address with port and canonical name; NULL
// for other families or when memory runs out.
AddrInfo *addrinfo_from_ip(int family, const void *address, const char *name, int port);
// NULL unless the text is an IPv4 literal.
AddrInfo *addrinfo_from_ipv4_text(const char *text, int port);
// Frees a whole list. NULL is fine.
void addrinfo_free(AddrInfo *list);
// First node of exactly that family, and the next after node; NULL when none.
const AddrInfo *addrinfo_find_family(const AddrInfo *list, int family);
const AddrInfo *addrinfo_next_family(const AddrInfo *node, int family);
// Number of nodes.
size_t addrinfo_count(const AddrInfo *list);

// ---- Host helpers ----

// The IPv4 address of a local interface as dotted text: NETIF_FOUND, or
// NETIF_NOT_FOUND for other families, names over 15 characters or failures.
int netif_lookup_address(int family, const char *name, char *buf, size_t size);
// No byte of 0x80 or above; NULL counts as ASCII.
bool host_is_ascii(const char *text);
// The display name is the name (no international-name conversion); 0.
int host_set_display_name(HostName *host);
// The local host name cut at its first '.': 0, or the platform's error.
int get_short_hostname(char *buf, size_t size);
