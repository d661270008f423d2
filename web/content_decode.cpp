// content_decode.cpp: coding stages of the writer stack and the builder that
// installs them from Transfer-Encoding and Content-Encoding values.
#include "web/content_decode.h"

#include <zlib.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "util/charclass.h"
#include "util/memory.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "web/chunked.h"

namespace {

enum InflateState : int {
  INFLATE_CLOSED = 0,   // no zlib stream open
  INFLATE_OPENED = 1,   // deflate opened, no output yet: a raw retry is still possible
  INFLATE_RUNNING = 2,  // deflate output has started
  INFLATE_TRAILER = 3,  // the deflate stream ended; accepting trailer_left more bytes
  INFLATE_GZIP = 6,     // gzip opened with automatic header detection
};

// Bytes a raw deflate stream may carry after its end (a checksum of a
// wrapper the peer did not announce).
constexpr unsigned kRawTrailerTolerance = 4;
// Bytes that decide whether "deflate" data is zlib-wrapped or raw.
constexpr size_t kDeflateHeadLen = 2;
// zlib counts input in uInt; a larger block is fed in slices.
constexpr size_t kInflateSliceMax = size_t{1} << 30;

struct InflateStage {
  ClientWriter base;
  InflateState zlib_state;
  unsigned trailer_left;  // bytes of trailer still to accept after the stream
  z_stream stream;
  char *out;  // kInflateBufferSize bytes, for the stage's whole life
  // "deflate" only: the first bytes, kept until both are there, so the
  // zlib-or-raw decision does not depend on how the body was split.
  unsigned char head[kDeflateHeadLen];
  size_t head_len;
};
static_assert(offsetof(InflateStage, base) == 0, "the writer base comes first");

InflateStage *stage_of(ClientWriter *writer) { return reinterpret_cast<InflateStage *>(writer); }

voidpf zlib_alloc(voidpf, uInt items, uInt size) { return mem_calloc(items, size); }
void zlib_release(voidpf, voidpf block) { mem_free(block); }

VornCode zlib_report_error(TransferHandle *xfer, const InflateStage *st) {
  if (st->stream.msg) {
    error_report(xfer, "Error while processing content unencoding: %s", st->stream.msg);
  } else {
    error_report(xfer,
                 "Error while processing content unencoding: "
                 "Unknown failure within decompression software.");
  }
  return VORNE_BAD_CONTENT_ENCODING;
}

// A zlib failure as a result: memory shortage stays out of memory, so that a
// failed allocation is never mistaken for bad data.
VornCode zlib_failure(TransferHandle *xfer, const InflateStage *st, int status) {
  if (status == Z_MEM_ERROR) {
    return VORNE_OUT_OF_MEMORY;
  }
  return zlib_report_error(xfer, st);
}

// Ends an open stream. zlib's own failure to end it becomes the result only
// when nothing went wrong before.
VornCode zlib_stream_close(TransferHandle *xfer, InflateStage *st, VornCode result) {
  if (st->zlib_state != INFLATE_CLOSED) {
    int status = inflateEnd(&st->stream);
    if (status != Z_OK && result == VORNE_OK) {
      result = zlib_report_error(xfer, st);
    }
    st->zlib_state = INFLATE_CLOSED;
  }
  return result;
}

// After the stream's end: accepts what trailer is still allowed from the
// current input. More than that is a write error.
VornCode inflate_trailer(TransferHandle *xfer, InflateStage *st) {
  uInt n = st->stream.avail_in < st->trailer_left ? st->stream.avail_in : st->trailer_left;
  st->trailer_left -= n;
  st->stream.avail_in -= n;
  st->stream.next_in += n;
  if (st->stream.avail_in == 0 && st->trailer_left > 0) {
    st->zlib_state = INFLATE_TRAILER;  // later blocks feed the rest
    return VORNE_OK;
  }
  return zlib_stream_close(xfer, st, st->stream.avail_in ? VORNE_WRITE_ERROR : VORNE_OK);
}

// Inflates one input block, passing every piece of output on at once.
// `started` is the state output moves the stage into.
VornCode zlib_inflate_pending(TransferHandle *xfer, InflateStage *st, InflateState started,
                              unsigned kinds, const unsigned char *data, uInt len) {
  if (st->zlib_state != INFLATE_OPENED && st->zlib_state != INFLATE_RUNNING &&
      st->zlib_state != INFLATE_GZIP) {
    return zlib_stream_close(xfer, st, VORNE_WRITE_ERROR);
  }
  st->stream.next_in = const_cast<Bytef *>(data);
  st->stream.avail_in = len;
  VornCode result = VORNE_OK;
  for (;;) {
    st->stream.next_out = reinterpret_cast<Bytef *>(st->out);
    st->stream.avail_out = static_cast<uInt>(kInflateBufferSize);
    int status = inflate(&st->stream, Z_BLOCK);
    size_t produced = kInflateBufferSize - st->stream.avail_out;
    if (produced > 0 && (status == Z_OK || status == Z_STREAM_END)) {
      st->zlib_state = started;
      result = writer_pass_down(xfer, &st->base, kinds, st->out, produced);
      if (result != VORNE_OK) {
        result = zlib_stream_close(xfer, st, result);
        break;
      }
    }
    if (status == Z_OK) {
      continue;  // zlib may hold more output
    }
    if (status == Z_BUF_ERROR) {
      break;  // no progress possible: this block is used up
    }
    if (status == Z_STREAM_END) {
      result = inflate_trailer(xfer, st);
      break;
    }
    if (status == Z_DATA_ERROR && st->zlib_state == INFLATE_OPENED) {
      // No zlib header: the peer sent raw deflate. Start over on the same input.
      inflateEnd(&st->stream);
      int reopened = inflateInit2(&st->stream, -MAX_WBITS);
      if (reopened != Z_OK) {
        st->zlib_state = INFLATE_CLOSED;
        result = zlib_failure(xfer, st, reopened);
        break;
      }
      st->stream.next_in = const_cast<Bytef *>(data);
      st->stream.avail_in = len;
      st->zlib_state = INFLATE_RUNNING;
      st->trailer_left = kRawTrailerTolerance;
      continue;
    }
    result = zlib_stream_close(xfer, st, zlib_failure(xfer, st, status));
    break;
  }
  if (len > 0 && st->zlib_state == INFLATE_OPENED) {
    st->zlib_state = started;  // the header is past: no raw retry later
  }
  return result;
}

// One slice of body for an inflating stage, by state.
VornCode inflate_stage_feed(TransferHandle *xfer, InflateStage *st, InflateState started,
                            unsigned kinds, const unsigned char *data, size_t len) {
  if (st->zlib_state == INFLATE_OPENED && st->head_len < kDeflateHeadLen) {
    size_t take = kDeflateHeadLen - st->head_len;
    if (take > len) {
      take = len;
    }
    std::memcpy(st->head + st->head_len, data, take);
    st->head_len += take;
    data += take;
    len -= take;
    if (st->head_len < kDeflateHeadLen) {
      return VORNE_OK;
    }
    VornCode result = zlib_inflate_pending(xfer, st, started, kinds, st->head, kDeflateHeadLen);
    if (result != VORNE_OK || len == 0) {
      return result;
    }
  }
  if (st->zlib_state == INFLATE_TRAILER) {
    st->stream.next_in = const_cast<Bytef *>(data);
    st->stream.avail_in = static_cast<uInt>(len);
    return inflate_trailer(xfer, st);
  }
  return zlib_inflate_pending(xfer, st, started, kinds, data, static_cast<uInt>(len));
}

VornCode inflate_stage_write(TransferHandle *xfer, ClientWriter *writer, InflateState started,
                             unsigned kinds, const char *data, size_t len) {
  if (!(kinds & WRITE_KIND_BODY)) {
    return writer_pass_down(xfer, writer, kinds, data, len);
  }
  InflateStage *st = stage_of(writer);
  const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
  while (len > 0) {
    size_t slice = len < kInflateSliceMax ? len : kInflateSliceMax;
    VornCode result = inflate_stage_feed(xfer, st, started, kinds, in, slice);
    if (result != VORNE_OK) {
      return result;
    }
    in += slice;
    len -= slice;
  }
  return VORNE_OK;
}

// Sets up the allocation functions and the output buffer; the caller opens
// the stream. On failure nothing is left allocated.
VornCode inflate_stage_prepare(InflateStage *st) {
  st->zlib_state = INFLATE_CLOSED;
  st->stream.zalloc = zlib_alloc;
  st->stream.zfree = zlib_release;
  st->stream.opaque = nullptr;
  st->out = static_cast<char *>(mem_malloc(kInflateBufferSize));
  return st->out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

// The stage's init has failed after prepare: release what prepare made
// (writer creation frees the instance without calling close).
VornCode inflate_stage_abandon(InflateStage *st, VornCode result) {
  mem_free_clear(st->out);
  return result;
}

// ---- writer operations ----

VornCode identity_writer_write(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                               const char *data, size_t len) {
  return writer_pass_down(xfer, writer, kinds, data, len);
}

VornCode deflate_writer_init(TransferHandle *xfer, ClientWriter *writer) {
  InflateStage *st = stage_of(writer);
  VornCode result = inflate_stage_prepare(st);
  if (result != VORNE_OK) {
    return result;
  }
  int status = inflateInit(&st->stream);
  if (status != Z_OK) {
    return inflate_stage_abandon(st, zlib_failure(xfer, st, status));
  }
  st->zlib_state = INFLATE_OPENED;
  return VORNE_OK;
}

VornCode deflate_writer_write(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                              const char *data, size_t len) {
  return inflate_stage_write(xfer, writer, INFLATE_RUNNING, kinds, data, len);
}

VornCode gzip_writer_init(TransferHandle *xfer, ClientWriter *writer) {
  InflateStage *st = stage_of(writer);
  VornCode result = inflate_stage_prepare(st);
  if (result != VORNE_OK) {
    return result;
  }
  if (!zlib_version_has_gzip_detection(zlibVersion())) {
    // Without automatic header detection zlib cannot read gzip here.
    return inflate_stage_abandon(st, zlib_report_error(xfer, st));
  }
  int status = inflateInit2(&st->stream, MAX_WBITS + 32);
  if (status != Z_OK) {
    return inflate_stage_abandon(st, zlib_failure(xfer, st, status));
  }
  st->zlib_state = INFLATE_GZIP;
  return VORNE_OK;
}

VornCode gzip_writer_write(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                           const char *data, size_t len) {
  return inflate_stage_write(xfer, writer, INFLATE_GZIP, kinds, data, len);
}

void zlib_writer_close(TransferHandle *xfer, ClientWriter *writer) {
  InflateStage *st = stage_of(writer);
  zlib_stream_close(xfer, st, VORNE_OK);
  mem_free_clear(st->out);
}

VornCode unknown_coding_write(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                              const char *data, size_t len) {
  if ((kinds & WRITE_KIND_BODY) && len > 0) {
    char names[256];
    content_decoders_list_names(names, sizeof(names));
    error_report(xfer, "Unrecognized content encoding type. libvorn understands %s content encodings.",
                 names);
    return VORNE_BAD_CONTENT_ENCODING;
  }
  return writer_pass_down(xfer, writer, kinds, data, len);
}

}  // namespace

const ClientWriterType kIdentityWriterType = {
    .name = "identity",
    .alias = "none",
    .init = nullptr,
    .write = identity_writer_write,
    .close = nullptr,
    .instance_size = sizeof(ClientWriter),
};

const ClientWriterType kDeflateWriterType = {
    .name = "deflate",
    .alias = nullptr,
    .init = deflate_writer_init,
    .write = deflate_writer_write,
    .close = zlib_writer_close,
    .instance_size = sizeof(InflateStage),
};

const ClientWriterType kGzipWriterType = {
    .name = "gzip",
    .alias = "x-gzip",
    .init = gzip_writer_init,
    .write = gzip_writer_write,
    .close = zlib_writer_close,
    .instance_size = sizeof(InflateStage),
};

const ClientWriterType kUnknownCodingWriterType = {
    .name = "ce-error",
    .alias = nullptr,
    .init = nullptr,
    .write = unknown_coding_write,
    .close = nullptr,
    .instance_size = sizeof(ClientWriter),
};

namespace {

// Search and listing order.
const ClientWriterType *const kCodingTypes[] = {
    &kIdentityWriterType,
    &kDeflateWriterType,
    &kGzipWriterType,
};

bool coding_name_matches(const char *known, const char *name, size_t len) {
  return known && std::strlen(known) == len && vorn_strcase_equal_n(known, name, len);
}

const ClientWriterType *coding_type_find(const char *name, size_t len) {
  for (const ClientWriterType *type : kCodingTypes) {
    if (coding_name_matches(type->name, name, len) || coding_name_matches(type->alias, name, len)) {
      return type;
    }
  }
  return &kUnknownCodingWriterType;
}

}  // namespace

VornCode content_decoders_build(TransferHandle *xfer, ChunkDecoder *chunk, const char *list,
                                bool is_transfer, bool *chunked) {
  const uint32_t phase = is_transfer ? WRITER_PHASE_TRANSFER_DECODE : WRITER_PHASE_CONTENT_DECODE;
  const bool wanted = is_transfer ? xfer->set.http_transfer_encoding : !xfer->set.http_ce_skip;
  const char *p = list;
  for (;;) {
    while (char_is_blank(*p) || *p == ',') {
      ++p;
    }
    if (!*p) {
      return VORNE_OK;
    }
    const char *name = p;
    while (*p && *p != ',') {
      ++p;
    }
    size_t len = static_cast<size_t>(p - name);
    while (len > 0 && char_is_space(name[len - 1])) {
      --len;
    }
    if (is_transfer && len == 7 && vorn_strcase_equal_n(name, "chunked", 7)) {
      if (chunked) {
        *chunked = true;
      }
      if (chunk) {
        chunked_decoder_reset(chunk);
      }
      continue;
    }
    if (len == 0) {
      continue;
    }
    if (!wanted) {
      // Decoding this header is switched off, so no stage is made. The
      // chunked framing still has to be found: it marks where the body ends.
      if (is_transfer) {
        continue;
      }
      return VORNE_OK;
    }
    if (writers_count_phase(xfer, phase) >= kDecoderStagesMax) {
      error_report(xfer, "Reject response due to more than %u content encodings",
                   static_cast<unsigned>(kDecoderStagesMax));
      return VORNE_BAD_CONTENT_ENCODING;
    }
    ClientWriter *writer = nullptr;
    VornCode result = writer_create(&writer, xfer, coding_type_find(name, len), phase);
    if (result != VORNE_OK) {
      return result;
    }
    result = writer_add(xfer, writer);
    if (result != VORNE_OK) {
      writer_free(xfer, writer);
      return result;
    }
  }
}

VornCode content_decoders_check_end(TransferHandle *xfer) {
  for (ClientWriter *w = xfer->writers.head; w; w = w->next) {
    if (w->type != &kDeflateWriterType && w->type != &kGzipWriterType) {
      continue;
    }
    const InflateStage *st = stage_of(w);
    // A stream that ended is closed, or waits for a trailer it may do without.
    bool open = st->zlib_state == INFLATE_OPENED || st->zlib_state == INFLATE_RUNNING ||
                st->zlib_state == INFLATE_GZIP;
    if (open && (st->head_len > 0 || st->stream.total_in > 0)) {
      error_report(xfer, "Error while processing content unencoding: the %s stream ended early",
                   w->type->name);
      return VORNE_BAD_CONTENT_ENCODING;
    }
  }
  return VORNE_OK;
}

// Compared number by number: as text, "1.10" would sort below "1.2".
bool zlib_version_has_gzip_detection(const char *version) {
  static const unsigned kNeeded[4] = {1, 2, 0, 4};
  const char *p = version;
  for (unsigned i = 0; i < 4; ++i) {
    unsigned value = 0;
    bool digits = false;
    while (char_is_digit(*p)) {
      unsigned d = static_cast<unsigned>(*p - '0');
      if (value > (UINT_MAX - d) / 10) {
        return true;  // a number this large is certainly newer
      }
      value = value * 10 + d;
      digits = true;
      ++p;
    }
    if (!digits) {
      value = 0;  // "1.2" reads as 1.2.0.0
    }
    if (value != kNeeded[i]) {
      return value > kNeeded[i];
    }
    if (*p == '.') {
      ++p;
    }
  }
  return true;
}

void content_decoders_list_names(char *buf, size_t size) {
  size_t needed = 0;
  size_t num_names = 0;
  for (const ClientWriterType *type : kCodingTypes) {
    if (type != &kIdentityWriterType) {
      needed += std::strlen(type->name) + 2;
      ++num_names;
    }
  }
  if (size == 0) {
    return;
  }
  buf[0] = '\0';
  if (num_names == 0) {
    if (size >= sizeof("identity")) {
      std::memcpy(buf, "identity", sizeof("identity"));
    }
    return;
  }
  if (needed >= size) {
    return;
  }
  char *out = buf;
  for (const ClientWriterType *type : kCodingTypes) {
    if (type == &kIdentityWriterType) {
      continue;
    }
    if (out != buf) {
      std::memcpy(out, ", ", 2);
      out += 2;
    }
    size_t n = std::strlen(type->name);
    std::memcpy(out, type->name, n);
    out += n;
  }
  *out = '\0';
}
