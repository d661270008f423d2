// ftp_listing.cpp: the directory-listing parser, fed whole and in pieces of
// a size the first input byte picks. Where the pieces are cut must not
// change the entries or the error, and every entry keeps what a parse
// promises: a non-empty name without line ends that lies inside its line,
// and a size only with its flag.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/ftp_listing.h"

namespace {

struct Seen {
  std::string name, time;
  int type;
  long long size;
  unsigned flags;
  bool operator==(const Seen &o) const {
    return name == o.name && time == o.time && type == o.type && size == o.size &&
           flags == o.flags;
  }
};

VornCode sink(void *data, ListingEntry *e) {
  const FileInfo &f = e->info;
  const char *begin = growbuf_data(&e->buf);
  const char *end = begin + growbuf_length(&e->buf);
  if (!f.filename || f.filename < begin || f.filename >= end || !f.filename[0] ||
      std::strpbrk(f.filename, "\r\n") || !f.time_text || f.time_text < begin ||
      f.time_text >= end) {
    __builtin_trap();
  }
  if ((f.flags & VORNFINFOFLAG_KNOWN_SIZE) ? f.size < 0 : f.size != 0) {
    __builtin_trap();
  }
  static_cast<std::vector<Seen> *>(data)->push_back(
      Seen{f.filename, f.time_text, f.filetype, f.size, f.flags});
  listing_entry_free(e);
  return VORNE_OK;
}

VornCode run(const std::string &in, size_t piece, std::vector<Seen> *out) {
  ListingParser *p = listing_parser_new();
  if (!p) {
    __builtin_trap();
  }
  VornCode rc = VORNE_OK;
  for (size_t i = 0; i < in.size(); i += piece) {
    rc = listing_parser_feed(p, in.data() + i, std::min(piece, in.size() - i), sink, out);
  }
  listing_parser_free(p);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  size_t piece = 1 + data[0] % 17;
  std::string in(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{16384}));
  std::vector<Seen> whole, split;
  VornCode a = run(in, in.size() ? in.size() : 1, &whole);
  VornCode b = run(in, piece, &split);
  if (a != b || !(whole == split)) {
    __builtin_trap();
  }
  return 0;
}
