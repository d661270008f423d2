// transfer_loop_test.cpp: the transfer loop in both directions, following
// redirects, and retries over dead reused connections. Everything runs over
// the fake transport of fakes.h (which records every byte sent and can take
// a few bytes per call with a try-again in between): downloads with the fake
// handler, uploads and HTTP responses with a small "LOOP" handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "net/conn_io.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "alloc_fail.h"
#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "fakes.h"
#include "platform/platform.h"
#include "vorn/vorn.h"
#include "web/chunked.h"
#include "web/http.h"

namespace {

using fake::pattern_body;

// ---- Downloads over the fake handler ----

struct DownloadCase {
  const char *name;
  size_t body_len;     // bytes the peer sends, then end of stream
  int64_t size;        // expected size told to the data phase
  size_t chunk;
  bool again_between;
  VornCode want;
  size_t want_len;     // bytes that reach the write callback
  const char *message;
};

class DownloadTest : public testing::TestWithParam<DownloadCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadTest,
    testing::Values(
        // The end of the stream ends a body of unknown size, at every byte.
        DownloadCase{"unknown_size_byte_by_byte", 5000, -1, 1, true, VORNE_OK, 5000, ""},
        // Reads stop at the known size: the peer's extra bytes stay unread.
        DownloadCase{"longer_than_size", 3000, 1000, 0, false, VORNE_OK, 1000, ""},
        DownloadCase{"shorter_than_size", 30, 100, 7, true, VORNE_PARTIAL_FILE, 30,
                     "transfer closed with 70 bytes remaining to read"},
        // Nothing at all: an empty body.
        DownloadCase{"empty", 0, -1, 0, false, VORNE_OK, 0, ""}),
    [](const testing::TestParamInfo<DownloadCase> &i) { return std::string(i.param.name); });

TEST_P(DownloadTest, DeliversWhatTheSizeAllows) {
  const DownloadCase &c = GetParam();
  fake::Scope scope;
  const std::string peer = pattern_body(c.body_len);
  fake::transport().response = peer;
  fake::transport().chunk = c.chunk;
  fake::transport().again_between = c.again_between;
  fake::handler().size = c.size;
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  EXPECT_EQ(vorn_easy_perform(h), c.want);
  EXPECT_STREQ(errbuf, c.message);
  ASSERT_EQ(body.size(), c.want_len);
  EXPECT_TRUE(body == peer.substr(0, c.want_len));
  vorn_easy_cleanup(h);
}

// ---- The engine's receive: a handler without a receive hook ----

struct DefaultReceiveCase {
  const char *name;
  bool want_header;  // the data phase says a head is expected
  bool head;         // VORNOPT_HEAD: the request wants no body
  VornCode want;
  const char *body;  // what reaches the write callback
};

class DefaultReceiveTest : public testing::TestWithParam<DefaultReceiveCase> {};

const char kHttpLookingAnswer[] = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nbody";

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultReceiveTest,
    testing::Values(
        DefaultReceiveCase{"body", false, false, VORNE_OK, kHttpLookingAnswer},
        // Nothing in the engine parses a head: the bytes are body as they came.
        DefaultReceiveCase{"head_expected", true, false, VORNE_OK, kHttpLookingAnswer},
        DefaultReceiveCase{"body_not_wanted", true, true, VORNE_BAD_SERVER_REPLY, ""}),
    [](const testing::TestParamInfo<DefaultReceiveCase> &i) { return std::string(i.param.name); });

TEST_P(DefaultReceiveTest, EveryByteGoesThroughTheWriterStack) {
  const DefaultReceiveCase &c = GetParam();
  ASSERT_EQ(fake::kFakeHandler.receive, nullptr);
  fake::Scope scope;
  fake::transport().response = kHttpLookingAnswer;
  fake::transport().chunk = 5;
  fake::handler().want_header = c.want_header;
  std::string body;
  std::string headers;
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_HEADERFUNCTION, fake::collect);
  vorn_easy_setopt(h, VORNOPT_HEADERDATA, &headers);
  vorn_easy_setopt(h, VORNOPT_HEAD, c.head ? 1L : 0L);
  EXPECT_EQ(vorn_easy_perform(h), c.want);
  EXPECT_EQ(body, c.body);
  EXPECT_EQ(headers, "");
  long code = -1;
  vorn_easy_getinfo(h, VORNINFO_RESPONSE_CODE, &code);
  EXPECT_EQ(code, 0);
  vorn_easy_cleanup(h);
}

// A receive hook that takes everything up to the first '|' as its head and
// hands the rest to the engine's receive.
std::string g_hook_head;
VornCode bar_receive(TransferHandle *xfer, Connection *conn, RecvBlock *block) {
  if (xfer->req.header_expected) {
    const char *bar = static_cast<const char *>(std::memchr(block->data, '|', block->len));
    size_t n = bar ? static_cast<size_t>(bar - block->data) + 1 : block->len;
    g_hook_head.append(block->data, n);
    block->data += n;
    block->len -= n;
    if (!bar) {
      return VORNE_OK;
    }
  }
  return transfer_receive_body(xfer, conn, block);
}

TEST(ReceiveHook, TakesTheBytesBeforeTheWriterStack) {
  ProtocolHandler hooked = fake::kFakeHandler;
  hooked.receive = bar_receive;
  fake::Scope scope(&hooked);
  fake::transport().response = "meta|data";
  fake::transport().chunk = 2;  // the head ends inside a block
  fake::handler().want_header = true;
  g_hook_head.clear();
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(g_hook_head, "meta|");
  EXPECT_EQ(body, "data");
  vorn_easy_cleanup(h);
}

TEST(ReceiveBuffer, ReadsKeepToTheSizeTheBufferWasMadeWith) {
  fake::Scope scope;
  const std::string peer = pattern_body(100000);
  fake::transport().response = peer;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_BUFFERSIZE, 1024L), VORNE_OK);
  ASSERT_EQ(transfer_alloc_download_buffer(h), VORNE_OK);
  // As the connection cache does for its closing handle: the option grows,
  // the buffer stays as it was made.
  h->set.buffer_size = 65536;
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_LE(fake::transport().max_recv_len, 1024u);
  EXPECT_TRUE(body == peer);
  vorn_easy_cleanup(h);
}

// A body that proves large is read a whole bulk buffer at a time, and still
// reaches the write callback in pieces of at most 16 KiB; small buffers and
// rate limits keep their reads.
struct BulkCase {
  const char *name;
  int64_t size;        // told to the data phase (-1 unknown)
  long buffer;         // VORNOPT_BUFFERSIZE
  long recv_speed;     // VORNOPT_MAX_RECV_SPEED
  size_t want_max_read;
};

class BulkReadTest : public testing::TestWithParam<BulkCase> {};

constexpr size_t kBulkBody = 3 * kBulkReadSize + 12345;

INSTANTIATE_TEST_SUITE_P(
    Table, BulkReadTest,
    testing::Values(BulkCase{"known_size", static_cast<int64_t>(kBulkBody), 16384, 0, kBulkReadSize},
                    BulkCase{"unknown_size", -1, 102400, 0, kBulkReadSize},
                    BulkCase{"buffer_below_a_piece", -1, 8192, 0, 8192},
                    BulkCase{"rate_limited", static_cast<int64_t>(kBulkBody), 16384, 1L << 30,
                             16384}),
    [](const auto &info) { return std::string(info.param.name); });

size_t g_largest_piece = 0;
size_t piece_writer(char *data, size_t size, size_t count, void *user) {
  g_largest_piece = std::max(g_largest_piece, size * count);
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

TEST_P(BulkReadTest, ReadsLargeBodiesInBulk) {
  const BulkCase &c = GetParam();
  fake::Scope scope;
  const std::string peer = pattern_body(kBulkBody);
  fake::transport().response = peer;
  fake::handler().size = c.size;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_BUFFERSIZE, c.buffer), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_MAX_RECV_SPEED, static_cast<vorn_off_t>(c.recv_speed)),
            VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, piece_writer), VORNE_OK);
  g_largest_piece = 0;
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(fake::transport().max_recv_len, c.want_max_read);
  EXPECT_LE(g_largest_piece, kClientWritePieceMax);
  EXPECT_TRUE(body == peer);
  vorn_easy_cleanup(h);
}

// The bulk buffer is a help, not a need: without memory for it the body
// still arrives whole, through the transfer's own buffer.
TEST(ReceiveBuffer, WithoutMemoryForTheBulkBufferReadsStayInTheTransfersOwn) {
  fake::Scope scope;
  const std::string peer = pattern_body(2 * kBulkReadSize);
  long points = alloc_test::sweep([&] {
    fake::transport() = fake::TransportScript{};
    fake::transport().response = peer;
    fake::handler() = fake::HandlerScript{};
    fake::handler().size = static_cast<int64_t>(peer.size());
    std::string body;
    TransferHandle *h = fake::make_handle(&body);
    if (!h) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    int rc = h->set.str[STRING_SET_URL] ? vorn_easy_perform(h) : VORNE_OUT_OF_MEMORY;
    if (rc == VORNE_OK && body != peer) {
      rc = VORNE_WRITE_ERROR;
    }
    vorn_easy_cleanup(h);
    return rc;
  });
  EXPECT_GT(points, 20);
}

// ---- The LOOP handler, over the fake transport ----

// What the LOOP handler's request does.
struct LoopRequest {
  std::string request;     // what the do operation sends first ("" = nothing)
  int read_index = -1;
  int write_index = 0;
  int64_t size = -1;
  bool want_header = false;
  bool chunked = false;
  bool http_record = false;  // give the request an HTTP record
  bool expect_100 = false;   // ... whose request carried "Expect: 100-continue"
  // Observations.
  std::vector<VornCode> done_status;
};

LoopRequest g_loop;

VornCode l_setup(TransferHandle *xfer, Connection *conn) {
  return g_loop.http_record ? http_prepare_connection(xfer, conn) : VORNE_OK;
}

VornCode l_do(TransferHandle *xfer, bool *done) {
  *done = true;
  if (!g_loop.request.empty()) {
    ssize_t sent = 0;
    VornCode rc = transfer_send_raw(xfer, 0, g_loop.request.data(), g_loop.request.size(), &sent);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  conn_mark_close(xfer->conn, CONN_KEEP);
  // A chunked upload is framed by the stage HTTP registers for it.
  if (g_loop.chunked && chunked_reader_add(xfer) != VORNE_OK) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (g_loop.http_record && http_transfer_ensure(xfer) != VORNE_OK) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (HttpTransfer *http = http_transfer_of(xfer)) {
    http->send_phase = HTTP_SEND_BODY;
    http->expect_sent = g_loop.expect_100;
  }
  transfer_setup_io(xfer, g_loop.read_index, g_loop.size, g_loop.want_header,
                    g_loop.write_index);
  return VORNE_OK;
}

VornCode l_done(TransferHandle *xfer, VornCode status, bool) {
  g_loop.done_status.push_back(status);
  mem_free_clear(xfer->req.proto);
  return status;
}

// Receives and waits for a 100-continue as HTTP does.
const ProtocolHandler kLoopHandler = {
    .scheme = "LOOP",
    .setup_connection = l_setup,
    .do_request = l_do,
    .done = l_done,
    .receive = http_receive,
    .request_head_pending = http_request_head_pending,
    .body_waits = http_body_waits,
    .check_data_end = http_check_data_end,
    .default_port = 4322,
    .protocol = VORNPROTO_HTTP,
    .family = VORNPROTO_HTTP,
    .traits = PROTO_TRAIT_RETRY_UPLOAD | PROTO_TRAIT_RETRY_NO_BODY | PROTO_TRAIT_RETRY_REWIND |
              PROTO_TRAIT_HTTP_RECORDS,
};

class LoopScope {
 public:
  LoopScope() : fakes_(&kLoopHandler) { g_loop = LoopRequest{}; }
  ~LoopScope() { plat_clock_reset(); }
  LoopScope(const LoopScope &) = delete;
  LoopScope &operator=(const LoopScope &) = delete;

 private:
  fake::Scope fakes_;
};

using Source = fake::ReadSource;
constexpr auto source_read = fake::read_source;

TransferHandle *upload_handle(Source *src, int64_t size, char *errbuf) {
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "loop://example.test/up");
  vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
  vorn_easy_setopt(h, VORNOPT_READFUNCTION, source_read);
  vorn_easy_setopt(h, VORNOPT_READDATA, src);
  vorn_easy_setopt(h, VORNOPT_INFILESIZE, static_cast<vorn_off_t>(size));
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  return h;
}

// ---- Uploads ----

int trailer_one(StringList **list, void *) {
  *list = vorn_strlist_append(*list, "X-Sum: 7");
  return VORN_TRAILERFUNC_OK;
}

struct UploadCase {
  const char *name;
  std::string data;
  bool known_size;
  size_t piece;       // read callback bytes per call
  size_t send_chunk;  // transport bytes per send
  bool send_again;
  bool chunked;
  bool crlf;          // VORNOPT_CRLF
  bool ascii;         // VORNOPT_USEASCII
  bool trailers;
  std::string want;   // the bytes on the wire; empty = the data itself
};

class UploadTest : public testing::TestWithParam<UploadCase> {};

const std::string kBig = pattern_body(150000);  // more than two upload buffers

INSTANTIATE_TEST_SUITE_P(
    Table, UploadTest,
    testing::Values(
        UploadCase{"whole", kBig, true, SIZE_MAX, 0, false, false, false, false, false, ""},
        // One byte per send with a try-again in between, every send re-entered.
        UploadCase{"byte_by_byte", pattern_body(3000), true, SIZE_MAX, 1, true, false, false,
                   false, false, ""},
        // Partial sends leave small rests that are topped up, never reordered.
        UploadCase{"small_rests", kBig, true, 100, 7, false, false, false, false, false, ""},
        UploadCase{"unknown_size", kBig, false, 4096, 1000, true, false, false, false, false, ""},
        UploadCase{"chunked", "abc", false, SIZE_MAX, 0, false, true, false, false, false,
                   "3\r\nabc\r\n0\r\n\r\n"},
        UploadCase{"chunked_in_pieces", "hello world", false, 4, 3, true, true, false, false,
                   false, "4\r\nhell\r\n4\r\no wo\r\n3\r\nrld\r\n0\r\n\r\n"},
        // The trailer lines take the place of the closing line end.
        UploadCase{"chunked_trailers", "abc", false, SIZE_MAX, 0, false, true, false, false, true,
                   "3\r\nabc\r\n0\r\nX-Sum: 7\r\n\r\n"},
        UploadCase{"crlf", "a\n", false, SIZE_MAX, 0, false, false, true, false, false, "a\r\n"},
        UploadCase{"crlf_lines", "a\nbc\n\nd", false, 2, 0, false, false, true, false, false,
                   "a\r\nbc\r\n\r\nd"},
        // A chunk's size counts the CRs the conversion adds.
        UploadCase{"crlf_chunked", "a\nb", false, SIZE_MAX, 0, false, true, true, false, false,
                   "4\r\na\r\nb\r\n0\r\n\r\n"},
        UploadCase{"crlf_chunked_trailers", "a\n", false, SIZE_MAX, 0, false, true, true, false,
                   true, "3\r\na\r\n\r\n0\r\nX-Sum: 7\r\n\r\n"},
        // ASCII mode raises the known size by each CR it adds.
        UploadCase{"ascii_known_size", "a\nb\n", true, SIZE_MAX, 0, false, false, false, true,
                   false, "a\r\nb\r\n"}),
    [](const testing::TestParamInfo<UploadCase> &i) { return std::string(i.param.name); });

TEST_P(UploadTest, SendsTheBytesExactly) {
  const UploadCase &c = GetParam();
  LoopScope scope;
  fake::transport().send_chunk = c.send_chunk;
  fake::transport().send_again = c.send_again;
  g_loop.chunked = c.chunked;
  Source src{c.data};
  src.piece = c.piece;
  char errbuf[256] = "";
  TransferHandle *h = upload_handle(&src, c.known_size ? static_cast<int64_t>(c.data.size()) : -1,
                                    errbuf);
  vorn_easy_setopt(h, VORNOPT_CRLF, c.crlf ? 1L : 0L);
  vorn_easy_setopt(h, VORNOPT_USEASCII, c.ascii ? 1L : 0L);
  if (c.trailers) {
    vorn_easy_setopt(h, VORNOPT_TRAILERFUNCTION, trailer_one);
  }
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK) << errbuf;
  const std::string &want = c.want.empty() ? c.data : c.want;
  EXPECT_EQ(fake::transport().sent.size(), want.size());
  EXPECT_TRUE(fake::transport().sent == want) << fake::transport().sent.substr(0, 200);
  vorn_off_t uploaded = 0;
  vorn_easy_getinfo(h, VORNINFO_SIZE_UPLOAD, &uploaded);
  EXPECT_EQ(uploaded, static_cast<vorn_off_t>(want.size()));
  vorn_easy_cleanup(h);
}

int trailer_refuse(StringList **, void *) { return VORN_TRAILERFUNC_ABORT; }

struct SourceFailureCase {
  const char *name;
  size_t answer;        // what every read answers (0: the data runs out)
  int64_t size;
  bool refuse_trailers;
  VornCode want;
  const char *message;
};

class SourceFailureTest : public testing::TestWithParam<SourceFailureCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, SourceFailureTest,
    testing::Values(
        SourceFailureCase{"abort", VORN_READ_ABORT, -1, false, VORNE_ABORTED_BY_CALLBACK,
                          "operation aborted by callback"},
        // More than the room it was given.
        SourceFailureCase{"oversized", 10 * 1024 * 1024, -1, false, VORNE_READ_ERROR,
                          "read function returned funny value"},
        // The announced size never arrives: the peer would wait for it.
        SourceFailureCase{"ends_early", 0, 10, false, VORNE_READ_ERROR,
                          "Upload source ended after 4 of 10 bytes"},
        SourceFailureCase{"trailers_refused", 0, -1, true, VORNE_ABORTED_BY_CALLBACK,
                          "operation aborted by trailing headers callback"}),
    [](const testing::TestParamInfo<SourceFailureCase> &i) { return std::string(i.param.name); });

TEST_P(SourceFailureTest, EndsTheTransferWithItsMessage) {
  const SourceFailureCase &c = GetParam();
  LoopScope scope;
  g_loop.chunked = c.refuse_trailers;
  Source src{"data"};
  src.answer = c.answer;
  char errbuf[256] = "";
  TransferHandle *h = upload_handle(&src, c.size, errbuf);
  if (c.refuse_trailers) {
    vorn_easy_setopt(h, VORNOPT_TRAILERFUNCTION, trailer_refuse);
  }
  EXPECT_EQ(vorn_easy_perform(h), c.want);
  EXPECT_STREQ(errbuf, c.message);
  vorn_easy_cleanup(h);
}

TEST(UploadSource, AFailedReadOfTheDefaultSourceIsNoEndOfData) {
  LoopScope scope;
  FILE *unreadable = std::fopen("/dev/null", "w");
  ASSERT_NE(unreadable, nullptr);
  char errbuf[256] = "";
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "loop://example.test/up");
  vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
  vorn_easy_setopt(h, VORNOPT_READDATA, unreadable);  // the library's own fread
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_READ_ERROR);
  EXPECT_STREQ(errbuf, "Failed reading the upload source");
  EXPECT_EQ(fake::transport().sent, "");
  vorn_easy_cleanup(h);
  std::fclose(unreadable);
}

// Runs perform until the transfer is done or max passes went by.
int perform_passes(MultiHandle *m, int max_passes) {
  int running = 1;
  for (int i = 0; i < max_passes && running; ++i) {
    vorn_multi_perform(m, &running);
  }
  return running;
}

TEST(UploadSource, APausedUploadWaitsForTheContinue) {
  LoopScope scope;
  Source src{pattern_body(10000)};
  src.piece = 1000;
  src.pause_on_call = 3;
  char errbuf[256] = "";
  TransferHandle *h = upload_handle(&src, 10000, errbuf);
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  EXPECT_EQ(perform_passes(m, 50), 1);
  EXPECT_TRUE(h->req.keepon & KEEP_SEND_PAUSE);
  EXPECT_EQ(fake::transport().sent, src.data.substr(0, 2000));
  int calls = src.calls;
  EXPECT_EQ(perform_passes(m, 20), 1);
  EXPECT_EQ(src.calls, calls);  // no reads while paused
  ASSERT_EQ(vorn_easy_pause(h, VORNPAUSE_CONTINUE), VORNE_OK);
  EXPECT_EQ(perform_passes(m, 1000), 0);
  VornMsg *msg = vorn_multi_info_read(m, nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->result, VORNE_OK) << errbuf;
  EXPECT_TRUE(fake::transport().sent == src.data);
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

TEST(UploadSource, ASendRateLimitParksTheUpload) {
  LoopScope scope;
  Source src{pattern_body(3000)};
  src.piece = 1000;
  char errbuf[256] = "";
  TransferHandle *h = upload_handle(&src, 3000, errbuf);
  vorn_easy_setopt(h, VORNOPT_MAX_SEND_SPEED, static_cast<vorn_off_t>(1000));
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  EXPECT_EQ(perform_passes(m, 20), 1);
  EXPECT_EQ(h->mstate, TransferState::XFER_RATE_WAIT);
  EXPECT_LT(fake::transport().sent.size(), 3000u);
  int running = 1;
  for (int i = 0; i < 20 && running; ++i) {
    plat_clock_advance_ms(1000);
    vorn_multi_perform(m, &running);
  }
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(fake::transport().sent == src.data);
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

TEST(UploadSource, TheBodyWaitsForAHundredContinueUntilTheTimer) {
  LoopScope scope;
  g_loop.http_record = true;
  g_loop.expect_100 = true;
  g_loop.read_index = 0;  // the answer is read while the body waits
  Source src{"body"};
  char errbuf[256] = "";
  TransferHandle *h = upload_handle(&src, 4, errbuf);
  vorn_easy_setopt(h, VORNOPT_EXPECT100TIMEOUT, 500L);
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  EXPECT_EQ(perform_passes(m, 20), 1);
  ASSERT_NE(http_transfer_of(h), nullptr);
  EXPECT_EQ(http_transfer_of(h)->exp100, Expect100::AWAITING);
  EXPECT_EQ(fake::transport().sent, "");
  long ms = 0;
  ASSERT_EQ(vorn_multi_timeout(m, &ms), VORNM_OK);
  EXPECT_GT(ms, 100);  // waits for its timer instead of spinning
  plat_clock_advance_ms(600);
  EXPECT_EQ(perform_passes(m, 20), 0);
  EXPECT_EQ(fake::transport().sent, "body");
  VornMsg *msg = vorn_multi_info_read(m, nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->result, VORNE_OK) << errbuf;
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

// ---- HTTP responses through the loop ----

struct ResponseCase {
  const char *name;
  const char *response;  // then the end of the stream
  VornCode want;
  const char *body;
  const char *message;
  bool head = false;  // VORNOPT_HEAD
};

class ResponseEndTest : public testing::TestWithParam<ResponseCase> {};

// 400 trailer lines of 1007 bytes each.
const std::string kTrailerFloodText = [] {
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  for (int i = 0; i < 400; ++i) {
    s += "X-T: " + std::string(1000, 'b') + "\r\n";
  }
  return s + "\r\n";
}();
const char *const kTrailerFlood = kTrailerFloodText.c_str();

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseEndTest,
    testing::Values(
        ResponseCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", VORNE_OK,
                     "abc", ""},
        ResponseCase{"length_short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
                     VORNE_PARTIAL_FILE, "abc", "transfer closed with 2 bytes remaining to read"},
        ResponseCase{"until_close", "HTTP/1.0 200 OK\r\n\r\nall of it", VORNE_OK, "all of it", ""},
        ResponseCase{"chunked",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                     VORNE_OK, "abc", ""},
        ResponseCase{"chunked_cut",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
                     VORNE_PARTIAL_FILE, "abc",
                     "transfer closed with outstanding read data remaining"},
        ResponseCase{"chunked_bad", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                     VORNE_RECV_ERROR, "",
                     "Illegal or missing hexadecimal sequence in chunked-encoding"},
        // Header lines without the empty line that ends them are no answer.
        ResponseCase{"header_cut", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
                     VORNE_PARTIAL_FILE, "",
                     "transfer closed before the response header was complete"},
        ResponseCase{"no_body", "HTTP/1.1 204 No Content\r\n\r\nstray", VORNE_OK, "", ""},
        // A request without body that gets one anyway: the bytes are
        // dropped with the connection.
        ResponseCase{"head_with_body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray",
                     VORNE_OK, "", "", true},
        // Trailers count against the response's header limit, as its head
        // does (the head's count starts again for them).
        ResponseCase{"trailer_flood", kTrailerFlood, VORNE_RECV_ERROR, "abc",
                     "Too large response headers: 308142 > 307200"},
        // An HTTP/0.9 answer: what was collected as a header is body.
        ResponseCase{"http09", "just bytes\nand more", VORNE_OK, "just bytes\nand more", ""}),
    [](const testing::TestParamInfo<ResponseCase> &i) { return std::string(i.param.name); });

TEST_P(ResponseEndTest, EndsAsTheResponseSays) {
  const ResponseCase &c = GetParam();
  LoopScope scope;
  g_loop.http_record = true;
  g_loop.request = "GET\r\n";
  fake::transport().response = c.response;
  g_loop.read_index = 0;
  g_loop.write_index = -1;
  g_loop.want_header = true;
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body, "loop://example.test/");
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_HTTP09, 1L);
  vorn_easy_setopt(h, VORNOPT_HEAD, c.head ? 1L : 0L);
  EXPECT_EQ(vorn_easy_perform(h), c.want);
  EXPECT_EQ(body, c.body);
  EXPECT_STREQ(errbuf, c.message);
  vorn_easy_cleanup(h);
}

// ---- Retries over dead reused connections ----

TEST(Retry, GivesUpAfterFiveDeadReusedConnections) {
  LoopScope scope;
  g_loop.request = "REQ\r\n";
  fake::transport().response = "x";
  g_loop.read_index = 0;
  g_loop.write_index = -1;
  g_loop.size = 1;
  // Six transfers at once leave six idle connections in the cache.
  MultiHandle *m = vorn_multi_init();
  std::string bodies[7];
  TransferHandle *hs[7];
  for (int i = 0; i < 7; ++i) {
    hs[i] = fake::make_handle(&bodies[i], "loop://example.test/");
  }
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(vorn_multi_add_handle(m, hs[i]), VORNM_OK);
  }
  EXPECT_EQ(perform_passes(m, 100), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(bodies[i], "x");
    vorn_multi_remove_handle(m, hs[i]);
  }
  ASSERT_EQ(fake::transport().connections, 6);
  // Then every one of them dies.
  fake::transport().send_error = VORNE_SEND_ERROR;
  char errbuf[256] = "";
  vorn_easy_setopt(hs[6], VORNOPT_ERRORBUFFER, errbuf);
  ASSERT_EQ(vorn_multi_add_handle(m, hs[6]), VORNM_OK);
  EXPECT_EQ(perform_passes(m, 100), 0);
  VornMsg *msg = vorn_multi_info_read(m, nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->result, VORNE_SEND_ERROR);
  EXPECT_STREQ(errbuf, "Connection died, tried 5 times before giving up");
  EXPECT_EQ(fake::transport().connections, 6);  // no fresh connection was tried
  vorn_multi_remove_handle(m, hs[6]);
  vorn_multi_cleanup(m);
  for (TransferHandle *h : hs) {
    vorn_easy_cleanup(h);
  }
}

TEST(Retry, OnlyAReusedConnectionThatGaveNothingIsRetried) {
  LoopScope scope;
  g_loop.read_index = 0;
  g_loop.write_index = -1;
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "loop://example.test/");
  Connection conn{};
  conn.handler = &kLoopHandler;
  h->conn = &conn;
  h->url = const_cast<char *>("loop://example.test/");
  struct Row {
    bool reused;
    int64_t body;
    int64_t header;
    bool want_retry;
  } const rows[] = {
      {true, 0, 0, true},
      {false, 0, 0, false},  // a fresh connection that died is a real failure
      {true, 1, 0, false},
      {true, 0, 12, false},
  };
  for (const Row &r : rows) {
    conn.flags = r.reused ? uint32_t{CONN_FLAG_REUSE} : 0u;
    h->req.bytecount = r.body;
    h->req.headerbytecount = r.header;
    h->req.retry_count = 0;
    char *url = nullptr;
    EXPECT_EQ(transfer_retry_check(h, &url), VORNE_OK);
    EXPECT_EQ(url != nullptr, r.want_retry);
    if (url) {
      EXPECT_STREQ(url, "loop://example.test/");
      EXPECT_TRUE(conn.flags & CONN_FLAG_CLOSE);
      EXPECT_EQ(h->req.retry_count, 1);
    }
    mem_free(url);
  }
  h->conn = nullptr;
  h->url = nullptr;
  vorn_easy_cleanup(h);
}

// ---- Redirects ----

// A handle whose current request went to `url` and got `code`.
TransferHandle *after_response(const char *url, long code) {
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, url);
  EXPECT_EQ(transfer_pre(h), VORNE_OK);
  h->info.httpcode = code;
  h->req.handler = &kHttpHandler;  // whose answer asked for the follow
  return h;
}

void finish(TransferHandle *h) {
  transfer_post(h);
  vorn_easy_cleanup(h);
}

struct MethodCase {
  long code;
  uint8_t method;
  long postredir;
  uint8_t want;
};

class RedirectMethodTest : public testing::TestWithParam<MethodCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectMethodTest,
    testing::Values(MethodCase{301, REQUEST_POST, 0, REQUEST_GET},
                    MethodCase{301, REQUEST_POST, VORN_REDIR_POST_301, REQUEST_POST},
                    MethodCase{301, REQUEST_POST_MIME, VORN_REDIR_POST_302, REQUEST_GET},
                    MethodCase{301, REQUEST_PUT, 0, REQUEST_PUT},  // only the POST kinds change
                    MethodCase{302, REQUEST_POST_FORM, 0, REQUEST_GET},
                    MethodCase{302, REQUEST_POST, VORN_REDIR_POST_302, REQUEST_POST},
                    MethodCase{303, REQUEST_POST, VORN_REDIR_POST_301 | VORN_REDIR_POST_302,
                               REQUEST_GET},
                    MethodCase{303, REQUEST_POST, VORN_REDIR_POST_303, REQUEST_POST},
                    MethodCase{303, REQUEST_PUT, VORN_REDIR_POST_303, REQUEST_GET},
                    MethodCase{303, REQUEST_HEAD, 0, REQUEST_GET},
                    MethodCase{307, REQUEST_POST, 0, REQUEST_POST},
                    MethodCase{308, REQUEST_PUT, 0, REQUEST_PUT}));

TEST_P(RedirectMethodTest, FollowsTheStatusRules) {
  const MethodCase &c = GetParam();
  TransferHandle *h = after_response("http://a.test/form", c.code);
  vorn_easy_setopt(h, VORNOPT_POSTREDIR, c.postredir);
  h->req.method = c.method;
  ASSERT_EQ(transfer_follow(h, "/next", FOLLOW_KIND_REDIRECT), VORNE_OK);
  EXPECT_EQ(h->req.method, c.want) << c.code << " " << int{c.method};
  finish(h);
}

// A port set by option stays for an answer that asks for the same request
// again (authentication), not for an absolute redirect target.
TEST(Redirect, APortSetByOptionStaysOnlyForTheSameRequest) {
  for (long code : {302L, 401L, 407L}) {
    TransferHandle *h = after_response("http://a.test/x", code);
    vorn_easy_setopt(h, VORNOPT_PORT, 8080L);
    ASSERT_EQ(transfer_follow(h, "http://a.test/x", FOLLOW_KIND_REDIRECT), VORNE_OK);
    EXPECT_EQ((h->flags & XFER_FLAG_PORT_FORBIDDEN) != 0, code == 302) << code;
    finish(h);
  }
}

struct TargetCase {
  const char *from;
  const char *location;
  const char *want;
};

class RedirectTargetTest : public testing::TestWithParam<TargetCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectTargetTest,
    testing::Values(TargetCase{"http://a.test/dir/page?x=1", "other", "http://a.test/dir/other"},
                    TargetCase{"http://a.test/dir/page", "../up?q=2", "http://a.test/up?q=2"},
                    TargetCase{"http://a.test/dir/page", "/root#frag", "http://a.test/root#frag"},
                    TargetCase{"http://a.test/x", "//b.test/y", "http://b.test/y"},
                    TargetCase{"http://a.test/x", "https://c.test:8443/z", "https://c.test:8443/z"},
                    // Redirect targets get their spaces encoded.
                    TargetCase{"http://a.test/x", "/a b", "http://a.test/a%20b"}),
    case_name::Field<&TargetCase::from>{});

TEST_P(RedirectTargetTest, ResolvesAgainstTheCurrentUrl) {
  const TargetCase &c = GetParam();
  TransferHandle *h = after_response(c.from, 302);
  ASSERT_EQ(transfer_follow(h, c.location, FOLLOW_KIND_REDIRECT), VORNE_OK);
  EXPECT_STREQ(h->url, c.want);
  EXPECT_TRUE(h->flags & XFER_FLAG_FOLLOWING);
  EXPECT_EQ(h->req.follows, 1);
  finish(h);
}

TEST(Redirect, AnUnparsableTargetIsReported) {
  TransferHandle *h = after_response("http://a.test/x", 302);
  char errbuf[256] = "";
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  EXPECT_NE(transfer_follow(h, "http://[::1/", FOLLOW_KIND_REDIRECT), VORNE_OK);
  EXPECT_EQ(std::string(errbuf).rfind("The redirect target URL could not be parsed: ", 0), 0u)
      << errbuf;
  finish(h);
}

TEST(Redirect, TheLimitRecordsTheTargetAndFails) {
  struct Row {
    long maxredirs;
    int follows_before;
    VornCode want;
  } const rows[] = {
      {0, 0, VORNE_TOO_MANY_REDIRECTS},
      {2, 1, VORNE_OK},
      {2, 2, VORNE_TOO_MANY_REDIRECTS},
      {-1, 1000, VORNE_OK},  // no limit
  };
  for (const Row &r : rows) {
    TransferHandle *h = after_response("http://a.test/x", 301);
    char errbuf[256] = "";
    vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
    vorn_easy_setopt(h, VORNOPT_MAXREDIRS, r.maxredirs);
    h->req.follows = r.follows_before;
    EXPECT_EQ(transfer_follow(h, "/y", FOLLOW_KIND_REDIRECT), r.want) << r.maxredirs;
    if (r.want == VORNE_TOO_MANY_REDIRECTS) {
      EXPECT_EQ(std::string(errbuf), "Maximum (" + std::to_string(r.maxredirs) +
                                         ") redirects followed");
      ASSERT_NE(h->info.wouldredirect, nullptr);
      EXPECT_STREQ(h->info.wouldredirect, "http://a.test/y");
      EXPECT_STREQ(h->url, "http://a.test/x");  // not followed
    } else {
      EXPECT_STREQ(h->url, "http://a.test/y");
    }
    finish(h);
  }
}

TEST(Redirect, RecordOnlyKeepsAnUnparsableTargetAsGiven) {
  TransferHandle *h = after_response("http://a.test/x", 302);
  ASSERT_EQ(transfer_follow(h, "http://[::1/", FOLLOW_KIND_RECORD_ONLY), VORNE_OK);
  EXPECT_STREQ(h->info.wouldredirect, "http://[::1/");
  EXPECT_EQ(h->req.requests, 0);
  finish(h);
}

TEST(Redirect, TheAutomaticRefererIsTheUrlLeftWithoutSecrets) {
  TransferHandle *h = after_response("http://user:pw@a.test/p?q#frag", 302);
  vorn_easy_setopt(h, VORNOPT_REFERER_AUTO, 1L);
  ASSERT_EQ(transfer_follow(h, "/next", FOLLOW_KIND_REDIRECT), VORNE_OK);
  EXPECT_STREQ(h->referer, "http://a.test/p?q");
  finish(h);
}

struct CredentialCase {
  const char *from;
  const char *location;
  bool trusted;
  long port_option;
  bool want_kept;
};

class RedirectCredentialTest : public testing::TestWithParam<CredentialCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectCredentialTest,
    testing::Values(CredentialCase{"http://a.test/", "/b", false, 0, true},
                    CredentialCase{"http://a.test/", "http://A.TEST/b", false, 0, true},
                    CredentialCase{"http://a.test/", "http://b.test/", false, 0, false},
                    CredentialCase{"http://a.test/", "//b.test/", false, 0, false},
                    CredentialCase{"http://a.test/", "http://a.test:8080/", false, 0, false},
                    CredentialCase{"http://a.test/", "https://a.test/", false, 0, false},
                    CredentialCase{"http://a.test:8080/", "/b", false, 0, true},
                    CredentialCase{"http://a.test/", "http://b.test/", true, 0, true},
                    CredentialCase{"http://a.test/", "http://a.test:8080/", true, 0, true},
                    // A relative target keeps the port the option gave; an
                    // absolute one goes to the port its URL names.
                    CredentialCase{"http://a.test/", "/b", false, 8080, true},
                    CredentialCase{"http://a.test/", "http://a.test/b", false, 8080, false}),
    case_name::Field<&CredentialCase::location>{});

TEST_P(RedirectCredentialTest, StayWithTheirOrigin) {
  const CredentialCase &c = GetParam();
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, c.from);
  vorn_easy_setopt(h, VORNOPT_USERNAME, "user");
  vorn_easy_setopt(h, VORNOPT_PASSWORD, "secret");
  vorn_easy_setopt(h, VORNOPT_LOCATIONTRUSTED, c.trusted ? 1L : 0L);
  vorn_easy_setopt(h, VORNOPT_PORT, c.port_option);
  ASSERT_EQ(transfer_pre(h), VORNE_OK);
  ASSERT_STREQ(h->req.user, "user");
  h->info.httpcode = 302;
  ASSERT_EQ(transfer_follow(h, c.location, FOLLOW_KIND_REDIRECT), VORNE_OK);
  EXPECT_EQ(h->req.user != nullptr, c.want_kept) << c.from << " -> " << c.location;
  EXPECT_EQ(h->req.passwd != nullptr, c.want_kept);
  finish(h);
}

TEST(Redirect, ARetryKeepsTheCredentialsAndThePort) {
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "http://a.test/x");
  vorn_easy_setopt(h, VORNOPT_USERNAME, "user");
  vorn_easy_setopt(h, VORNOPT_PORT, 8080L);
  ASSERT_EQ(transfer_pre(h), VORNE_OK);
  ASSERT_EQ(transfer_follow(h, "http://a.test/x", FOLLOW_KIND_RETRY), VORNE_OK);
  EXPECT_STREQ(h->req.user, "user");
  EXPECT_FALSE(h->flags & XFER_FLAG_PORT_FORBIDDEN);
  EXPECT_FALSE(h->flags & XFER_FLAG_FOLLOWING);
  EXPECT_EQ(h->req.follows, 0);
  EXPECT_EQ(h->req.requests, 1);
  finish(h);
}

// ---- Time conditions and custom headers ----

TEST(TimeCondition, MetOrNot) {
  struct Row {
    long condition;
    int64_t value;
    time_t document;
    bool want;
  } const rows[] = {
      {VORN_TIMECOND_IFMODSINCE, 1000, 2000, true},
      {VORN_TIMECOND_IFMODSINCE, 1000, 1000, false},  // not later
      {VORN_TIMECOND_IFMODSINCE, 1000, 500, false},
      {VORN_TIMECOND_IFUNMODSINCE, 1000, 500, true},
      {VORN_TIMECOND_IFUNMODSINCE, 1000, 1000, false},  // not earlier
      {VORN_TIMECOND_LASTMOD, 1000, 500, false},
      {VORN_TIMECOND_IFMODSINCE, 1000, 0, true},  // no document time
      {VORN_TIMECOND_IFMODSINCE, 0, 500, true},   // no condition time
  };
  for (const Row &r : rows) {
    TransferHandle *h = vorn_easy_init();
    vorn_easy_setopt(h, VORNOPT_TIMECOND, r.condition);
    vorn_easy_setopt(h, VORNOPT_TIMECOND_VALUE, static_cast<vorn_off_t>(r.value));
    EXPECT_EQ(time_condition_met(h, r.document), r.want) << r.condition << " " << r.document;
    EXPECT_EQ(h->info.timecond, !r.want);
    vorn_easy_cleanup(h);
  }
}

TEST(CustomHeader, FindsANameFollowedByColonOrSemicolon) {
  TransferHandle *h = vorn_easy_init();
  StringList *list = nullptr;
  for (const char *line : {"Accept-Encoding: br", "Accept: text/x", "X-Empty;", "Hostile"}) {
    list = vorn_strlist_append(list, line);
  }
  vorn_easy_setopt(h, VORNOPT_HEADER, list);
  struct Row {
    const char *name;
    const char *want;
  } const rows[] = {
      {"Accept", "Accept: text/x"},  // a longer name is another header
      {"accept-encoding", "Accept-Encoding: br"},
      {"X-Empty", "X-Empty;"},
      {"Host", nullptr},
      {"Hostile", nullptr},  // no colon, no semicolon
  };
  for (const Row &r : rows) {
    const char *got = custom_header_find(h, r.name, std::strlen(r.name));
    if (r.want) {
      EXPECT_STREQ(got, r.want) << r.name;
    } else {
      EXPECT_EQ(got, nullptr) << r.name;
    }
  }
  vorn_easy_cleanup(h);
  vorn_strlist_free_all(list);
}

}  // namespace
