// content_decode.cpp: the gzip and deflate stages on arbitrary bytes and on
// streams made from them. However the input is split, the result is the
// same and the output is a prefix of the same output (all of it on
// success); a stream compressed here decodes back to its input.
//
// Input: one byte of mode bits, then the data. Bit 0: "gzip" (else
// "deflate"). Bit 1: compress the data first (bits 2-3 pick zlib-wrapped,
// raw or gzip framing that the chosen coding reads).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cwriter.h"
#include "engine/transfer.h"
#include "web/content_decode.h"

namespace {

struct SinkWriter {
  ClientWriter base;
  std::string *out;
};

VornCode sink_write(TransferHandle *, ClientWriter *writer, unsigned kinds, const char *data,
                    size_t len) {
  if (!(kinds & WRITE_KIND_BODY) || len == 0 || len > kInflateBufferSize) {
    __builtin_trap();  // only body, in bounded non-empty pieces
  }
  reinterpret_cast<SinkWriter *>(writer)->out->append(data, len);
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

struct Outcome {
  VornCode result;
  std::string body;
};

Outcome run(const char *coding, const std::string &in, const std::vector<size_t> &cuts) {
  Outcome o{VORNE_OK, {}};
  auto xfer = std::make_unique<TransferHandle>();
  SinkWriter sink{};
  sink.base.type = &kSinkType;
  sink.base.phase = WRITER_PHASE_CLIENT;
  sink.out = &o.body;
  xfer->writers.head = &sink.base;
  o.result = content_decoders_build(xfer.get(), nullptr, coding, false, nullptr);
  if (o.result != VORNE_OK) {
    __builtin_trap();
  }
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size() && o.result == VORNE_OK; ++i) {
    size_t end = i < cuts.size() ? cuts[i] : in.size();
    o.result = writers_write(xfer.get(), WRITE_KIND_BODY, in.data() + at, end - at);
    at = end;
  }
  ClientWriter *w = xfer->writers.head;
  while (w && w != &sink.base) {
    ClientWriter *next = w->next;
    writer_free(xfer.get(), w);
    w = next;
  }
  return o;
}

bool one_prefixes_other(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

std::string compress_with(const std::string &in, int window_bits) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    __builtin_trap();
  }
  std::string out(deflateBound(&s, in.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
    __builtin_trap();
  }
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t mode = data[0];
  const char *coding = (mode & 1) ? "gzip" : "deflate";
  std::string in(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{4096}));
  std::string plain;
  if (mode & 2) {
    plain = in;
    // gzip reads zlib and gzip framing; deflate reads zlib-wrapped and raw.
    static const int kGzipBits[] = {31, 15, 31, 15};
    static const int kDeflateBits[] = {15, -15, -15, 15};
    in = compress_with(plain, ((mode & 1) ? kGzipBits : kDeflateBits)[(mode >> 2) & 3]);
  }

  const Outcome whole = run(coding, in, {});
  if ((mode & 2) && (whole.result != VORNE_OK || whole.body != plain)) {
    __builtin_trap();  // our own stream did not come back
  }
  std::vector<std::vector<size_t>> splits;
  std::vector<size_t> every;
  for (size_t i = 1; i < in.size(); ++i) {
    every.push_back(i);
  }
  splits.push_back(every);
  size_t step = in.size() <= 64 ? 1 : in.size() / 48 + 1;
  for (size_t cut = 0; cut <= in.size(); cut += step) {
    splits.push_back({cut});
  }
  for (const std::vector<size_t> &cuts : splits) {
    Outcome o = run(coding, in, cuts);
    if (o.result != whole.result || !one_prefixes_other(o.body, whole.body) ||
        (o.result == VORNE_OK && o.body != whole.body)) {
      __builtin_trap();
    }
  }
  return 0;
}
