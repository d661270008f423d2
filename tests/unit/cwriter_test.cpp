// cwriter_test.cpp: the client-writer stack, delivery to the callbacks,
// pausing and resuming, download limits and the send/receive helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_fail.h"
#include "case_name.h"
#include "net/conn_io.h"
#include "net/connect.h"
#include "engine/cwriter.h"
#include "engine/getinfo.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "fakes.h"

namespace {

// What the callbacks saw, and what they answer.
struct Sink {
  // Bytes from accepted calls alone: a paused call returns before the append. Comparing this with
  // the full input therefore shows that nothing was lost, repeated or reordered across a pause.
  std::string body;
  std::string headers;
  std::vector<size_t> body_calls;  // length of each body call
  // Grows by one per accepted header call, while header_calls also counts the paused ones. Its
  // size is what tests use to check that lines arrive one per call.
  std::vector<void *> header_users;
  // Body call numbers (0-based, counting every call) that answer pause.
  std::vector<size_t> pause_body_at;
  std::vector<size_t> pause_header_at;
  size_t header_calls = 0;
  size_t short_body = 0;  // answer this many bytes less than offered
  size_t short_header = 0;
};

// Records the length before looking at the pause list, so a refused call has a number too and the
// redelivered piece gets the next one. With pause_body_at {0, 1} the first piece is refused twice
// and stored on call 2. A short answer still appends the whole piece; only the returned count is
// reduced.
size_t body_cb(char *data, size_t size, size_t count, void *user) {
  Sink *s = static_cast<Sink *>(user);
  size_t call = s->body_calls.size();
  s->body_calls.push_back(size * count);
  for (size_t p : s->pause_body_at) {
    if (p == call) {
      return VORN_WRITE_PAUSE;
    }
  }
  s->body.append(data, size * count);
  return size * count - s->short_body;
}

// Numbers calls as body_cb does, paused ones included, but notes the user pointer only once the
// line is accepted.
size_t header_cb(char *data, size_t size, size_t count, void *user) {
  Sink *s = static_cast<Sink *>(user);
  size_t call = s->header_calls++;
  for (size_t p : s->pause_header_at) {
    if (p == call) {
      return VORN_WRITE_PAUSE;
    }
  }
  s->headers.append(data, size * count);
  s->header_users.push_back(user);
  return size * count - s->short_header;
}

// Header data for the write callback when no header callback is set.
size_t body_or_header_cb(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// The two handlers differ in what the tests need: this one carries the header-store trait, so
// response headers are recorded. kNoNetwork lacks that trait and has the flag under which a pause
// request is an error.
const ProtocolHandler kHttpLike = {.scheme = "HTTP",
                                   .default_port = 80,
                                   .protocol = VORNPROTO_HTTP,
                                   .family = VORNPROTO_HTTP,
                                   .traits = PROTO_TRAIT_HEADER_STORE};
const ProtocolHandler kNoNetwork = {.scheme = "FILE",
                                    .protocol = VORNPROTO_FILE,
                                    .family = VORNPROTO_FILE,
                                    .flags = PROTO_FLAG_NO_NETWORK};

// A zeroed transfer and connection wired to a Sink, with no multi handle.
class WriterTest : public testing::Test {
 protected:
  // Sets only what differs from zero. The maximum download must be -1 because that is the value
  // for no limit (see RoomCase). The sockets are -1 so that none looks open, and both callbacks
  // share sink_ so that a test can compare headers and body.
  void SetUp() override {
    xfer_ = std::make_unique<TransferHandle>();
    conn_ = std::make_unique<Connection>();
    x()->magic = TRANSFER_HANDLE_MAGIC;
    x()->req.maxdownload = -1;
    x()->set.errorbuffer = errbuf_;
    x()->set.fwrite_func = body_cb;
    x()->set.out = &sink_;
    x()->set.fwrite_header = header_cb;
    x()->set.writeheader = &sink_;
    header_store_init(&x()->header_store);
    conn_->handler = &kHttpLike;
    conn_->sockets[0] = conn_->sockets[1] = -1;
    x()->conn = conn_.get();
  }
  // Frees the writers and the header store while the transfer, the connection and the sink still
  // exist, since the members are destroyed only after this returns. A test may already have freed
  // the writers itself, so the call has to work on an empty stack too.
  void TearDown() override {
    client_writers_free(x());
    header_store_clear(&x()->header_store);
  }
  TransferHandle *x() { return xfer_.get(); }
  // Enters at the top of the stack, building the default writers on first use. VORNE_OK means the
  // data was accepted, which includes being held during a pause, so tests check the sink for what
  // was delivered.
  VornCode write(unsigned kinds, std::string_view data) {
    return writers_write(x(), kinds, data.data(), data.size());
  }
  // What vorn_easy_pause(VORNPAUSE_CONTINUE) does for the receive side.
  VornCode resume() {
    // The bit has to go before the flush, because data written while it is set is held instead of
    // delivered. The flush can set it again when a callback pauses once more, so callers check
    // paused() afterwards.
    x()->req.keepon &= ~KEEP_RECV_PAUSE;
    return client_write_flush_paused(x());
  }
  bool paused() const { return xfer_->req.keepon & KEEP_RECV_PAUSE; }
  size_t stored_headers() { return list_count(&x()->header_store.list); }

  std::unique_ptr<TransferHandle> xfer_;
  std::unique_ptr<Connection> conn_;
  Sink sink_;
  char errbuf_[256] = {};
};

// Repeatable text in which misplaced pieces show. The step of 7 alone would repeat every 26 bytes;
// i / 251 shifts the letters after each 251 bytes, so index 251 gives (1757 + 1) % 26 = 16, 'q',
// where the plain step gives 'p'. The whole repeats after 26 * 251 = 6526 bytes, which does not
// divide the 16384-byte piece size, so a dropped or doubled piece changes the result.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return s;
}

// The stack does not exist until something is written, hence the write before the walk from head
// to tail. Data takes the same path, from raw down to client.
TEST_F(WriterTest, DefaultStackOrderAndPhases) {
  ASSERT_EQ(write(WRITE_KIND_BODY, "x"), VORNE_OK);
  std::vector<std::string> names;
  for (ClientWriter *w = x()->writers.head; w; w = w->next) {
    names.push_back(w->type->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"raw", "download", "client"}));
  EXPECT_EQ(writers_count_phase(x(), WRITER_PHASE_PROTOCOL), 1u);
  EXPECT_EQ(writers_count_phase(x(), WRITER_PHASE_CONTENT_DECODE), 0u);
}

// A decoder with state of its own, to check ordering, instance size and close.
struct CountingWriter {
  // Must stay the first member: the callbacks receive a ClientWriter pointer and cast it to
  // CountingWriter, which works only when both start at the same address. The type's instance_size
  // makes the allocation large enough for the fields below.
  ClientWriter base;
  int *closed;
  // counting_init does not set this, and a test expects exactly 5 after one write of 5 bytes, so
  // the count depends on writer_create handing out zeroed memory.
  size_t seen;
};
// Lives outside the writers so that the number of closes can still be read after they are freed.
// It is shared by the whole file, so a test that checks it resets it first.
int g_closed = 0;
VornCode counting_init(TransferHandle *, ClientWriter *w) {
  reinterpret_cast<CountingWriter *>(w)->closed = &g_closed;
  return VORNE_OK;
}
// Counts first, then hands the data on unchanged and returns the lower writer's code, so a failure
// further down still reaches whoever wrote.
VornCode counting_write(TransferHandle *xfer, ClientWriter *w, unsigned kinds, const char *data,
                        size_t len) {
  reinterpret_cast<CountingWriter *>(w)->seen += len;
  return writer_pass_down(xfer, w, kinds, data, len);
}
void counting_close(TransferHandle *, ClientWriter *w) {
  ++*reinterpret_cast<CountingWriter *>(w)->closed;
}
VornCode failing_init(TransferHandle *, ClientWriter *) { return VORNE_BAD_CONTENT_ENCODING; }
const ClientWriterType kCountingType = {.name = "count",
                                        .alias = nullptr,
                                        .init = counting_init,
                                        .write = counting_write,
                                        .close = counting_close,
                                        .instance_size = sizeof(CountingWriter)};
// Its init fails before closed is set, so counting_close would count through a pointer that was
// never assigned. Creating this type therefore also exercises that a failed init is not followed
// by close.
const ClientWriterType kFailingType = {.name = "fail",
                                       .alias = nullptr,
                                       .init = failing_init,
                                       .write = counting_write,
                                       .close = counting_close,
                                       .instance_size = sizeof(CountingWriter)};

// Adds two content decoders and then a transfer decoder, so the order of adding differs from the
// expected order. The transfer decoder lands between raw and download although it came last, and
// second lands above first because a newer writer goes on top within its phase.
TEST_F(WriterTest, AddedWritersSortByPhaseNewestFirstWithinAPhase) {
  g_closed = 0;
  ClientWriter *first = nullptr, *second = nullptr, *transfer = nullptr;
  ASSERT_EQ(writer_create(&first, x(), &kCountingType, WRITER_PHASE_CONTENT_DECODE), VORNE_OK);
  ASSERT_EQ(writer_add(x(), first), VORNE_OK);  // builds the default stack first
  ASSERT_EQ(writer_create(&second, x(), &kCountingType, WRITER_PHASE_CONTENT_DECODE), VORNE_OK);
  ASSERT_EQ(writer_add(x(), second), VORNE_OK);
  ASSERT_EQ(writer_create(&transfer, x(), &kCountingType, WRITER_PHASE_TRANSFER_DECODE),
            VORNE_OK);
  ASSERT_EQ(writer_add(x(), transfer), VORNE_OK);
  std::vector<ClientWriter *> order;
  for (ClientWriter *w = x()->writers.head; w; w = w->next) {
    order.push_back(w);
  }
  // Three default writers plus the three added here.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_STREQ(order[0]->type->name, "raw");
  EXPECT_EQ(order[1], transfer);
  EXPECT_STREQ(order[2]->type->name, "download");
  EXPECT_EQ(order[3], second);
  EXPECT_EQ(order[4], first);
  EXPECT_EQ(writers_count_phase(x(), WRITER_PHASE_CONTENT_DECODE), 2u);

  ASSERT_EQ(write(WRITE_KIND_BODY, "hello"), VORNE_OK);
  EXPECT_EQ(reinterpret_cast<CountingWriter *>(first)->seen, 5u);
  EXPECT_EQ(sink_.body, "hello");
  // The stack owns the added writers, so this one call closes and frees all three; first, second
  // and transfer must not be used after it. The head becomes null, which lets TearDown free the
  // stack again.
  client_writers_free(x());
  EXPECT_EQ(g_closed, 3);
  EXPECT_EQ(x()->writers.head, nullptr);
}

TEST_F(WriterTest, InitFailureFreesTheWriter) {
  long before = alloc_test::live_blocks();
  // Starts as a non-null value that is never dereferenced, so the null check below proves that
  // writer_create clears the output on failure instead of leaving it alone.
  ClientWriter *w = reinterpret_cast<ClientWriter *>(1);
  EXPECT_EQ(writer_create(&w, x(), &kFailingType, WRITER_PHASE_CONTENT_DECODE),
            VORNE_BAD_CONTENT_ENCODING);
  EXPECT_EQ(w, nullptr);
  // The failed writer never joined the stack, so TearDown could not release it; writer_create has
  // to do so itself, and an unchanged block count shows that it did.
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST_F(WriterTest, PassDownEdges) {
  // A writer with nothing below it, built by hand and never added to the stack. Passing zero bytes
  // past the end is harmless and succeeds, but real data with nowhere to go must be an error and
  // not vanish silently.
  ClientWriter lone{&kCountingType, nullptr, WRITER_PHASE_RAW};
  EXPECT_EQ(writer_pass_down(x(), &lone, WRITE_KIND_BODY, "", 0), VORNE_OK);
  EXPECT_EQ(writer_pass_down(x(), &lone, WRITE_KIND_BODY, "x", 1), VORNE_WRITE_ERROR);
}

TEST_F(WriterTest, StackBuildingSurvivesEveryAllocationFailure) {
  // The stack is freed inside the lambda so that each run builds it again from nothing, and the
  // code is returned for the sweep to judge. Accepted bytes pile up in the sink across runs, so
  // the body is not compared here.
  alloc_test::sweep([&] {
    VornCode rc = write(WRITE_KIND_BODY, "abc");
    client_writers_free(x());
    return static_cast<int>(rc);
  });
}

// Bodies are cut into pieces of at most 16 KiB, whatever arrives.
struct PieceCase {
  size_t len;
  std::vector<size_t> pieces;
};
class PieceTest : public WriterTest, public testing::WithParamInterface<PieceCase> {};
// The cases sit on the edges of the piece size: 40000 is 2 * 16384 + 7232, 16384 fills one piece
// exactly, and one byte more needs a second call of length 1. An empty body makes no callback call
// at all.
INSTANTIATE_TEST_SUITE_P(
    Table, PieceTest,
    testing::Values(PieceCase{40000, {16384, 16384, 7232}}, PieceCase{16384, {16384}},
                    PieceCase{16385, {16384, 1}}, PieceCase{1, {1}}, PieceCase{0, {}}));
TEST_P(PieceTest, SplitsBodies) {
  std::string body = pattern(GetParam().len);
  ASSERT_EQ(write(WRITE_KIND_BODY, body), VORNE_OK);
  EXPECT_EQ(sink_.body_calls, GetParam().pieces);
  EXPECT_EQ(sink_.body, body);
}

// A body fed in chunks, with the write callback pausing on given calls and
// the application resuming after every pause: the bytes arrive exactly once
// and in order, and every paused piece comes again.
struct PauseCase {
  size_t body_len;
  size_t chunk;
  // Numbers of callback calls, not of pieces, and redeliveries count. With 40000 bytes and {1},
  // call 0 takes 16384, call 1 is refused, call 2 brings the same 16384 again and call 3 the last
  // 7232.
  std::vector<size_t> pause_at;
  const char *why;
};
class PauseTest : public WriterTest, public testing::WithParamInterface<PauseCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, PauseTest,
    testing::Values(PauseCase{40000, 40000, {1}, "second piece of one big write"},
                    PauseCase{40000, 40000, {0, 1, 2, 3}, "pausing again on every resume"},
                    PauseCase{50000, 1000, {0}, "first call; later chunks held behind it"},
                    PauseCase{50000, 7000, {2, 5, 9}, "pauses inside and between chunks"},
                    PauseCase{70000, 20000, {1, 3}, "held data is longer than one piece"},
                    PauseCase{3, 1, {0, 2}, "one byte at a time"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });
// Feeds the body chunk by chunk and clears every pause before the next chunk. The last chunk may
// be shorter, because substr stops at the end of the text.
TEST_P(PauseTest, ResumeDeliversEveryByteOnceInOrder) {
  const PauseCase &c = GetParam();
  sink_.pause_body_at = c.pause_at;
  std::string body = pattern(c.body_len);
  size_t pauses = 0;
  for (size_t off = 0; off < body.size(); off += c.chunk) {
    ASSERT_EQ(write(WRITE_KIND_BODY, std::string_view(body).substr(off, c.chunk)), VORNE_OK);
    // Resume at once, as often as the callback keeps pausing.
    while (paused()) {
      ++pauses;
      // Only body data is written here, and held data of the same kind shares one entry, so more
      // than one entry would mean that joining failed.
      ASSERT_LE(x()->writers.num_paused, 1u);
      ASSERT_EQ(resume(), VORNE_OK);
    }
  }
  EXPECT_EQ(sink_.body, body) << c.why;
  // Each listed call must really have paused. This catches a case whose call number is never
  // reached, which would otherwise pass without testing anything.
  EXPECT_EQ(pauses, c.pause_at.size()) << c.why;
  // Covers refused and redelivered calls as well, since body_cb logs the length before it decides.
  // Flushing held data must obey the piece limit just as a direct write does.
  for (size_t n : sink_.body_calls) {
    EXPECT_LE(n, kClientWritePieceMax);
  }
}

// Writes 30000 bytes, of which 16384 are taken and 13616 refused, then 10000 more during the
// pause. The second write succeeds but must not reach the callback, or its bytes would come ahead
// of the refused ones. The resume then has 13616 + 10000 = 23616 bytes to deliver, cut into 16384
// and 7232.
TEST_F(WriterTest, DataArrivingWhilePausedIsHeldBehindThePausedPiece) {
  sink_.pause_body_at = {1};
  std::string body = pattern(40000);
  ASSERT_EQ(write(WRITE_KIND_BODY, std::string_view(body).substr(0, 30000)), VORNE_OK);
  ASSERT_TRUE(paused());
  ASSERT_EQ(write(WRITE_KIND_BODY, std::string_view(body).substr(30000)), VORNE_OK);
  EXPECT_EQ(sink_.body, body.substr(0, 16384));
  EXPECT_EQ(x()->writers.num_paused, 1u);  // same kind: one entry
  ASSERT_EQ(resume(), VORNE_OK);
  EXPECT_FALSE(paused());
  EXPECT_EQ(sink_.body, body);
  // The paused piece (the 13616 bytes left of the first write) comes again,
  // joined by what arrived meanwhile.
  EXPECT_EQ(sink_.body_calls, (std::vector<size_t>{16384, 13616, 16384, 7232}));
}

// A write callback that pauses receiving through the API and takes its piece.
size_t pausing_through_api_cb(char *data, size_t size, size_t count, void *user) {
  // The user pointer is a pair of the transfer, needed to set its pause bit, and the text
  // received. Returning the full count means the piece was taken, unlike VORN_WRITE_PAUSE, so it
  // must not be delivered again.
  auto *w = static_cast<std::pair<TransferHandle *, std::string> *>(user);
  w->second.append(data, size * count);
  w->first->req.keepon |= KEEP_RECV_PAUSE;  // what vorn_easy_pause(VORNPAUSE_RECV) sets
  return size * count;
}

TEST_F(WriterTest, PausingThroughTheApiHoldsTheRestOfTheWrite) {
  std::pair<TransferHandle *, std::string> w{x(), ""};
  x()->set.fwrite_func = pausing_through_api_cb;
  x()->set.out = &w;
  std::string body = pattern(40000);
  ASSERT_EQ(write(WRITE_KIND_BODY, body), VORNE_OK);
  EXPECT_EQ(w.second, body.substr(0, 16384));
  // Only the 23616 bytes not yet offered are held. Holding 40000 would mean that the piece already
  // taken is repeated on resume.
  EXPECT_EQ(growbuf_length(&x()->writers.paused[0].buf), 40000u - 16384u);
  ASSERT_EQ(resume(), VORNE_OK);  // pauses again after each piece
  // The first resume delivers 16384 bytes and pauses again with 7232 left; this one delivers
  // those. The callback sets the bit on that last piece too, so the test ends with the transfer
  // still paused and does not check paused().
  ASSERT_EQ(resume(), VORNE_OK);
  EXPECT_EQ(w.second, body);
}

// One header goes to two callbacks, and only the second of them pauses. The body callback has
// already taken the line by then, so what is held must remember to go to the header callback
// alone; otherwise the resume would put the header into the body twice.
TEST_F(WriterTest, HeaderPauseRedeliversTheHeaderOnceAndKeepsOneStoreEntry) {
  x()->set.include_header = true;  // the header goes to the body callback too
  sink_.pause_header_at = {0};
  ASSERT_EQ(write(WRITE_KIND_HEADER, "Content-Type: text/plain\r\n"), VORNE_OK);
  EXPECT_TRUE(paused());
  EXPECT_EQ(sink_.headers, "");
  ASSERT_EQ(write(WRITE_KIND_BODY, "body"), VORNE_OK);  // held behind the header
  // One entry for the header and one for the body, as their kinds differ.
  EXPECT_EQ(x()->writers.num_paused, 2u);
  EXPECT_EQ(sink_.body, "Content-Type: text/plain\r\n");
  ASSERT_EQ(resume(), VORNE_OK);
  EXPECT_EQ(sink_.headers, "Content-Type: text/plain\r\n");
  // The body callback had the header already: it gets only the body now.
  EXPECT_EQ(sink_.body, "Content-Type: text/plain\r\nbody");
  // Offering the line to the callback a second time must not record it a second time.
  EXPECT_EQ(stored_headers(), 1u);
}

// A response head written line by line, the header callback pausing on given
// calls, the application resuming after each write: every line reaches the
// callback once, alone, in order, and the store records each header once.
struct HeaderPauseCase {
  // Numbers of header callback calls, with redeliveries counted. For {1, 2, 3} the status line is
  // call 0, "A: 1" is refused on calls 1 to 3 and accepted on call 4, so that one line needs three
  // resumes.
  std::vector<size_t> pause_at;
  bool include_header;
};
class HeaderPauseTest : public WriterTest, public testing::WithParamInterface<HeaderPauseCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HeaderPauseTest,
                         testing::Values(HeaderPauseCase{{0}, false}, HeaderPauseCase{{2}, false},
                                         HeaderPauseCase{{1, 2, 3}, false},
                                         HeaderPauseCase{{0, 4, 7}, true},
                                         HeaderPauseCase{{5}, true}));
TEST_P(HeaderPauseTest, LinesComeOnceEachInOrder) {
  sink_.pause_header_at = GetParam().pause_at;
  x()->set.include_header = GetParam().include_header;
  const std::vector<std::pair<unsigned, std::string>> head = {
      {WRITE_KIND_HEADER | WRITE_KIND_STATUS, "HTTP/1.1 200 OK\r\n"},
      {WRITE_KIND_HEADER, "A: 1\r\n"},
      {WRITE_KIND_HEADER, "B: 2\r\n"},
      {WRITE_KIND_HEADER, "C: 3\r\n"},
      {WRITE_KIND_HEADER, "\r\n"},
      {WRITE_KIND_BODY, "body one "},
      {WRITE_KIND_BODY, "body two"},
  };
  std::string want_headers, want_body;
  for (const auto &[kinds, text] : head) {
    ASSERT_EQ(write(kinds, text), VORNE_OK);
    (kinds & WRITE_KIND_BODY ? want_body : want_headers) += text;
    // Resuming may run into the next pause at once; keep resuming.
    for (int guard = 0; paused() && guard < 10; ++guard) {
      ASSERT_EQ(resume(), VORNE_OK);
    }
    ASSERT_FALSE(paused());
  }
  EXPECT_EQ(sink_.headers, want_headers);
  EXPECT_EQ(sink_.header_users.size(), 5u);  // one accepted call per line
  // Headers come first in the expected body because the whole head is written before any body
  // data, and each pause is cleared before the next write.
  EXPECT_EQ(sink_.body, (GetParam().include_header ? want_headers : "") + want_body);
  // The blank line that ends the head reaches the callback but is not stored either, so five
  // accepted lines leave three entries.
  EXPECT_EQ(stored_headers(), 3u);  // A, B and C; not the status line
}

// The same with the application resuming only at the end, so that lines
// pile up in the store first.
TEST_F(WriterTest, HeaderLinesHeldTogetherAreDeliveredOneByOne) {
  // "A: 1" is accepted on call 0 and "B: 2" is refused on call 1, so C and D are held behind it in
  // the same entry. The first resume offers B as call 2 and is refused again; the second delivers
  // B, C and D as calls 3 to 5. The held text has to be split back into lines for this.
  sink_.pause_header_at = {1, 2};
  for (const char *line : {"A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "D: 4\r\n"}) {
    ASSERT_EQ(write(WRITE_KIND_HEADER, line), VORNE_OK);
  }
  for (int guard = 0; paused() && guard < 10; ++guard) {
    ASSERT_EQ(resume(), VORNE_OK);
  }
  EXPECT_EQ(sink_.headers, "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n");
  EXPECT_EQ(sink_.header_users.size(), 4u);
  EXPECT_EQ(stored_headers(), 4u);
}

TEST_F(WriterTest, PausedStoreHoldsAtMostThreeKinds) {
  // Setting the bit by hand pauses before the first write, so nothing reaches a callback and the
  // entries depend only on the kinds written.
  x()->req.keepon |= KEEP_RECV_PAUSE;
  ASSERT_EQ(write(WRITE_KIND_HEADER | WRITE_KIND_STATUS, "HTTP/1.1 200 OK\r\n"), VORNE_OK);
  ASSERT_EQ(write(WRITE_KIND_HEADER, "A: 1\r\n"), VORNE_OK);
  ASSERT_EQ(write(WRITE_KIND_HEADER, "B: 2\r\n"), VORNE_OK);  // joins the newest entry
  ASSERT_EQ(write(WRITE_KIND_BODY, "body"), VORNE_OK);
  EXPECT_EQ(x()->writers.num_paused, 3u);
  // Info would need a fourth entry. It is refused with an error and the three held entries stay as
  // they were, so the resume below still delivers them complete.
  EXPECT_EQ(write(WRITE_KIND_INFO, "info\r\n"), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(x()->writers.num_paused, 3u);
  ASSERT_EQ(resume(), VORNE_OK);
  EXPECT_EQ(sink_.headers, "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n");
  EXPECT_EQ(sink_.header_calls, 3u);  // still one line per call
  EXPECT_EQ(sink_.body, "body");
  EXPECT_EQ(stored_headers(), 2u);  // not the status line
}

// New data may join only the newest held entry. Adding "three" to the older info entry would save
// an entry but deliver it ahead of "Two: 2", so it gets its own, which makes three, the most that
// can be held.
TEST_F(WriterTest, AKindComingBackAfterAnotherDoesNotOvertakeIt) {
  x()->req.keepon |= KEEP_RECV_PAUSE;
  ASSERT_EQ(write(WRITE_KIND_INFO, "one\r\n"), VORNE_OK);
  ASSERT_EQ(write(WRITE_KIND_HEADER, "Two: 2\r\n"), VORNE_OK);
  ASSERT_EQ(write(WRITE_KIND_INFO, "three\r\n"), VORNE_OK);
  ASSERT_EQ(resume(), VORNE_OK);
  EXPECT_EQ(sink_.headers, "one\r\nTwo: 2\r\nthree\r\n");
}

TEST_F(WriterTest, HeldDataPassingSixtyFourMebibytesIsOutOfMemory) {
  x()->req.keepon |= KEEP_RECV_PAUSE;
  // One byte below the cap is the most that can be held: adding a single byte to these
  // kPausedBufferCap - 1 bytes reaches the cap and is refused. Both writes are body data, so they
  // share one entry and its limit.
  std::string big(kPausedBufferCap - 1, 'z');
  ASSERT_EQ(write(WRITE_KIND_BODY, big), VORNE_OK);
  EXPECT_EQ(write(WRITE_KIND_BODY, "!"), VORNE_OUT_OF_MEMORY);
}

TEST_F(WriterTest, HoldingSurvivesAllocationFailure) {
  alloc_test::sweep([&] {
    // With the bit set, the write has to store its bytes as well as build the stack, so the sweep
    // also covers the memory for held data. The bit is set in every run because the end of the
    // lambda clears it.
    x()->req.keepon |= KEEP_RECV_PAUSE;
    VornCode rc = write(WRITE_KIND_BODY, "abc");
    client_writers_free(x());
    x()->req.keepon = 0;
    return static_cast<int>(rc);
  });
}

// Callback answers that end the transfer.
struct FailCase {
  unsigned kinds;
  // Number of bytes left out of the callback's answer. The tested line is 13 bytes long, so 1
  // makes the callback return 12, and any count other than the full length ends the transfer.
  size_t short_body;
  size_t short_header;
  const ProtocolHandler *handler;
  bool pause_body;
  const char *message;
};
class FailTest : public WriterTest, public testing::WithParamInterface<FailCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, FailTest,
    testing::Values(
        FailCase{WRITE_KIND_BODY, 1, 0, &kHttpLike, false, "Failure writing output to destination"},
        FailCase{WRITE_KIND_HEADER, 0, 1, &kHttpLike, false, "Failed writing header"},
        // FILE transfers cannot pause.
        FailCase{WRITE_KIND_BODY, 0, 0, &kNoNetwork, true,
                 "Write callback asked for PAUSE when not supported"}),
    case_name::Field<&FailCase::message>{});
TEST_P(FailTest, EndsWithWriteError) {
  const FailCase &c = GetParam();
  conn_->handler = c.handler;
  sink_.short_body = c.short_body;
  sink_.short_header = c.short_header;
  if (c.pause_body) {
    sink_.pause_body_at = {0};
  }
  EXPECT_EQ(write(c.kinds, "Name: value\r\n"), VORNE_WRITE_ERROR);
  EXPECT_STREQ(errbuf_, c.message);
  // A pause that is refused must not leave the bit set, or the failed transfer would look as if it
  // were waiting for a resume.
  EXPECT_FALSE(paused());
}

TEST_F(WriterTest, HeaderDataAloneSendsHeadersToTheWriteCallback) {
  std::string got;
  x()->set.fwrite_func = body_or_header_cb;
  x()->set.out = &got;
  x()->set.fwrite_header = nullptr;
  std::string headers;
  // Has to change together with the callback. The write callback now receives this pointer for
  // header data and casts it to std::string, so the Sink from SetUp would be read as the wrong
  // type.
  x()->set.writeheader = &headers;
  ASSERT_EQ(write(WRITE_KIND_HEADER, "H: 1\r\n"), VORNE_OK);
  ASSERT_EQ(write(WRITE_KIND_BODY, "data"), VORNE_OK);
  EXPECT_EQ(headers, "H: 1\r\n");
  EXPECT_EQ(got, "data");
}

// Storing headers does not depend on delivering them: with neither a callback nor a target for
// headers, the line must not fall through to the body callback, yet it is still recorded.
TEST_F(WriterTest, NoHeaderTargetMeansHeadersAreOnlyStored) {
  x()->set.fwrite_header = nullptr;
  x()->set.writeheader = nullptr;
  ASSERT_EQ(write(WRITE_KIND_HEADER, "H: 1\r\n"), VORNE_OK);
  EXPECT_EQ(sink_.body, "");
  EXPECT_EQ(stored_headers(), 1u);
}

// Which headers the store records, and with which origin.
struct OriginCase {
  unsigned kinds;
  unsigned origin;  // 0: not stored
};
class OriginTest : public WriterTest, public testing::WithParamInterface<OriginCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, OriginTest,
    testing::Values(OriginCase{WRITE_KIND_HEADER, VORNH_HEADER},
                    OriginCase{WRITE_KIND_HEADER | WRITE_KIND_CONNECT, VORNH_CONNECT},
                    OriginCase{WRITE_KIND_HEADER | WRITE_KIND_1XX, VORNH_1XX},
                    OriginCase{WRITE_KIND_HEADER | WRITE_KIND_TRAILER, VORNH_TRAILER},
                    OriginCase{WRITE_KIND_HEADER | WRITE_KIND_STATUS, 0},  // status line
                    OriginCase{WRITE_KIND_INFO, 0}));
TEST_P(OriginTest, RecordsHttpHeaders) {
  ASSERT_EQ(write(GetParam().kinds, "Name: value\r\n"), VORNE_OK);
  EXPECT_EQ(sink_.headers, "Name: value\r\n");  // the callback gets it either way
  // Ends here for kinds that are not stored, because the list is then empty and has no head to
  // read the entry from.
  if (!GetParam().origin) {
    EXPECT_EQ(stored_headers(), 0u);
    return;
  }
  ASSERT_EQ(stored_headers(), 1u);
  auto *h = static_cast<StoredHeader *>(x()->header_store.list.head->payload);
  EXPECT_EQ(h->origin, GetParam().origin);
}

// Writes the same line that OriginTest finds stored, through a handler without the header-store
// trait, so the handler alone decides the result.
TEST_F(WriterTest, OtherProtocolsRecordNoHeaders) {
  conn_->handler = &kNoNetwork;
  ASSERT_EQ(write(WRITE_KIND_HEADER, "Name: value\r\n"), VORNE_OK);
  EXPECT_EQ(stored_headers(), 0u);
}

TEST_F(WriterTest, SuppressedConnectHeadersReachNobody) {
  x()->set.suppress_connect_headers = true;
  ASSERT_EQ(write(WRITE_KIND_HEADER | WRITE_KIND_CONNECT, "Via: proxy\r\n"), VORNE_OK);
  EXPECT_EQ(sink_.headers, "");
  EXPECT_EQ(stored_headers(), 0u);
}

// ---- Download limits ----

struct ReadWriteLog {
  std::string seen;
  size_t consume;
  bool read_more;
};
// Global because the readwrite hook gets no user pointer to carry test state. Each case assigns a
// fresh value before it writes.
ReadWriteLog g_rw;
VornCode record_readwrite(TransferHandle *, Connection *, const char *buf, size_t len,
                          size_t *consumed, bool *read_more) {
  // Replaces the earlier text, so this shows what the latest call was offered. The consumed count
  // is capped at len, so a handler never claims more than it was given.
  g_rw.seen.assign(buf, len);
  *consumed = std::min(len, g_rw.consume);
  *read_more = g_rw.read_more;
  return VORNE_OK;
}
const ProtocolHandler kWithReadWrite = {.scheme = "RTSP",
                                        .readwrite = record_readwrite,
                                        .protocol = VORNPROTO_RTSP,
                                        .family = VORNPROTO_RTSP};

struct LimitCase {
  const ProtocolHandler *handler;
  size_t consume;
  bool read_more;
  bool closed;  // the connection ends up marked for closing
  bool done;    // download-done after the write
};
class DownloadLimitTest : public WriterTest, public testing::WithParamInterface<LimitCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadLimitTest,
    testing::Values(LimitCase{&kHttpLike, 0, false, true, true},       // nobody takes the excess
                    LimitCase{&kWithReadWrite, 4, false, false, true},  // the handler takes it all
                    LimitCase{&kWithReadWrite, 2, false, true, true},   // part of it is left
                    LimitCase{&kWithReadWrite, 4, true, false, false}));  // and wants more
// Writes 7 bytes and then 7 more against a maximum of 10: "789" completes the body and the 4 bytes
// "EXTR" are excess, offered to the protocol handler if it has a hook. Excess that nobody consumes
// marks the connection for closing, so consuming 2 of 4 still closes it. A handler that wants more
// keeps the download from being done.
TEST_P(DownloadLimitTest, PassesOnlyUpToTheMaximumDownload) {
  const LimitCase &c = GetParam();
  conn_->handler = c.handler;
  g_rw = ReadWriteLog{"", c.consume, c.read_more};
  x()->req.maxdownload = 10;
  ASSERT_EQ(write(WRITE_KIND_BODY, "0123456"), VORNE_OK);
  EXPECT_FALSE(x()->req.download_done);
  ASSERT_EQ(write(WRITE_KIND_BODY, "789EXTR"), VORNE_OK);
  EXPECT_EQ(sink_.body, "0123456789");
  // Excess bytes are not counted as body, whoever consumes them: 10, not 14.
  EXPECT_EQ(x()->req.bytecount, 10);
  EXPECT_EQ(x()->progress.downloaded, 10);
  EXPECT_EQ(x()->req.download_done, c.done);
  EXPECT_EQ((conn_->flags & CONN_FLAG_CLOSE) != 0, c.closed);
  if (c.handler == &kWithReadWrite) {
    EXPECT_EQ(g_rw.seen, "EXTR");
  }
}

TEST_F(WriterTest, BodyPassingTheFileSizeLimitFails) {
  x()->set.max_filesize = 10;
  ASSERT_EQ(write(WRITE_KIND_BODY, "0123456789"), VORNE_OK);  // exactly the limit
  // Reaching the limit is allowed and passing it is not. The byte that goes over is not delivered,
  // and the message gives the limit followed by the bytes already received, here 10 and 10.
  EXPECT_EQ(write(WRITE_KIND_BODY, "x"), VORNE_FILESIZE_EXCEEDED);
  EXPECT_STREQ(errbuf_, "Exceeded the maximum allowed file size (10) with 10 bytes");
  EXPECT_EQ(sink_.body, "0123456789");
}

TEST_F(WriterTest, FileSizeLimitIsReportedEvenBeyondTheMaximumDownload) {
  x()->set.max_filesize = 4;
  x()->req.maxdownload = 6;
  // Ten bytes pass both limits. The smaller file size limit cuts delivery to 4 bytes, and the
  // write must report it; cutting to the maximum download of 6 is a normal end and would hide the
  // failure.
  EXPECT_EQ(write(WRITE_KIND_BODY, "0123456789"), VORNE_FILESIZE_EXCEEDED);
  EXPECT_EQ(sink_.body, "0123");
}

TEST_F(WriterTest, IgnoredBodyIsCountedButNotDelivered) {
  x()->req.ignore_body = true;
  ASSERT_EQ(write(WRITE_KIND_BODY, "abc"), VORNE_OK);
  EXPECT_EQ(sink_.body, "");
  EXPECT_EQ(x()->req.bytecount, 3);
  EXPECT_EQ(x()->req.body_writes, 1);
  // Freeing the writers also resets the request's body counters, so a later request on the same
  // transfer starts counting from zero.
  client_writers_free(x());
  EXPECT_EQ(x()->req.bytecount, 0);
  EXPECT_EQ(x()->req.body_writes, 0);
}

struct RoomCase {
  int64_t limit;
  int64_t bytecount;
  int64_t room;
};
class RoomTest : public WriterTest, public testing::WithParamInterface<RoomCase> {};
// Room is the limit minus the bytes received, 10 - 3 = 7, and stops at 0 when more has arrived
// than allowed, as with 10 and 20. A negative limit gives INT64_MAX whatever the count. INT32_MAX
// is still honoured as a limit.
INSTANTIATE_TEST_SUITE_P(Table, RoomTest,
                         testing::Values(RoomCase{-1, 5, INT64_MAX}, RoomCase{10, 3, 7},
                                         RoomCase{10, 10, 0}, RoomCase{10, 20, 0},
                                         RoomCase{INT32_MAX, 0, INT32_MAX},
                                         // more than a signed 32-bit count: no limit
                                         RoomCase{int64_t{1} << 33, 0, INT64_MAX}));
TEST_P(RoomTest, RoomLeft) {
  x()->req.bytecount = GetParam().bytecount;
  EXPECT_EQ(download_room_left(x(), GetParam().limit), GetParam().room);
}

// ---- Send and receive helpers ----

struct IoLog {
  // Starts at a value that is neither of the two socket indexes, so a call that never happened
  // cannot look like one with index 0.
  int last_index = -2;
  size_t last_len = 0;
  ssize_t answer = 0;
  VornCode code = VORNE_OK;
  // When false, the fakes leave the caller's error variable untouched, which shows what the helper
  // put there before the call.
  bool set_code = true;
};
IoLog g_io;
ssize_t fake_send(TransferHandle *, int index, const void *, size_t len, VornCode *err) {
  g_io.last_index = index;
  g_io.last_len = len;
  if (g_io.set_code) {
    *err = g_io.code;
  }
  return g_io.answer;
}
ssize_t fake_recv(TransferHandle *, int index, char *, size_t len, VornCode *err) {
  g_io.last_index = index;
  g_io.last_len = len;
  if (g_io.set_code) {
    *err = g_io.code;
  }
  return g_io.answer;
}

struct SendCase {
  ssize_t answer;
  VornCode code;
  VornCode want;
  ssize_t want_sent;
};
class SendTest : public WriterTest, public testing::WithParamInterface<SendCase> {};
// A send that would block becomes success with 0 bytes, so callers try again later instead of
// failing. A result of -1 with no error code must not pass as success, so it is reported as
// VORNE_SEND_ERROR.
INSTANTIATE_TEST_SUITE_P(Table, SendTest,
                         testing::Values(SendCase{5, VORNE_OK, VORNE_OK, 5},
                                         SendCase{-1, VORNE_AGAIN, VORNE_OK, 0},  // nothing yet
                                         SendCase{-1, VORNE_SEND_ERROR, VORNE_SEND_ERROR, -1},
                                         SendCase{-1, VORNE_OK, VORNE_SEND_ERROR, -1}));
TEST_P(SendTest, SendRaw) {
  conn_->send_fn[0] = conn_->send_fn[1] = fake_send;
  g_io = IoLog{};
  g_io.answer = GetParam().answer;
  g_io.code = GetParam().code;
  // No case expects 99, so the check below proves that the count is written on failure as well as
  // on success.
  ssize_t sent = 99;
  EXPECT_EQ(transfer_send_raw(x(), 0, "hello", 5, &sent), GetParam().want);
  EXPECT_EQ(sent, GetParam().want_sent);
}

// Sockets 7 and 9 are told apart by their place in the connection: the one stored second picks
// index 1 and the other index 0. The expected index changes from one call to the next, so a value
// left from the previous call cannot pass.
TEST_F(WriterTest, SocketChoosesTheIndex) {
  conn_->send_fn[0] = conn_->send_fn[1] = fake_send;
  conn_->recv_fn[0] = conn_->recv_fn[1] = fake_recv;
  conn_->sockets[0] = 7;
  conn_->sockets[1] = 9;
  ssize_t n = 0;
  g_io = IoLog{};
  g_io.answer = 1;
  ASSERT_EQ(transfer_send_socket(x(), 9, "a", 1, &n), VORNE_OK);
  EXPECT_EQ(g_io.last_index, 1);
  ASSERT_EQ(transfer_send_socket(x(), 7, "a", 1, &n), VORNE_OK);
  EXPECT_EQ(g_io.last_index, 0);
  char buf[64];
  ASSERT_EQ(transfer_recv_raw(x(), 9, buf, sizeof buf, &n), VORNE_OK);
  EXPECT_EQ(g_io.last_index, 1);
  conn_->sockets[1] = -1;  // a socket of -1 never picks index 1
  ASSERT_EQ(transfer_recv_raw(x(), -1, buf, sizeof buf, &n), VORNE_OK);
  EXPECT_EQ(g_io.last_index, 0);
}

TEST_F(WriterTest, ReceiveIsCutToTheBufferSizeAndPassesCodesOn) {
  conn_->recv_fn[0] = fake_recv;
  // Smaller than the 64-byte buffer passed in, so the length that the fake sees shows which of the
  // two limits applied.
  x()->set.buffer_size = 16;
  char buf[64];
  ssize_t n = 0;
  g_io = IoLog{};
  g_io.answer = 0;  // end of stream is a success with 0 bytes
  ASSERT_EQ(transfer_recv_raw(x(), -1, buf, sizeof buf, &n), VORNE_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(g_io.last_len, 16u);
  g_io.answer = -1;
  g_io.code = VORNE_AGAIN;
  // Unlike the raw send, which turns this code into success with 0 bytes, receiving passes it on,
  // because 0 bytes with success already means the end of the stream.
  EXPECT_EQ(transfer_recv_raw(x(), -1, buf, sizeof buf, &n), VORNE_AGAIN);
  g_io.set_code = false;  // the filter names no code: the default stands
  // g_io.code still holds VORNE_AGAIN from the step above but is not handed over, so the error can
  // only be the one the helper set beforehand.
  EXPECT_EQ(transfer_recv_raw(x(), -1, buf, sizeof buf, &n), VORNE_RECV_ERROR);
}

// ---- A whole transfer through the state machine ----

struct PausingTarget {
  std::string body;
  std::vector<size_t> pieces;
  std::vector<size_t> pause_at;  // call numbers that answer pause
  size_t calls = 0;
};
// Logs the piece before deciding, so refused calls use up a number and their lengths are checked
// too. Only accepted pieces reach body.
size_t pausing_target_cb(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<PausingTarget *>(user);
  size_t call = t->calls++;
  t->pieces.push_back(size * count);
  if (std::find(t->pause_at.begin(), t->pause_at.end(), call) != t->pause_at.end()) {
    return VORN_WRITE_PAUSE;
  }
  t->body.append(data, size * count);
  return size * count;
}

struct PerformPauseCase {
  size_t body_len;
  size_t chunk;  // bytes per receive from the fake transport, 0: as asked
  bool again_between;
  std::vector<size_t> pause_at;
};
class PerformPauseTest : public testing::TestWithParam<PerformPauseCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, PerformPauseTest,
    testing::Values(PerformPauseCase{100000, 0, false, {0, 3, 4}},
                    PerformPauseCase{100000, 7000, true, {1, 2, 9}},
                    PerformPauseCase{5000, 1, true, {0, 100, 101, 4000}}));
// Runs the body from the fake transport through the multi interface and resumes after each pause.
// The first case takes whatever is asked for, the second 7000 bytes per receive and the third one
// byte at a time, so pauses fall on large and tiny pieces alike.
TEST_P(PerformPauseTest, ResumedTransferDeliversTheBodyExactly) {
  const PerformPauseCase &c = GetParam();
  fake::Scope scope;
  std::string body = pattern(c.body_len);
  fake::transport().response = body;
  fake::transport().chunk = c.chunk;
  fake::transport().again_between = c.again_between;
  fake::handler().size = static_cast<int64_t>(body.size());
  PausingTarget target;
  target.pause_at = c.pause_at;
  TransferHandle *h = vorn_easy_init();
  ASSERT_NE(h, nullptr);
  vorn_easy_setopt(h, VORNOPT_URL, "fake://pause.test/");
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, pausing_target_cb);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &target);
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  int running = 1;
  size_t resumes = 0;
  // The cap on passes ends a stalled transfer, which then fails at the null message check below.
  // It is high because the one-byte case needs a great many receives for its 5000 bytes.
  for (int pass = 0; pass < 100000 && running; ++pass) {
    ASSERT_EQ(vorn_multi_perform(m, &running), VORNM_OK);
    // Checked once per pass. If the resumed delivery is refused again, as with consecutive calls 3
    // and 4, the bit is found set on the next pass and counted there, so resumes matches the
    // number of listed pauses.
    if (h->req.keepon & KEEP_RECV_PAUSE) {
      ++resumes;
      ASSERT_EQ(vorn_easy_pause(h, VORNPAUSE_CONTINUE), VORNE_OK);
    }
  }
  int remaining = 0;
  VornMsg *msg = vorn_multi_info_read(m, &remaining);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->result, VORNE_OK);
  EXPECT_EQ(target.body, body);
  EXPECT_EQ(resumes, c.pause_at.size());
  for (size_t n : target.pieces) {
    EXPECT_LE(n, kClientWritePieceMax);
  }
  // The transfer leaves the multi handle before either is destroyed, so neither cleanup runs while
  // the two are still linked. The result was read from msg before this point.
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

TEST(PerformLimits, MaxFileSizeEndsTheTransfer) {
  fake::Scope scope;
  fake::transport().response = pattern(3000);
  // With no size announced the transfer cannot be refused at the start, so the limit has to act
  // while data arrives. The first 1000 of the 3000 bytes are delivered before the error ends the
  // transfer.
  fake::handler().size = -1;  // the size is not known up front
  std::string got;
  TransferHandle *h = fake::make_handle(&got);
  ASSERT_NE(h, nullptr);
  // Has to outlive the handle, which keeps writing error text here until it is cleaned up.
  char errbuf[256] = {};
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_MAXFILESIZE, static_cast<vorn_off_t>(1000));
  EXPECT_EQ(vorn_easy_perform(h), VORNE_FILESIZE_EXCEEDED);
  EXPECT_STREQ(errbuf, "Exceeded the maximum allowed file size (1000) with 1000 bytes");
  EXPECT_EQ(got, pattern(3000).substr(0, 1000));
  vorn_easy_cleanup(h);
}

}  // namespace
