// ftp_listing.h: the parser of FTP directory listings (LIST output) behind
// wildcard transfers. It reads Unix-style lines ("drwxr-xr-x 2 user group
// 4096 Jan  5 12:00 name", an optional "total N" first line, symbolic links
// as "name -> target") and Windows NT lines ("01-02-24  10:30AM  <DIR>
// name", or a size in place of <DIR>); the first byte of the listing tells
// which. Input comes in pieces of any size; each completed line becomes a
// ListingEntry handed to the sink.
//
// A line that breaks the grammar stops the parser for good: the error is kept
// (VORNE_FTP_BAD_FILE_LIST, or VORNE_OUT_OF_MEMORY for a line over
// kListingLineCap bytes or a failed allocation) and every later byte is
// ignored. A NUL byte anywhere in a line is a grammar error: names are C
// texts, and one cut at a NUL would name another file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "util/llist.h"
#include "vorn/vorn.h"

// The longest listing line an entry can hold.
inline constexpr size_t kListingLineCap = 10000;

// A FileInfo with its list link and the line its texts point into. The
// FileInfo comes first: a pointer to the entry is a pointer to its FileInfo.
struct ListingEntry {
  FileInfo info;
  ListElement node;
  GrowBuffer buf;  // the line as received, NUL bytes over the field separators
};

ListingEntry *listing_entry_new();
// Frees the line and the entry. NULL is fine.
void listing_entry_free(ListingEntry *entry);

enum ListingSystem : uint8_t {
  LISTING_UNKNOWN = 0,
  LISTING_UNIX = 1,
  LISTING_WINDOWS_NT = 2,
};

struct ListingParser {
  ListingSystem system;  // unknown until the first byte
  uint8_t state;       // the grammar state of the line being read
  uint8_t sub_state;   // where inside that state
  VornCode error;      // kept once the listing turned out bad
  ListingEntry *current;
  size_t item_length;  // bytes of the field being read
  size_t item_offset;  // where that field starts in the line
  // Where the fields start in the line (0 = absent, except name and time).
  size_t name_offset;
  size_t user_offset;
  size_t group_offset;
  size_t time_offset;
  size_t perm_offset;
  size_t target_offset;
};

// Takes ownership of a completed entry, or frees it. A non-zero answer
// stops the parser with that error.
using ListingSink = VornCode (*)(void *sink_data, ListingEntry *entry);

ListingParser *listing_parser_new();
void listing_parser_free(ListingParser *parser);
// The kept error, VORNE_OK while the listing is good.
inline VornCode listing_parser_error(const ListingParser *parser) { return parser->error; }

// Parses len more bytes of the listing. Returns the parser's error (the
// bytes are taken in any case).
VornCode listing_parser_feed(ListingParser *parser, const char *data, size_t len,
                             ListingSink sink, void *sink_data);
