// chunked.cpp: the chunked transfer decoder and the chunked upload stage.
#include "web/chunked.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "util/charclass.h"
#include "util/strlist.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace {

// The collected digits as a size. False when it does not fit a signed 64-bit
// number (a size must never turn negative on the way).
bool chunk_size_parse(const ChunkDecoder *ch, int64_t *out) {
  int64_t value = 0;
  for (unsigned i = 0; i < ch->hex_count; ++i) {
    int digit = hex_digit_value(ch->hex_digits[i]);
    if (value > (INT64_MAX - digit) / 16) {
      return false;
    }
    value = value * 16 + digit;
  }
  *out = value;
  return true;
}

// What one pass over a block needs besides the decoder.
struct ChunkPass {
  TransferHandle *xfer;
  ChunkDecoder *ch;
  const char *buf;
  size_t len;
  size_t pos;             // next byte to look at
  bool deliver_body;      // chunk data goes to the writers
  bool deliver_trailers;  // trailer lines go to the writers
  size_t *data_len;
  VornCode *writer_result;
};

// A byte of the size line: a digit is collected, anything else ends the
// number and is looked at again in CHUNKED_SIZE_LF.
ChunkResult chunked_size(ChunkPass *p) {
  ChunkDecoder *ch = p->ch;
  char c = p->buf[p->pos];
  if (char_is_xdigit(c)) {
    if (ch->hex_count >= kChunkHexDigitsMax) {
      return CHUNK_TOO_LONG_HEX;
    }
    ch->hex_digits[ch->hex_count++] = c;
    ch->hex_digits[ch->hex_count] = '\0';
    ++p->pos;
    return CHUNK_MORE;
  }
  if (ch->hex_count == 0) {
    return CHUNK_ILLEGAL_HEX;
  }
  if (!chunk_size_parse(ch, &ch->size_left)) {
    return CHUNK_ILLEGAL_HEX;
  }
  ch->state = ChunkState::CHUNKED_SIZE_LF;
  return CHUNK_MORE;
}

// Skips the rest of the size line (extensions, the CR) up to its LF.
ChunkResult chunked_size_lf(ChunkPass *p) {
  ChunkDecoder *ch = p->ch;
  const char *lf = static_cast<const char *>(
      std::memchr(p->buf + p->pos, '\n', p->len - p->pos));
  if (!lf) {
    p->pos = p->len;
    return CHUNK_MORE;
  }
  p->pos = static_cast<size_t>(lf - p->buf) + 1;
  ch->state = ch->size_left == 0 ? ChunkState::CHUNKED_TRAILER : ChunkState::CHUNKED_DATA;
  return CHUNK_MORE;
}

// Hands as much of the chunk as this block holds to the writers, in place.
ChunkResult chunked_data(ChunkPass *p) {
  ChunkDecoder *ch = p->ch;
  size_t avail = p->len - p->pos;
  size_t piece = static_cast<uint64_t>(ch->size_left) < avail
                     ? static_cast<size_t>(ch->size_left)
                     : avail;
  if (p->deliver_body) {
    VornCode result = writers_write(p->xfer, WRITE_KIND_BODY, p->buf + p->pos, piece);
    if (result != VORNE_OK) {
      *p->writer_result = result;
      return CHUNK_WRITER_FAILED;
    }
  }
  *p->data_len += piece;
  p->pos += piece;
  ch->size_left -= static_cast<int64_t>(piece);
  if (ch->size_left == 0) {
    ch->state = ChunkState::CHUNKED_DATA_END;
  }
  return CHUNK_MORE;
}

ChunkResult chunked_data_end(ChunkPass *p) {
  char c = p->buf[p->pos];
  if (c == '\n') {
    ++p->pos;
    chunked_decoder_reset(p->ch);
    return CHUNK_MORE;
  }
  if (c == '\r') {
    ++p->pos;
    return CHUNK_MORE;
  }
  return CHUNK_BAD_CHUNK;
}

// A trailer line goes to the header callback and the header store, which
// take only "name: value" lines and continuations of them.
bool trailer_line_ok(const char *line, size_t len) {
  if (std::memchr(line, '\0', len)) {
    return false;
  }
  if (char_is_blank(line[0])) {
    return true;
  }
  const char *colon = static_cast<const char *>(std::memchr(line, ':', len));
  return colon && colon != line;
}

// Collects a trailer line; its CR or LF hands it on as a trailer header.
ChunkResult chunked_trailer(ChunkPass *p) {
  ChunkDecoder *ch = p->ch;
  char c = p->buf[p->pos];
  if (c != '\r' && c != '\n') {
    // Room stays for the CR LF and the NUL.
    if (growbuf_length(&ch->trailer) + 3 >= kChunkTrailerCap) {
      return CHUNK_TOO_LONG_TRAILER;
    }
    if (growbuf_append(&ch->trailer, &c, 1) != VORNE_OK) {
      return CHUNK_OUT_OF_MEMORY;
    }
    ++p->pos;
    return CHUNK_MORE;
  }
  size_t line_len = growbuf_length(&ch->trailer);
  if (line_len == 0) {
    // No trailer at all, or the blank line after the last one.
    ch->state = ChunkState::CHUNKED_TRAILER_NEXT;
    return CHUNK_MORE;
  }
  if (p->deliver_trailers && !trailer_line_ok(growbuf_data(&ch->trailer), line_len)) {
    return CHUNK_BAD_TRAILER;
  }
  if (growbuf_append(&ch->trailer, "\r\n", 2) != VORNE_OK) {
    return CHUNK_OUT_OF_MEMORY;
  }
  if (p->deliver_trailers) {
    // Trailers are headers that come late: they count against the limits
    // of the head, or a server could send them for ever and have each one
    // kept.
    const size_t len = growbuf_length(&ch->trailer);
    VornCode result = http_count_header_bytes(p->xfer, len, false);
    if (result == VORNE_OK) {
      result = writers_write(p->xfer, WRITE_KIND_HEADER | WRITE_KIND_TRAILER,
                             growbuf_data(&ch->trailer), len);
    }
    if (result != VORNE_OK) {
      *p->writer_result = result;
      return CHUNK_WRITER_FAILED;
    }
  }
  growbuf_reset(&ch->trailer);
  ch->state = ChunkState::CHUNKED_TRAILER_LF;
  if (c == '\r') {
    ++p->pos;
  }
  return CHUNK_MORE;
}

ChunkResult chunked_trailer_lf(ChunkPass *p) {
  if (p->buf[p->pos] != '\n') {
    return CHUNK_BAD_CHUNK;
  }
  ++p->pos;
  p->ch->state = ChunkState::CHUNKED_TRAILER_NEXT;
  return CHUNK_MORE;
}

ChunkResult chunked_trailer_next(ChunkPass *p) {
  char c = p->buf[p->pos];
  if (c == '\r') {
    ++p->pos;
    p->ch->state = ChunkState::CHUNKED_LAST_LF;
  } else if (c == '\n') {
    p->ch->state = ChunkState::CHUNKED_LAST_LF;
  } else {
    p->ch->state = ChunkState::CHUNKED_TRAILER;
  }
  return CHUNK_MORE;
}

ChunkResult chunked_last_lf(ChunkPass *p) {
  if (p->buf[p->pos] != '\n') {
    return CHUNK_BAD_CHUNK;
  }
  ++p->pos;
  p->ch->size_left = static_cast<int64_t>(p->len - p->pos);
  return CHUNK_END;
}

ChunkResult chunked_step(ChunkPass *p) {
  switch (p->ch->state) {
    case ChunkState::CHUNKED_SIZE:
      return chunked_size(p);
    case ChunkState::CHUNKED_SIZE_LF:
      return chunked_size_lf(p);
    case ChunkState::CHUNKED_DATA:
      return chunked_data(p);
    case ChunkState::CHUNKED_DATA_END:
      return chunked_data_end(p);
    case ChunkState::CHUNKED_LAST_LF:
      return chunked_last_lf(p);
    case ChunkState::CHUNKED_TRAILER:
      return chunked_trailer(p);
    case ChunkState::CHUNKED_TRAILER_LF:
      return chunked_trailer_lf(p);
    case ChunkState::CHUNKED_TRAILER_NEXT:
      return chunked_trailer_next(p);
  }
  return CHUNK_BAD_CHUNK;  // a state outside the enumeration: the record was not reset
}

}  // namespace

void chunked_decoder_reset(ChunkDecoder *ch) {
  ch->size_left = 0;
  ch->state = ChunkState::CHUNKED_SIZE;
  ch->hex_count = 0;
  ch->hex_digits[0] = '\0';
  // Runs after every chunk: keep the storage rather than free and regrow it.
  ch->trailer.cap = kChunkTrailerCap;
  growbuf_reset(&ch->trailer);
}

void chunked_decoder_free(ChunkDecoder *ch) {
  growbuf_free(&ch->trailer);
}

ChunkResult http_chunked_decode(TransferHandle *xfer, ChunkDecoder *ch, const char *buf,
                                size_t len, size_t *out_data_len, VornCode *out_writer_result) {
  *out_data_len = 0;
  *out_writer_result = VORNE_OK;
  const bool raw = xfer->set.http_te_skip;
  ChunkPass pass = {
      .xfer = xfer,
      .ch = ch,
      .buf = buf,
      .len = len,
      .pos = 0,
      .deliver_body = !raw && !xfer->req.ignore_body,
      .deliver_trailers = !raw,
      .data_len = out_data_len,
      .writer_result = out_writer_result,
  };
  ChunkResult result = CHUNK_MORE;
  while (pass.pos < len && result == CHUNK_MORE) {
    result = chunked_step(&pass);
  }
  // Raw mode hands on the body exactly as received: everything the decoder
  // walked over, so bytes after the body's end never pass as body.
  if (raw && !xfer->req.ignore_body && pass.pos > 0) {
    VornCode wrote = writers_write(xfer, WRITE_KIND_BODY, buf, pass.pos);
    if (wrote != VORNE_OK) {
      *out_writer_result = wrote;
      return CHUNK_WRITER_FAILED;
    }
  }
  return result;
}

const char *http_chunked_error_text(int result) {
  switch (result) {
    case CHUNK_TOO_LONG_HEX:
      return "Too long hexadecimal number";
    case CHUNK_ILLEGAL_HEX:
      return "Illegal or missing hexadecimal sequence";
    case CHUNK_BAD_CHUNK:
      return "Malformed encoding found";
    case CHUNK_BAD_ENCODING:
      return "Bad content-encoding found";
    case CHUNK_OUT_OF_MEMORY:
      return "Out of memory";
    case CHUNK_WRITER_FAILED:
      return "";
    case CHUNK_TOO_LONG_TRAILER:
      return "Too long trailer line";
    case CHUNK_BAD_TRAILER:
      return "Malformed trailer line";
    default:
      return "OK";
  }
}

// ---- Chunked uploads ----

namespace {

// A chunk's size line ("%zx\r\n", at most 8 hex digits) goes in front of
// the data, its CR LF behind it.
constexpr size_t kChunkPrefixRoom = 10;
constexpr size_t kChunkFramingRoom = 12;

struct ChunkedReader {
  ClientReader base;
  TrailerState trailer_state;
  bool source_ended;   // the readers behind gave their end with their last bytes
  GrowBuffer trailer;  // the trailer text while it goes out
  size_t trailer_sent;
};

ChunkedReader *chunked_of(ClientReader *reader) { return reinterpret_cast<ChunkedReader *>(reader); }

// Asks the trailer callback for its lines and makes them the trailer text.
VornCode chunked_start_trailers(TransferHandle *x, ChunkedReader *ch) {
  ch->trailer_state = TrailerState::SENDING;
  growbuf_free(&ch->trailer);
  growbuf_init(&ch->trailer, kChunkedTrailerTextCap);
  ch->trailer_sent = 0;
  StringList *list = nullptr;
  int answer;
  {
    CallbackMark mark(x);
    answer = x->set.trailer_callback(&list, x->set.trailer_data);
  }
  if (answer != VORN_TRAILERFUNC_OK) {
    vorn_strlist_free_all(list);
    error_report(x, "operation aborted by trailing headers callback");
    return VORNE_ABORTED_BY_CALLBACK;
  }
  VornCode rc = http_append_trailers(list, &ch->trailer, x);
  vorn_strlist_free_all(list);
  return rc;
}

// The next piece of the trailer text. Its line ends take the conversion
// the body got (the text ends its lines with LF when VORNOPT_CRLF is on).
VornCode chunked_trailer_piece(TransferHandle *x, ChunkedReader *ch, char *buf, size_t room,
                               ReadPiece *out) {
  const bool convert = upload_converts_line_ends(x);
  const size_t ask = convert ? room / 2 : room;
  const size_t left = growbuf_length(&ch->trailer) - ch->trailer_sent;
  size_t n = std::min(ask, left);
  std::memcpy(buf, growbuf_data(&ch->trailer) + ch->trailer_sent, n);
  ch->trailer_sent += n;
  if (convert && n) {
    n = upload_convert_line_ends(x, buf, n);
  }
  *out = ReadPiece{buf, n, false};
  if (ch->trailer_sent >= growbuf_length(&ch->trailer)) {
    growbuf_free(&ch->trailer);
    ch->trailer_state = TrailerState::DONE;
    out->eos = true;
  }
  return VORNE_OK;
}

VornCode chunked_read(TransferHandle *x, ClientReader *reader, char *buf, size_t room,
                      ReadPiece *out) {
  ChunkedReader *ch = chunked_of(reader);
  *out = ReadPiece{buf, 0, false};
  if (ch->trailer_state == TrailerState::DONE) {
    out->eos = true;
    return VORNE_OK;
  }
  if (ch->trailer_state == TrailerState::INITIALISED) {
    VornCode rc = chunked_start_trailers(x, ch);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  if (ch->trailer_state == TrailerState::SENDING) {
    return chunked_trailer_piece(x, ch, buf, room, out);
  }
  if (room <= kChunkFramingRoom) {
    return VORNE_BAD_FUNCTION_ARGUMENT;  // the caller gave no room for a chunk
  }
  char *pos = buf + kChunkPrefixRoom;
  ReadPiece piece{pos, 0, true};
  if (!ch->source_ended) {
    VornCode rc = reader_read_next(x, reader, pos, room - kChunkFramingRoom, &piece);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (!piece.len && !piece.eos) {
      return VORNE_OK;  // paused: nothing to frame
    }
    ch->source_ended = piece.eos;
  }
  char line[16];
  size_t line_len = static_cast<size_t>(std::snprintf(line, sizeof(line), "%zx\r\n", piece.len));
  char *start = piece.data - line_len;
  std::memcpy(start, line, line_len);
  size_t count = line_len + piece.len;
  if (piece.len == 0 && x->set.trailer_callback) {
    ch->trailer_state = TrailerState::INITIALISED;  // the trailers follow instead of the line end
  } else {
    std::memcpy(start + count, "\r\n", 2);
    count += 2;
    if (piece.len == 0) {
      ch->trailer_state = TrailerState::DONE;
      out->eos = true;
    }
  }
  out->data = start;
  out->len = count;
  return VORNE_OK;
}

VornCode chunked_rewind(TransferHandle *x, ClientReader *reader) {
  ChunkedReader *ch = chunked_of(reader);
  ch->trailer_state = TrailerState::NONE;
  ch->source_ended = false;
  growbuf_free(&ch->trailer);
  ch->trailer_sent = 0;
  return reader_rewind_next(x, reader);
}

void chunked_reader_close(TransferHandle *, ClientReader *reader) {
  growbuf_free(&chunked_of(reader)->trailer);
}

}  // namespace

const ClientReaderType kChunkedReaderType = {
    .name = "chunked",
    .flags = READER_FLAG_FRAMED,
    .init = nullptr,
    .read = chunked_read,
    .rewind = chunked_rewind,
    .close = chunked_reader_close,
    .instance_size = sizeof(ChunkedReader),
};

VornCode chunked_reader_add(TransferHandle *xfer) {
  ClientReader *reader = nullptr;
  return reader_add_new(xfer, &kChunkedReaderType, READER_PHASE_TRANSFER_ENCODE, &reader);
}
