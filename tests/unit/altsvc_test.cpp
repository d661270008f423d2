// altsvc_test.cpp: the alt-svc store: the Alt-Svc header, lookups by the
// allowed ids, expiry and the cache file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "temp_files.h"
#include "engine/transfer.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "web/altsvc.h"

namespace {

// Tests the alt-svc store through headers, lookups and its cache file. Store owns one library
// store and turns its entries into short texts, so that a test compares whole lists, order
// included. Expiry is shown relative to the time of the last header, which keeps the texts
// independent of the clock. Tests that move the clock must put it back, and those that write a
// cache file remove it at the end.
int64_t now() { return time_now().seconds; }

struct Store {
  AltSvcStore *s = altsvc_store_create();
  // Starts at the creation time and moves with each header() call. entries() subtracts it from
  // every expiry, so entries learned by an earlier header show a larger lifetime only if the clock
  // has not moved since; the tests here send their headers within the same second.
  int64_t t0 = now();  // when the last header came
  ~Store() { altsvc_store_destroy(&s); }
  // Each entry as "srcid host:port -> dstid host:port ma persist".
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    int64_t t = t0;
    // Walks the list in stored order, which the expected vectors rely on.
    for (ListElement *el = s->entries.head; el; el = el->next) {
      auto *e = static_cast<AltSvcEntry *>(el->payload);
      out.push_back(std::string(altsvc_alpn_text(e->source_alpn)) + " " + e->source_host + ":" +
                    std::to_string(e->source_port) + " -> " + altsvc_alpn_text(e->dest_alpn) +
                    " " + e->dest_host + ":" + std::to_string(e->dest_port) + " " +
                    std::to_string(e->expires - t) + (e->persist ? " persist" : ""));
    }
    return out;
  }
  // Takes the time just before the header is applied, so an entry with ma=60 prints as 60 as long
  // as both readings fall in the same second. The source id is h1 for every header sent from here.
  void header(const char *value, const char *host = "origin.example", uint16_t port = 443) {
    t0 = now();
    EXPECT_EQ(altsvc_apply_header(nullptr, s, value, ALTSVC_H1, host, port), VORNE_OK);
  }
};

struct HeaderCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char *name;
  const char *value;
  std::vector<std::string> entries;
};

// An alternative without a host name takes the origin's, and one without ma gets 86400 seconds, a
// day. Parameters belong to the alternative they follow: in TwoAlternatives ma=5 leaves the first
// entry at 86400. A bad port drops just that alternative, while a missing quote stops the parsing.
const HeaderCase kHeaderCases[] = {
    {"OwnHostDefaults", "h2=\":443\"", {"h1 origin.example:443 -> h2 origin.example:443 86400"}},
    {"OtherHostWithParameters", "h1=\"alt.example:8443\"; ma=60; persist=1",
     {"h1 origin.example:443 -> h1 alt.example:8443 60 persist"}},
    {"QuotedThenUnquotedValue", "h1=\"alt.example:8443\"; ma=\"30\"; persist=1",
     {"h1 origin.example:443 -> h1 alt.example:8443 30 persist"}},
    {"TwoAlternatives", "h2=\"a.example:1\", h1=\"b.example:2\"; ma=5",
     {"h1 origin.example:443 -> h2 a.example:1 86400",
      "h1 origin.example:443 -> h1 b.example:2 5"}},
    {"PortCarriesOver", "h1=\"a.example:1\", h1=\"b.example\"",
     {"h1 origin.example:443 -> h1 a.example:1 86400"}},  // no port: invalid
    {"PortZeroSkipped", "h1=\"a.example:0\", h1=\"b.example:2\"",
     {"h1 origin.example:443 -> h1 b.example:2 86400"}},
    {"Port65536Skipped", "h1=\"a.example:65536\", h1=\"b.example:2\"",
     {"h1 origin.example:443 -> h1 b.example:2 86400"}},
    {"NoQuoteEndsParsing", "h1=a.example:1, h1=\"b.example:2\"", {}},
    {"UnknownAlpn", "h9=\":443\"", {}},
    {"LongTokenIgnored", "h1234567890=\":443\"", {}},
    {"BracketedHost", "h1=\"[::1]:8443\"", {"h1 origin.example:443 -> h1 ::1:8443 86400"}},
    {"BracketNotClosed", "h1=\"[::1:8443\"", {}},
    {"BadParameterEndsButKeeps", "h1=\"a.example:1\"; ma=10, h1=\"b.example:2\"; junk",
     {"h1 origin.example:443 -> h1 a.example:1 10"}},
};

class AltSvcHeaderTest : public testing::TestWithParam<HeaderCase> {};
INSTANTIATE_TEST_SUITE_P(Table, AltSvcHeaderTest, testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(AltSvcHeaderTest, Learns) {
  const HeaderCase &c = GetParam();
  Store st;
  st.header(c.value);
  EXPECT_EQ(st.entries(), c.entries) << c.value;
}

TEST(AltSvcHeader, ClearAndReplace) {
  Store st;
  st.header("h1=\"a.example:1\"");
  st.header("h1=\"x.example:9\"", "other.example");
  st.header("h1=\"b.example:2\", h1=\"c.example:3\"");  // replaces the origin's entries
  // The other origin's entry now comes first: the old a.example entry was removed and the two new
  // ones were added at the end.
  EXPECT_EQ(st.entries(), (std::vector<std::string>{
                              "h1 other.example:443 -> h1 x.example:9 86400",
                              "h1 origin.example:443 -> h1 b.example:2 86400",
                              "h1 origin.example:443 -> h1 c.example:3 86400"}));
  st.header("clear", "origin.example.");  // a trailing dot names the same origin
  EXPECT_EQ(st.entries(),
            (std::vector<std::string>{"h1 other.example:443 -> h1 x.example:9 86400"}));
}

TEST(AltSvcLookup, AllowedIdsAndExpiry) {
  Store st;
  // The lifetime of 10 seconds applies to one.example alone; two.example keeps the default day.
  // The expiry check below depends on this difference.
  st.header("h2=\"two.example:2\", h1=\"one.example:1\"; ma=10");
  AltSvcEntry *e = nullptr;
  // The host is given in another letter case on purpose: the lookup must still match. The last
  // argument is a mask of the ids the caller accepts, so the h2 entry is passed over here although
  // it was learned first.
  ASSERT_TRUE(altsvc_store_lookup(st.s, ALTSVC_H1, "ORIGIN.example", 443, &e, ALTSVC_H1));
  EXPECT_STREQ(e->dest_host, "one.example");
  ASSERT_TRUE(altsvc_store_lookup(st.s, ALTSVC_H1, "origin.example", 443, &e,
                                  ALTSVC_H1 | ALTSVC_H2));
  EXPECT_STREQ(e->dest_host, "two.example");
  EXPECT_FALSE(altsvc_store_lookup(st.s, ALTSVC_H1, "origin.example", 8443, &e, ALTSVC_H1));
  EXPECT_FALSE(altsvc_store_lookup(st.s, ALTSVC_H1, "origin.example", 443, &e, ALTSVC_H3));
  // Eleven seconds pass the h1 entry's 10. The failed lookup also removes it, which leaves the h2
  // entry as the one counted below.
  plat_clock_advance_ms(11000);
  EXPECT_FALSE(altsvc_store_lookup(st.s, ALTSVC_H1, "origin.example", 443, &e, ALTSVC_H1));
  EXPECT_EQ(list_count(&st.s->entries), 1u);  // the expired one went
  // The shifted clock would otherwise carry over into later tests in the same process.
  plat_clock_reset();
}

TEST(AltSvcStore, ControlBits) {
  Store st;
  EXPECT_EQ(st.s->control, ALTSVC_H1);
  // An empty mask is refused; the store starts out with h1 allowed.
  EXPECT_EQ(altsvc_store_set_control(st.s, 0), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(altsvc_store_set_control(st.s, ALTSVC_H1 | kAltSvcReadOnlyFile), VORNE_OK);
  std::string path = temp_files::path("altsvc-readonly.txt");
  // With the read-only flag set, saving reports success and creates no file, so the return code
  // alone would not show the difference.
  EXPECT_EQ(altsvc_store_save(nullptr, st.s, path.c_str()), VORNE_OK);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // nothing written
}

// ---- Cache file ----

TEST(AltSvcFile, LinesAndRoundTrip) {
  // Two of the eight lines are well formed. The second has leading blanks and a capital H2, and
  // the saved file shows it in the plain form. The last two numbers, such as 1 and 7, are persist
  // and a value that must survive the round trip unchanged.
  Store st;
  const char *lines[] = {
      "# comment\n",
      "h1 origin.example 443 h1 alt.example 8443 \"20300101 10:20:30\" 1 7\n",
      "  H2 origin.example 443 h2 two.example 2 \"20300102 00:00:00\" 0 0\n",
      "h1 eight.example 443 h1 alt.example 8443 \"20300101 10:20:30\" 1\n",    // eight fields
      "h9 unknown.example 443 h1 alt.example 8443 \"20300101 10:20:30\" 1 0\n",
      "h1 baddate.example 443 h1 alt.example 8443 \"whenever\" 1 0\n",  // would never expire
      "h1 badport.example 70000 h1 alt.example 8443 \"20300101 10:20:30\" 1 0\n",
      "h1 . 443 h1 alt.example 8443 \"20300101 10:20:30\" 1 0\n",  // empty without its dot
  };
  size_t taken = 0;
  for (const char *l : lines) {
    taken += altsvc_store_add_line(st.s, l) ? 1 : 0;
  }
  ASSERT_EQ(taken, 2u);
  std::string path = temp_files::path("altsvc-cache.txt");
  ASSERT_EQ(altsvc_store_save(nullptr, st.s, path.c_str()), VORNE_OK);
  EXPECT_EQ(temp_files::read(path),
            "# Your alt-svc cache. https://www.rfc-editor.org/rfc/rfc7838\n"
            "# This file was generated by libvorn! Edit at your own risk.\n"
            "h1 origin.example 443 h1 alt.example 8443 \"20300101 10:20:30\" 1 7\n"
            "h2 origin.example 443 h2 two.example 2 \"20300102 00:00:00\" 0 0\n");
  Store again;
  ASSERT_EQ(altsvc_store_load_file(nullptr, again.s, path.c_str()), VORNE_OK);
  // Both stores must subtract the same base, or equal expiry times would print as different
  // lifetimes if the second changed in between.
  again.t0 = st.t0;
  EXPECT_EQ(again.entries(), st.entries());
  EXPECT_STREQ(again.s->file, path.c_str());
  // A cache file that does not exist counts as success.
  EXPECT_EQ(altsvc_store_load_file(nullptr, again.s, "/nonexistent/alt-svc.txt"), VORNE_OK);
  std::remove(path.c_str());
}

TEST(AltSvcFile, SaturatedExpirySavesAndLoadsBack) {
  Store st;
  // The value is 2^64 - 2, far above INT64_MAX, so the expiry is held at INT64_MAX instead of
  // wrapping. The file's date has a four-digit year, so this is written as the last second of year
  // 9999, and loading that date must give INT64_MAX again.
  st.header("h1=\"a.example:1\"; ma=18446744073709551614");
  ASSERT_EQ(list_count(&st.s->entries), 1u);
  EXPECT_EQ(static_cast<AltSvcEntry *>(st.s->entries.head->payload)->expires, INT64_MAX);
  std::string path = temp_files::path("altsvc-far.txt");
  ASSERT_EQ(altsvc_store_save(nullptr, st.s, path.c_str()), VORNE_OK);
  EXPECT_NE(temp_files::read(path).find("\"99991231 23:59:59\""), std::string::npos);
  Store again;
  ASSERT_EQ(altsvc_store_load_file(nullptr, again.s, path.c_str()), VORNE_OK);
  ASSERT_EQ(list_count(&again.s->entries), 1u);
  EXPECT_EQ(static_cast<AltSvcEntry *>(again.s->entries.head->payload)->expires, INT64_MAX);
  std::remove(path.c_str());
}

TEST(AltSvcFile, MemoryFailuresAreClean) {
  std::string path = temp_files::path("altsvc-sweep.txt");
  {
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // sweep reads it.
    std::ofstream(path) << "h1 o.example 443 h1 a.example 1 \"20300101 00:00:00\" 0 0\n";
  }
  alloc_test::sweep([&] {
    AltSvcStore *s = altsvc_store_create();
    if (!s) {
      return VORNE_OUT_OF_MEMORY;
    }
    VornCode rc = altsvc_store_load_file(nullptr, s, path.c_str());
    // A load that reports success without the entry is turned into the memory error. The sweep
    // accepts that code while a fault is armed, but its last run without a fault must return 0,
    // which proves that the entry does load.
    if (rc == VORNE_OK && list_count(&s->entries) != 1) {
      rc = VORNE_OUT_OF_MEMORY;
    }
    altsvc_store_destroy(&s);
    return rc;
  });
  std::remove(path.c_str());
}

}  // namespace
