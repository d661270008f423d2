// hsts_test.cpp: the HSTS store: the header, lookups with and without
// sub-domains, expiry, the cache file and the read and write callbacks.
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
#include "web/hsts.h"

namespace {

int64_t now() { return time_now().seconds; }

struct Store {
  HstsStore *s = hsts_store_create();
  ~Store() { hsts_store_destroy(&s); }
  size_t count() const { return list_count(&s->entries); }
};

struct HeaderCase {
  const char *name;
  const char *value;
  VornCode rc;
  bool stored;
  bool subdomains = false;
  int64_t max_age = 0;  // INT64_MAX: unlimited
};

const HeaderCase kHeaderCases[] = {
    {"MaxAgeAndSubdomains", "max-age=1000; includeSubDomains", VORNE_OK, true, true, 1000},
    {"CaseAndBlanks", "  MAX-AGE=1000 ;INCLUDESUBDOMAINS", VORNE_OK, true, true, 1000},
    {"Quoted", "max-age=\"1000\"", VORNE_OK, true, false, 1000},
    {"UnknownSkipped", "preload; max-age=5; foo=\"a;b\"", VORNE_OK, true, false, 5},
    {"Overflow", "max-age=99999999999999999999", VORNE_OK, true, false, INT64_MAX},
    {"NoMaxAge", "includeSubDomains", VORNE_BAD_FUNCTION_ARGUMENT, false},
    {"MaxAgeTwice", "max-age=5; max-age=6", VORNE_BAD_FUNCTION_ARGUMENT, false},
    {"SubdomainsTwice", "max-age=5; includesubdomains; includeSubDomains",
     VORNE_BAD_FUNCTION_ARGUMENT, false},
    {"QuoteNotClosed", "max-age=\"1000", VORNE_BAD_FUNCTION_ARGUMENT, false},
    {"NotANumber", "max-age=soon", VORNE_BAD_FUNCTION_ARGUMENT, false},
    {"Negative", "max-age=-1", VORNE_BAD_FUNCTION_ARGUMENT, false},
    {"Zero", "max-age=0", VORNE_OK, false},
};

class HstsHeaderTest : public testing::TestWithParam<HeaderCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HstsHeaderTest, testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(HstsHeaderTest, Learns) {
  const HeaderCase &c = GetParam();
  Store st;
  int64_t before = now();
  EXPECT_EQ(hsts_apply_header(st.s, "a.b.c", c.value), c.rc) << c.value;
  HstsEntry *e = hsts_store_lookup(st.s, "a.b.c", false);
  ASSERT_EQ(e != nullptr, c.stored);
  if (!e) {
    EXPECT_EQ(st.count(), 0u);
    return;
  }
  EXPECT_EQ(e->subdomains, c.subdomains);
  if (c.max_age == INT64_MAX) {
    EXPECT_EQ(e->expires, kHstsUnlimited);
  } else {
    EXPECT_GE(e->expires, before + c.max_age);
    EXPECT_LE(e->expires, now() + c.max_age);
  }
}

TEST(HstsHeader, SubdomainsAnswerAndMaxAgeZeroRemoves) {
  Store st;
  ASSERT_EQ(hsts_apply_header(st.s, "a.b.c", "max-age=1000; includeSubDomains"), VORNE_OK);
  EXPECT_NE(hsts_store_lookup(st.s, "x.a.b.c", true), nullptr);
  EXPECT_NE(hsts_store_lookup(st.s, "X.A.B.C.", true), nullptr);  // case, trailing dot
  EXPECT_EQ(hsts_store_lookup(st.s, "x.a.b.c", false), nullptr);
  EXPECT_EQ(hsts_store_lookup(st.s, "xa.b.c", true), nullptr);
  EXPECT_EQ(hsts_store_lookup(st.s, "b.c", true), nullptr);
  // A second header updates the same entry.
  ASSERT_EQ(hsts_apply_header(st.s, "a.b.c", "max-age=50"), VORNE_OK);
  EXPECT_EQ(st.count(), 1u);
  EXPECT_EQ(hsts_store_lookup(st.s, "x.a.b.c", true), nullptr);
  ASSERT_EQ(hsts_apply_header(st.s, "a.b.c", "max-age=0"), VORNE_OK);
  EXPECT_EQ(st.count(), 0u);
}

TEST(HstsHeader, Ipv4HostsAreNeverStored) {
  Store st;
  EXPECT_EQ(hsts_apply_header(st.s, "127.0.0.1", "max-age=1000"), VORNE_OK);
  EXPECT_EQ(st.count(), 0u);
}

TEST(HstsLookup, LimitsAndExpiry) {
  Store st;
  std::string long_host(257, 'a');
  ASSERT_EQ(hsts_entry_add(st.s, long_host.c_str(), false, kHstsUnlimited), VORNE_OK);
  EXPECT_EQ(hsts_store_lookup(st.s, long_host.c_str(), false), nullptr);
  EXPECT_EQ(hsts_store_lookup(st.s, "", false), nullptr);
  EXPECT_EQ(hsts_entry_add(st.s, ".", false, 0), VORNE_BAD_FUNCTION_ARGUMENT);
  ASSERT_EQ(hsts_entry_add(st.s, "soon.example", false, now() + 10), VORNE_OK);
  EXPECT_NE(hsts_store_lookup(st.s, "soon.example", false), nullptr);
  plat_clock_advance_ms(10000);
  EXPECT_EQ(hsts_store_lookup(st.s, "soon.example", false), nullptr);  // at the expiry: gone
  EXPECT_EQ(st.count(), 1u);
  plat_clock_reset();
}

// ---- Cache file ----

TEST(HstsFile, LinesRoundTrip) {
  Store st;
  const char *lines[] = {
      "# a comment\n",
      ".sub.example \"unlimited\"\n",
      "  plain.example \"20300101 10:20:30\"\n",
      "dup.example \"20300101 00:00:00\"\n",
      "dup.example \"20310101 00:00:00\"\n",  // the later expiry stays
      "dup.example \"20290101 00:00:00\"\n",
      "baddate.example \"not a date\"\n",     // never expires
      "noquote.example 20300101\n",
      "noexpiry.example\n",
      "\n",
  };
  for (const char *l : lines) {
    ASSERT_EQ(hsts_store_add_line(st.s, l), VORNE_OK) << l;
  }
  ASSERT_EQ(st.count(), 4u);
  HstsEntry *sub = hsts_store_lookup(st.s, "deep.sub.example", true);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->expires, kHstsUnlimited);
  EXPECT_EQ(hsts_store_lookup(st.s, "dup.example", false)->expires, 1924992000);
  EXPECT_EQ(hsts_store_lookup(st.s, "baddate.example", false)->expires, kHstsUnlimited);

  std::string path = temp_files::path("hsts-cache.txt");
  TransferHandle *x = nullptr;
  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  ASSERT_EQ(hsts_store_save(x, st.s, path.c_str()), VORNE_OK);
  EXPECT_EQ(temp_files::read(path),
            "# Your HSTS cache. https://www.rfc-editor.org/rfc/rfc6797\n"
            "# This file was generated by libvorn! Edit at your own risk.\n"
            ".sub.example \"unlimited\"\n"
            "plain.example \"20300101 10:20:30\"\n"
            "dup.example \"20310101 00:00:00\"\n"
            "baddate.example \"unlimited\"\n");
  Store again;
  ASSERT_EQ(hsts_store_load_file(x, again.s, path.c_str()), VORNE_OK);
  EXPECT_EQ(again.count(), 4u);
  EXPECT_STREQ(again.s->file, path.c_str());
  transfer_handle_close(&x);
  std::remove(path.c_str());
}

TEST(HstsFile, FarExpiriesStillSave) {
  Store st;
  ASSERT_EQ(hsts_apply_header(st.s, "far.example", "max-age=4611686018427387904"), VORNE_OK);
  std::string path = temp_files::path("hsts-far.txt");
  TransferHandle *x = nullptr;
  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  ASSERT_EQ(hsts_store_save(x, st.s, path.c_str()), VORNE_OK);
  EXPECT_NE(temp_files::read(path).find("far.example \"99991231 23:59:59\"\n"), std::string::npos);
  Store again;
  ASSERT_EQ(hsts_store_load_file(x, again.s, path.c_str()), VORNE_OK);
  EXPECT_NE(hsts_store_lookup(again.s, "far.example", false), nullptr);
  transfer_handle_close(&x);
  std::remove(path.c_str());
}

TEST(HstsFile, MissingFileIsNoErrorAndMemoryFailuresAreClean) {
  Store st;
  EXPECT_EQ(hsts_store_load_file(nullptr, st.s, "/nonexistent/hsts.txt"), VORNE_OK);
  std::string path = temp_files::path("hsts-sweep.txt");
  {
    std::ofstream(path) << "a.example \"unlimited\"\n.b.example \"20300101 00:00:00\"\n";
  }
  alloc_test::sweep([&] {
    HstsStore *s = hsts_store_create();
    if (!s) {
      return VORNE_OUT_OF_MEMORY;
    }
    VornCode rc = hsts_store_load_file(nullptr, s, path.c_str());
    if (rc == VORNE_OK && list_count(&s->entries) != 2) {
      rc = VORNE_OUT_OF_MEMORY;
    }
    hsts_store_destroy(&s);
    return rc;
  });
  std::remove(path.c_str());
}

// ---- Callbacks ----

struct Feed {
  std::vector<std::pair<std::string, std::string>> entries;  // name, expire
  size_t next = 0;
  int last_answer = VORNSTS_DONE;
};

int read_entry(TransferHandle *, HstsCallbackEntry *e, void *user) {
  auto *f = static_cast<Feed *>(user);
  if (f->next == f->entries.size()) {
    return f->last_answer;
  }
  const auto &[name, expire] = f->entries[f->next++];
  EXPECT_EQ(e->namelen, 256u);
  std::snprintf(e->name, e->namelen + 1, "%s", name.c_str());
  std::snprintf(e->expire, sizeof(e->expire), "%s", expire.c_str());
  e->include_subdomains = name == "sub.example";
  return VORNSTS_OK;
}

struct Seen {
  std::vector<std::string> lines;
  int answer = VORNSTS_OK;
};

int write_entry(TransferHandle *, HstsCallbackEntry *e, HstsCallbackIndex *i, void *user) {
  auto *s = static_cast<Seen *>(user);
  s->lines.push_back(std::to_string(i->index) + "/" + std::to_string(i->total) + " " + e->name +
                     (e->include_subdomains ? " sub " : " ") + e->expire);
  return s->answer;
}

TEST(HstsCallbacks, ReadThenWrite) {
  TransferHandle *x = nullptr;
  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  Feed feed;
  feed.entries = {{"sub.example", ""}, {"dated.example", "20300101 10:20:30"}};
  vorn_easy_setopt(x, VORNOPT_HSTSREADFUNCTION, read_entry);
  vorn_easy_setopt(x, VORNOPT_HSTSREADDATA, &feed);
  Store st;
  ASSERT_EQ(hsts_store_load_callback(x, st.s), VORNE_OK);
  ASSERT_EQ(st.count(), 2u);
  Seen seen;
  vorn_easy_setopt(x, VORNOPT_HSTSWRITEFUNCTION, write_entry);
  vorn_easy_setopt(x, VORNOPT_HSTSWRITEDATA, &seen);
  ASSERT_EQ(hsts_store_save(x, st.s, nullptr), VORNE_OK);  // no file: only the callback
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"0/2 sub.example sub unlimited",
                                                  "1/2 dated.example 20300101 10:20:30"}));
  seen.lines.clear();
  seen.answer = VORNSTS_DONE;
  EXPECT_EQ(hsts_store_save(x, st.s, nullptr), VORNE_OK);
  EXPECT_EQ(seen.lines.size(), 1u);
  seen.answer = VORNSTS_FAIL;
  EXPECT_EQ(hsts_store_save(x, st.s, nullptr), VORNE_BAD_FUNCTION_ARGUMENT);
  transfer_handle_close(&x);
}

TEST(HstsCallbacks, ReadFailures) {
  TransferHandle *x = nullptr;
  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  Feed feed;
  feed.last_answer = VORNSTS_FAIL;
  vorn_easy_setopt(x, VORNOPT_HSTSREADFUNCTION, read_entry);
  vorn_easy_setopt(x, VORNOPT_HSTSREADDATA, &feed);
  Store st;
  EXPECT_EQ(hsts_store_load_callback(x, st.s), VORNE_ABORTED_BY_CALLBACK);
  feed = Feed{{{"", ""}}};
  EXPECT_EQ(hsts_store_load_callback(x, st.s), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(hsts_store_load_callback(x, nullptr), VORNE_OK);
  transfer_handle_close(&x);
}

}  // namespace
