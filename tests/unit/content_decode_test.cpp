// content_decode_test.cpp: recognition of coding lists, the gzip, deflate
// and identity stages, their limits and failures, split at every byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "case_name.h"
#include "decode_fixture.h"
#include "web/chunked.h"
#include "web/content_decode.h"

namespace {

using decode_test::DecodeFixture;

// These are zlib windowBits values: 15 stands for a 32 KiB window with the zlib wrapper, a
// negative value drops the wrapper, and adding 16 asks for a gzip header and trailer, so 31 is 15
// + 16.
constexpr int kZlibWrapped = 15;
constexpr int kRawDeflate = -15;
constexpr int kGzipWrapped = 31;

// Compresses with zlib's own defaults (test data only).
std::string compress_with(const std::string &in, int window_bits) {
  // Zeroed because deflateInit2 reads zalloc, zfree and opaque from it; null there selects zlib's
  // default allocator.
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for after deflateInit2, so it allows for the wrapper that window_bits
  // chose. As the whole output fits in one buffer, the single Z_FINISH call below can return
  // Z_STREAM_END, and total_out then trims the string to its real length.
  std::string out(deflateBound(&s, in.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The seed is fixed and unsigned overflow wraps, so the same n gives the same text on each run,
// and a shorter payload is a prefix of a longer one. The final resize may cut the last line in the
// middle.
std::string text_payload(size_t n) {
  std::string s;
  unsigned v = 12345;
  while (s.size() < n) {
    v = v * 1103515245u + 12345u;
    s += "line " + std::to_string(v % 1000) + " of some compressible text\n";
  }
  s.resize(n);
  return s;
}

// Bytes that hardly compress, so that output comes in many pieces.
std::string noisy_payload(size_t n) {
  std::string s(n, '\0');
  unsigned v = 777;
  for (size_t i = 0; i < n; ++i) {
    v = v * 1664525u + 1013904223u;
    // Takes the top eight bits of v, since the low bits of such a generator repeat after short
    // periods, and maps them to one of sixteen letters, 'a' to 'p'. Huffman coding can still bring
    // a letter down to about four bits, so expect the coded form to be roughly half as long.
    s[i] = static_cast<char>((v >> 24) % 16 + 'a');
  }
  return s;
}

// Tests work in one of two ways: decode() does a whole run from a fresh transfer, while build()
// only sets up the stages, so that a test can write headers, single blocks or chunked data itself.
// In both cases the output is read back from capture_ and the message from errbuf_.
class ContentTest : public DecodeFixture {
 protected:
  // Builds the stages of a Content-Encoding list on a fresh transfer.
  VornCode build(const char *list, bool is_transfer = false) {
    // Cleared first, so a true value afterwards comes from this call and not from an earlier list.
    chunked_ = false;
    return content_decoders_build(x(), &chunk_, list, is_transfer, &chunked_);
  }
  // A fresh stack for `list`, then the pieces as body; the first failure ends it.
  VornCode decode(const char *list, const std::vector<std::string> &pieces) {
    // Loops call decode() hundreds of times and compare capture_.body with the full plain text, so
    // each run has to start with an empty capture and a new stack.
    reset_transfer();
    VornCode result = build(list);
    // A refused list and a failed write come back through the same return value; callers that must
    // tell them apart call build() and write_body() themselves.
    if (result != VORNE_OK) {
      return result;
    }
    for (const std::string &p : pieces) {
      result = write_body(p);
      if (result != VORNE_OK) {
        return result;
      }
    }
    return VORNE_OK;
  }
  void TearDown() override {
    // chunk_ belongs to this class, so it is released here, before the base fixture takes its own
    // part down.
    chunked_decoder_free(&chunk_);
    DecodeFixture::TearDown();
  }
  // Value-initialised because TearDown hands it to chunked_decoder_free even in tests that never
  // build a chunked list.
  ChunkDecoder chunk_{};
  bool chunked_ = false;  // what the builder says of "chunked"
};

// ---- recognition ----

struct BuildCase {
  const char *list;
  // Chooses between a Transfer-Encoding and a Content-Encoding list, and with it which of the two
  // options the next field drives.
  bool is_transfer;
  bool enabled;  // VORNOPT_TRENCODING on / content decoding not skipped
  // The result of building alone, before any body is written. That is why an unknown coding
  // expects VORNE_OK here together with a "ce-error" stage.
  VornCode result;
  std::vector<std::string> stages;  // head first
  bool chunked;
};

// Codings are listed in the order they were applied and undone from the last, so the expected
// stages are the list reversed. In the five-coding row the first four, gzip, deflate, gzip,
// identity, are built and stay on the stack as identity, gzip, deflate, gzip; the fifth brings the
// error. Empty list elements are skipped, and chunked sets the flag instead of adding a stage.
const BuildCase kBuildCases[] = {
    {"gzip", false, true, VORNE_OK, {"gzip"}, false},
    {"x-gzip", false, true, VORNE_OK, {"gzip"}, false},
    {"GZIP", false, true, VORNE_OK, {"gzip"}, false},
    {"X-Gzip", false, true, VORNE_OK, {"gzip"}, false},
    {"Deflate", false, true, VORNE_OK, {"deflate"}, false},
    {"identity", false, true, VORNE_OK, {"identity"}, false},
    {"none", false, true, VORNE_OK, {"identity"}, false},
    {"br", false, true, VORNE_OK, {"ce-error"}, false},
    {"gzi", false, true, VORNE_OK, {"ce-error"}, false},    // a prefix is not the name
    {"gzipx", false, true, VORNE_OK, {"ce-error"}, false},
    {"gzip;q=1", false, true, VORNE_OK, {"ce-error"}, false},
    // Applied deflate first, so gzip comes off first.
    {" deflate ,\tgzip \t", false, true, VORNE_OK, {"gzip", "deflate"}, false},
    {",, ,\t,", false, true, VORNE_OK, {}, false},
    {"", false, true, VORNE_OK, {}, false},
    {"gzip,gzip,gzip,gzip", false, true, VORNE_OK, {"gzip", "gzip", "gzip", "gzip"}, false},
    {"gzip, deflate, gzip, identity, gzip", false, true, VORNE_BAD_CONTENT_ENCODING,
     {"identity", "gzip", "deflate", "gzip"}, false},
    {"gzip", false, false, VORNE_OK, {}, false},  // content decoding off
    // Content-Encoding knows nothing of chunked.
    {"chunked", false, true, VORNE_OK, {"ce-error"}, false},
    {"chunked", true, true, VORNE_OK, {}, true},
    {"CHUNKED \t", true, true, VORNE_OK, {}, true},
    {"chunked", true, false, VORNE_OK, {}, true},  // framing, whatever the option says
    {"gzip, chunked", true, true, VORNE_OK, {"gzip"}, true},
    // With transfer decoding off no stage is made, but the framing is still found.
    {"gzip, chunked", true, false, VORNE_OK, {}, true},
    {"chunkedx", true, true, VORNE_OK, {"ce-error"}, false},
    {"chunked, chunked", true, true, VORNE_OK, {}, true},
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BuildCase. Rows that share a list text print alike.
void PrintTo(const BuildCase &c, std::ostream *os) { *os << '"' << c.list << '"'; }

// WithParamInterface adds the parameter to an existing fixture; TestWithParam would bring in a
// second testing::Test base.
class BuildTest : public ContentTest, public testing::WithParamInterface<BuildCase> {};
INSTANTIATE_TEST_SUITE_P(Table, BuildTest, testing::ValuesIn(kBuildCases),
                         case_name::Printed{});

TEST_P(BuildTest, MakesTheStages) {
  const BuildCase &c = GetParam();
  // One column drives two options of opposite sense. For the row "gzip", false, false the first
  // line gives false and the second gives http_ce_skip = true, which turns content decoding off.
  // For transfer rows http_ce_skip stays false.
  x()->set.http_transfer_encoding = c.is_transfer && c.enabled;
  x()->set.http_ce_skip = !c.is_transfer && !c.enabled;
  chunk_.state = ChunkState::CHUNKED_TRAILER;  // the builder must restart it
  chunk_.hex_count = 3;
  EXPECT_EQ(build(c.list, c.is_transfer), c.result) << c.list;
  EXPECT_EQ(stage_names(), c.stages) << c.list;
  EXPECT_EQ(chunked_, c.chunked) << c.list;
  if (c.chunked) {
    EXPECT_EQ(chunk_.state, ChunkState::CHUNKED_SIZE);
    EXPECT_EQ(chunk_.hex_count, 0);
  }
  // stage_names() covers the stack without saying which phase a stage is in, so this count shows
  // that the stages were put into the phase that belongs to the list.
  uint32_t phase = c.is_transfer ? WRITER_PHASE_TRANSFER_DECODE : WRITER_PHASE_CONTENT_DECODE;
  EXPECT_EQ(writers_count_phase(x(), phase), c.stages.size());
}

// The refusal names the limit it enforces.
TEST_F(ContentTest, FifthCodingIsRefusedWithTheLimit) {
  EXPECT_EQ(build("gzip, gzip, gzip, gzip, gzip"), VORNE_BAD_CONTENT_ENCODING);
  EXPECT_STREQ(errbuf_, "Reject response due to more than 4 content encodings");
  // The refusal does not undo the stages already made: the first four are still on the stack. The
  // message checked above spells out the number 4, so it has to change together with
  // kDecoderStagesMax.
  EXPECT_EQ(stage_names().size(), kDecoderStagesMax);
}

TEST_F(ContentTest, PhasesHaveTheirOwnLimit) {
  // Without this option the transfer list would build no stages, as the table rows with decoding
  // off show. Four stages per phase make eight in total, which a shared limit of four would
  // refuse; a fifth transfer coding is then refused although the content phase is a separate
  // count. The two phases use different codings so that the names reveal the order.
  x()->set.http_transfer_encoding = true;
  ASSERT_EQ(build("gzip, gzip, gzip, gzip", true), VORNE_OK);
  ASSERT_EQ(build("deflate, deflate, deflate, deflate", false), VORNE_OK);
  EXPECT_EQ(writers_count_phase(x(), WRITER_PHASE_TRANSFER_DECODE), 4u);
  EXPECT_EQ(writers_count_phase(x(), WRITER_PHASE_CONTENT_DECODE), 4u);
  EXPECT_EQ(build("gzip", true), VORNE_BAD_CONTENT_ENCODING);
  // Transfer stages come off before content stages.
  std::vector<std::string> names = stage_names();
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names.front(), "gzip");
  EXPECT_EQ(names.back(), "deflate");
}

TEST_F(ContentTest, ListsTheSupportedNames) {
  const struct {
    size_t size;
    const char *want;
  } cases[] = {
      {256, "deflate, gzip"},
      {16, "deflate, gzip"},  // the sum of name length + 2 is 15
      {15, ""},
      {2, ""},
      {1, ""},
  };
  for (const auto &c : cases) {
    char buf[256];
    // Filled with a non-zero byte, so the comparison works only if the function writes its own
    // terminator, also for the empty result.
    std::memset(buf, 'x', sizeof(buf));
    content_decoders_list_names(buf, c.size);
    EXPECT_STREQ(buf, c.want) << c.size;
  }
  char untouched[1] = {'x'};
  content_decoders_list_names(untouched, 0);
  EXPECT_EQ(untouched[0], 'x');
}

TEST_F(ContentTest, ZlibVersionsWithGzipDetection) {
  const std::pair<const char *, bool> versions[] = {
      {"1.2.0.4", true}, {"1.2.0.3", false}, {"1.2", false},  {"1.1.4", false},
      {"1.2.1", true},   {"1.2.13", true},   {"1.3.1", true},
      {"1.10.0", true},  // a text comparison would put this below 1.2
      {"2", true},       {"1.2.13.1-motley", true}, {"", false},
  };
  for (const auto &[text, want] : versions) {
    EXPECT_EQ(zlib_version_has_gzip_detection(text), want) << text;
  }
  // The zlib in use has to pass as well.
  EXPECT_TRUE(zlib_version_has_gzip_detection(zlibVersion()));
}

// ---- decoding ----

struct RoundTrip {
  // Used as the gtest parameter name, so it must be unique and made of letters, digits and
  // underscores; the list itself, such as "X-GZIP", would not do.
  const char *name;
  const char *list;
  int window_bits;
};

// The list and the real format differ on purpose in some rows: the gzip stage also accepts a zlib
// wrapper, and the deflate stage has to find out by itself whether its input is wrapped or raw.
const RoundTrip kRoundTrips[] = {
    {"gzip", "gzip", kGzipWrapped},
    {"x_gzip_upper", "X-GZIP", kGzipWrapped},
    {"gzip_reads_zlib_too", "gzip", kZlibWrapped},
    {"deflate_zlib", "deflate", kZlibWrapped},
    {"deflate_raw", "deflate", kRawDeflate},
};

void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

class RoundTripTest : public ContentTest, public testing::WithParamInterface<RoundTrip> {};
INSTANTIATE_TEST_SUITE_P(Table, RoundTripTest, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTrip> &info) {
                           return std::string(info.param.name);
                         });

TEST_P(RoundTripTest, DecodesAtEverySplit) {
  const RoundTrip &c = GetParam();
  const std::string plain = text_payload(300);
  const std::string coded = compress_with(plain, c.window_bits);
  ASSERT_EQ(decode(c.list, {coded}), VORNE_OK);
  EXPECT_EQ(capture_.body, plain);
  std::vector<std::string> bytes;
  for (char ch : coded) {
    bytes.emplace_back(1, ch);
  }
  ASSERT_EQ(decode(c.list, bytes), VORNE_OK) << "byte at a time";
  EXPECT_EQ(capture_.body, plain) << "byte at a time";
  // The first and last cuts leave one piece empty, so an empty write before the stream's first
  // byte and one after its end are covered too. The assertions stop at the first bad cut instead
  // of reporting hundreds of them.
  for (size_t cut = 0; cut <= coded.size(); ++cut) {
    ASSERT_EQ(decode(c.list, {coded.substr(0, cut), coded.substr(cut)}), VORNE_OK) << cut;
    ASSERT_EQ(capture_.body, plain) << "split at " << cut;
  }
}

// Large output leaves in pieces of at most the buffer size, whatever the input blocks.
TEST_P(RoundTripTest, LargeBodyInBoundedPieces) {
  const RoundTrip &c = GetParam();
  const std::string plain = noisy_payload(200000);
  const std::string coded = compress_with(plain, c.window_bits);
  // The first block size delivers the whole input in one write, so the many output pieces expected
  // below come from the stage's own buffer limit and not from the way the input was split.
  for (size_t block : {coded.size(), size_t{1000}, size_t{7}}) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < coded.size(); at += block) {
      pieces.push_back(coded.substr(at, block));
    }
    ASSERT_EQ(decode(c.list, pieces), VORNE_OK) << block;
    // Compared as a bool so that a failure does not print two bodies of 200000 bytes.
    EXPECT_EQ(capture_.body == plain, true) << block;
    EXPECT_GT(capture_.body_calls.size(), 12u);
    for (size_t n : capture_.body_calls) {
      ASSERT_LE(n, kInflateBufferSize);
      ASSERT_GT(n, 0u);
    }
  }
}

// After the stream's end: raw deflate tolerates 4 bytes, nothing else does.
TEST_F(ContentTest, BytesAfterTheEnd) {
  const std::string plain = text_payload(500);
  const std::string raw = compress_with(plain, kRawDeflate);
  const std::string zlib = compress_with(plain, kZlibWrapped);
  const std::string gz = compress_with(plain, kGzipWrapped);
  const struct {
    const char *name;
    const char *list;
    std::string input;
    VornCode want;
  } cases[] = {
      {"raw+4", "deflate", raw + "ABCD", VORNE_OK},
      {"raw+5", "deflate", raw + "ABCDE", VORNE_WRITE_ERROR},
      {"zlib+1", "deflate", zlib + "A", VORNE_WRITE_ERROR},
      {"gzip+garbage", "gzip", gz + "garbage", VORNE_WRITE_ERROR},
      // A second member is not read: the body ends with the first.
      {"gzip+gzip", "gzip", gz + gz, VORNE_WRITE_ERROR},
  };
  for (const auto &c : cases) {
    // Cuts inside the trailing bytes show that the tolerance is counted over writes: for raw +
    // "ABCDE" cut after "AB", two extra bytes pass and the next three bring the total to five,
    // which fails.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      VornCode r = decode(c.list, {c.input.substr(0, cut), c.input.substr(cut)});
      ASSERT_EQ(r, c.want) << c.name << " split at " << cut;
      // The body is complete even where the result is an error, because the decoded output goes
      // out before the surplus input is refused.
      ASSERT_EQ(capture_.body, plain) << c.name << " split at " << cut;
    }
  }
}

TEST_F(ContentTest, WritesAfterTheEnd) {
  const std::string gz = compress_with("abc", kGzipWrapped);
  ASSERT_EQ(decode("gzip", {gz}), VORNE_OK);
  // An empty write after the end is accepted, while a write with data fails, and goes on failing
  // when repeated.
  EXPECT_EQ(write_body(""), VORNE_OK);
  EXPECT_EQ(write_body("x"), VORNE_WRITE_ERROR);
  EXPECT_EQ(write_body("x"), VORNE_WRITE_ERROR);
  EXPECT_EQ(capture_.body, "abc");
}

TEST_F(ContentTest, BadDataIsReported) {
  std::string gz = compress_with(text_payload(400), kGzipWrapped);
  std::string bad_crc = gz;
  // The gzip trailer is four bytes of CRC-32 followed by four bytes of length, so size - 6 is the
  // third CRC byte. A zlib stream ends with its Adler-32, so changing the last byte below damages
  // that checksum.
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string zlib = compress_with(text_payload(400), kZlibWrapped);
  std::string bad_adler = zlib;
  bad_adler.back() ^= 0x01;
  const struct {
    const char *list;
    std::string input;
    const char *message;
  } cases[] = {
      {"gzip", "this is not compressed at all",
       "Error while processing content unencoding: incorrect header check"},
      {"gzip", bad_crc, "Error while processing content unencoding: incorrect data check"},
      {"deflate", bad_adler, "Error while processing content unencoding: incorrect data check"},
      // Neither zlib-wrapped nor raw deflate.
      {"deflate", std::string("\xff\xff\xff\xff\xff\xff", 6),
       "Error while processing content unencoding: invalid block type"},
  };
  for (const auto &c : cases) {
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      // Emptied for each cut, so that the message compared below was written by this run.
      errbuf_[0] = '\0';
      EXPECT_EQ(decode(c.list, {c.input.substr(0, cut), c.input.substr(cut)}),
                VORNE_BAD_CONTENT_ENCODING)
          << c.message << " split at " << cut;
      ASSERT_STREQ(errbuf_, c.message) << "split at " << cut;
    }
  }
}

// A stream cut short passes what it decoded so far; the check at the end of
// the body then reports the rest as lost.
TEST_F(ContentTest, TruncatedStreamPassesWhatItHas) {
  const std::string plain = noisy_payload(60000);
  const std::string gz = compress_with(plain, kGzipWrapped);
  ASSERT_EQ(decode("gzip", {gz.substr(0, gz.size() / 2)}), VORNE_OK);
  EXPECT_FALSE(capture_.body.empty());
  EXPECT_EQ(plain.compare(0, capture_.body.size(), capture_.body), 0);
  // decode() does not make this check itself: a short stream looks like success until the end of
  // the body is announced here.
  EXPECT_EQ(content_decoders_check_end(x()), VORNE_BAD_CONTENT_ENCODING);
  EXPECT_STREQ(errbuf_, "Error while processing content unencoding: the gzip stream ended early");
}

// Cut anywhere but at its end (the checksum of a wrapper included), a
// stream fails the end check; no data at all, or all of it, passes.
TEST_F(ContentTest, EndCheckFindsEveryCut) {
  const std::string plain = text_payload(300);
  const struct {
    const char *list;
    std::string input;
  } cases[] = {
      {"gzip", compress_with(plain, kGzipWrapped)},
      {"deflate", compress_with(plain, kZlibWrapped)},
      {"deflate", compress_with(plain, kRawDeflate)},
      {"identity, gzip", compress_with(plain, kGzipWrapped)},
  };
  for (const auto &c : cases) {
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      ASSERT_EQ(decode(c.list, {c.input.substr(0, cut)}), VORNE_OK) << c.list << " cut " << cut;
      // Nothing received counts as complete, since a response may have no body. Any other short
      // cut must fail, even one that lacks just the last checksum byte and has already delivered
      // the plain text.
      bool whole = cut == 0 || cut == c.input.size();
      ASSERT_EQ(content_decoders_check_end(x()), whole ? VORNE_OK : VORNE_BAD_CONTENT_ENCODING)
          << c.list << " cut at " << cut << " of " << c.input.size();
    }
  }
}

TEST_F(ContentTest, HeadersPassUnchanged) {
  for (const char *list : {"gzip", "deflate", "identity", "br"}) {
    reset_transfer();
    ASSERT_EQ(build(list), VORNE_OK);
    // Both flags are sent in one write to show that the kind reaches the writer as a combination.
    // "br" is in the list because its error stage refuses body data but lets headers through.
    ASSERT_EQ(writers_write(x(), WRITE_KIND_HEADER | WRITE_KIND_TRAILER, "X: 1\r\n", 6), VORNE_OK);
    ASSERT_EQ(writers_write(x(), WRITE_KIND_INFO, "info", 4), VORNE_OK);
    EXPECT_EQ(capture_.headers, (std::vector<std::string>{"X: 1\r\n", "info"})) << list;
    EXPECT_EQ(capture_.header_kinds[0], unsigned{WRITE_KIND_HEADER | WRITE_KIND_TRAILER});
  }
}

TEST_F(ContentTest, IdentityChangesNothing) {
  for (const char *list : {"identity", "none", "identity, none"}) {
    ASSERT_EQ(decode(list, {"plain ", "bytes"}), VORNE_OK);
    EXPECT_EQ(capture_.body, "plain bytes") << list;
  }
}

TEST_F(ContentTest, UnknownCodingFailsOnlyWithBody) {
  ASSERT_EQ(build("br"), VORNE_OK);
  EXPECT_EQ(writers_write(x(), WRITE_KIND_HEADER, "A: b\r\n", 6), VORNE_OK);
  EXPECT_EQ(write_body(""), VORNE_OK);  // a response without body
  EXPECT_STREQ(errbuf_, "");
  EXPECT_EQ(write_body("x"), VORNE_BAD_CONTENT_ENCODING);
  EXPECT_STREQ(errbuf_,
               "Unrecognized content encoding type. libvorn understands deflate, gzip content "
               "encodings.");
}

TEST_F(ContentTest, StackedCodingsDecodeInReverse) {
  const std::string plain = text_payload(5000);
  // Raw deflate is the inner layer and gzip the outer one, which matches the list order "deflate,
  // gzip". The gzip stage runs first and feeds its output to the deflate stage.
  const std::string twice = compress_with(compress_with(plain, kRawDeflate), kGzipWrapped);
  ASSERT_EQ(decode("deflate, gzip", {twice}), VORNE_OK);
  EXPECT_EQ(capture_.body, plain);
}

// Chunks of one byte hand the stages one byte at a time; raw deflate must
// still be told from zlib-wrapped.
TEST_F(ContentTest, ChunkedGzipAndRawDeflateThroughTheChunkDecoder) {
  const std::string plain = text_payload(2000);
  for (const auto &[list, bits] : {std::pair{"gzip, chunked", kGzipWrapped},
                                   std::pair{"deflate, chunked", kRawDeflate}}) {
    reset_transfer();
    x()->set.http_transfer_encoding = true;
    // Both rounds use the same chunk_, which the first round leaves at its end state, so the
    // builder has to restart it.
    ASSERT_EQ(build(list, true), VORNE_OK);
    ASSERT_TRUE(chunked_);
    std::string body;
    for (char ch : compress_with(plain, bits)) {
      // Each coded byte becomes a chunk of its own, for instance "1", CRLF, the byte, CRLF; the
      // chunk of size 0 added after the loop ends the body.
      body += "1\r\n";
      body += ch;
      body += "\r\n";
    }
    body += "0\r\n\r\n";
    size_t n = 0;
    VornCode wr = VORNE_OK;
    EXPECT_EQ(http_chunked_decode(x(), &chunk_, body.data(), body.size(), &n, &wr), CHUNK_END)
        << list << " " << wr;
    EXPECT_EQ(capture_.body, plain) << list;
  }
}

TEST_F(ContentTest, WriterFailureEndsTheStream) {
  const std::string gz = compress_with(noisy_payload(50000), kGzipWrapped);
  reset_transfer();
  ASSERT_EQ(build("gzip"), VORNE_OK);
  capture_.fail_at = 1;
  capture_.fail_code = VORNE_ABORTED_BY_CALLBACK;
  // The writer's own code comes back unchanged and is not turned into a decoding error.
  EXPECT_EQ(write_body(gz), VORNE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(write_body("more"), VORNE_WRITE_ERROR);  // the stream is closed
}

// One stream and one output buffer per stage: blocks after the first
// allocate nothing.
TEST_F(ContentTest, NothingIsAllocatedPerBlock) {
  const std::string plain = noisy_payload(300000);
  for (const auto &[list, bits] :
       {std::pair{"gzip", kGzipWrapped}, std::pair{"deflate", kRawDeflate}}) {
    const std::string coded = compress_with(plain, bits);
    reset_transfer();
    ASSERT_EQ(build(list), VORNE_OK);
    // The first block is written before counting starts, so that anything set up on first use is
    // already there.
    ASSERT_EQ(write_body(coded.substr(0, 1000)), VORNE_OK);
    alloc_test::arm(0);
    // The substr copies in the loop use the heap as well, so the equality below holds only while
    // allocations() leaves the test's own strings out.
    long before = alloc_test::allocations();
    for (size_t at = 1000; at < coded.size(); at += 1000) {
      ASSERT_EQ(write_body(coded.substr(at, 1000)), VORNE_OK);
    }
    EXPECT_EQ(alloc_test::allocations(), before) << list;
    EXPECT_EQ(capture_.body == plain, true) << list;
  }
}

TEST_F(ContentTest, AllocationFailureSweep) {
  const std::string plain = text_payload(3000);
  const struct {
    const char *list;
    std::string coded;
  } cases[] = {
      {"gzip", compress_with(plain, kGzipWrapped)},
      {"deflate", compress_with(plain, kZlibWrapped)},
      {"deflate", compress_with(plain, kRawDeflate)},  // the raw retry opens a second stream
      {"identity, gzip", compress_with(plain, kGzipWrapped)},
  };
  for (const auto &c : cases) {
    long points = alloc_test::sweep([&]() {
      // The lambda is run repeatedly, so it starts from a fresh transfer and frees its stack on
      // success and on failure alike.
      reset_transfer();
      VornCode r = build(c.list);
      if (r == VORNE_OK) {
        r = write_body(c.coded);
      }
      // A run that reports success with a wrong body is turned into an error, so that output lost
      // after a failed allocation cannot pass as a good run.
      if (r == VORNE_OK && capture_.body != plain) {
        r = VORNE_WRITE_ERROR;
      }
      free_stack();
      return static_cast<int>(r);
    });
    EXPECT_GT(points, 2) << c.list;
  }
}

}  // namespace
