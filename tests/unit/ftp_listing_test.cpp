// ftp_listing_test.cpp: the directory-listing parser of wildcard transfers:
// Unix and Windows NT lines, the "total" line, links, line ends, bad lines
// and pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "protocols/ftp_listing.h"
#include "util/memory.h"

namespace {

struct Seen {
  std::string name;
  int type;
  long long size;
  unsigned perm;
  long links;
  unsigned flags;
  std::string time, perm_text, user, group, target;
};

struct Collector {
  std::vector<Seen> entries;
};

std::string text_or(const char *t) { return t ? t : "(none)"; }

VornCode collect(void *data, ListingEntry *e) {
  const FileInfo &f = e->info;
  static_cast<Collector *>(data)->entries.push_back(
      Seen{f.filename, f.filetype, f.size, f.perm, f.hardlinks, f.flags, text_or(f.time_text),
           text_or(f.perm_text), text_or(f.user_text), text_or(f.group_text),
           text_or(f.target_text)});
  listing_entry_free(e);
  return VORNE_OK;
}

// Feeds the listing in pieces of `piece` bytes (0 = whole).
VornCode parse(const std::string &listing, Collector *out, size_t piece = 0) {
  ListingParser *p = listing_parser_new();
  if (!p) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = VORNE_OK;
  size_t step = piece ? piece : listing.size();
  for (size_t i = 0; i < listing.size() && rc == VORNE_OK; i += step) {
    rc = listing_parser_feed(p, listing.data() + i, std::min(step, listing.size() - i), collect,
                             out);
  }
  listing_parser_free(p);
  return rc;
}

const std::string kUnix =
    "total 24\r\n"
    "drwxr-xr-x    2 ftp      ftp          4096 Jan  5 12:00 pub\r\n"
    "-rw-r--r--    1 owner    staff     1048576 Dec 31  2023 big file.txt\r\n"
    "lrwxrwxrwx    1 root     root            7 Mar 10 09:15 latest -> big.txt\r\n"
    "-rwsr-sr-t    3 a        b               0 Feb 29 23:59 modes\n"
    "prw-------    1 a        b               0 Feb  2  2020 fifo\r\n";

TEST(FtpListing, UnixLines) {
  Collector c;
  ASSERT_EQ(parse(kUnix, &c), VORNE_OK);
  ASSERT_EQ(c.entries.size(), 5u);
  const Seen &dir = c.entries[0];
  EXPECT_EQ(dir.name, "pub");
  EXPECT_EQ(dir.type, VORNFILETYPE_DIRECTORY);
  EXPECT_EQ(dir.perm, 0755u);
  EXPECT_EQ(dir.links, 2);
  EXPECT_EQ(dir.user, "ftp");
  EXPECT_EQ(dir.group, "ftp");
  EXPECT_EQ(dir.size, 4096);
  EXPECT_EQ(dir.time, "Jan  5 12:00");
  EXPECT_EQ(dir.perm_text, "rwxr-xr-x");
  EXPECT_EQ(dir.flags, unsigned{VORNFINFOFLAG_KNOWN_PERM | VORNFINFOFLAG_KNOWN_SIZE |
                                VORNFINFOFLAG_KNOWN_HLINKCOUNT});
  EXPECT_EQ(c.entries[1].name, "big file.txt");  // blanks inside a name stay
  EXPECT_EQ(c.entries[1].size, 1048576);
  EXPECT_EQ(c.entries[1].time, "Dec 31  2023");
  const Seen &link = c.entries[2];
  EXPECT_EQ(link.type, VORNFILETYPE_SYMLINK);
  EXPECT_EQ(link.name, "latest");
  EXPECT_EQ(link.target, "big.txt");
  EXPECT_EQ(c.entries[3].perm, 07755u);  // set-user, set-group and sticky bits with x
  EXPECT_EQ(c.entries[3].name, "modes");  // a bare LF ends a line too
  EXPECT_EQ(c.entries[4].type, VORNFILETYPE_NAMEDPIPE);
}

// Where the pieces are cut does not change what comes out.
TEST(FtpListing, PiecesOfAnySizeReadTheSame) {
  Collector whole;
  ASSERT_EQ(parse(kUnix, &whole), VORNE_OK);
  for (size_t piece : {1u, 2u, 7u, 64u}) {
    Collector c;
    ASSERT_EQ(parse(kUnix, &c, piece), VORNE_OK) << piece;
    ASSERT_EQ(c.entries.size(), whole.entries.size()) << piece;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(c.entries[i].name, whole.entries[i].name);
      EXPECT_EQ(c.entries[i].time, whole.entries[i].time);
    }
  }
}

TEST(FtpListing, WindowsNtLines) {
  Collector c;
  ASSERT_EQ(parse("01-02-24  10:30AM       <DIR>          Sub Dir\r\n"
                  "12-31-23  05:47PM               1234 notes.txt\r\n",
                  &c),
            VORNE_OK);
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].name, "Sub Dir");
  EXPECT_EQ(c.entries[0].type, VORNFILETYPE_DIRECTORY);
  EXPECT_EQ(c.entries[0].size, 0);
  EXPECT_EQ(c.entries[0].time, "01-02-24  10:30AM");
  EXPECT_EQ(c.entries[1].type, VORNFILETYPE_FILE);
  EXPECT_EQ(c.entries[1].size, 1234);
  EXPECT_EQ(c.entries[1].flags, unsigned{VORNFINFOFLAG_KNOWN_SIZE});
  EXPECT_EQ(c.entries[1].perm_text, "(none)");
}

struct BadCase {
  const char *name;
  std::string listing;
  size_t good_entries;  // entries before the bad line
};

class BadListingTest : public testing::TestWithParam<BadCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, BadListingTest,
    testing::Values(
        BadCase{"letter_after_total", "total 12x\r\n-rw-r--r-- 1 a b 1 Jan 1 2020 f\r\n", 0},
        BadCase{"unknown_type",
                "-rw-r--r-- 1 a b 1 Jan 1 2020 f\r\nxrw-r--r-- 1 a b 1 Jan 1 2020 g\r\n", 1},
        BadCase{"letter_out_of_place", "-rwxrwxrwr 1 a b 1 Jan 1 2020 f\r\n", 0},
        BadCase{"no_blank_after_permissions", "-rw-r--r--+ 1 a b 1 Jan 1 2020 f\r\n", 0},
        BadCase{"letter_in_size", "-rw-r--r-- 1 a b 1k Jan 1 2020 f\r\n", 0},
        BadCase{"cr_inside_a_name", "-rw-r--r-- 1 a b 1 Jan 1 2020 f\rg\r\n", 0},
        BadCase{"link_without_arrow", "lrwxrwxrwx 1 a b 1 Jan 1 2020 f\r\n", 0},
        BadCase{"link_without_target", "lrwxrwxrwx 1 a b 1 Jan 1 2020 f -> \r\n", 0},
        BadCase{"line_without_name", "-rw-r--r-- 1 a b 1 Jan 1 2020 \r\n", 0},
        // A NUL would cut the name short and name another file.
        BadCase{"nul_in_a_name", std::string("-rw-r--r-- 1 a b 1 Jan 1 2020 a\0b\r\n", 35), 0},
        BadCase{"nt_size_not_a_number", "01-02-24  10:30AM  12k notes\r\n", 0}),
    [](const testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

TEST_P(BadListingTest, StopsWithBadFileList) {
  Collector c;
  EXPECT_EQ(parse(GetParam().listing, &c), VORNE_FTP_BAD_FILE_LIST);
  EXPECT_EQ(c.entries.size(), GetParam().good_entries);
}

TEST(FtpListing, LaterBytesAfterAnErrorAreIgnored) {
  ListingParser *p = listing_parser_new();
  Collector c;
  std::string bad = "?bad\r\n";
  std::string good = "-rw-r--r-- 1 a b 1 Jan 1 2020 f\r\n";
  EXPECT_EQ(listing_parser_feed(p, bad.data(), bad.size(), collect, &c), VORNE_FTP_BAD_FILE_LIST);
  EXPECT_EQ(listing_parser_feed(p, good.data(), good.size(), collect, &c),
            VORNE_FTP_BAD_FILE_LIST);
  EXPECT_TRUE(c.entries.empty());
  listing_parser_free(p);
}

TEST(FtpListing, OverlongLineRunsOutOfMemory) {
  Collector c;
  std::string line = "-rw-r--r-- 1 a b 1 Jan 1 2020 " + std::string(kListingLineCap, 'n') + "\r\n";
  EXPECT_EQ(parse(line, &c), VORNE_OUT_OF_MEMORY);
}

TEST(FtpListing, SurvivesEveryAllocationFailure) {
  alloc_test::sweep([] {
    Collector c;
    return static_cast<int>(parse(kUnix, &c, 5));
  });
}

}  // namespace
