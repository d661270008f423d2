// chunked_decode.cpp: the chunked decoder on arbitrary bytes. Fed whole, a
// byte at a time and split at many places, it must give the same result,
// the same body, trailers, data count and excess every time; what it
// delivers must respect the framing's own bounds.
//
// Input: one byte of mode bits (1 raw mode, 2 body ignored), then the body.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/cwriter.h"
#include "engine/transfer.h"
#include "web/chunked.h"

namespace {

struct Seen {
  std::string body;
  std::vector<std::string> trailers;
  int result = CHUNK_MORE;
  size_t data_len = 0;
  size_t excess = 0;
  bool operator==(const Seen &) const = default;
};

struct SinkWriter {
  ClientWriter base;
  Seen *seen;
};

VornCode sink_write(TransferHandle *, ClientWriter *writer, unsigned kinds, const char *data,
                    size_t len) {
  Seen *seen = reinterpret_cast<SinkWriter *>(writer)->seen;
  if (kinds & WRITE_KIND_BODY) {
    seen->body.append(data, len);
  } else {
    if (kinds != (WRITE_KIND_HEADER | WRITE_KIND_TRAILER)) {
      __builtin_trap();
    }
    seen->trailers.emplace_back(data, len);
  }
  return VORNE_OK;
}

const ClientWriterType kSinkType = {
    .name = "sink",
    .alias = nullptr,
    .init = nullptr,
    .write = sink_write,
    .close = nullptr,
    .instance_size = sizeof(SinkWriter),
};

Seen run(const std::string &in, const std::vector<size_t> &cuts, bool raw, bool ignore) {
  Seen seen;
  auto xfer = std::make_unique<TransferHandle>();
  SinkWriter sink{};
  sink.base.type = &kSinkType;
  sink.base.phase = WRITER_PHASE_CLIENT;
  sink.seen = &seen;
  xfer->writers.head = &sink.base;
  xfer->set.http_te_skip = raw;
  xfer->req.ignore_body = ignore;
  ChunkDecoder ch{};
  chunked_decoder_reset(&ch);
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : in.size();
    size_t data_len = 0;
    VornCode wr = VORNE_AGAIN;
    ChunkResult r = http_chunked_decode(xfer.get(), &ch, in.data() + at, end - at, &data_len, &wr);
    if (wr != VORNE_OK || data_len > end - at) {
      __builtin_trap();  // the sink never fails; counts stay within the block
    }
    seen.data_len += data_len;
    seen.result = r;
    if (r == CHUNK_END) {
      if (ch.size_left < 0 || static_cast<size_t>(ch.size_left) > end - at) {
        __builtin_trap();
      }
      seen.excess = static_cast<size_t>(ch.size_left) + (in.size() - end);
    }
    if (r != CHUNK_MORE) {
      break;
    }
    at = end;
  }
  chunked_decoder_free(&ch);
  return seen;
}

void check_bounds(const std::string &in, const Seen &s, bool raw, bool ignore) {
  // Memory never runs short here: a long trailer line is the input's fault.
  if (s.result < CHUNK_END || s.result > CHUNK_BAD_TRAILER || s.result == CHUNK_BAD_ENCODING ||
      s.result == CHUNK_WRITER_FAILED || s.result == CHUNK_OUT_OF_MEMORY) {
    __builtin_trap();
  }
  if (s.excess > in.size() || s.data_len > in.size()) {
    __builtin_trap();
  }
  for (const std::string &t : s.trailers) {
    // One line each, ending in CR LF, within the cap.
    if (t.size() < 3 || t.size() >= kChunkTrailerCap || t.compare(t.size() - 2, 2, "\r\n") != 0 ||
        t.find_first_of("\r\n") != t.size() - 2) {
      __builtin_trap();
    }
    // A header line (a name, then a colon) or the continuation of one.
    size_t colon = t.find(':');
    if (t[0] != ' ' && t[0] != '\t' && (colon == 0 || colon == std::string::npos)) {
      __builtin_trap();
    }
  }
  if (raw) {
    // The body as received, up to where decoding stopped; no trailer headers.
    if (!s.trailers.empty() || s.body.size() > in.size() ||
        in.compare(0, s.body.size(), s.body) != 0) {
      __builtin_trap();
    }
    if (!ignore && (s.result == CHUNK_END || s.result == CHUNK_MORE) &&
        s.body.size() != in.size() - s.excess) {
      __builtin_trap();
    }
  } else if (!ignore && s.body.size() != s.data_len) {
    __builtin_trap();
  }
  if (ignore && !s.body.empty()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool raw = data[0] & 1;
  const bool ignore = data[0] & 2;
  std::string in(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{2048}));

  const Seen whole = run(in, {}, raw, ignore);
  check_bounds(in, whole, raw, ignore);

  std::vector<size_t> every;
  for (size_t i = 0; i < in.size(); ++i) {
    every.push_back(i);
  }
  if (!(run(in, every, raw, ignore) == whole)) {
    __builtin_trap();  // byte at a time differs
  }
  // Every two-way split of a short input; spread ones (and a three-way split
  // around each) of a longer one.
  size_t step = in.size() <= 300 ? 1 : in.size() / 150 + 1;
  for (size_t cut = 0; cut <= in.size(); cut += step) {
    if (!(run(in, {cut}, raw, ignore) == whole)) {
      __builtin_trap();
    }
    size_t second = std::min(in.size(), cut + 1 + cut % 7);
    if (!(run(in, {cut, second}, raw, ignore) == whole)) {
      __builtin_trap();
    }
  }
  return 0;
}
