// creader_test.cpp: the upload reader stack: stage order by phase, line-end
// conversion and chunk framing sizes, trailers, pause and abort from the read
// callback, rewind, and instances beyond the transfer's own storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "fakes.h"
#include "engine/creader.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/connect.h"
#include "util/strlist.h"
#include "web/chunked.h"

namespace {

using Source = fake::ReadSource;
constexpr auto source_read = fake::read_source;

const ProtocolHandler kNetworked = {.scheme = "UP"};
const ProtocolHandler kNoNetwork = {.scheme = "FILE", .flags = PROTO_FLAG_NO_NETWORK};

// A zeroed transfer whose read callback is src_, with no multi handle.
class ReaderTest : public testing::Test {
 protected:
  // Each test starts as a PUT, because readers_rewind does nothing for a GET. Messages land in
  // errbuf_, and the read callback gets the address of src_, so a test may change or reassign src_
  // at any time without wiring it up again.
  void SetUp() override {
    xfer_ = std::make_unique<TransferHandle>();
    conn_ = std::make_unique<Connection>();
    conn_->handler = &kNetworked;
    x()->magic = TRANSFER_HANDLE_MAGIC;
    x()->conn = conn_.get();
    x()->set.errorbuffer = errbuf_;
    x()->req.fread_func = source_read;
    x()->req.fread_in = &src_;
    x()->req.infilesize = -1;
    x()->req.method = REQUEST_PUT;
  }
  // Runs while xfer_ and conn_ still exist; the stages have to go before the transfer that holds
  // them.
  void TearDown() override { client_readers_free(x()); }
  TransferHandle *x() { return xfer_.get(); }

  // Reads the stack with `room` bytes per read until it ends (or nothing
  // comes without an end); each piece is one entry of *pieces.
  VornCode drain(size_t room, std::string *out, std::vector<std::string> *pieces = nullptr,
                 bool *ended = nullptr) {
    // Text is appended to *out and *pieces, not cleared first, so two calls in a row collect one
    // stream, as the pause test needs. *ended is written only when the result is VORNE_OK.
    std::vector<char> buf(room);
    for (int guard = 0; guard < 10000; ++guard) {
      ReadPiece piece;
      VornCode rc = readers_read(x(), buf.data(), room, &piece);
      if (rc != VORNE_OK) {
        return rc;
      }
      // A piece need not begin at the first byte of buf, so both of its ends are checked against
      // the buffer instead of comparing piece.data with buf.
      EXPECT_GE(piece.data, buf.data());
      EXPECT_LE(piece.data + piece.len, buf.data() + room);
      out->append(piece.data, piece.len);
      if (pieces && piece.len) {
        pieces->emplace_back(piece.data, piece.len);
      }
      // An empty read without eos means that nothing is available now, as after a pause. Reading
      // on would spin until the guard runs out, so it counts as a normal stop and *ended tells the
      // two cases apart.
      if (piece.eos || (!piece.len && !piece.eos)) {
        if (ended) {
          *ended = piece.eos;
        }
        return VORNE_OK;
      }
    }
    ADD_FAILURE() << "the stack never ended";
    return VORNE_OK;
  }
  // Walks from the head, the stage a read enters first, down to the source, so the list is in call
  // order. Bytes travel the other way, from the last name to the first.
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (ClientReader *r = x()->readers.head; r; r = r->next) {
      n.push_back(r->type->name);
    }
    return n;
  }

  std::unique_ptr<TransferHandle> xfer_;
  std::unique_ptr<Connection> conn_;
  Source src_;
  char errbuf_[256] = {};
};

// A source of its own and a stage that tags what passes it.
struct TagReader {
  // Has to stay the first member: the callbacks get a ClientReader pointer and cast it to the
  // whole TagReader.
  ClientReader base;
  char tag;
};
// Asks the next stage for one byte less than the room, which keeps a place for the mark after the
// piece: "abc" becomes "abc!". The room must therefore be at least 1. Empty pieces pass unmarked,
// so a pause or a bare end stays empty.
VornCode tag_read(TransferHandle *x, ClientReader *r, char *buf, size_t room, ReadPiece *out) {
  VornCode rc = reader_read_next(x, r, buf, room - 1, out);
  if (rc == VORNE_OK && out->len) {
    out->data[out->len++] = reinterpret_cast<TagReader *>(r)->tag;
  }
  return rc;
}
// instance_size covers the whole TagReader and not just its base, since the tag lives in the same
// block. Flags of 0 keep this stage from counting as framed.
const ClientReaderType kTagType = {.name = "tag",
                                   .flags = 0,
                                   .init = nullptr,
                                   .read = tag_read,
                                   .rewind = nullptr,
                                   .close = nullptr,
                                   .instance_size = sizeof(TagReader)};
// Gives its tag as a single byte on the first call and an empty piece with eos on the next. It
// never calls reader_read_next, so whatever stands behind it is not read.
VornCode fixed_read(TransferHandle *, ClientReader *r, char *buf, size_t, ReadPiece *out) {
  auto *t = reinterpret_cast<TagReader *>(r);
  *out = ReadPiece{buf, 0, t->tag == 0};
  if (t->tag) {
    buf[out->len++] = t->tag;
    // Zero marks the byte as spent, and the eos value set at the top of the next call depends on
    // it.
    t->tag = 0;
  }
  return VORNE_OK;
}
const ClientReaderType kFixedSourceType = {.name = "fixed",
                                           .flags = 0,
                                           .init = nullptr,
                                           .read = fixed_read,
                                           .rewind = nullptr,
                                           .close = nullptr,
                                           .instance_size = sizeof(TagReader)};

// The tag is set between creation and adding, so the stage is complete before any read can reach
// it. Once added, the stage belongs to the stack and is released by client_readers_free; callers
// must not free the returned pointer.
TagReader *add_tagged(TransferHandle *x, const ClientReaderType *type, uint32_t phase, char tag) {
  ClientReader *r = nullptr;
  EXPECT_EQ(reader_create(&r, x, type, phase), VORNE_OK);
  reinterpret_cast<TagReader *>(r)->tag = tag;
  EXPECT_EQ(reader_add(x, r), VORNE_OK);
  return reinterpret_cast<TagReader *>(r);
}

TEST_F(ReaderTest, StagesRunInPhaseOrder) {
  src_.data = "abc";
  // The stages are added out of their running order on purpose: chunking goes in before the
  // line-end and protocol stages that have to feed it.
  ASSERT_EQ(chunked_reader_add(x()), VORNE_OK);
  ASSERT_EQ(readers_add_line_ends(x()), VORNE_OK);
  ASSERT_EQ(readers_add_line_ends(x()), VORNE_OK);  // once is enough
  add_tagged(x(), &kTagType, READER_PHASE_PROTOCOL, '!');
  add_tagged(x(), &kTagType, READER_PHASE_RAW, '#');
  // A new stage of a phase already present runs before the existing one.
  add_tagged(x(), &kTagType, READER_PHASE_RAW, '$');
  // The first two tags are the raw ones, '$' and then '#'; the third is the protocol stage '!'.
  // Chunking sits between them, and the read callback comes last.
  EXPECT_EQ(names(), (std::vector<std::string>{"tag", "tag", "chunked", "tag", "crlf", "client"}));
  std::string out;
  std::vector<std::string> pieces;
  ASSERT_EQ(drain(64, &out, &pieces), VORNE_OK);
  // The protocol stage's mark is inside the chunk; the raw ones frame it.
  ASSERT_FALSE(pieces.empty());
  // The source gives "abc", '!' makes it 4 bytes, and chunking writes that 4 as the size. On the
  // way out '#' is appended before '$', because the head stage is called first but adds its mark
  // last.
  EXPECT_EQ(pieces[0], "4\r\nabc!\r\n#$");
  EXPECT_TRUE(readers_have_flag(x(), READER_FLAG_FRAMED));
}

TEST_F(ReaderTest, AnAddedSourceStandsInFrontOfTheReadCallback) {
  src_.data = "never read";
  add_tagged(x(), &kFixedSourceType, READER_PHASE_CLIENT, 'Z');
  std::string out;
  ASSERT_EQ(drain(64, &out), VORNE_OK);
  EXPECT_EQ(out, "Z");
  // No call at all reached the callback, which shows more than the output alone: a source that was
  // read and dropped would also leave just "Z".
  EXPECT_EQ(src_.calls, 0);
  EXPECT_FALSE(readers_have_flag(x(), READER_FLAG_FRAMED));
}

struct SizeCase {
  const char *name;
  std::string data;
  // SIZE_MAX leaves the room as the only limit on a call.
  size_t piece;   // read callback bytes per call
  size_t room;    // bytes per read of the stack
  bool chunked;
  bool crlf;      // VORNOPT_CRLF
  bool ascii;     // ASCII mode
  // An end that arrives with an empty piece is not listed, since drain records only pieces with
  // bytes.
  std::vector<std::string> want;  // the pieces the stack gives
};

class ReaderSizeTest : public ReaderTest, public testing::WithParamInterface<SizeCase> {};

// The expected pieces follow from room and framing. Five LFs at room 4 are read 2, 2 and 1 at a
// time and double to 4, 4 and 2 bytes. 300 data bytes give the size 12c, as 256 + 32 + 12 is 300.
// The last chunk comes as a piece of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderSizeTest,
    testing::Values(
        SizeCase{"plain", "hello", SIZE_MAX, 64, false, false, false, {"hello"}},
        SizeCase{"crlf", "a\nb\n", SIZE_MAX, 64, false, true, false, {"a\r\nb\r\n"}},
        // Conversion asks for half the room, so every piece fits after it.
        SizeCase{"crlf_halves_the_room", "\n\n\n\n\n", SIZE_MAX, 4, false, true, false,
                 {"\r\n\r\n", "\r\n\r\n", "\r\n"}},
        SizeCase{"chunked", "abc", SIZE_MAX, 64, true, false, false, {"3\r\nabc\r\n", "0\r\n\r\n"}},
        // Framing keeps 12 bytes of the room: 8 data bytes per chunk at 20.
        SizeCase{"chunked_small_room", "0123456789", SIZE_MAX, 20, true, false, false,
                 {"8\r\n01234567\r\n", "2\r\n89\r\n", "0\r\n\r\n"}},
        SizeCase{"chunked_sizes_in_hex", std::string(300, 'x'), SIZE_MAX, 1024, true, false,
                 false, {"12c\r\n" + std::string(300, 'x') + "\r\n", "0\r\n\r\n"}},
        // A chunk's size counts the CRs the conversion put in.
        SizeCase{"crlf_then_chunked", "a\nb", 2, 64, true, true, false,
                 {"3\r\na\r\n\r\n", "1\r\nb\r\n", "0\r\n\r\n"}},
        SizeCase{"ascii", "x\n", SIZE_MAX, 64, false, false, true, {"x\r\n"}}),
    [](const testing::TestParamInfo<SizeCase> &i) { return std::string(i.param.name); });

TEST_P(ReaderSizeTest, GivesTheFramedAndConvertedBytes) {
  const SizeCase &c = GetParam();
  src_.data = c.data;
  src_.piece = c.piece;
  // Both switches are set before readers_add_line_ends is called, as that call has to find them in
  // place.
  x()->set.crlf = c.crlf;
  x()->req.ascii = c.ascii;
  ASSERT_EQ(readers_add_line_ends(x()), VORNE_OK);  // as the transfer loop does
  // Chunking is added after the conversion here and before it in StagesRunInPhaseOrder; the phase
  // and not the order of the calls decides which runs first.
  if (c.chunked) {
    ASSERT_EQ(chunked_reader_add(x()), VORNE_OK);
  }
  std::string out;
  std::vector<std::string> pieces;
  bool ended = false;
  ASSERT_EQ(drain(c.room, &out, &pieces, &ended), VORNE_OK);
  EXPECT_TRUE(ended);
  EXPECT_EQ(pieces, c.want);
}

TEST_F(ReaderTest, AsciiModeRaisesAKnownSizeByTheCrsAdded) {
  src_.data = "a\nb\n";
  x()->req.ascii = true;
  x()->req.infilesize = 4;
  ASSERT_EQ(readers_add_line_ends(x()), VORNE_OK);
  std::string out;
  ASSERT_EQ(drain(64, &out), VORNE_OK);
  EXPECT_EQ(out, "a\r\nb\r\n");
  // Two LFs gain a CR each, so the 4 bytes announced become the 6 that were really sent. The size
  // is checked after the drain, once the whole body has passed the conversion.
  EXPECT_EQ(x()->req.infilesize, 6);
  // With VORNOPT_CRLF the caller counted its line ends itself.
  client_readers_free(x());
  src_ = Source{"a\n"};
  // req.ascii is still true from the first half, so this also shows that the option wins when both
  // are set: the size stays 2 although 3 bytes go out.
  x()->set.crlf = true;
  x()->req.infilesize = 2;
  ASSERT_EQ(readers_add_line_ends(x()), VORNE_OK);
  out.clear();
  ASSERT_EQ(drain(64, &out), VORNE_OK);
  EXPECT_EQ(x()->req.infilesize, 2);
}

// Protocols that read the stack in a loop of their own get the bytes as the
// source gave them: only the transfer loop converts line ends.
TEST_F(ReaderTest, AProtocolsOwnLoopReadsWithoutConversion) {
  src_.data = "a\nb\n";
  x()->set.crlf = true;
  char buf[64];
  x()->req.upload_fromhere = buf;
  size_t count = 0;
  // The bytes are looked up through req.upload_fromhere afterwards, not through buf, since that
  // pointer is where the caller is to find them.
  ASSERT_EQ(upload_fill_buffer(x(), sizeof buf, &count), VORNE_OK);
  EXPECT_EQ(std::string(x()->req.upload_fromhere, count), "a\nb\n");
  // The crlf option alone converts nothing. Nobody called readers_add_line_ends here, so the
  // answer is false although set.crlf is true.
  EXPECT_FALSE(upload_converts_line_ends(x()));
  ASSERT_EQ(upload_fill_buffer(x(), sizeof buf, &count), VORNE_OK);
  EXPECT_EQ(count, 0u);  // the end
}

// ---- Trailers ----

int g_trailer_calls = 0;
int trailers_two(StringList **list, void *) {
  // Counts the calls so that the rewind test can tell that the trailers were asked for again.
  ++g_trailer_calls;
  *list = vorn_strlist_append(*list, "X-A: 1");
  *list = vorn_strlist_append(*list, "bad");  // no "Name: value": left out
  *list = vorn_strlist_append(*list, "X-B: two");
  return VORN_TRAILERFUNC_OK;
}
int trailers_none(StringList **, void *) { return VORN_TRAILERFUNC_OK; }
int trailers_refuse(StringList **, void *) { return VORN_TRAILERFUNC_ABORT; }

struct TrailerCase {
  const char *name;
  vorn_trailer_callback callback;
  bool crlf;
  std::string want;
};

class ReaderTrailerTest : public ReaderTest, public testing::WithParamInterface<TrailerCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderTrailerTest,
    testing::Values(
        // The trailers take the place of the last chunk's closing line end.
        TrailerCase{"two", trailers_two, false, "1\r\nz\r\n0\r\nX-A: 1\r\nX-B: two\r\n\r\n"},
        TrailerCase{"empty_list", trailers_none, false, "1\r\nz\r\n0\r\n\r\n"},
        // The text ends its lines in LF, which the conversion makes CR LF.
        TrailerCase{"crlf", trailers_two, true, "1\r\nz\r\n0\r\nX-A: 1\r\nX-B: two\r\n\r\n"}),
    [](const testing::TestParamInfo<TrailerCase> &i) { return std::string(i.param.name); });

// The rows "two" and "crlf" want the same bytes: trailer lines end in a single CR LF whether or
// not the conversion is on, never in CR CR LF.
TEST_P(ReaderTrailerTest, FollowTheLastChunk) {
  const TrailerCase &c = GetParam();
  src_.data = "z";
  x()->set.trailer_callback = c.callback;
  x()->set.crlf = c.crlf;
  ASSERT_EQ(readers_add_line_ends(x()), VORNE_OK);
  ASSERT_EQ(chunked_reader_add(x()), VORNE_OK);
  std::string out;
  bool ended = false;
  ASSERT_EQ(drain(64, &out, nullptr, &ended), VORNE_OK);
  EXPECT_TRUE(ended);
  EXPECT_EQ(out, c.want);
}

TEST_F(ReaderTest, ARefusedTrailerCallbackAbortsTheUpload) {
  x()->set.trailer_callback = trailers_refuse;
  ASSERT_EQ(chunked_reader_add(x()), VORNE_OK);
  std::string out;
  EXPECT_EQ(drain(64, &out), VORNE_ABORTED_BY_CALLBACK);
  // The last chunk's size line was already handed out when the callback was asked for trailers, so
  // it stays in the output and the error comes with a later read.
  EXPECT_EQ(out, "0\r\n");
  EXPECT_STREQ(errbuf_, "operation aborted by trailing headers callback");
}

// ---- Answers of the read callback ----

TEST_F(ReaderTest, APauseGivesNothingAndLosesNothing) {
  src_.data = "abcdef";
  src_.piece = 2;
  // The first call gives "ab", the second pauses, and "cdef" is still in the source at that point.
  src_.pause_on_call = 2;
  ASSERT_EQ(chunked_reader_add(x()), VORNE_OK);
  std::string out;
  std::vector<std::string> pieces;
  // Starts as true so that the false checked below must have been written by drain.
  bool ended = true;
  ASSERT_EQ(drain(64, &out, &pieces, &ended), VORNE_OK);
  EXPECT_FALSE(ended);  // nothing now, and no end
  EXPECT_TRUE(x()->req.keepon & KEEP_SEND_PAUSE);
  EXPECT_EQ(pieces, (std::vector<std::string>{"2\r\nab\r\n"}));  // no empty chunk framed
  x()->req.keepon &= ~KEEP_SEND_PAUSE;  // what unpausing does
  ASSERT_EQ(drain(64, &out, &pieces, &ended), VORNE_OK);
  EXPECT_TRUE(ended);
  // Holds the output of both drains. The "ab" chunk appears once and "cd" follows directly, so the
  // pause neither repeated nor dropped bytes.
  EXPECT_EQ(out, "2\r\nab\r\n2\r\ncd\r\n2\r\nef\r\n0\r\n\r\n");
}

struct AnswerCase {
  const char *name;
  // Returned by the read callback in place of a byte count. The row with 65 is one more than the
  // room of 64 that the test offers.
  size_t answer;
  const ProtocolHandler *handler;
  VornCode want;
  const char *message;
};

class ReaderAnswerTest : public ReaderTest, public testing::WithParamInterface<AnswerCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderAnswerTest,
    testing::Values(AnswerCase{"abort", VORN_READ_ABORT, &kNetworked, VORNE_ABORTED_BY_CALLBACK,
                               "operation aborted by callback"},
                    AnswerCase{"more_than_the_room", 65, &kNetworked, VORNE_READ_ERROR,
                               "read function returned funny value"},
                    // A transfer without network cannot wait for a resume.
                    AnswerCase{"pause_without_network", VORN_READ_PAUSE, &kNoNetwork,
                               VORNE_READ_ERROR,
                               "Read callback asked for PAUSE when not supported"}),
    [](const testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

TEST_P(ReaderAnswerTest, EndsTheUploadWithItsMessage) {
  const AnswerCase &c = GetParam();
  src_.answer = c.answer;
  // Replaced before the first read, because the handler's PROTO_FLAG_NO_NETWORK decides whether a
  // pause is accepted.
  conn_->handler = c.handler;
  std::string out;
  EXPECT_EQ(drain(64, &out), c.want);
  EXPECT_STREQ(errbuf_, c.message);
  EXPECT_EQ(out, "");
}

// ---- Rewind ----

int g_seeks = 0;
int g_seek_answer = 0;
// Moves the source only when it is going to answer 0, which means success; any other answer leaves
// the position alone, like a seek that failed.
int seek_to(void *user, vorn_off_t offset, int origin) {
  ++g_seeks;
  if (!g_seek_answer) {
    static_cast<Source *>(user)->pos = static_cast<size_t>(offset);
  }
  EXPECT_EQ(origin, SEEK_SET);
  return g_seek_answer;
}

TEST_F(ReaderTest, RewindStartsSourceAndStagesOver) {
  src_.data = "abc";
  x()->set.seek_func = seek_to;
  x()->set.seek_client = &src_;
  x()->set.trailer_callback = trailers_two;
  // The counters and the answer are globals shared between tests, so they are set here and not
  // assumed to be zero.
  g_seeks = 0;
  g_seek_answer = 0;
  g_trailer_calls = 0;
  ASSERT_EQ(chunked_reader_add(x()), VORNE_OK);
  std::string first;
  ASSERT_EQ(drain(64, &first), VORNE_OK);
  // The stages stay in the stack: chunked_reader_add is not called again, yet the second drain is
  // framed like the first. Chunking therefore has to forget that it already sent its last chunk
  // and trailers.
  ASSERT_EQ(readers_rewind(x()), VORNE_OK);
  EXPECT_EQ(g_seeks, 1);
  std::string second;
  ASSERT_EQ(drain(64, &second), VORNE_OK);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first, "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: two\r\n\r\n");
  EXPECT_EQ(g_trailer_calls, 2);
}

TEST_F(ReaderTest, RewindFailures) {
  struct Row {
    int seek_answer;  // -1: no seek callback
    const char *message;
  } const rows[] = {
      {3, "seek callback returned error 3"},
      // A read callback of the caller's own, without a way back.
      {-1, "necessary data rewind wasn't possible"},
  };
  for (const Row &r : rows) {
    // Every row starts with no stages, an empty message and a re-armed error report, so the text
    // compared below comes from this row.
    client_readers_free(x());
    errbuf_[0] = '\0';
    error_report_rearm(x());
    x()->set.is_fread_set = true;
    x()->set.seek_func = r.seek_answer >= 0 ? seek_to : nullptr;
    x()->set.seek_client = &src_;
    g_seek_answer = r.seek_answer;
    EXPECT_EQ(readers_rewind(x()), VORNE_REWIND_FAILED) << r.message;
    EXPECT_STREQ(errbuf_, r.message);
  }
  // Nothing to rewind for a request without an upload.
  x()->req.method = REQUEST_GET;
  // The last row left no seek callback and is_fread_set on, which failed for a PUT; the method
  // alone turns the result into success.
  EXPECT_EQ(readers_rewind(x()), VORNE_OK);
}

// ---- Storage ----

struct BigReader {
  ClientReader base;
  // Twice the transfer's own reader storage, so an instance cannot fit there and has to be
  // allocated.
  char state[2 * kReaderStorageBytes];
};
int g_big_closed = 0;
void big_close(TransferHandle *, ClientReader *) { ++g_big_closed; }
// Uses reader_read_next itself as its read function, so data passes through unchanged and only the
// storage and the close call are under test.
const ClientReaderType kBigType = {.name = "big",
                                   .flags = 0,
                                   .init = nullptr,
                                   .read = reader_read_next,
                                   .rewind = nullptr,
                                   .close = big_close,
                                   .instance_size = sizeof(BigReader)};

TEST_F(ReaderTest, TheDefaultStackAllocatesNothing) {
  src_.data = "x";
  // Counted after src_.data is set and before the first stage is added. The vector inside drain is
  // made between the two counts, so the equality relies on alloc_test not counting it.
  long before = alloc_test::allocations();
  ASSERT_EQ(chunked_reader_add(x()), VORNE_OK);
  std::string out;
  ASSERT_EQ(drain(64, &out), VORNE_OK);
  EXPECT_EQ(alloc_test::allocations(), before);
  EXPECT_TRUE(x()->readers.head->in_place);
}

TEST_F(ReaderTest, ALargeStageIsAllocatedAndFreed) {
  src_.data = "data";
  g_big_closed = 0;
  // The body can run more than once, with allocations failing, so each pass has to leave nothing
  // behind for the next one.
  alloc_test::sweep([&] {
    ClientReader *r = nullptr;
    VornCode rc = reader_create(&r, x(), &kBigType, READER_PHASE_PROTOCOL);
    if (rc == VORNE_OK) {
      EXPECT_FALSE(r->in_place);
      rc = reader_add(x(), r);
    }
    std::string out;
    if (rc == VORNE_OK) {
      // An earlier pass may have read the source to its end, and without this the drain would give
      // no data.
      src_.pos = 0;
      rc = drain(64, &out);
      EXPECT_EQ(out, "data");
    }
    // Runs after failures too, which empties the stack for the next pass and closes a stage that
    // was added.
    client_readers_free(x());
    return static_cast<int>(rc);
  });
  // At least one pass must get as far as closing the stage; the exact number depends on how many
  // passes the sweep makes.
  EXPECT_GE(g_big_closed, 1);
}

}  // namespace
