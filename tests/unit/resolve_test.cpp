// resolve_test.cpp: name resolution without the network (literals and
// localhost names), the DNS cache with its ages, staleness and pruning, the
// resolve list, connect-to entries and the address helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "case_name.h"
#include "net/connect.h"
#include "util/random.h"
#include "net/resolve.h"
#include "engine/transfer.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

namespace {

// A handle whose DNS cache is a table of the test's.
class DnsFixture : public testing::Test {
 protected:
  // The clock is reset first, so that entries are not stamped with time an earlier test had
  // advanced.
  void SetUp() override {
    plat_clock_reset();
    h = vorn_easy_init();
    ASSERT_NE(h, nullptr);
    dns_cache_init(&table, 7);
    // The handle only borrows the table, which the fixture sets up and destroys itself.
    h->dns_cache = &table;
    vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  }
  // The table and the list are taken off the handle before they are freed, so vorn_easy_cleanup
  // cannot reach memory that is already gone. The clock is put back because its advance outlasts
  // the test.
  void TearDown() override {
    h->dns_cache = nullptr;
    h->resolve = nullptr;
    dns_cache_destroy(&table);
    vorn_easy_cleanup(h);
    vorn_strlist_free_all(list);
    plat_clock_reset();
  }

  // Applies a resolve list of the given entries.
  VornCode load(std::initializer_list<const char *> entries) {
    // The previous list belongs to the fixture and is freed here, so h->resolve is stale until it
    // is set again below. Nothing may use the handle in between.
    vorn_strlist_free_all(list);
    list = nullptr;
    for (const char *e : entries) {
      list = vorn_strlist_append(list, e);
    }
    h->resolve = list;
    errbuf[0] = '\0';
    // Cleared together with the text, so that the message checked afterwards comes from this load
    // and not from an earlier one.
    h->trace.error_written = false;
    return dns_load_resolve_list(h);
  }

  // The addresses of the cached entry for host and port, "" when none.
  std::string addresses(const char *host, int port) {
    // The lookup's result is only borrowed and is not released here, unlike an entry obtained from
    // resolve_host.
    DnsEntry *e = dns_cache_lookup(h, host, port);
    if (!e) {
      return "";
    }
    std::string out;
    for (const AddrInfo *ai = e->addr; ai; ai = ai->next) {
      // 46 bytes hold the longest IPv6 text with its terminator, more than an IPv4 address needs.
      char text[46];
      addr_to_text(ai, text, sizeof(text));
      if (!out.empty()) {
        out += ',';
      }
      out += text;
    }
    return out;
  }

  TransferHandle *h = nullptr;
  HashTable table{};
  // Owned by the fixture; h->resolve merely points at it, and the library clears that pointer once
  // the list is applied.
  StringList *list = nullptr;
  // Registered with the handle, so it must stay in place as long as the handle lives.
  char errbuf[kErrorBufferSize] = "";
};

// For IPv4 nodes only. The address is copied out instead of cast, which avoids alignment and
// aliasing trouble, and the port is turned from network to host order.
int port_of(const AddrInfo *ai) {
  struct sockaddr_in sa;
  std::memcpy(&sa, ai->addr, sizeof(sa));
  return ntohs(sa.sin_port);
}

TEST(DnsCacheKey, LowerCasedHostCutAt255ThenPort) {
  char key[kDnsKeySize];
  dns_cache_key(key, sizeof(key), "ExAmple.COM", 80);
  EXPECT_STREQ(key, "example.com:80");
  std::string longhost(300, 'A');
  // The host is cut to 255 characters but the port is kept whole. ":65535" adds 6, so the length
  // is 261 without the terminator.
  size_t n = dns_cache_key(key, sizeof(key), longhost.c_str(), 65535);
  EXPECT_EQ(std::string(key), std::string(255, 'a') + ":65535");
  EXPECT_EQ(n, 255u + 6);
}

// ---- Resolution without the network ----

struct LocalCase {
  const char *host;
  int result;
  // Text of the one address expected; unused in the rows that fail.
  const char *address;
};
// None of these names may reach a resolver: the localhost forms and the literal are answered
// directly, and the .onion forms are refused, with or without a trailing dot.
const LocalCase kLocalCases[] = {
    {"localhost", RESOLVE_OK, "127.0.0.1"},
    {"LocalHost", RESOLVE_OK, "127.0.0.1"},  // case does not matter
    {"a.b.localhost", RESOLVE_OK, "127.0.0.1"},
    {".localhost", RESOLVE_OK, "127.0.0.1"},
    {"10.1.2.3", RESOLVE_OK, "10.1.2.3"},      // literals are answered at once
    {"hidden.onion", RESOLVE_FAILED, ""},
    {"hidden.ONION.", RESOLVE_FAILED, ""},
    {".onion.", RESOLVE_FAILED, ""},           // seven characters
};

// Uses WithParamInterface because DnsFixture already derives from testing::Test; TestWithParam
// would bring in that base a second time.
class LocalResolve : public DnsFixture, public testing::WithParamInterface<LocalCase> {};
INSTANTIATE_TEST_SUITE_P(Table, LocalResolve, testing::ValuesIn(kLocalCases),
                         case_name::Field<&LocalCase::host>{});

TEST_P(LocalResolve, AnswersWithoutTheNetwork) {
  const LocalCase &c = GetParam();
  DnsEntry *e = nullptr;
  ASSERT_EQ(resolve_host(h, c.host, 8080, false, &e), c.result) << c.host;
  if (c.result != RESOLVE_OK) {
    // A refusal must leave the caller's pointer null, so there is nothing to release.
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(errbuf, "Not resolving .onion address (RFC 7686)");
    return;
  }
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->addr, nullptr);
  EXPECT_EQ(e->addr->next, nullptr);
  char text[46];
  addr_to_text(e->addr, text, sizeof(text));
  EXPECT_STREQ(text, c.address);
  EXPECT_EQ(port_of(e->addr), 8080);
  // 16 is the size of a sockaddr_in and 6 is the protocol number of TCP.
  EXPECT_EQ(e->addr->addrlen, 16u);
  EXPECT_EQ(e->addr->protocol, 6);
  // Keeps the spelling that was asked for, as with "LocalHost", although the cache key ignores
  // case.
  EXPECT_STREQ(e->addr->canonname, c.host);
  EXPECT_EQ(e->inuse, 2);  // the cache's and ours
  // A second resolution is a cache hit on the same entry.
  DnsEntry *again = nullptr;
  // The hit adds a third reference. The two releases below return them, and the cache's own
  // reference keeps e readable for the last check.
  EXPECT_EQ(resolve_host(h, c.host, 8080, false, &again), RESOLVE_OK);
  EXPECT_EQ(again, e);
  dns_entry_release(h, again);
  dns_entry_release(h, e);
  EXPECT_EQ(e->inuse, 1);
}

int g_resolver_starts = 0;
// A nonzero return makes the library give up the lookup, and the counter shows whether it got as
// far as asking.
int refuse_start(void *, void *, void *) {
  ++g_resolver_starts;
  return 1;
}

TEST_F(DnsFixture, OnionRefusedBeforeTheResolverStartsButTheBareWordIsNot) {
  vorn_easy_setopt(h, VORNOPT_RESOLVER_START_FUNCTION, refuse_start);
  g_resolver_starts = 0;
  DnsEntry *e = nullptr;
  EXPECT_EQ(resolve_host(h, "x.onion", 80, false, &e), RESOLVE_FAILED);
  EXPECT_EQ(g_resolver_starts, 0);
  // "onion" alone is an ordinary name: the start callback is asked (and
  // stops the lookup here, so nothing reaches the network).
  EXPECT_EQ(resolve_host(h, "onion", 80, false, &e), RESOLVE_FAILED);
  EXPECT_EQ(g_resolver_starts, 1);
}

TEST_F(DnsFixture, IPv6OnlyResolvesNothingAndSaysWhy) {
  // Set directly in the handle's settings for the calls that follow.
  h->set.ipver = VORN_IPRESOLVE_V6;
  DnsEntry *e = nullptr;
  // An IPv4 literal is refused as well, although it needs no lookup: it could not satisfy an
  // IPv6-only request.
  for (const char *host : {"localhost", "127.0.0.1"}) {
    errbuf[0] = '\0';
    h->trace.error_written = false;
    EXPECT_EQ(resolve_host(h, host, 80, false, &e), RESOLVE_FAILED) << host;
    EXPECT_STREQ(errbuf, "IPv6 was asked for, but this build resolves and connects over IPv4 only");
  }
  // Failures are not cached, so later calls start afresh.
  EXPECT_EQ(table.num_entries, 0u);
  // A negative timeout means the time is already used up. The family is still IPv6-only here, yet
  // the result is the timeout, so that check comes first.
  EXPECT_EQ(resolve_host_timeout(h, "localhost", 80, &e, -1), RESOLVE_TIMEDOUT);
  h->set.ipver = 0;
  EXPECT_EQ(resolve_host_timeout(h, "localhost", 80, &e, 0), RESOLVE_OK);  // 0: no limit
  dns_entry_release(h, e);
}

// ---- Ages ----

TEST_F(DnsFixture, EntryLivesForTheTimeoutThenGoes) {
  vorn_easy_setopt(h, VORNOPT_DNS_CACHE_TIMEOUT, 60L);
  DnsEntry *e = nullptr;
  ASSERT_EQ(resolve_host(h, "localhost", 80, false, &e), RESOLVE_OK);
  // Gives back the test's reference, leaving the cache as sole owner. From here on e serves only
  // as an address to compare.
  dns_entry_release(h, e);
  plat_clock_advance_ms(59 * 1000);
  EXPECT_EQ(dns_cache_lookup(h, "localhost", 80), e);  // 59 s old: used
  plat_clock_advance_ms(1000);
  // The limit itself counts as too old: an entry aged 60 s under a 60 s timeout goes. The lookup
  // removes it, with no prune needed.
  EXPECT_EQ(dns_cache_lookup(h, "localhost", 80), nullptr);  // 60 s: removed
  EXPECT_EQ(table.num_entries, 0u);
}

TEST_F(DnsFixture, MinusOneNeverExpires) {
  vorn_easy_setopt(h, VORNOPT_DNS_CACHE_TIMEOUT, -1L);
  DnsEntry *e = nullptr;
  ASSERT_EQ(resolve_host(h, "localhost", 80, false, &e), RESOLVE_OK);
  dns_entry_release(h, e);
  // 400 days are 34,560,000,000 ms, beyond 32 bits, so the product starts from an int64_t.
  plat_clock_advance_ms(int64_t{400} * 24 * 3600 * 1000);
  EXPECT_EQ(dns_cache_lookup(h, "localhost", 80), e);
  // Lookup and prune check ages separately, so both have to honour -1.
  dns_cache_prune(h);
  EXPECT_EQ(dns_cache_lookup(h, "localhost", 80), e);
}

TEST_F(DnsFixture, PlusEntryExpiresPlainOneDoesNot) {
  vorn_easy_setopt(h, VORNOPT_DNS_CACHE_TIMEOUT, 60L);
  // The '+' entry gets a normal time stamp and ages like a resolved one. The plain entry is
  // stamped 0, which marks it permanent.
  ASSERT_EQ(load({"+temp.test:80:10.0.0.1", "perm.test:80:10.0.0.2"}), VORNE_OK);
  EXPECT_EQ(addresses("temp.test", 80), "10.0.0.1");
  EXPECT_EQ(addresses("perm.test", 80), "10.0.0.2");
  plat_clock_advance_ms(61 * 1000);
  EXPECT_EQ(addresses("temp.test", 80), "");
  EXPECT_EQ(addresses("perm.test", 80), "10.0.0.2");
  // Pruning must spare the permanent entry too, not only the lookup.
  dns_cache_prune(h);
  EXPECT_EQ(addresses("perm.test", 80), "10.0.0.2");
}

TEST_F(DnsFixture, ConnectionKeepsAnEntryTheCacheDropped) {
  DnsEntry *e = nullptr;
  ASSERT_EQ(resolve_host(h, "localhost", 80, false, &e), RESOLVE_OK);
  // The entry had two references, the cache's and the test's. Clearing drops the first, and the
  // memory stays until the release at the end.
  dns_cache_clear(&table);
  EXPECT_EQ(e->inuse, 1);
  char text[46];
  addr_to_text(e->addr, text, sizeof(text));
  EXPECT_STREQ(text, "127.0.0.1");  // still readable
  dns_entry_release(h, e);
}

// ---- Pruning by size ----

// Every entry of the table stamped age_s seconds ago.
void age_all(HashTable *table, int64_t age_s) {
  HashIterator it;
  hash_iter_start(table, &it);
  // One reading of the clock for the whole walk, so that all entries get exactly the same age.
  int64_t now = plat_time_now().seconds;
  while (HashEntry *he = hash_iter_next(&it)) {
    // Must not come out as 0, since that stamp would make the entry permanent and exempt from
    // pruning.
    static_cast<DnsEntry *>(he->value)->timestamp = now - age_s;
  }
}

// Adds count entries h0, h1 and so on. The names differ because an equal host and port would be
// the same cache key.
void fill(TransferHandle *h, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char host[32];
    std::snprintf(host, sizeof(host), "h%zu", i);
    // Each entry gets an address node of its own, which passes to the cache with dns_cache_add and
    // is not freed here.
    AddrInfo *ai = addrinfo_from_ipv4_text("10.0.0.1", 80);
    DnsEntry *e = dns_cache_add(h, ai, host, 0, 80);
    ASSERT_NE(e, nullptr);
    // dns_cache_add returns the entry with a reference for the caller. Dropping it leaves the
    // cache as the only holder.
    dns_entry_unref(e);
  }
}

struct PruneCase {
  size_t count;
  // Age in seconds given to all entries; it stays below the 60 s timeout, so only the size bound
  // can remove anything.
  int64_t age_s;
  // Entries expected after a single prune.
  size_t left;
};
const PruneCase kPruneCases[] = {
    {30000, 10, 0},      // over the bound: the oldest (all) go in one prune
    {29999, 10, 29999},  // at the bound: kept
    {30001, 0, 30001},   // younger than a second: never removed by the bound
};

class DnsPrune : public DnsFixture, public testing::WithParamInterface<PruneCase> {};
// No name generator here, so gtest numbers the rows.
INSTANTIATE_TEST_SUITE_P(Table, DnsPrune, testing::ValuesIn(kPruneCases));

TEST_P(DnsPrune, BoundsTheCache) {
  const PruneCase &c = GetParam();
  vorn_easy_setopt(h, VORNOPT_DNS_CACHE_TIMEOUT, 60L);
  fill(h, c.count);
  age_all(&table, c.age_s);  // filling takes real time; the test needs one age
  dns_cache_prune(h);
  EXPECT_EQ(table.num_entries, c.left);
}

TEST_F(DnsFixture, SizeBoundDropsOnlyTheOldest) {
  vorn_easy_setopt(h, VORNOPT_DNS_CACHE_TIMEOUT, 60L);
  // The total will be 2 + 29999 = 30001, just over the bound, so a prune has to remove something.
  fill(h, 2);
  age_all(&table, 20);
  for (size_t i = 0; i < 29999; ++i) {
    char host[32];
    std::snprintf(host, sizeof(host), "n%zu", i);
    DnsEntry *e = dns_cache_add(h, addrinfo_from_ipv4_text("10.0.0.2", 80), host, 0, 80);
    ASSERT_NE(e, nullptr);
    dns_entry_unref(e);
  }
  HashIterator it;
  hash_iter_start(&table, &it);
  int64_t now = plat_time_now().seconds;
  while (HashEntry *he = hash_iter_next(&it)) {
    auto *e = static_cast<DnsEntry *>(he->value);
    // The first letter tells the two groups apart: the h entries keep their 20 s and the n entries
    // become 10 s old.
    if (e->hostname[0] == 'n') {
      e->timestamp = now - 10;
    }
  }
  dns_cache_prune(h);
  // Dropping the two 20 s entries brings the table within the bound, so the 10 s ones must all
  // stay.
  EXPECT_EQ(table.num_entries, 29999u);
  EXPECT_EQ(dns_cache_lookup(h, "h0", 80), nullptr);
  EXPECT_NE(dns_cache_lookup(h, "n0", 80), nullptr);
}

// The oldest value collects the greatest age seen among entries that were kept. Stamp 0 is
// permanent: at time 1000 with a limit of 1 it is neither stale nor counted as 1000 s old.
TEST(DnsStale, PermanentNeverAgesRaiseTheOldest) {
  DnsEntry e{};
  e.timestamp = 0;
  int64_t oldest = 0;
  EXPECT_FALSE(dns_entry_is_stale(&e, 1000, 1, &oldest));
  EXPECT_EQ(oldest, 0);
  e.timestamp = 990;
  // Age is 1000 - 990 = 10. Under a limit of 11 the entry is kept and raises the oldest age to 10;
  // a limit of 10 already makes it stale.
  EXPECT_FALSE(dns_entry_is_stale(&e, 1000, 11, &oldest));
  EXPECT_EQ(oldest, 10);
  EXPECT_TRUE(dns_entry_is_stale(&e, 1000, 10, &oldest));
}

// ---- The resolve list ----

struct ListCase {
  // Form is HOST:PORT:ADDRESS[,ADDRESS...], with '+' in front for an entry that expires and '-'
  // for a removal.
  const char *entry;
  VornCode result;
  // Empty when no entry may exist, which includes the rows that fail.
  const char *addresses;  // of "a.test":80 afterwards
};
// An unsupported IPv6 item is passed over, but a malformed item spoils the whole entry: a good
// address ahead of an overlong one is not kept. At least one usable address must remain, so "::1"
// alone is an error.
const ListCase kListCases[] = {
    {"a.test:80:1.2.3.4", VORNE_OK, "1.2.3.4"},
    {"+a.test:80:1.2.3.4", VORNE_OK, "1.2.3.4"},
    {"A.Test:80:1.2.3.4,5.6.7.8", VORNE_OK, "1.2.3.4,5.6.7.8"},  // keys ignore case
    {"a.test:80:[1.2.3.4]", VORNE_OK, "1.2.3.4"},
    {"a.test:80:,,1.2.3.4,", VORNE_OK, "1.2.3.4"},          // empty items skipped
    {"a.test:80:1.2.3.4,::1,[::2]", VORNE_OK, "1.2.3.4"},   // IPv6 items skipped
    {"a.test:80:::1", VORNE_OPTION_SYNTAX, ""},             // no address results
    {"a.test:80:[1.2.3.4", VORNE_OPTION_SYNTAX, ""},        // closing bracket missing
    {"a.test:80:", VORNE_OPTION_SYNTAX, ""},
    {"a.test:80", VORNE_OPTION_SYNTAX, ""},
    {"a.test::1.2.3.4", VORNE_OPTION_SYNTAX, ""},           // no port digits
    {"a.test:65536:1.2.3.4", VORNE_OPTION_SYNTAX, ""},
    {"a.test:8o:1.2.3.4", VORNE_OPTION_SYNTAX, ""},
    {":80:1.2.3.4", VORNE_OPTION_SYNTAX, ""},               // no host
    {"a.test:80:1.2.3.4x", VORNE_OPTION_SYNTAX, ""},
    {"a.test:80:999.1.1.1", VORNE_OPTION_SYNTAX, ""},
    {"a.test:80:1.2.3.4,10.0.0.0000000000000000000000000000000000000000000000000000000001",
     VORNE_OPTION_SYNTAX, ""},                               // an item over 63 characters
    {"-a.test:80", VORNE_OK, ""},                           // removal of nothing
    {"-nonsense", VORNE_OK, ""},                            // malformed removals are ignored
};

class ResolveList : public DnsFixture, public testing::WithParamInterface<ListCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ResolveList, testing::ValuesIn(kListCases),
                         case_name::Field<&ListCase::entry>{});

TEST_P(ResolveList, Parses) {
  const ListCase &c = GetParam();
  ASSERT_EQ(load({c.entry}), c.result) << c.entry;
  // Checked after failures too: a rejected entry must not leave a partial one in the cache.
  EXPECT_EQ(addresses("a.test", 80), c.addresses) << c.entry;
  if (c.result == VORNE_OPTION_SYNTAX) {
    EXPECT_EQ(std::string(errbuf), std::string("Couldn't parse VORNOPT_RESOLVE entry '") +
                                       c.entry + "'");
    EXPECT_EQ(h->resolve, list);  // kept: the next transfer fails the same way
  } else {
    EXPECT_EQ(h->resolve, nullptr);  // applied once
  }
  // Removals also succeed but leave nothing to look at, so rows without addresses are skipped to
  // keep e from being null.
  if (c.result == VORNE_OK && *c.addresses) {
    DnsEntry *e = dns_cache_lookup(h, "a.test", 80);
    EXPECT_EQ(e->timestamp == 0, c.entry[0] != '+') << "plain entries are permanent";
    EXPECT_EQ(port_of(e->addr), 80);
  }
}

TEST_F(DnsFixture, ReplaceAndRemove) {
  ASSERT_EQ(load({"a.test:80:1.1.1.1", "b.test:80:2.2.2.2"}), VORNE_OK);
  // The second load works on what the first left in the cache: a.test is replaced, not extended,
  // and b.test goes. The removal with port 99999 is out of range and is skipped without failing
  // the list.
  ASSERT_EQ(load({"a.test:80:3.3.3.3", "-b.test:80", "-b.test:99999"}), VORNE_OK);
  EXPECT_EQ(addresses("a.test", 80), "3.3.3.3");
  EXPECT_EQ(addresses("b.test", 80), "");
}

TEST_F(DnsFixture, WildcardAnswersHostsWithoutEntryOnItsPort) {
  // "*" stands in for a host only when that host has no entry of its own, and only on the same
  // port.
  ASSERT_EQ(load({"*:443:9.9.9.9", "own.test:443:1.1.1.1"}), VORNE_OK);
  EXPECT_EQ(addresses("any.test", 443), "9.9.9.9");
  EXPECT_EQ(addresses("own.test", 443), "1.1.1.1");
  EXPECT_EQ(addresses("any.test", 80), "");
  // Resolution takes the wildcard entry too.
  DnsEntry *e = nullptr;
  ASSERT_EQ(resolve_host(h, "elsewhere.test", 443, false, &e), RESOLVE_OK);
  // The wildcard entry itself is handed out, not a copy under the name asked for, so its host name
  // stays "*".
  EXPECT_STREQ(e->hostname, "*");
  dns_entry_release(h, e);
  // A later list without "*" ends the wildcard.
  ASSERT_EQ(load({"x.test:1:1.1.1.1"}), VORNE_OK);
  EXPECT_EQ(addresses("any.test", 443), "");
}

TEST_F(DnsFixture, NoCacheKeepsTheListForLater) {
  // With no cache there is nowhere to put the entries. The load still reports success but leaves
  // the list on the handle, and a later call with a cache applies it.
  h->dns_cache = nullptr;
  EXPECT_EQ(load({"a.test:80:1.1.1.1"}), VORNE_OK);
  EXPECT_EQ(h->resolve, list);
  h->dns_cache = &table;
  EXPECT_EQ(dns_load_resolve_list(h), VORNE_OK);
  EXPECT_EQ(addresses("a.test", 80), "1.1.1.1");
}

// A random source of nothing but zeros makes the shuffle predictable.
VornCode zero_words(TransferHandle *, unsigned char *out, size_t len) {
  std::memset(out, 0, len);
  return VORNE_OK;
}

TEST_F(DnsFixture, ShuffleReordersWithTheRandomWords) {
  vorn_easy_setopt(h, VORNOPT_DNS_SHUFFLE_ADDRESSES, 1L);
  // The source is global, so it is saved and put back to keep later tests from drawing zeros.
  RandomSource saved = g_random_source;
  g_random_source = zero_words;
  // Words all 0: node k swaps with node 0 for k = 3, 2, 1.
  ASSERT_EQ(load({"a.test:80:1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4"}), VORNE_OK);
  g_random_source = saved;
  // From 1,2,3,4 the swap with node 3 gives 4,2,3,1, with node 2 gives 3,2,4,1 and with node 1
  // gives 2,3,4,1.
  EXPECT_EQ(addresses("a.test", 80), "2.2.2.2,3.3.3.3,4.4.4.4,1.1.1.1");
}

TEST_F(DnsFixture, ResolveListSurvivesEveryAllocationFailure) {
  // Built before the sweep, so that allocations for the list itself are not among those under
  // test.
  StringList *entries = nullptr;
  entries = vorn_strlist_append(entries, "+a.test:80:1.1.1.1,2.2.2.2");
  entries = vorn_strlist_append(entries, "*:81:3.3.3.3");
  entries = vorn_strlist_append(entries, "-a.test:80");
  // Adds the shuffle's work on the two addresses of the first entry to the steps that can fail.
  vorn_easy_setopt(h, VORNOPT_DNS_SHUFFLE_ADDRESSES, 1L);
  long points = alloc_test::sweep([&] {
    // A table per run, so that entries cached by one attempt cannot spare the next one its
    // allocations.
    HashTable t;
    dns_cache_init(&t, 7);
    h->dns_cache = &t;
    // Set on each run, because a successful load clears it.
    h->resolve = entries;
    VornCode rc = dns_load_resolve_list(h);
    DnsEntry *e = nullptr;
    if (rc == VORNE_OK) {
      // Port 1 has no entry and the wildcard is for port 81, so localhost has to be built and
      // cached anew. Only success or lack of memory is acceptable.
      int r = resolve_host(h, "localhost", 1, false, &e);
      EXPECT_TRUE(r == RESOLVE_OK || r == RESOLVE_OUT_OF_MEMORY) << r;
      rc = r == RESOLVE_OK ? VORNE_OK : VORNE_OUT_OF_MEMORY;
    }
    // e is still null when the load or the resolution failed, so the release must accept null. It
    // comes before the table is destroyed.
    dns_entry_release(h, e);
    dns_cache_destroy(&t);
    // t ends with this run, so the handle must not keep pointing at it.
    h->dns_cache = &table;
    return static_cast<int>(rc);
  });
  EXPECT_GT(points, 4);
  vorn_strlist_free_all(entries);
}

// ---- Connect-to ----

struct ConnectToCase {
  // Form is HOST:PORT:TO-HOST:TO-PORT. An empty HOST or PORT matches anything, and an empty target
  // part leaves that part unchanged.
  std::vector<const char *> entries;
  const char *host;
  // Says that host is an IPv6 literal. It is passed without brackets, while the entry writes it as
  // "[::1]".
  bool ipv6;
  int port;
  VornCode result;
  const char *to_host;  // NULL: none
  // -1 when no port is given, so that the transfer keeps its own.
  int to_port;
};
// An entry that matches but names no target does not end the search: after "a.test:80:" the next
// entry still supplies c.test:9. An IPv6 target is reported as not built in, not as a syntax
// error.
const ConnectToCase kConnectToCases[] = {
    {{"a.test:80:b.test:81"}, "a.test", false, 80, VORNE_OK, "b.test", 81},
    {{"A.TEST:80:b.test:81"}, "a.test", false, 80, VORNE_OK, "b.test", 81},  // case ignored
    {{"::b.test:"}, "a.test", false, 80, VORNE_OK, "b.test", -1},    // any host, any port
    {{":80::81"}, "a.test", false, 80, VORNE_OK, nullptr, 81},       // port only
    {{"a.test:81:b.test:82"}, "a.test", false, 80, VORNE_OK, nullptr, -1},
    {{"ab.test:80:c:1"}, "a", false, 80, VORNE_OK, nullptr, -1},     // a prefix is no match
    {{"a.test:80:", "a.test::c.test:9"}, "a.test", false, 80, VORNE_OK, "c.test", 9},
    {{"a.test:80::", "::d:"}, "a.test", false, 80, VORNE_OK, "d", -1},  // empty target: next
    {{"[::1]:80:b.test:81"}, "::1", true, 80, VORNE_OK, "b.test", 81},
    {{"[::2]:80:b.test:81"}, "::1", true, 80, VORNE_OK, nullptr, -1},
    {{"a.test:80:b.test:70000"}, "a.test", false, 80, VORNE_OPTION_SYNTAX, nullptr, -1},
    {{"a.test:80:b.test:8x"}, "a.test", false, 80, VORNE_OPTION_SYNTAX, nullptr, -1},
    {{"a.test:80:[::1]:80"}, "a.test", false, 80, VORNE_NOT_BUILT_IN, nullptr, -1},
};

class ConnectTo : public testing::TestWithParam<ConnectToCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ConnectTo, testing::ValuesIn(kConnectToCases),
                         case_name::Field<&ConnectToCase::host>{});

TEST_P(ConnectTo, PicksTheFirstEntryThatYields) {
  const ConnectToCase &c = GetParam();
  StringList *l = nullptr;
  for (const char *e : c.entries) {
    l = vorn_strlist_append(l, e);
  }
  TransferHandle *h = vorn_easy_init();
  char *host = nullptr;
  // Starts at 0, so the rows that expect -1 show that the call writes the port even when it finds
  // nothing or fails.
  int port = 0;
  EXPECT_EQ(connect_to_lookup(h, l, c.host, c.ipv6, c.port, &host, &port), c.result);
  if (c.to_host) {
    EXPECT_STREQ(host, c.to_host);
  } else {
    EXPECT_EQ(host, nullptr);
  }
  EXPECT_EQ(port, c.to_port);
  // The host is a copy the caller owns and must be freed with the library's own function. It is
  // null in the rows without a new host.
  vorn_free(host);
  vorn_easy_cleanup(h);
  vorn_strlist_free_all(l);
}

// ---- Helpers ----

TEST(AddrHelpers, LiteralsFamiliesAndText) {
  EXPECT_TRUE(is_ipv4_literal("192.168.0.1"));
  EXPECT_FALSE(is_ipv4_literal("::1"));
  EXPECT_FALSE(is_ipv4_literal("host"));
  EXPECT_EQ(addrinfo_from_ipv4_text("::1", 80), nullptr);
  // The bytes are a valid 16-byte IPv6 address, so the refusal is due to the family and not the
  // data.
  EXPECT_EQ(addrinfo_from_ip(AF_INET6, "0123456789abcdef", "x", 80), nullptr);
  AddrInfo *a = addrinfo_from_ipv4_text("1.2.3.4", 443);
  AddrInfo *b = addrinfo_from_ipv4_text("5.6.7.8", 443);
  ASSERT_TRUE(a && b);
  // Makes one list of the two nodes; from here b is freed through a.
  a->next = b;
  EXPECT_EQ(addrinfo_count(a), 2u);
  EXPECT_EQ(addrinfo_find_family(a, AF_INET), a);
  // The search starts after the given node, so it finds b and not a again, and from b it finds
  // nothing.
  EXPECT_EQ(addrinfo_next_family(a, AF_INET), b);
  EXPECT_EQ(addrinfo_next_family(b, AF_INET), nullptr);
  EXPECT_EQ(addrinfo_find_family(a, AF_INET6), nullptr);
  addrinfo_free(a);
}

TEST(AddrHelpers, PlatformLookupCopiesIPv4Nodes) {
  AddrInfo *list = nullptr;
  // A numeric host and port need no name server, so the platform's resolver can be used without a
  // network.
  ASSERT_EQ(addrinfo_get("127.0.0.1", "8080", SOCK_STREAM, &list), 0);
  ASSERT_NE(list, nullptr);
  char text[46];
  addr_to_text(list, text, sizeof(text));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(port_of(list), 8080);
  EXPECT_EQ(list->addrlen, 16u);
  addrinfo_free(list);
}

TEST(HostHelpers, InterfaceAddressShortNameAndAscii) {
  char buf[46];
  // Relies on the loopback interface being called "lo", as on Linux.
  EXPECT_EQ(netif_lookup_address(AF_INET, "lo", buf, sizeof(buf)), NETIF_FOUND);
  EXPECT_STREQ(buf, "127.0.0.1");
  EXPECT_EQ(netif_lookup_address(AF_INET6, "lo", buf, sizeof(buf)), NETIF_NOT_FOUND);
  // The name has 16 characters, while an interface name has room for 15 and the terminator on
  // Linux. It must be reported as not found, not cut and looked up.
  EXPECT_EQ(netif_lookup_address(AF_INET, "a-name-of-16-chr", buf, sizeof(buf)),
            NETIF_NOT_FOUND);
  EXPECT_EQ(netif_lookup_address(AF_INET, "nosuchif0", buf, sizeof(buf)), NETIF_NOT_FOUND);

  char name[256];
  ASSERT_EQ(get_short_hostname(name, sizeof(name)), 0);
  char full[256] = "";
  plat_gethostname(full, sizeof(full));
  // The short name is the full one up to its first dot. Without a dot, find gives npos and the
  // whole name is compared.
  EXPECT_EQ(std::string(full).substr(0, std::string(full).find('.')), name);
  EXPECT_EQ(std::strchr(name, '.'), nullptr);

  // A null host counts as ASCII, so callers need no check of their own.
  EXPECT_TRUE(host_is_ascii(nullptr));
  EXPECT_TRUE(host_is_ascii("plain.test"));
  // The two escaped bytes are above 0x7f; they are the UTF-8 form of one accented letter.
  EXPECT_FALSE(host_is_ascii("b\xc3\xa4r.test"));
  EXPECT_EQ(resolver_pollset_none(nullptr, nullptr), 0u);
}

}  // namespace
