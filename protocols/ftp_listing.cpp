// ftp_listing.cpp: the directory-listing parser, one byte at a time so that
// a listing may arrive in pieces of any size. Each line is kept whole in its
// entry's buffer; field separators are overwritten with NUL bytes and the
// entry's texts point at the fields once the line is complete.
#include "protocols/ftp_listing.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/charclass.h"
#include "util/memory.h"
#include "util/syshelp.h"

namespace {

// Grammar states of a line.
enum : uint8_t {
  UNIX_TOTAL = 0,
  UNIX_TYPE,
  UNIX_PERM,
  UNIX_HLINKS,
  UNIX_USER,
  UNIX_GROUP,
  UNIX_SIZE,
  UNIX_TIME,
  UNIX_NAME,
  UNIX_SYMLINK,
  NT_DATE,
  NT_TIME,
  NT_DIR_OR_SIZE,
  NT_NAME,
};

// The mode bits one permission letter gives at its position (0-8), or -1
// when the letter does not belong there.
long perm_bits(int pos, char c) {
  if (c == '-') {
    return 0;
  }
  const int who = pos / 3;     // 0 owner, 1 group, 2 others
  const int shift = 3 * (2 - who);
  switch (pos % 3) {
    case 0:
      return c == 'r' ? 4L << shift : -1;
    case 1:
      return c == 'w' ? 2L << shift : -1;
    default:
      break;
  }
  if (c == 'x') {
    return 1L << shift;
  }
  if (who == 0 && (c == 's' || c == 'S')) {
    return (c == 's' ? 0x40 : 0) | 0x800;
  }
  if (who == 1 && (c == 's' || c == 'S')) {
    return (c == 's' ? 0x08 : 0) | 0x400;
  }
  if (who == 2 && (c == 't' || c == 'T')) {
    return (c == 't' ? 0x01 : 0) | 0x200;
  }
  return -1;
}

int file_type_of(char c) {
  switch (c) {
    case '-': return VORNFILETYPE_FILE;
    case 'd': return VORNFILETYPE_DIRECTORY;
    case 'l': return VORNFILETYPE_SYMLINK;
    case 'p': return VORNFILETYPE_NAMEDPIPE;
    case 's': return VORNFILETYPE_SOCKET;
    case 'c': return VORNFILETYPE_DEVICE_CHAR;
    case 'b': return VORNFILETYPE_DEVICE_BLOCK;
    case 'D': return VORNFILETYPE_DOOR;
    default: return -1;
  }
}

// "total" then a blank, blanks or tabs, digits and nothing else.
bool is_total_line(const char *line, size_t len) {
  if (len < 6 || std::memcmp(line, "total ", 6) != 0) {
    return false;
  }
  size_t i = 6;
  while (i < len && char_is_blank(line[i])) {
    ++i;
  }
  const size_t digits = i;
  while (i < len && char_is_digit(line[i])) {
    ++i;
  }
  return i > digits && i == len;
}

class Feeder {
 public:
  Feeder(ListingParser *p, ListingSink sink, void *sink_data)
      : p_(p), sink_(sink), sink_data_(sink_data) {}

  // Takes one byte; false once the listing is bad.
  bool take(char c);

 private:
  char *line() { return growbuf_data(&p_->current->buf); }
  size_t len() const { return growbuf_length(&p_->current->buf); }
  FileInfo &info() { return p_->current->info; }

  bool fail(VornCode code = VORNE_FTP_BAD_FILE_LIST) {
    p_->error = code;
    listing_entry_free(p_->current);
    p_->current = nullptr;
    return false;
  }
  void go(uint8_t state) {
    p_->state = state;
    p_->sub_state = 0;
  }
  // NUL over the byte just taken (a field separator).
  void cut() { line()[len() - 1] = '\0'; }
  bool complete();
  bool unix_byte(char c);
  bool nt_byte(char c);
  // A blank-separated field: skips blanks, then reads to the next blank.
  // *ended when the blank after it came.
  bool field(char c, bool *ended);
  bool line_end(char c);
  // The name that ends a line: blanks, then every byte to the line end.
  bool name_byte(char c);

  ListingParser *p_;
  ListingSink sink_;
  void *sink_data_;
};

bool Feeder::field(char c, bool *ended) {
  *ended = false;
  if (p_->sub_state == 0) {
    if (c == ' ') {
      return true;
    }
    p_->sub_state = 1;
    p_->item_offset = len() - 1;
    p_->item_length = 0;
  }
  if (c == ' ') {
    cut();
    *ended = true;
    return true;
  }
  if (c == '\r' || c == '\n') {
    return false;
  }
  p_->item_length++;
  return true;
}

// The end of a name: CR must be followed by LF; LF alone ends it too.
bool Feeder::line_end(char c) {
  if (c == '\r') {
    cut();
    p_->sub_state = 9;  // a CR waits for its LF
    return true;
  }
  cut();
  return complete();
}

bool Feeder::name_byte(char c) {
  if (p_->sub_state == 9) {
    return c == '\n' ? complete() : fail();
  }
  if (p_->sub_state == 0) {
    if (c == ' ') {
      return true;
    }
    if (c == '\r' || c == '\n') {
      return fail();  // no name at all
    }
    p_->name_offset = len() - 1;
    p_->sub_state = 1;
    return true;
  }
  if (c == '\r' || c == '\n') {
    return line_end(c);
  }
  return true;
}

bool Feeder::complete() {
  ListingEntry *e = p_->current;
  char *base = growbuf_data(&e->buf);
  FileInfo &fi = e->info;
  fi.filename = base + p_->name_offset;
  fi.time_text = base + p_->time_offset;
  fi.user_text = p_->user_offset ? base + p_->user_offset : nullptr;
  fi.group_text = p_->group_offset ? base + p_->group_offset : nullptr;
  fi.perm_text = p_->perm_offset ? base + p_->perm_offset : nullptr;
  fi.target_text = p_->target_offset ? base + p_->target_offset : nullptr;
  p_->current = nullptr;
  VornCode rc = sink_(sink_data_, e);
  if (rc != VORNE_OK) {
    p_->error = rc;
    return false;
  }
  go(p_->system == LISTING_WINDOWS_NT ? NT_DATE : UNIX_TYPE);
  return true;
}

bool Feeder::unix_byte(char c) {
  bool ended = false;
  switch (p_->state) {
    case UNIX_TOTAL:
      if (c == '\r') {
        growbuf_set_length(&p_->current->buf, len() - 1);  // dropped from the line
        return true;
      }
      if (c != '\n') {
        return true;
      }
      if (!is_total_line(line(), len() - 1)) {
        return fail();
      }
      growbuf_reset(&p_->current->buf);
      go(UNIX_TYPE);
      return true;
    case UNIX_TYPE: {
      int type = file_type_of(c);
      if (type < 0) {
        return fail();
      }
      info().filetype = type;
      p_->item_offset = 1;
      p_->item_length = 0;
      go(UNIX_PERM);
      return true;
    }
    case UNIX_PERM:
      if (p_->item_length == 9) {
        if (c != ' ') {
          return fail();
        }
        cut();
        info().flags |= VORNFINFOFLAG_KNOWN_PERM;
        p_->perm_offset = 1;
        go(UNIX_HLINKS);
        return true;
      }
      {
        long bits = perm_bits(static_cast<int>(p_->item_length), c);
        if (bits < 0) {
          return fail();
        }
        info().perm |= static_cast<unsigned>(bits);
        p_->item_length++;
      }
      return true;
    case UNIX_HLINKS:
      if (!field(c, &ended)) {
        return fail();
      }
      if (p_->sub_state == 1 && !ended && !char_is_digit(c)) {
        return fail();
      }
      if (ended) {
        errno = 0;
        char *end = nullptr;
        long n = std::strtol(line() + p_->item_offset, &end, 10);
        if (end && *end == '\0' && errno == 0 && n != LONG_MAX && n != LONG_MIN) {
          info().hardlinks = n;
          info().flags |= VORNFINFOFLAG_KNOWN_HLINKCOUNT;
        }
        go(UNIX_USER);
      }
      return true;
    case UNIX_USER:
    case UNIX_GROUP:
      if (!field(c, &ended)) {
        return fail();
      }
      if (ended) {
        if (p_->state == UNIX_USER) {
          p_->user_offset = p_->item_offset;
          go(UNIX_GROUP);
        } else {
          p_->group_offset = p_->item_offset;
          go(UNIX_SIZE);
        }
      }
      return true;
    case UNIX_SIZE:
      if (!field(c, &ended)) {
        return fail();
      }
      if (p_->sub_state == 1 && !ended && !char_is_digit(c)) {
        return fail();
      }
      if (ended) {
        vorn_off_t size = 0;
        const char *end = nullptr;
        if (offset_parse(line() + p_->item_offset, &end, 10, &size) == OFFSET_PARSE_OK &&
            *end == '\0' && size != INT64_MAX) {
          info().size = size;
          info().flags |= VORNFINFOFLAG_KNOWN_SIZE;
        }
        go(UNIX_TIME);
      }
      return true;
    case UNIX_TIME:
      // Three parts; the sub-state counts blanks-before (even) and parts (odd).
      if (c == ' ') {
        if (p_->sub_state % 2 == 0) {
          return true;  // blanks before a part
        }
        if (p_->sub_state == 5) {
          cut();
          go(info().filetype == VORNFILETYPE_SYMLINK ? UNIX_SYMLINK : UNIX_NAME);
          return true;
        }
        p_->sub_state++;
        return true;
      }
      if (p_->sub_state % 2 == 0) {
        if (!char_is_alnum(c)) {
          return fail();
        }
        if (p_->sub_state == 0) {
          p_->time_offset = len() - 1;
        }
        p_->sub_state++;
        return true;
      }
      if (char_is_alnum(c) || c == '.' || (c == ':' && p_->sub_state == 5)) {
        return true;
      }
      return fail();
    case UNIX_NAME:
      return name_byte(c);
    case UNIX_SYMLINK:
      if (p_->sub_state == 9) {
        return c == '\n' ? complete() : fail();
      }
      switch (p_->sub_state) {
        case 0:
          if (c == ' ') {
            return true;
          }
          if (c == '\r' || c == '\n') {
            return fail();
          }
          p_->name_offset = len() - 1;
          p_->sub_state = 1;
          return true;
        case 1:
          if (c == '\r' || c == '\n') {
            return fail();  // a link line without its " -> "
          }
          // " -> " ends the name; the name itself holds at least one byte.
          if (c == ' ' && len() >= p_->name_offset + 5 &&
              std::memcmp(line() + len() - 4, " -> ", 4) == 0) {
            line()[len() - 4] = '\0';
            p_->target_offset = len();
            p_->sub_state = 2;
          }
          return true;
        case 2:
          if (c == '\r' || c == '\n') {
            return fail();  // the target needs a byte
          }
          p_->sub_state = 3;
          return true;
        default:
          if (c == '\r' || c == '\n') {
            return line_end(c);
          }
          return true;
      }
    default:
      return fail();
  }
}

bool Feeder::nt_byte(char c) {
  bool ended = false;
  switch (p_->state) {
    case NT_DATE:
      if (p_->item_length < 8) {
        if (!char_is_digit(c) && c != '-') {
          return fail();
        }
        p_->item_length++;
        return true;
      }
      if (c != ' ') {
        return fail();
      }
      p_->time_offset = 0;
      go(NT_TIME);
      return true;
    case NT_TIME:
      if (p_->sub_state == 0) {
        if (char_is_blank(c)) {
          return true;
        }
        p_->sub_state = 1;  // one byte of any kind
        return true;
      }
      if (c == ' ') {
        cut();  // the time text runs from the line's start: date and time
        go(NT_DIR_OR_SIZE);
        return true;
      }
      if (!std::strchr("APM0123456789:", c)) {
        return fail();
      }
      return true;
    case NT_DIR_OR_SIZE:
      if (!field(c, &ended)) {
        return fail();
      }
      if (ended) {
        const char *text = line() + p_->item_offset;
        if (std::strcmp(text, "<DIR>") == 0) {
          info().filetype = VORNFILETYPE_DIRECTORY;
          info().size = 0;
        } else {
          vorn_off_t size = 0;
          const char *end = nullptr;
          if (offset_parse(text, &end, 10, &size) != OFFSET_PARSE_OK || *end != '\0') {
            return fail();
          }
          info().filetype = VORNFILETYPE_FILE;
          info().size = size;
        }
        info().flags |= VORNFINFOFLAG_KNOWN_SIZE;
        go(NT_NAME);
      }
      return true;
    case NT_NAME:
      return name_byte(c);
    default:
      return fail();
  }
}

bool Feeder::take(char c) {
  if (p_->system == LISTING_UNKNOWN) {
    p_->system = char_is_digit(c) ? LISTING_WINDOWS_NT : LISTING_UNIX;
    go(p_->system == LISTING_WINDOWS_NT ? NT_DATE : UNIX_TYPE);
    if (p_->system == LISTING_UNIX && c == 't') {
      go(UNIX_TOTAL);
    }
  }
  if (!p_->current) {
    p_->current = listing_entry_new();
    if (!p_->current) {
      p_->error = VORNE_OUT_OF_MEMORY;
      return false;
    }
    p_->item_offset = 0;
    p_->item_length = 0;
    p_->name_offset = p_->user_offset = p_->group_offset = 0;
    p_->time_offset = p_->perm_offset = p_->target_offset = 0;
  }
  if (c == '\0') {
    return fail();
  }
  if (growbuf_append(&p_->current->buf, &c, 1) != VORNE_OK) {
    return fail(VORNE_OUT_OF_MEMORY);
  }
  return p_->system == LISTING_WINDOWS_NT ? nt_byte(c) : unix_byte(c);
}

}  // namespace

ListingEntry *listing_entry_new() {
  auto *e = static_cast<ListingEntry *>(mem_calloc(1, sizeof(ListingEntry)));
  if (e) {
    growbuf_init(&e->buf, kListingLineCap);
  }
  return e;
}

void listing_entry_free(ListingEntry *entry) {
  if (!entry) {
    return;
  }
  growbuf_free(&entry->buf);
  mem_free(entry);
}

ListingParser *listing_parser_new() {
  return static_cast<ListingParser *>(mem_calloc(1, sizeof(ListingParser)));
}

void listing_parser_free(ListingParser *parser) {
  if (!parser) {
    return;
  }
  listing_entry_free(parser->current);
  mem_free(parser);
}

VornCode listing_parser_feed(ListingParser *parser, const char *data, size_t len,
                             ListingSink sink, void *sink_data) {
  if (parser->error != VORNE_OK) {
    listing_entry_free(parser->current);
    parser->current = nullptr;
    return parser->error;
  }
  Feeder feeder(parser, sink, sink_data);
  for (size_t i = 0; i < len; ++i) {
    if (!feeder.take(data[i])) {
      break;
    }
  }
  return parser->error;
}
