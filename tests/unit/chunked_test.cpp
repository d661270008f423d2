// chunked_test.cpp: the chunked transfer decoder, whole and split at every
// byte, with trailers, limits, raw mode and writer failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "decode_fixture.h"
#include "web/chunked.h"
#include "web/http_response.h"

namespace {

using decode_test::DecodeFixture;

// The result of one complete decode. The defaulted == compares all five fields, so two ways of
// cutting the same input match only if result, body, trailers, data count and excess all agree.
struct Outcome {
  int result = CHUNK_MORE;
  std::string body;
  std::vector<std::string> trailers;
  size_t data_len = 0;
  size_t excess = 0;  // bytes after the end, in this block and any not fed
  bool operator==(const Outcome &) const = default;
};

// gtest finds this through argument-dependent lookup and prints both sides with it when a
// comparison of outcomes fails.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << "{result " << o.result << ", body \"" << o.body << "\", " << o.trailers.size()
     << " trailers, data " << o.data_len << ", excess " << o.excess << "}";
  return os;
}

class ChunkedTest : public DecodeFixture {
 protected:
  void SetUp() override {
    DecodeFixture::SetUp();
    chunked_decoder_reset(&ch_);
  }
  void TearDown() override {
    chunked_decoder_free(&ch_);
    DecodeFixture::TearDown();
  }

  // Feeds the pieces in order to a fresh decoder and the capture.
  Outcome run(const std::vector<std::string> &pieces) {
    reset_transfer();
    chunked_decoder_reset(&ch_);
    // Cleared so that the excess read after CHUNK_END can only come from this run.
    ch_.size_left = 0;
    Outcome o;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // 99 and VORNE_AGAIN are marks the decoder has to overwrite on each call, even for an empty
      // piece. A count left unset would add 99 to the sum, and a code left unset fails the
      // VORNE_OK check below.
      size_t data_len = 99;
      VornCode wr = VORNE_AGAIN;
      ChunkResult r =
          http_chunked_decode(x(), &ch_, pieces[i].data(), pieces[i].size(), &data_len, &wr);
      o.data_len += data_len;
      o.result = r;
      if (r != CHUNK_WRITER_FAILED) {
        EXPECT_EQ(wr, VORNE_OK);
      }
      if (r == CHUNK_END) {
        // size_left covers only the unread rest of the piece that held the end, so the pieces
        // never fed are added. For the 17 bytes after the end in the "excess" case, the whole
        // input gives 17 + 0 and the byte-at-a-time run gives 0 + 17 pieces of one byte, which
        // keeps the two outcomes equal.
        o.excess = static_cast<size_t>(ch_.size_left);
        for (size_t j = i + 1; j < pieces.size(); ++j) {
          o.excess += pieces[j].size();
        }
      }
      // CHUNK_END and the errors are both final, so no further piece is fed after either.
      if (r != CHUNK_MORE) {
        break;
      }
    }
    o.body = capture_.body;
    o.trailers = capture_.headers;
    // A line from the chunked trailer must reach the writer marked as header and trailer at once,
    // with no other bit set.
    for (unsigned kinds : capture_.header_kinds) {
      EXPECT_EQ(kinds, unsigned{WRITE_KIND_HEADER | WRITE_KIND_TRAILER});
    }
    return o;
  }
  Outcome run_whole(const std::string &in) { return run({in}); }

  // Value-initialised here. chunked_decoder_reset keeps the trailer storage between transfers, and
  // chunked_decoder_free in TearDown gives it up.
  ChunkDecoder ch_{};
};

// An input with its expected outcome. The data count has no field because for good and unfinished
// inputs it equals the body's length.
struct ChunkCase {
  const char *name;
  std::string input;
  int result;
  std::string body;
  std::vector<std::string> trailers;
  size_t excess;
};

const std::string kLongTrailerOk = "X: " + std::string(4090, 'v');   // 4093 + CR LF + NUL = cap
const std::string kLongTrailerBad = "X: " + std::string(4091, 'v');  // one byte more

// Rows that fail still list what was delivered before the fault: "second_size_bad" expects "hello"
// and then an error. Sixteen digits pass the length check, so 8000000000000000, one above the
// largest signed 64-bit value, is an illegal number and not a too long one. The NUL in
// "trailer_with_nul" is added as a separate string, since a literal converted to std::string would
// end at it.
const ChunkCase kChunkCases[] = {
    {"simple", "5\r\nhello\r\n0\r\n\r\n", CHUNK_END, "hello", {}, 0},
    {"two_chunks_upper_lower_hex", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", CHUNK_END,
     "0123456789abcdefghijk", {}, 0},
    // Sixteen digits are fine; leading zeros count as digits.
    {"sixteen_digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", CHUNK_END, "abc", {}, 0},
    {"seventeen_digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", CHUNK_TOO_LONG_HEX, "", {}, 0},
    // The largest signed size is accepted: the body is merely unfinished.
    {"largest_size", "7fffffffffffffff\r\nabc", CHUNK_MORE, "abc", {}, 0},
    {"size_overflows_signed", "8000000000000000\r\nabc", CHUNK_ILLEGAL_HEX, "", {}, 0},
    {"size_all_f", "FFFFFFFFFFFFFFFF\r\n", CHUNK_ILLEGAL_HEX, "", {}, 0},
    {"extension", "5;name=value\r\nhello\r\n0;last=1\r\n\r\n", CHUNK_END, "hello", {}, 0},
    {"extension_after_space", "5 ; q=\"a;b\"\r\nhello\r\n0\r\n\r\n", CHUNK_END, "hello", {}, 0},
    {"non_hex_start", "G\r\nhello\r\n", CHUNK_ILLEGAL_HEX, "", {}, 0},
    {"empty_size_line", "\r\nhello\r\n", CHUNK_ILLEGAL_HEX, "", {}, 0},
    {"space_before_size", " 5\r\nhello\r\n", CHUNK_ILLEGAL_HEX, "", {}, 0},
    {"second_size_bad", "5\r\nhello\r\nZ\r\n", CHUNK_ILLEGAL_HEX, "hello", {}, 0},
    {"chunk_not_followed_by_crlf", "5\r\nhelloX\r\n0\r\n\r\n", CHUNK_BAD_CHUNK, "hello", {}, 0},
    // Bare LFs are taken as line ends throughout.
    {"missing_cr", "5\nhello\n0\n\n", CHUNK_END, "hello", {}, 0},
    {"extra_cr_after_data", "5\r\nhello\r\r\n0\r\n\r\n", CHUNK_END, "hello", {}, 0},
    {"zero_digits", "000\r\n\r\n", CHUNK_END, "", {}, 0},
    {"trailers", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: two\r\n\r\n", CHUNK_END, "abc",
     {"X-A: 1\r\n", "X-B: two\r\n"}, 0},
    {"trailers_bare_lf", "0\nX-A: 1\nX-B: 2\n\n", CHUNK_END, "", {"X-A: 1\r\n", "X-B: 2\r\n"}, 0},
    {"trailer_cr_then_junk", "0\r\nX-A: 1\rY\r\n\r\n", CHUNK_BAD_CHUNK, "", {"X-A: 1\r\n"}, 0},
    {"last_line_cr_cr", "0\r\n\r\r", CHUNK_BAD_CHUNK, "", {}, 0},
    {"trailer_at_cap", "0\r\n" + kLongTrailerOk + "\r\n\r\n", CHUNK_END, "",
     {kLongTrailerOk + "\r\n"}, 0},
    // A line past the cap is the server's fault, not a shortage of memory.
    {"trailer_over_cap", "0\r\n" + kLongTrailerBad + "\r\n\r\n", CHUNK_TOO_LONG_TRAILER, "", {},
     0},
    {"trailer_far_over_cap", "0\r\n" + std::string(5000, 't') + "\r\n\r\n",
     CHUNK_TOO_LONG_TRAILER, "", {}, 0},
    // Trailers go where headers go: a line must be a header or continue one.
    {"trailer_without_colon", "0\r\nX-A: 1\r\nno colon\r\n\r\n", CHUNK_BAD_TRAILER, "",
     {"X-A: 1\r\n"}, 0},
    {"trailer_without_name", "0\r\n: v\r\n\r\n", CHUNK_BAD_TRAILER, "", {}, 0},
    {"trailer_with_nul", "0\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n", CHUNK_BAD_TRAILER,
     "", {}, 0},
    {"trailer_continued", "0\r\nX-A: 1\r\n  more\r\n\r\n", CHUNK_END, "",
     {"X-A: 1\r\n", "  more\r\n"}, 0},
    // Bytes after the end are reported, never delivered.
    {"excess", "2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", CHUNK_END, "ok", {}, 17},
    {"excess_after_trailer", "0\r\nT: v\r\n\r\nzz", CHUNK_END, "", {"T: v\r\n"}, 2},
    {"unfinished_data", "5\r\nhel", CHUNK_MORE, "hel", {}, 0},
    {"unfinished_size_line", "5;ext=", CHUNK_MORE, "", {}, 0},
    {"unfinished_trailer", "0\r\nX-A: 1", CHUNK_MORE, "", {}, 0},
};

// Makes gtest show the row's name; without a printer it would dump the raw bytes of the struct.
void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one the fixture already has.
class ChunkTableTest : public ChunkedTest, public testing::WithParamInterface<ChunkCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ChunkTableTest, testing::ValuesIn(kChunkCases),
                         [](const testing::TestParamInfo<ChunkCase> &info) {
                           // gtest accepts only letters, digits and underscores here and needs
                           // each name to be unique, so a new row's name must keep to that.
                           return std::string(info.param.name);
                         });

TEST_P(ChunkTableTest, DecodesWholeAndAtEverySplit) {
  const ChunkCase &c = GetParam();
  Outcome whole = run_whole(c.input);
  EXPECT_EQ(whole.result, c.result);
  EXPECT_EQ(whole.body, c.body);
  EXPECT_EQ(whole.trailers, c.trailers);
  EXPECT_EQ(whole.excess, c.excess);
  // For errors the table gives no data count, but the comparisons below still require the same
  // count from every split.
  if (c.result == CHUNK_END || c.result == CHUNK_MORE) {
    EXPECT_EQ(whole.data_len, c.body.size());
  }
  // Byte at a time.
  std::vector<std::string> bytes;
  // Walks the string's full length, so a NUL in the input becomes a piece of its own like any
  // other byte.
  for (char ch : c.input) {
    bytes.emplace_back(1, ch);
  }
  EXPECT_EQ(run(bytes), whole) << "byte at a time";
  // Every two-way split, empty pieces included.
  for (size_t cut = 0; cut <= c.input.size(); ++cut) {
    Outcome split = run({c.input.substr(0, cut), c.input.substr(cut)});
    ASSERT_EQ(split, whole) << "split at " << cut;
  }
}

TEST_F(ChunkedTest, ErrorTexts) {
  // The last two rows are bare numbers and expect the "OK" text. CHUNK_WRITER_FAILED has an empty
  // text; its cause is the writer's own code, handed out beside the result.
  const std::pair<int, const char *> texts[] = {
      {CHUNK_END, "OK"},
      {CHUNK_MORE, "OK"},
      {CHUNK_TOO_LONG_HEX, "Too long hexadecimal number"},
      {CHUNK_ILLEGAL_HEX, "Illegal or missing hexadecimal sequence"},
      {CHUNK_BAD_CHUNK, "Malformed encoding found"},
      {CHUNK_BAD_ENCODING, "Bad content-encoding found"},
      {CHUNK_OUT_OF_MEMORY, "Out of memory"},
      {CHUNK_WRITER_FAILED, ""},
      {CHUNK_TOO_LONG_TRAILER, "Too long trailer line"},
      {CHUNK_BAD_TRAILER, "Malformed trailer line"},
      {9, "OK"},
      {-2, "OK"},
  };
  for (const auto &[kind, text] : texts) {
    EXPECT_STREQ(http_chunked_error_text(kind), text) << kind;
  }
}

// Chunk data reaches the writers in place: one write per chunk piece.
TEST_F(ChunkedTest, DataIsDeliveredOnePieceAtATime) {
  Outcome o = run({"4\r\nab", "cd\r\n3\r\nxyz\r\n0\r\n\r\n"});
  EXPECT_EQ(o.result, CHUNK_END);
  // "ab" ends the first block and "cd" opens the second, so one chunk of four takes two writes.
  // "xyz" lies within one block and takes one.
  EXPECT_EQ(capture_.body_calls, (std::vector<size_t>{2, 2, 3}));
}

TEST_F(ChunkedTest, RawModeDeliversTheBodyAsReceived) {
  const std::string body = "5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n";
  // The loop stops short of body.size(), since a first block holding the full body would return
  // CHUNK_END where CHUNK_MORE is asserted.
  for (size_t cut = 0; cut < body.size(); ++cut) {  // the end lies in the second block
    reset_transfer();
    x()->set.http_te_skip = true;
    chunked_decoder_reset(&ch_);
    std::string first = body.substr(0, cut);
    std::string second = body.substr(cut) + "EXTRA";
    size_t n1 = 0, n2 = 0;
    VornCode wr = VORNE_OK;
    ASSERT_EQ(http_chunked_decode(x(), &ch_, first.data(), first.size(), &n1, &wr), CHUNK_MORE);
    ASSERT_EQ(http_chunked_decode(x(), &ch_, second.data(), second.size(), &n2, &wr), CHUNK_END);
    EXPECT_EQ(capture_.body, body) << "split at " << cut;  // size lines in, excess out
    EXPECT_TRUE(capture_.headers.empty());                // no trailer headers
    // The counts cover decoded chunk data alone, the five bytes of "hello", although the writer
    // received size lines and trailer as well.
    EXPECT_EQ(n1 + n2, 5u);
    // The five bytes of "EXTRA", left unread in the second block.
    EXPECT_EQ(ch_.size_left, 5);
  }
}

TEST_F(ChunkedTest, IgnoredBodyStillDeliversTrailers) {
  reset_transfer();
  x()->req.ignore_body = true;
  chunked_decoder_reset(&ch_);
  const std::string in = "3\r\nabc\r\n0\r\nT: v\r\n\r\n";
  size_t n = 0;
  VornCode wr = VORNE_OK;
  EXPECT_EQ(http_chunked_decode(x(), &ch_, in.data(), in.size(), &n, &wr), CHUNK_END);
  EXPECT_EQ(capture_.body, "");
  // Ignored data is still decoded and counted; it just never reaches the writer.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(capture_.headers, (std::vector<std::string>{"T: v\r\n"}));
}

TEST_F(ChunkedTest, WriterFailureIsPassedOut) {
  struct {
    const char *input;
    // Counts writes from 0, body and trailer alike. The second input makes no body write, so its
    // trailer is write 0; in the third, write 1 is "def".
    long fail_at;
    bool raw;
  } cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", 0, false},          // the body write
      {"0\r\nT: v\r\n\r\n", 0, false},              // the trailer write
      {"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 1, false},  // a later body write
      {"3\r\nabc\r\n0\r\n\r\n", 0, true},           // the raw write
  };
  for (const auto &c : cases) {
    reset_transfer();
    x()->set.http_te_skip = c.raw;
    capture_.fail_at = c.fail_at;
    capture_.fail_code = VORNE_ABORTED_BY_CALLBACK;
    chunked_decoder_reset(&ch_);
    size_t n = 0;
    VornCode wr = VORNE_OK;
    std::string in = c.input;
    EXPECT_EQ(http_chunked_decode(x(), &ch_, in.data(), in.size(), &n, &wr), CHUNK_WRITER_FAILED)
        << c.input;
    EXPECT_EQ(wr, VORNE_ABORTED_BY_CALLBACK) << c.input;
  }
}

// After the end the decoder restarts for the next response on the
// connection; the trailer buffer's storage is reused, and plain chunks
// allocate nothing at all.
// Trailer lines are counted like the lines of the head: a server that
// sends them for ever meets the transfer's limit, and what passes it is
// never delivered or kept.
TEST_F(ChunkedTest, TrailersCountAgainstTheHeaderLimits) {
  reset_transfer();
  // Leaves room for ten bytes. "X-A: 1" with CR LF takes 8 and fits; "X-B: 2222" with CR LF takes
  // 11 and brings the total to 9 past the limit, which is the 6144009 in the message.
  x()->info.header_size = static_cast<long>(kHttpTransferHeadersMax) - 10;
  const std::string in = "0\r\nX-A: 1\r\nX-B: 2222\r\n\r\n";
  size_t data_len = 0;
  VornCode wr = VORNE_OK;
  EXPECT_EQ(http_chunked_decode(x(), &ch_, in.data(), in.size(), &data_len, &wr),
            CHUNK_WRITER_FAILED);
  EXPECT_EQ(wr, VORNE_RECV_ERROR);
  EXPECT_EQ(capture_.headers, std::vector<std::string>{"X-A: 1\r\n"});
  EXPECT_STREQ(errbuf_, "Too large response headers: 6144009 > 6144000");
  // The refused line stays in the total: -10 + 8 + 11 = 9.
  EXPECT_EQ(x()->info.header_size, static_cast<long>(kHttpTransferHeadersMax) + 9);
}

TEST_F(ChunkedTest, NothingIsAllocatedPerChunk) {
  std::string many;
  for (int i = 0; i < 200; ++i) {
    many += "1\r\nx\r\n";
  }
  many += "0\r\nT: v\r\n\r\n";
  size_t n = 0;
  VornCode wr = VORNE_OK;
  // This pass is kept out of the count because it may have to allocate the trailer buffer. The
  // rounds below reset the decoder without freeing it, so that storage is there for them.
  ASSERT_EQ(http_chunked_decode(x(), &ch_, many.data(), many.size(), &n, &wr), CHUNK_END);
  alloc_test::arm(0);
  long before = alloc_test::allocations();
  for (int round = 0; round < 3; ++round) {
    chunked_decoder_reset(&ch_);
    ASSERT_EQ(http_chunked_decode(x(), &ch_, many.data(), many.size(), &n, &wr), CHUNK_END);
  }
  EXPECT_EQ(alloc_test::allocations(), before);
  // One trailer from the first pass and one from each of the three rounds.
  EXPECT_EQ(capture_.headers.size(), 4u);
}

TEST_F(ChunkedTest, AllocationFailureSweep) {
  const std::string in = "3\r\nabc\r\n0\r\nX-Long-Trailer: " + std::string(300, 'v') +
                         "\r\nX-B: 2\r\n\r\n";
  long points = alloc_test::sweep([&]() {
    // A decoder of its own for each run, freed before the result is judged. The fixture's ch_
    // could carry a trailer buffer from one run to the next and so hide allocations.
    ChunkDecoder ch{};
    chunked_decoder_reset(&ch);
    size_t n = 0;
    VornCode wr = VORNE_OK;
    ChunkResult r = http_chunked_decode(x(), &ch, in.data(), in.size(), &n, &wr);
    chunked_decoder_free(&ch);
    if (r == CHUNK_OUT_OF_MEMORY) {
      // The decoder has its own result values, so they are mapped to the codes the sweep receives.
      // Any result besides success and lack of memory becomes -1.
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    return r == CHUNK_END ? static_cast<int>(VORNE_OK) : -1;
  });
  // Without this the test would also pass if the input never caused an allocation.
  EXPECT_GT(points, 0);
}

}  // namespace
