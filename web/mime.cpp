// mime.cpp: MIME trees and parts, header preparation, the encoders and the
// reader. The public vorn_mime_* calls are here too.
#include "web/mime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "engine/transfer.h"
#include "util/base64.h"
#include "util/growbuf.h"
#include "util/memory.h"
#include "util/random.h"
#include "util/strlist.h"
#include "util/text.h"

namespace {

// A null text counts as having no break, so optional fields can be passed unchecked. Header text
// goes through this test because a CR or LF inside it would end the line and start another one.
bool has_line_break(const char *text) {
  return text && std::strpbrk(text, "\r\n") != nullptr;
}

// ---- Read state ----

void state_set(MimeReadState *st, MimeState state, void *ptr) {
  // What ptr means depends on the state: the header line being copied, or the part that the next
  // delimiter introduces. The offset counts bytes within one state, so each change of state starts
  // it at zero; callers that need another value set it afterwards.
  st->state = state;
  st->ptr = ptr;
  st->offset = 0;
}

// pos is the column reached on the current output line; begin and end bound the raw bytes in buf
// that are not encoded yet.
void encoder_state_clear(MimeEncoderState *st) {
  st->pos = 0;
  st->begin = 0;
  st->end = 0;
}

// Read functions return byte counts and these answers through the same size_t. Test a result here
// before adding it to a total or an offset.
bool is_special(size_t r) {
  return r == MIME_READ_ERROR || r == MIME_READ_STOP || r == VORN_READ_ABORT ||
         r == VORN_READ_PAUSE;
}

// Copies what is left of `text` from *offset into buf; answers the bytes
// copied. The item is complete when *offset reaches the text's length.
size_t copy_from(std::string_view text, int64_t *offset, char *buf, size_t len) {
  // *offset must not exceed the text's length, or the unsigned subtraction below wraps. Callers
  // keep to this by leaving the state as soon as the text is complete.
  size_t at = static_cast<size_t>(*offset);
  size_t n = text.size() - at;
  if (n > len) {
    n = len;
  }
  std::memcpy(buf, text.data() + at, n);
  *offset += static_cast<int64_t>(n);
  return n;
}

// ---- Content operations ----

size_t memory_read(char *buffer, size_t size, size_t count, void *arg) {
  // Does not advance the offset itself: read_content adds the returned count to state.offset,
  // which is where the next call continues.
  auto *part = static_cast<MimePart *>(arg);
  size_t room = size * count;
  // Zero would be taken for the end of the content, so an empty buffer gets MIME_READ_STOP
  // instead.
  if (!room) {
    return MIME_READ_STOP;
  }
  int64_t left = part->datasize - part->state.offset;
  if (left <= 0) {
    return 0;
  }
  size_t n = static_cast<uint64_t>(left) < room ? static_cast<size_t>(left) : room;
  std::memcpy(buffer, part->data + part->state.offset, n);
  return n;
}

// Moves state.offset within 0 to datasize. With 10 bytes, SEEK_END and -3 give 7, while SEEK_END
// and +1 fail and leave the offset as it was.
int memory_seek(void *arg, vorn_off_t offset, int origin) {
  auto *part = static_cast<MimePart *>(arg);
  int64_t base = 0;
  if (origin == SEEK_CUR) {
    base = part->state.offset;
  } else if (origin == SEEK_END) {
    base = part->datasize;
  }
  // The forward limit is compared by subtraction, so a huge offset cannot overflow the sum.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > part->datasize - base)) {
    return VORN_SEEK_FAIL;
  }
  part->state.offset = base + offset;
  return VORN_SEEK_OK;
}

// Here arg is the part itself, so part_clear_content has to call this before it clears the part's
// fields.
void memory_free(void *arg) {
  auto *part = static_cast<MimePart *>(arg);
  mem_free_clear(part->data);
}

// Opens on first use: part->data holds the path, and an open stream is reused. An unreadable file
// thus shows up at the first read, not when the part is set up.
bool file_open(MimePart *part) {
  if (!part->fp) {
    part->fp = std::fopen(part->data, "rb");
  }
  return part->fp != nullptr;
}

// read_content passes an item size of 1, so the item count that fread returns is a byte count.
size_t file_read(char *buffer, size_t size, size_t count, void *arg) {
  auto *part = static_cast<MimePart *>(arg);
  if (!file_open(part)) {
    return MIME_READ_ERROR;
  }
  size_t n = std::fread(buffer, size, count, part->fp);
  // A zero from fread means either the end of the file or a failure; ferror tells them apart, so
  // that a read error does not pass for a complete body.
  if (n == 0 && std::ferror(part->fp)) {
    return MIME_READ_ERROR;
  }
  return n;
}

// Rewinding a file that is closed, such as one read_part closed at its end, needs no reopening
// here; the next read opens it at the start.
int file_seek(void *arg, vorn_off_t offset, int origin) {
  auto *part = static_cast<MimePart *>(arg);
  if (!part->fp && offset == 0 && origin == SEEK_SET) {
    return VORN_SEEK_OK;  // not opened yet: it starts at the start anyway
  }
  if (!file_open(part)) {
    return VORN_SEEK_FAIL;
  }
  return fseeko(part->fp, offset, origin) == 0 ? VORN_SEEK_OK : VORN_SEEK_CANTSEEK;
}

void file_free(void *arg) {
  auto *part = static_cast<MimePart *>(arg);
  if (part->fp) {
    std::fclose(part->fp);
    part->fp = nullptr;
  }
  mem_free_clear(part->data);
}

// The seek rule of a rewind, as a seek answer.
int part_rewind_answer(MimePart *part);

// A tree can only go back to its very beginning, because its output is generated from several
// parts and has no position to jump to.
int subparts_seek(void *arg, vorn_off_t offset, int origin) {
  auto *tree = static_cast<Mime *>(arg);
  if (offset != 0 || origin != SEEK_SET) {
    return VORN_SEEK_CANTSEEK;
  }
  int result = VORN_SEEK_OK;
  // The loop goes on after a failure, so each part gets its rewind attempt; the last failure is
  // the answer. The tree's own state goes back only if all parts succeeded.
  for (MimePart *p = tree->first; p; p = p->next) {
    int r = part_rewind_answer(p);
    if (r != VORN_SEEK_OK) {
      result = r;
    }
  }
  if (result == VORN_SEEK_OK) {
    state_set(&tree->state, MIMESTATE_BEGIN, nullptr);
  }
  return result;
}

// Clearing the parent first keeps vorn_mime_free from turning back to the part that is letting go
// of the tree right now.
void subparts_free_owned(void *arg) {
  auto *tree = static_cast<Mime *>(arg);
  tree->parent = nullptr;
  vorn_mime_free(tree);
}

// For a tree that the part merely borrows: it is detached, not freed, and can then be attached to
// another part.
void subparts_unbind(void *arg) { static_cast<Mime *>(arg)->parent = nullptr; }

// Lets go of the content only; names, type, headers and encoder stay.
void part_clear_content(MimePart *part) {
  // The free function runs while the fields are still filled, since memory_free and file_free
  // reach the data and the stream through them.
  if (part->free_func) {
    part->free_func(part->arg);
  }
  part->kind = MIME_PART_EMPTY;
  // The flag describes the content, not the part. Left set, it would exempt a later callback from
  // the limit of one read per fill.
  part->flags &= ~static_cast<unsigned>(MIME_PART_FAST_READ);
  part->data = nullptr;
  part->read_func = nullptr;
  part->seek_func = nullptr;
  part->free_func = nullptr;
  part->arg = nullptr;
  part->fp = nullptr;
  part->datasize = 0;
  state_set(&part->state, MIMESTATE_BEGIN, nullptr);
  encoder_state_clear(&part->encstate);
  // Any value that read_content does not treat as final will do; 0 would mean that the content has
  // already ended.
  part->lastreadstatus = 1;
}

// ---- Encoders ----

size_t encoder_raw_left(const MimeEncoderState *st) { return st->end - st->begin; }

// Passes raw bytes through unchanged. A result of 0 means the raw buffer is used up, which makes
// read_encoded fetch more.
size_t encode_copy(char *buf, size_t size, bool, MimePart *part) {
  MimeEncoderState *st = &part->encstate;
  size_t n = encoder_raw_left(st);
  if (n > size) {
    n = size;
  }
  std::memcpy(buf, st->buf + st->begin, n);
  st->begin += n;
  return n;
}

// Copies bytes up to the first one with its high bit set. For "ab" followed by 0xC3 the first call
// delivers "ab"; the next one starts at 0xC3 with nothing copied and reports the error.
size_t encode_7bit(char *buf, size_t size, bool, MimePart *part) {
  MimeEncoderState *st = &part->encstate;
  size_t n = 0;
  while (n < size && st->begin < st->end) {
    char c = st->buf[st->begin];
    if (static_cast<unsigned char>(c) & 0x80) {
      return n ? n : MIME_READ_ERROR;
    }
    buf[n++] = c;
    st->begin++;
  }
  return n;
}

// A datasize of -1 passes through and keeps the size unknown.
int64_t size_plain(MimePart *part) { return part->datasize; }

// Writes one base64 group of 1 to 3 raw bytes (padded when short).
void base64_group(const unsigned char *in, size_t n, char *out) {
  // The bytes fill a 24-bit word from the top, and six bits at a time select a character. "Ma" is
  // 0x4D6100, giving the indexes 19, 22 and 4 and one pad: "TWE=".
  uint32_t word = static_cast<uint32_t>(in[0]) << 16;
  if (n > 1) {
    word |= static_cast<uint32_t>(in[1]) << 8;
  }
  if (n > 2) {
    word |= in[2];
  }
  out[0] = kBase64Standard[(word >> 18) & 0x3f];
  out[1] = kBase64Standard[(word >> 12) & 0x3f];
  out[2] = n > 1 ? kBase64Standard[(word >> 6) & 0x3f] : '=';
  out[3] = n > 2 ? kBase64Standard[word & 0x3f] : '=';
}

// Writes whole groups of four characters, in lines of up to kMimeLineMax. One or two leftover
// bytes stay in the raw buffer until more content joins them or at_end allows padding. A return of
// 0 asks read_encoded for more raw bytes.
size_t encode_base64(char *buf, size_t size, bool at_end, MimePart *part) {
  MimeEncoderState *st = &part->encstate;
  size_t n = 0;
  for (;;) {
    size_t left = encoder_raw_left(st);
    // Padding is valid at the end of the data alone, so a short group has to wait while more
    // content may come.
    if (left == 0 || (left < 3 && !at_end)) {
      break;
    }
    // The line end is written when another group follows a full line, not when the line fills up.
    // The last line therefore gets none, which size_base64 counts on.
    if (st->pos > kMimeLineMax - 4) {
      if (size - n < 2) {
        break;
      }
      buf[n++] = '\r';
      buf[n++] = '\n';
      // With pos back at 0, a call that ends right after the CR LF does not make the next call
      // write it again.
      st->pos = 0;
    }
    if (size - n < 4) {
      break;
    }
    size_t take = left < 3 ? left : 3;
    base64_group(reinterpret_cast<const unsigned char *>(st->buf + st->begin), take, buf + n);
    st->begin += take;
    n += 4;
    st->pos += 4;
  }
  // Separates a lack of room from a lack of input: MIME_READ_STOP says that a group is ready but
  // does not fit, while 0 would make read_encoded fetch more.
  if (n == 0 && encoder_raw_left(st) && (encoder_raw_left(st) >= 3 || at_end)) {
    return MIME_READ_STOP;  // room for less than a group or its line end
  }
  return n;
}

// Must agree with what encode_base64 writes. With lines of 76 characters, 57 bytes give 76 with no
// line end, and 58 bytes give 80 plus one CR LF, so 82. Zero and an unknown size (-1) are returned
// as they are.
int64_t size_base64(MimePart *part) {
  int64_t n = part->datasize;
  if (n <= 0) {
    return n;
  }
  int64_t chars = 4 * ((n + 2) / 3);
  // A CR LF ends every full line that something follows.
  return chars + 2 * ((chars - 1) / static_cast<int64_t>(kMimeLineMax));
}

// Quoted-printable byte classes.
enum QpClass { QP_PASS, QP_SPACE, QP_CR, QP_LF, QP_ESCAPE };

// '=' is printable but introduces an escape, so it falls through to QP_ESCAPE with the control and
// non-ASCII bytes.
QpClass qp_class(unsigned char c) {
  if (c >= 0x21 && c <= 0x7e && c != '=') {
    return QP_PASS;
  }
  if (char_is_blank(static_cast<char>(c))) {
    return QP_SPACE;
  }
  if (c == '\r') {
    return QP_CR;
  }
  if (c == '\n') {
    return QP_LF;
  }
  return QP_ESCAPE;
}

enum Lookahead { LOOK_NO, LOOK_YES, LOOK_MORE };

// Whether CR LF stands at raw index i: decided, or more content is needed.
Lookahead qp_crlf_at(const MimeEncoderState *st, size_t i, bool at_end) {
  // Past the buffered bytes the answer is LOOK_NO only when the content has ended. Otherwise the
  // caller has to stop and come back, because a CR LF may be split between two reads.
  if (i >= st->end) {
    return at_end ? LOOK_NO : LOOK_MORE;
  }
  if (st->buf[i] != '\r') {
    return LOOK_NO;
  }
  if (i + 1 >= st->end) {
    return at_end ? LOOK_NO : LOOK_MORE;
  }
  return st->buf[i + 1] == '\n' ? LOOK_YES : LOOK_NO;
}

// Takes one raw byte, or a CR LF pair, per round and writes its output piece whole or not at all.
// Since st->begin moves only after the piece is written, an early return means that the same byte
// is looked at again on the next call.
size_t encode_qp(char *buf, size_t size, bool at_end, MimePart *part) {
  static const char kHex[] = "0123456789ABCDEF";
  MimeEncoderState *st = &part->encstate;
  size_t n = 0;
  while (st->begin < st->end) {
    auto c = static_cast<unsigned char>(st->buf[st->begin]);
    char piece[3];
    size_t piece_len = 1;
    size_t consumed = 1;
    bool line_end = false;
    bool escape = false;
    switch (qp_class(c)) {
      case QP_PASS:
        break;
      case QP_SPACE: {
        // Blanks before a line end, or at the very end, are escaped: they
        // would be taken for padding and dropped.
        Lookahead next = qp_crlf_at(st, st->begin + 1, at_end);
        // Nothing is consumed here. If n is 0, read_encoded refills the buffer and calls again
        // with the following byte in view.
        if (next == LOOK_MORE) {
          return n;
        }
        // At the very end qp_crlf_at answers LOOK_NO, so the last blank needs its own test. "a "
        // at the end of the content becomes "a=20".
        escape = next == LOOK_YES || (st->begin + 1 == st->end && at_end);
        break;
      }
      case QP_CR: {
        Lookahead here = qp_crlf_at(st, st->begin, at_end);
        if (here == LOOK_MORE) {
          return n;
        }
        // A real CR LF stays a line end in the output; a CR on its own is data and becomes "=0D".
        line_end = here == LOOK_YES;
        escape = !line_end;
        break;
      }
      case QP_LF:
      case QP_ESCAPE:
        // A LF that follows a CR was consumed together with it, so a LF arriving here stands alone
        // and becomes "=0A".
        escape = true;
        break;
    }
    if (line_end) {
      piece[0] = '\r';
      piece[1] = '\n';
      piece_len = 2;
      consumed = 2;
    } else if (escape) {
      // Upper-case hex of the two halves of the byte: '=' itself is 0x3D and becomes "=3D".
      piece[0] = '=';
      piece[1] = kHex[c >> 4];
      piece[2] = kHex[c & 0x0f];
      piece_len = 3;
    } else {
      piece[0] = static_cast<char>(c);
    }
    if (!line_end) {
      // A soft line break keeps every line at 76 characters or fewer,
      // the '=' included; a line of exactly 76 is kept only when a line end
      // or the end of the content follows.
      bool soft_break = st->pos + piece_len > kMimeLineMax;
      // This piece would fill the line exactly, leaving no column for a later '='. At pos 75, an
      // "x" followed by "y" is moved to the next line and the '=' takes column 76; an "x" followed
      // by CR LF stays.
      if (!soft_break && st->pos + piece_len == kMimeLineMax) {
        size_t after = st->begin + consumed;
        Lookahead next = qp_crlf_at(st, after, at_end);
        if (next == LOOK_MORE) {
          return n;
        }
        soft_break = next == LOOK_NO && !(after == st->end && at_end);
      }
      if (soft_break) {
        // The soft break is written whole or not at all. With output already in buf that is
        // delivered first; MIME_READ_STOP is for a call that wrote nothing.
        if (size - n < 3) {
          return n ? n : MIME_READ_STOP;
        }
        std::memcpy(buf + n, "=\r\n", 3);
        n += 3;
        // The break is now recorded as done, so if the piece itself does not fit, the next call
        // writes the piece without a second break.
        st->pos = 0;
      }
    }
    if (size - n < piece_len) {
      return n ? n : MIME_READ_STOP;
    }
    std::memcpy(buf + n, piece, piece_len);
    n += piece_len;
    st->begin += consumed;
    st->pos = line_end ? 0 : st->pos + piece_len;
  }
  return n;
}

// The encoded length depends on the bytes and not just on their number, so anything but empty
// content has an unknown size.
int64_t size_qp(MimePart *part) { return part->datasize == 0 ? 0 : -1; }

// Parts keep pointers to these entries, and copies of a part share them, so the table has to last
// as long as the program. The names are also sent as the Content-Transfer-Encoding value.
const MimeEncoder kEncoders[] = {
    {"binary", encode_copy, size_plain},
    {"8bit", encode_copy, size_plain},
    {"7bit", encode_7bit, size_plain},
    {"base64", encode_base64, size_base64},
    {"quoted-printable", encode_qp, size_qp},
};

// ---- Reading ----

size_t read_part(MimePart *part, char *buf, size_t len, bool *has_read);

// Reads a sub-tree: each part after its delimiter line, then the closing
// delimiter.
size_t read_tree(Mime *tree, char *buf, size_t len, bool *has_read) {
  // In the delimiter states st->ptr is the part that comes next; null there means that the closing
  // delimiter is due. All progress is kept in the state, so a fill may stop at any byte of a
  // delimiter.
  MimeReadState *st = &tree->state;
  std::string_view boundary(tree->boundary, kMimeBoundaryLen);
  size_t total = 0;
  while (len) {
    size_t n = 0;
    switch (st->state) {
      case MIMESTATE_BEGIN:
        // The first delimiter has no line end in front of it.
        state_set(st, MIMESTATE_BOUNDARY_START, tree->first);
        // Starting at 2 skips the CR LF of "\r\n--", so the tree's output begins with "--".
        st->offset = 2;
        break;
      case MIMESTATE_BOUNDARY_START:
        n = copy_from("\r\n--", &st->offset, buf, len);
        if (st->offset == 4) {
          state_set(st, MIMESTATE_BOUNDARY, st->ptr);
        }
        break;
      case MIMESTATE_BOUNDARY: {
        // With no part to follow, the delimiter ends in "--". A tree without parts therefore
        // yields just its closing delimiter.
        std::string_view tail = st->ptr ? "\r\n" : "--\r\n";
        if (st->offset < static_cast<int64_t>(boundary.size())) {
          n = copy_from(boundary, &st->offset, buf, len);
          break;
        }
        int64_t tail_offset = st->offset - static_cast<int64_t>(boundary.size());
        n = copy_from(tail, &tail_offset, buf, len);
        // One offset runs through the boundary and its tail together; the tail's share is split
        // off for the copy and added back here.
        st->offset = static_cast<int64_t>(boundary.size()) + tail_offset;
        if (tail_offset == static_cast<int64_t>(tail.size())) {
          state_set(st, st->ptr ? MIMESTATE_CONTENT : MIMESTATE_END, st->ptr);
        }
        break;
      }
      case MIMESTATE_CONTENT: {
        auto *part = static_cast<MimePart *>(st->ptr);
        n = read_part(part, buf, len, has_read);
        if (n == 0) {
          // Zero means that the part has ended. Its successor, or null after the last one, decides
          // which delimiter comes next.
          state_set(st, MIMESTATE_BOUNDARY_START, part->next);
        } else if (is_special(n)) {
          // Bytes already written are returned before the special answer. An error, abort or pause
          // is kept in the part's lastreadstatus, so it comes up again on the next call.
          return total ? total : n;
        }
        break;
      }
      default:
        return total;
    }
    total += n;
    buf += n;
    len -= n;
  }
  return total;
}

// One read of the part's content (not encoded yet).
size_t read_content(MimePart *part, char *buf, size_t len, bool *has_read) {
  // Final answers are held here: after an end, an error, an abort or a pause, the source is not
  // called again. part_rewind_answer lifts any of them, mime_part_resume_paused only the pause.
  switch (part->lastreadstatus) {
    case 0:
    case MIME_READ_ERROR:
    case VORN_READ_ABORT:
    case VORN_READ_PAUSE:
      return part->lastreadstatus;  // answered again until a rewind or resume
    default:
      break;
  }
  size_t r;
  // A multipart's datasize may have been filled in by mime_part_encoded_size, but its end is
  // determined by the tree's state and not by that count.
  bool known = part->datasize >= 0 && part->kind != MIME_PART_MULTIPART;
  if (known && part->state.offset >= part->datasize) {
    r = 0;
  } else {
    if (known && static_cast<uint64_t>(part->datasize - part->state.offset) < len) {
      len = static_cast<size_t>(part->datasize - part->state.offset);  // never more than claimed
    }
    // Asking a stream again after its end could block on a terminal or deliver new data, so the
    // end is taken as it was first seen.
    if (part->kind == MIME_PART_FILE && part->fp && std::feof(part->fp)) {
      r = 0;
    } else if (part->kind == MIME_PART_MULTIPART) {
      r = read_tree(static_cast<Mime *>(part->arg), buf, len, has_read);
    } else if (!part->read_func) {
      r = 0;
    } else {
      if (!(part->flags & MIME_PART_FAST_READ)) {
        // has_read is shared by the whole tree during one fill. A source without
        // MIME_PART_FAST_READ is called at most once per fill, so a slow callback is not asked
        // again while bytes are waiting to be delivered.
        if (*has_read) {
          return MIME_READ_STOP;
        }
        *has_read = true;
      }
      r = part->read_func(buf, 1, len, part->arg);
      // A count above the room offered cannot be right and would push the totals past the buffer.
      if (!is_special(r) && r > len) {
        r = MIME_READ_ERROR;
      }
    }
    if (r == 0 && known && part->state.offset < part->datasize) {
      // Fewer bytes than the size promised: the body sent would be cut.
      r = MIME_READ_ERROR;
    }
  }
  if (!is_special(r)) {
    // This is the position that memory_read reads from and that the size checks above compare, so
    // it must advance by just the bytes delivered.
    part->state.offset += static_cast<int64_t>(r);
  }
  // MIME_READ_STOP concerns this fill alone; if it were stored, it would overwrite the status of
  // the last real read.
  if (r != MIME_READ_STOP) {
    part->lastreadstatus = r;
  }
  return r;
}

// The content through the part's encoder.
size_t read_encoded(MimePart *part, char *buf, size_t len, bool *has_read) {
  MimeEncoderState *st = &part->encstate;
  size_t total = 0;
  for (;;) {
    // read_content has reported the end, so the raw buffer holds the last bytes and the encoder
    // may flush them: base64 pads, quoted-printable stops waiting for a following byte.
    bool at_end = part->lastreadstatus == 0;
    size_t n = part->encoder->read(buf, len, at_end, part);
    if (n == MIME_READ_STOP || n == MIME_READ_ERROR) {
      return total ? total : n;
    }
    // The encoder is called again until it has nothing more to give, and only then is the raw
    // buffer refilled.
    if (n) {
      total += n;
      buf += n;
      len -= n;
      if (!len) {
        return total;
      }
      continue;
    }
    if (at_end) {
      return total;
    }
    // Bytes the encoder could not use yet, such as two of a base64 group, move to the front so
    // that new content lands right behind them.
    if (st->begin) {
      std::memmove(st->buf, st->buf + st->begin, st->end - st->begin);
      st->end -= st->begin;
      st->begin = 0;
    }
    // The buffer is full and the encoder still takes nothing, so more input cannot help; returning
    // here avoids a read with no room and an endless loop.
    if (st->end == sizeof(st->buf)) {
      return total ? total : MIME_READ_ERROR;
    }
    n = read_content(part, st->buf + st->end, sizeof(st->buf) - st->end, has_read);
    if (is_special(n)) {
      return total ? total : n;
    }
    // When n is 0 the content has ended: lastreadstatus is now 0, and the next round runs the
    // encoder with at_end set.
    st->end += n;
  }
}

// Produces the part's header lines, a blank line and its content into buf:
// the bytes written, 0 once the part has ended, or a special answer when
// nothing could be written.
size_t read_part(MimePart *part, char *buf, size_t len, bool *has_read) {
  // The states run from the prepared headers through the custom ones, the blank line and the
  // content to the end. Each round copies some bytes or changes the state, so the loop can resume
  // anywhere when the next buffer arrives.
  MimeReadState *st = &part->state;
  size_t total = 0;
  while (len) {
    size_t n = 0;
    switch (st->state) {
      case MIMESTATE_BEGIN:
        // Skips the blank line along with the headers; such a part yields its content and nothing
        // else.
        if (part->flags & MIME_PART_BODY_ONLY) {
          state_set(st, MIMESTATE_BODY, nullptr);
        } else {
          state_set(st, MIMESTATE_LIB_HEADERS, part->prepared_headers);
        }
        break;
      case MIMESTATE_LIB_HEADERS:
      case MIMESTATE_USER_HEADERS: {
        auto *h = static_cast<StringList *>(st->ptr);
        // The end of one list leads to the next stage: prepared lines first, then the custom ones,
        // then the blank line.
        if (!h) {
          if (st->state == MIMESTATE_LIB_HEADERS) {
            state_set(st, MIMESTATE_USER_HEADERS, part->user_headers);
          } else {
            state_set(st, MIMESTATE_END_OF_HEADERS, nullptr);
          }
          break;
        }
        // Content-Type of the custom list went into the prepared lines.
        bool skip = !h->data || !h->data[0] ||
                    (st->state == MIMESTATE_USER_HEADERS &&
                     vorn_strcase_equal_n(h->data, "Content-Type:", 13));
        if (!skip) {
          std::string_view line(h->data);
          if (st->offset < static_cast<int64_t>(line.size())) {
            n = copy_from(line, &st->offset, buf, len);
            break;
          }
          // The offset counts through the line and its CR LF as one text. For "A: b" the offsets 0
          // to 3 are the text and 4 and 5 the line end; the next line starts once both end bytes
          // are out.
          int64_t end_offset = st->offset - static_cast<int64_t>(line.size());
          n = copy_from("\r\n", &end_offset, buf, len);
          st->offset = static_cast<int64_t>(line.size()) + end_offset;
          if (end_offset < 2) {
            break;
          }
        }
        MimeState state = st->state;
        state_set(st, state, h->next);
        break;
      }
      case MIMESTATE_END_OF_HEADERS:
        n = copy_from("\r\n", &st->offset, buf, len);
        if (st->offset == 2) {
          state_set(st, MIMESTATE_BODY, nullptr);
        }
        break;
      case MIMESTATE_BODY:
        encoder_state_clear(&part->encstate);
        state_set(st, MIMESTATE_CONTENT, nullptr);
        break;
      case MIMESTATE_CONTENT:
        n = part->encoder ? read_encoded(part, buf, len, has_read)
                          : read_content(part, buf, len, has_read);
        if (n == 0) {
          // state_set zeroes the offset, so the count of content bytes is carried over into the
          // end state.
          int64_t offset = st->offset;
          state_set(st, MIMESTATE_END, nullptr);
          st->offset = offset;
          // The stream is closed as soon as its content is used up, so a tree of many files does
          // not keep them all open until it is freed.
          if (part->kind == MIME_PART_FILE && part->fp) {
            std::fclose(part->fp);
            part->fp = nullptr;
          }
          // total may include header bytes written in this call. The end itself shows on the next
          // call, which finds MIMESTATE_END and returns 0.
          return total;
        }
        if (is_special(n)) {
          return total ? total : n;
        }
        break;
      default:
        return total;
    }
    total += n;
    buf += n;
    len -= n;
  }
  return total;
}

// Resets the reading state, asking the source to seek only if reading got past the start. Once
// started, a part without a seek function answers VORN_SEEK_CANTSEEK, even if nothing but headers
// was read. The reading state stays where it was unless the seek succeeded.
int part_rewind_answer(MimePart *part) {
  MimeState start = (part->flags & MIME_PART_BODY_ONLY) ? MIMESTATE_BODY : MIMESTATE_BEGIN;
  int answer = VORN_SEEK_OK;
  encoder_state_clear(&part->encstate);
  // This comparison needs MimeState's values to be declared in reading order.
  if (part->state.state > start) {
    answer = VORN_SEEK_CANTSEEK;
    if (part->seek_func) {
      answer = part->seek_func(part->arg, 0, SEEK_SET);
      // Callback answers are narrowed to three values: -1 counts as unable to seek, and any other
      // unknown value as a failure.
      if (answer == -1) {
        answer = VORN_SEEK_CANTSEEK;
      } else if (answer != VORN_SEEK_OK && answer != VORN_SEEK_CANTSEEK) {
        answer = VORN_SEEK_FAIL;
      }
    }
    if (answer == VORN_SEEK_OK) {
      state_set(&part->state, start, nullptr);
    }
  }
  // Cleared even when the seek failed, so a stored end, error or pause does not outlive the
  // attempt.
  part->lastreadstatus = 1;
  return answer;
}

// ---- Header preparation ----

// A type that begins with `wanted` (ASCII case ignored) followed by the end,
// a blank, CR, LF or ';'.
bool type_is(const char *type, const char *wanted) {
  size_t n = std::strlen(wanted);
  if (!vorn_strcase_equal_n(type, wanted, n)) {
    return false;
  }
  // The first n characters matched, so this index is at most the terminating NUL. The check keeps
  // "text/plainer" from counting as "text/plain".
  char c = type[n];
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';';
}

// A name for Content-Disposition. CR and LF always become %0D and %0A, so
// that no name can end the line.
VornCode escape_name(GrowBuffer *out, const char *name, bool backslash) {
  for (const char *p = name; *p; ++p) {
    const char *rep = nullptr;
    switch (*p) {
      case '"':
        // The two styles differ here: a"b becomes a\"b with backslash set and a%22b without. A
        // backslash is doubled in the first style and left alone in the second.
        rep = backslash ? "\\\"" : "%22";
        break;
      case '\\':
        rep = backslash ? "\\\\" : nullptr;
        break;
      case '\r':
        rep = "%0D";
        break;
      case '\n':
        rep = "%0A";
        break;
      default:
        break;
    }
    VornCode rc = rep ? growbuf_append_str(out, rep) : growbuf_append(out, p, 1);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return growbuf_append(out, "", 1);  // the NUL, so that the data is a text
}

// Name and filename are escaped into separate buffers and put between quotes; an absent one
// contributes empty strings to the format. With disposition "form-data" and the name "a" the line
// is: Content-Disposition: form-data; name="a".
VornCode append_disposition(MimePart *part, const char *disposition, bool backslash) {
  GrowBuffer name, filename;
  growbuf_init(&name, 1 << 20);
  growbuf_init(&filename, 1 << 20);
  VornCode rc = VORNE_OK;
  if (part->name) {
    rc = escape_name(&name, part->name, backslash);
  }
  if (rc == VORNE_OK && part->filename) {
    rc = escape_name(&filename, part->filename, backslash);
  }
  if (rc == VORNE_OK) {
    rc = mime_headers_append_formatted(
        &part->prepared_headers, "Content-Disposition: %s%s%s%s%s%s%s", disposition,
        part->name ? "; name=\"" : "", part->name ? growbuf_data(&name) : "",
        part->name ? "\"" : "", part->filename ? "; filename=\"" : "",
        part->filename ? growbuf_data(&filename) : "", part->filename ? "\"" : "");
  }
  // Both buffers are released on every path, which is why the failures above are carried in rc and
  // do not return early.
  growbuf_free(&name);
  growbuf_free(&filename);
  return rc;
}

}  // namespace

// ---- Internal interface ----

void mime_part_reset(MimePart *part) {
  std::memset(part, 0, sizeof(*part));
  // Zero would make read_content report the end of the content before anything was read.
  part->lastreadstatus = 1;
}

// Frees what the part holds but not the part itself. Its parent and next links survive, so it
// stays in its tree as an empty part that can be filled again. Custom headers are freed only if
// the part owns them.
void mime_part_release(MimePart *part) {
  if (!part) {
    return;
  }
  part_clear_content(part);
  vorn_strlist_free_all(part->prepared_headers);
  if (part->flags & MIME_PART_OWNS_HEADERS) {
    vorn_strlist_free_all(part->user_headers);
  }
  mem_free(part->type);
  mem_free(part->filename);
  mem_free(part->name);
  Mime *parent = part->parent;
  MimePart *next = part->next;
  mime_part_reset(part);
  part->parent = parent;
  part->next = next;
}

// All checks come before the old content is cleared, so a refused tree leaves the part unchanged
// and still belongs to the caller. A null tree just empties the part.
VornCode mime_part_attach_subparts(MimePart *part, Mime *tree, bool owned) {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  // Attaching the tree that is already there must stop here, because clearing the content would
  // free an owned tree before it is stored again.
  if (tree && part->kind == MIME_PART_MULTIPART && part->arg == tree) {
    return VORNE_OK;
  }
  if (tree) {
    // A tree has one holder at a time; with two, both would try to free it and share one reading
    // state.
    if (tree->parent) {
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
    // A tree may not become the content of one of its own parts.
    for (Mime *up = part->parent; up; up = up->parent ? up->parent->parent : nullptr) {
      if (up == tree) {
        return VORNE_BAD_FUNCTION_ARGUMENT;
      }
    }
  }
  part_clear_content(part);
  if (!tree) {
    return VORNE_OK;
  }
  tree->parent = part;
  part->kind = MIME_PART_MULTIPART;
  // Unknown until mime_part_encoded_size adds up the parts. read_func stays null, since
  // read_content recognizes a multipart by its kind.
  part->datasize = -1;
  part->arg = tree;
  part->seek_func = subparts_seek;
  part->free_func = owned ? subparts_free_owned : subparts_unbind;
  return VORNE_OK;
}

// On success the list owns the formatted line. On failure the line is freed here and *list is
// unchanged, so the caller still holds a list it can free.
VornCode mime_headers_append_formatted(StringList **list, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *line = vorn_vaprintf(format, args);
  va_end(args);
  if (!line) {
    return VORNE_OUT_OF_MEMORY;
  }
  StringList *head = strlist_append_owned(*list, line);
  if (!head) {
    mem_free(line);
    return VORNE_OUT_OF_MEMORY;
  }
  *list = head;
  return VORNE_OK;
}

// The colon must follow the name directly, so "Content-Type" does not match "Content-Type-X: a".
// The result points into the list and lives no longer than its line. "Content-Type:" with nothing
// after it gives an empty text, which mime_part_build_headers treats differently from null.
const char *mime_header_find(const StringList *list, const char *name) {
  size_t n = std::strlen(name);
  for (; list; list = list->next) {
    if (list->data && vorn_strcase_equal_n(list->data, name, n) && list->data[n] == ':') {
      const char *v = text_skip_blanks(list->data + n + 1);
      return v;
    }
  }
  return nullptr;
}

const char *mime_type_for_filename(const char *filename) {
  static const struct {
    const char *ending;
    const char *type;
  } kTypes[] = {
      {".gif", "image/gif"},        {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".png", "image/png"},        {".svg", "image/svg+xml"},  {".txt", "text/plain"},
      {".htm", "text/html"},        {".html", "text/html"},     {".pdf", "application/pdf"},
      {".xml", "application/xml"},
  };
  if (!filename) {
    return nullptr;
  }
  size_t len = std::strlen(filename);
  for (const auto &t : kTypes) {
    size_t n = std::strlen(t.ending);
    // Compares the tail of the name without regard to case, so "photo.JPG" gives image/jpeg. The
    // length check keeps the pointer from going before the start of a short name.
    if (len >= n && vorn_strcase_equal(filename + len - n, t.ending)) {
      return t.type;
    }
  }
  return nullptr;
}

// Rebuilds the prepared lines of this part and, through recursion, of the parts below it. It has
// to run before reading, since read_part sends what is in the list. The type is looked for in this
// order: the part's own type, a custom Content-Type header, the type argument, then a guess from
// the kind and the file names.
VornCode mime_part_build_headers(TransferHandle *xfer, MimePart *part, const char *type,
                                 const char *disposition, MimeStrategy strategy) {
  vorn_strlist_free_all(part->prepared_headers);
  part->prepared_headers = nullptr;
  if (part->state.state == MIMESTATE_LIB_HEADERS) {
    // Its lines are read again from the first (BEGIN leads there).
    state_set(&part->state, MIMESTATE_BEGIN, nullptr);
  }
  // The part keeps the given list and not a copy of it, so the lines may have changed since
  // vorn_mime_part_set_headers checked them.
  if (!(part->flags & MIME_PART_BODY_ONLY)) {
    for (const StringList *h = part->user_headers; h; h = h->next) {
      if (has_line_break(h->data)) {
        return VORNE_BAD_FUNCTION_ARGUMENT;
      }
    }
  }
  // Remembers that the user asked for the type by header. Such a line is left out when the custom
  // headers are sent, so it has to be written below even if it names the default text/plain.
  bool custom_type = false;
  const char *ct = part->type;
  if (!ct) {
    ct = mime_header_find(part->user_headers, "Content-Type");
    custom_type = ct != nullptr;
  }
  if (!ct) {
    ct = type;
  }
  if (!ct) {
    switch (part->kind) {
      case MIME_PART_FILE:
        // The name shown to the receiver decides first and the local path second. If neither has a
        // known ending, a part with a filename is sent as plain bytes.
        ct = mime_type_for_filename(part->filename);
        if (!ct) {
          ct = mime_type_for_filename(part->data);
        }
        if (!ct && part->filename) {
          ct = "application/octet-stream";
        }
        break;
      case MIME_PART_MULTIPART:
        ct = "multipart/mixed";
        break;
      default:
        ct = mime_type_for_filename(part->filename);
        break;
    }
  }
  if (ct && !*ct) {
    ct = nullptr;  // an empty custom Content-Type asks for none
  }
  if (has_line_break(ct)) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  const char *boundary = nullptr;
  if (part->kind == MIME_PART_MULTIPART) {
    boundary = static_cast<Mime *>(part->arg)->boundary;
  } else if (ct && !custom_type && type_is(ct, "text/plain") &&
             (strategy == MIME_STRATEGY_MAIL || !part->filename)) {
    ct = nullptr;  // the default type goes without saying
  }
  // Mail uses backslash escapes in names; elsewhere percent escapes apply unless the transfer asks
  // otherwise. xfer may be null.
  bool backslash = strategy == MIME_STRATEGY_MAIL || (xfer && xfer->set.mime_formescape);
  VornCode rc = VORNE_OK;
  // A custom Content-Disposition replaces the generated one altogether, name and filename
  // included.
  if (!mime_header_find(part->user_headers, "Content-Disposition")) {
    if (!disposition &&
        (part->filename || part->name || (ct && !vorn_strcase_equal_n(ct, "multipart/", 10)))) {
      disposition = "attachment";
    }
    // An attachment with neither name nor filename says nothing, so its line is dropped. This also
    // undoes the default set just above for an unnamed part that has a type.
    if (disposition && vorn_strcase_equal(disposition, "attachment") && !part->name &&
        !part->filename) {
      disposition = nullptr;
    }
    if (disposition) {
      rc = append_disposition(part, disposition, backslash);
    }
  }
  if (rc == VORNE_OK && ct) {
    rc = mime_headers_append_formatted(&part->prepared_headers, "Content-Type: %s%s%s", ct,
                                       boundary ? "; boundary=" : "", boundary ? boundary : "");
  }
  if (rc == VORNE_OK && !mime_header_find(part->user_headers, "Content-Transfer-Encoding")) {
    const char *cte = nullptr;
    // The chosen encoder names the encoding. Without one, a mail part that has a type line is
    // declared "8bit"; a multipart is not, because its parts carry their own.
    if (part->encoder) {
      cte = part->encoder->name;
    } else if (ct && strategy == MIME_STRATEGY_MAIL && part->kind != MIME_PART_MULTIPART) {
      cte = "8bit";
    }
    if (cte) {
      rc = mime_headers_append_formatted(&part->prepared_headers,
                                         "Content-Transfer-Encoding: %s", cte);
    }
  }
  if (rc != VORNE_OK || part->kind != MIME_PART_MULTIPART) {
    return rc;
  }
  // Parts of a form are marked "form-data"; in any other multipart they get no preset disposition
  // and the rules above decide.
  const char *sub_disposition = ct && type_is(ct, "multipart/form-data") ? "form-data" : nullptr;
  for (MimePart *sub = static_cast<Mime *>(part->arg)->first; sub; sub = sub->next) {
    rc = mime_part_build_headers(xfer, sub, nullptr, sub_disposition, strategy);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return VORNE_OK;
}

namespace {

// Must count the same lines that read_part sends, leaving out empty ones and a custom
// Content-Type. A single header "A: b" gives 4 + 2 for its line and 2 for the blank line, so 8.
int64_t headers_size(const MimePart *part) {
  int64_t size = 2;  // the blank line
  for (const StringList *h = part->prepared_headers; h; h = h->next) {
    if (h->data && h->data[0]) {
      size += static_cast<int64_t>(std::strlen(h->data)) + 2;
    }
  }
  for (const StringList *h = part->user_headers; h; h = h->next) {
    if (h->data && h->data[0] && !vorn_strcase_equal_n(h->data, "Content-Type:", 13)) {
      size += static_cast<int64_t>(std::strlen(h->data)) + 2;
    }
  }
  return size;
}

}  // namespace

// Computes the number of bytes that read_part will produce, or -1 when some part's size is
// unknown. The prepared headers have to be built first, since their lines are counted.
int64_t mime_part_encoded_size(MimePart *part) {
  if (part->kind == MIME_PART_MULTIPART) {
    // The closing delimiter with its leading CR LF takes 8 bytes besides the boundary. Counting 6
    // makes up for the first delimiter, which has no CR LF in front but is counted in full in the
    // loop.
    int64_t size = 2 + static_cast<int64_t>(kMimeBoundaryLen) + 4;  // the closing delimiter
    for (MimePart *sub = static_cast<Mime *>(part->arg)->first; sub; sub = sub->next) {
      int64_t sub_size = mime_part_encoded_size(sub);
      if (sub_size < 0) {
        size = -1;
        break;
      }
      // CR LF and "--", the boundary, and the CR LF after it, followed by the part itself.
      size += 4 + static_cast<int64_t>(kMimeBoundaryLen) + 2 + sub_size;
    }
    // Stored before the encoder is asked, because the encoders' size functions compute from
    // datasize.
    part->datasize = size;
  }
  int64_t size = part->encoder ? part->encoder->size(part) : part->datasize;
  if (size >= 0 && !(part->flags & MIME_PART_BODY_ONLY)) {
    size += headers_size(part);
  }
  return size;
}

VornCode mime_part_rewind(MimePart *part) {
  return part_rewind_answer(part) == VORN_SEEK_OK ? VORNE_OK : VORNE_REWIND_FAILED;
}

// Finds out whether the content could be sent a second time. Memory and empty parts can; a
// multipart can if each of its parts can.
VornCode mime_part_check_rewind(MimePart *part) {
  switch (part->kind) {
    case MIME_PART_FILE:
      // A pipe or a device can be read only once. A file that cannot be
      // opened is reported when it is read.
      if (!file_open(part)) {
        return VORNE_OK;
      }
      // Seeking by zero from the current position moves nothing, but it fails on a stream that
      // cannot seek.
      return fseeko(part->fp, 0, SEEK_CUR) == 0 ? VORNE_OK : VORNE_REWIND_FAILED;
    case MIME_PART_CALLBACK:
      // There is no way to ask a callback without using it, so this really seeks to the start;
      // call it before reading begins.
      return part->seek_func && part->seek_func(part->arg, 0, SEEK_SET) == VORN_SEEK_OK
                 ? VORNE_OK
                 : VORNE_REWIND_FAILED;
    case MIME_PART_MULTIPART:
      for (MimePart *sub = static_cast<Mime *>(part->arg)->first; sub; sub = sub->next) {
        if (mime_part_check_rewind(sub) != VORNE_OK) {
          return VORNE_REWIND_FAILED;
        }
      }
      return VORNE_OK;
    default:
      return VORNE_OK;
  }
}

// Has the shape of a read callback, with the top part as arg. MIME_READ_STOP stays internal: it
// arrives here when a fill produced no output, and the fill is then repeated with a fresh
// has_read. If a callback gives base64 a single byte, the first fill only stores it and the second
// asks for more.
size_t mime_read(char *buffer, size_t size, size_t count, void *arg) {
  auto *part = static_cast<MimePart *>(arg);
  // The product would wrap and no longer describe the buffer.
  if (size && count > SIZE_MAX / size) {
    return MIME_READ_ERROR;
  }
  size_t len = size * count;
  for (;;) {
    bool has_read = false;
    size_t r = read_part(part, buffer, len, &has_read);
    if (r != MIME_READ_STOP) {
      return r;
    }
    if (!has_read) {
      // Nothing was read for this fill, so another try would only spin:
      // the buffer is too small for the next piece.
      return MIME_READ_ERROR;
    }
  }
}

// A pause is stored in the part that paused and in each multipart above it, as read_content
// records the answer at every level. All of them have to be cleared, or reading would go on
// reporting the pause.
void mime_part_resume_paused(MimePart *part) {
  if (part->lastreadstatus == VORN_READ_PAUSE) {
    part->lastreadstatus = 1;
  }
  if (part->kind == MIME_PART_MULTIPART) {
    for (MimePart *sub = static_cast<Mime *>(part->arg)->first; sub; sub = sub->next) {
      mime_part_resume_paused(sub);
    }
  }
}

// For a name given by length, which need not end in a NUL. The old name is freed first, so the new
// one must not point into it; a null name just removes it.
VornCode mime_part_set_name_bytes(MimePart *part, const char *name, size_t length) {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  mem_free_clear(part->name);
  if (!name) {
    return VORNE_OK;
  }
  part->name = str_duplicate_view(std::string_view(name, length));
  return part->name ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

// Copies the content, custom headers, encoder and texts, and recursively the parts of a tree. The
// reading position, the prepared headers and the body-only flag are not carried over, so headers
// have to be built for the copy.
VornCode mime_part_copy(TransferHandle *xfer, MimePart *dst, const MimePart *src) {
  VornCode rc = VORNE_OK;
  switch (src->kind) {
    case MIME_PART_EMPTY:
      break;
    case MIME_PART_MEMORY:
      // The length is passed explicitly so that data with NUL bytes inside is copied in full.
      rc = vorn_mime_part_set_data(dst, src->data, static_cast<size_t>(src->datasize));
      break;
    case MIME_PART_FILE:
      rc = vorn_mime_part_set_file(dst, src->data);
      if (rc == VORNE_READ_ERROR) {
        rc = VORNE_OK;  // reported again when it is read
      }
      break;
    case MIME_PART_CALLBACK:
      // Both parts now share one arg, and each of them calls free_func on it when its content is
      // cleared.
      rc = vorn_mime_part_set_callbacks(dst, src->datasize, src->read_func, src->seek_func,
                                        src->free_func, src->arg);
      break;
    case MIME_PART_MULTIPART: {
      Mime *tree = vorn_mime_create(xfer);
      if (!tree) {
        rc = VORNE_OUT_OF_MEMORY;
        break;
      }
      // Attached as owned before it is filled, so that releasing dst after a later failure frees
      // the partly built tree as well.
      rc = mime_part_attach_subparts(dst, tree, true);
      if (rc != VORNE_OK) {
        vorn_mime_free(tree);
        break;
      }
      for (const MimePart *sub = static_cast<const Mime *>(src->arg)->first;
           sub && rc == VORNE_OK; sub = sub->next) {
        MimePart *copy = vorn_mime_add_part(tree);
        rc = copy ? mime_part_copy(xfer, copy, sub) : VORNE_OUT_OF_MEMORY;
      }
      break;
    }
    default:
      rc = VORNE_BAD_FUNCTION_ARGUMENT;
      break;
  }
  if (rc == VORNE_OK && src->user_headers) {
    StringList *headers = strlist_duplicate(src->user_headers);
    rc = headers ? vorn_mime_part_set_headers(dst, headers, 1) : VORNE_OUT_OF_MEMORY;
    if (rc != VORNE_OK) {
      // dst did not take the list over, so it is still ours to free.
      vorn_strlist_free_all(headers);
    }
  }
  if (rc == VORNE_OK) {
    dst->encoder = src->encoder;
    rc = vorn_mime_part_set_type(dst, src->type);
  }
  if (rc == VORNE_OK) {
    rc = vorn_mime_part_set_name(dst, src->name);
  }
  if (rc == VORNE_OK) {
    // Comes after the content because vorn_mime_part_set_file derives a filename from the path.
    // The source's own filename replaces it, or clears it when the source has none.
    rc = vorn_mime_part_set_filename(dst, src->filename);
  }
  if (rc != VORNE_OK) {
    mime_part_release(dst);
  }
  return rc;
}

// ---- Public interface ----

extern "C" Mime *vorn_mime_create(TransferHandle *handle) noexcept {
  // The zeroed record is an empty tree: no parts, no holder.
  auto *tree = static_cast<Mime *>(mem_calloc(1, sizeof(Mime)));
  if (!tree) {
    return nullptr;
  }
  std::memset(tree->boundary, '-', kMimeBoundaryDashes);
  // The count reaches one byte past the boundary's characters, the place of the NUL; the
  // Content-Type line prints the boundary as a text.
  if (random_alnum(handle, tree->boundary + kMimeBoundaryDashes,
                   kMimeBoundaryLen - kMimeBoundaryDashes + 1) != VORNE_OK) {
    mem_free(tree);
    return nullptr;
  }
  return tree;
}

// Frees the tree with its parts and, through their contents, any owned trees below. It may be
// called on a tree that is still attached: the holder is emptied first.
extern "C" void vorn_mime_free(Mime *tree) noexcept {
  if (!tree) {
    return;
  }
  if (tree->parent) {
    // The part that holds the tree must not keep a pointer to it.
    MimePart *holder = tree->parent;
    // Without this, clearing the holder would call back into this function for the same tree.
    holder->free_func = nullptr;
    part_clear_content(holder);
    tree->parent = nullptr;
  }
  MimePart *part = tree->first;
  while (part) {
    // Read before the part is freed, as the link is gone afterwards.
    MimePart *next = part->next;
    mime_part_release(part);
    mem_free(part);
    part = next;
  }
  mem_free(tree);
}

// New parts go to the end of the list, so they are sent in the order they were added. The tree
// owns the part, and vorn_mime_free releases it.
extern "C" MimePart *vorn_mime_add_part(Mime *tree) noexcept {
  if (!tree) {
    return nullptr;
  }
  auto *part = static_cast<MimePart *>(mem_malloc(sizeof(MimePart)));
  if (!part) {
    return nullptr;
  }
  mime_part_reset(part);
  part->parent = tree;
  if (tree->last) {
    tree->last->next = part;
  } else {
    tree->first = part;
  }
  tree->last = part;
  return part;
}

// Stores a copy, so the caller's buffer is free for reuse afterwards. The old content goes first,
// so data must not point into it. Null data, or a failed allocation, leaves the part empty.
extern "C" VornCode vorn_mime_part_set_data(MimePart *part, const char *data,
                                            size_t length) noexcept {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  part_clear_content(part);
  if (!data) {
    return VORNE_OK;
  }
  if (length == VORN_ZERO_TERMINATED) {
    length = std::strlen(data);
  }
  part->data = static_cast<char *>(mem_malloc(length + 1));
  if (!part->data) {
    return VORNE_OUT_OF_MEMORY;
  }
  std::memcpy(part->data, data, length);
  part->data[length] = '\0';
  part->kind = MIME_PART_MEMORY;
  // Memory can be read without waiting, so an encoder may refill as often as it needs within one
  // fill.
  part->flags |= MIME_PART_FAST_READ;
  part->datasize = static_cast<int64_t>(length);
  part->read_func = memory_read;
  part->seek_func = memory_seek;
  part->free_func = memory_free;
  // The content functions find the part through this pointer, so a filled part must not be moved
  // or copied byte by byte.
  part->arg = part;
  return VORNE_OK;
}

// Keeps the path and not the content; the file is opened when it is first read or checked. If it
// cannot be read now, VORNE_READ_ERROR is returned, yet the part stays set up as a file part,
// which mime_part_copy makes use of.
extern "C" VornCode vorn_mime_part_set_file(MimePart *part, const char *filename) noexcept {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  part_clear_content(part);
  if (!filename) {
    return VORNE_OK;
  }
  part->data = mem_strdup(filename);
  if (!part->data) {
    return VORNE_OUT_OF_MEMORY;
  }
  part->kind = MIME_PART_FILE;
  // Reading a file again within one fill costs nothing, so an encoder may
  // refill its buffer as often as the output has room.
  part->flags |= MIME_PART_FAST_READ;
  part->read_func = file_read;
  part->free_func = file_free;
  part->arg = part;
  // Stays unknown for anything but a regular file. Such a part also gets no seek function, so it
  // cannot be rewound once reading has started.
  part->datasize = -1;
  VornCode rc = VORNE_OK;
  struct stat st;
  if (stat(filename, &st) != 0 || access(filename, R_OK) != 0) {
    rc = VORNE_READ_ERROR;
  } else if (S_ISREG(st.st_mode)) {
    part->datasize = st.st_size;
    part->seek_func = file_seek;
  }
  // Only the last element of the path is sent: the local folders are nobody's business.
  const char *base = std::strrchr(filename, '/');
  // "/tmp/a.txt" gives "a.txt", and a path without a slash is taken whole. This replaces any
  // earlier filename, so a caller who wants another name sets it after the file.
  VornCode name_rc = vorn_mime_part_set_filename(part, base ? base + 1 : filename);
  if (name_rc != VORNE_OK) {
    part_clear_content(part);
    return name_rc;
  }
  return rc;
}

// The part stays without MIME_PART_FAST_READ, so read is called at most once per fill. A size of
// zero or more is binding: read_content asks for no more than that and reports an error if the
// source ends early. A null read leaves the part empty and does not store free or arg.
extern "C" VornCode vorn_mime_part_set_callbacks(MimePart *part, vorn_off_t size,
                                                 vorn_read_callback read, vorn_seek_callback seek,
                                                 vorn_free_callback free, void *arg) noexcept {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  part_clear_content(part);
  if (!read) {
    return VORNE_OK;
  }
  part->kind = MIME_PART_CALLBACK;
  part->read_func = read;
  part->seek_func = seek;
  part->free_func = free;
  part->arg = arg;
  part->datasize = size < 0 ? -1 : size;
  return VORNE_OK;
}

// The part takes over the tree on success; after an error it still belongs to the caller.
extern "C" VornCode vorn_mime_part_set_subparts(MimePart *part, Mime *tree) noexcept {
  return mime_part_attach_subparts(part, tree, true);
}

// The whole list is checked before anything changes, so a refused list leaves the old headers in
// place and still belongs to the caller.
extern "C" VornCode vorn_mime_part_set_headers(MimePart *part, StringList *headers,
                                               int take_ownership) noexcept {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  for (const StringList *h = headers; h; h = h->next) {
    if (has_line_break(h->data)) {
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
  }
  // Passing the same list again only changes who owns it; freeing it here would leave the part
  // with a dead pointer.
  if ((part->flags & MIME_PART_OWNS_HEADERS) && part->user_headers != headers) {
    vorn_strlist_free_all(part->user_headers);
  }
  part->user_headers = headers;
  if (take_ownership) {
    part->flags |= MIME_PART_OWNS_HEADERS;
  } else {
    part->flags &= ~static_cast<unsigned>(MIME_PART_OWNS_HEADERS);
  }
  return VORNE_OK;
}

namespace {

// Replaces an owned copy of a text. The part is tested before field is used, because the public
// setters pass a null field along with a null part. The old text is freed first, so text must not
// point to it.
VornCode set_text(MimePart *part, char **field, const char *text) {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  mem_free_clear(*field);
  if (!text) {
    return VORNE_OK;
  }
  *field = mem_strdup(text);
  return *field ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

}  // namespace

extern "C" VornCode vorn_mime_part_set_type(MimePart *part, const char *type) noexcept {
  if (part && has_line_break(type)) {
    // A refused type also removes the earlier one, so the part does not go on with a type the
    // caller meant to replace.
    mem_free_clear(part->type);
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  return set_text(part, part ? &part->type : nullptr, type);
}

extern "C" VornCode vorn_mime_part_set_name(MimePart *part, const char *name) noexcept {
  return set_text(part, part ? &part->name : nullptr, name);
}

extern "C" VornCode vorn_mime_part_set_filename(MimePart *part, const char *filename) noexcept {
  return set_text(part, part ? &part->filename : nullptr, filename);
}

// Names are compared whole and without regard to case. The old encoder is dropped first, so after
// an unknown name the part has none and its content is sent as it is.
extern "C" VornCode vorn_mime_part_set_encoder(MimePart *part, const char *encoder) noexcept {
  if (!part) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  part->encoder = nullptr;
  if (!encoder) {
    return VORNE_OK;
  }
  for (const MimeEncoder &e : kEncoders) {
    if (vorn_strcase_equal(encoder, e.name)) {
      part->encoder = &e;
      return VORNE_OK;
    }
  }
  return VORNE_BAD_FUNCTION_ARGUMENT;
}
