// line_channel_test.cpp: the line engine over a scripted transport: replies
// split across reads in every way, pipelined replies, overlong lines,
// partial sends, the refusal of line breaks in commands, masking, time
// limits, read rounds and the reply cap under a flood, and the TLS upgrade
// guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "line_rig.h"
#include "protocols/line_channel.h"
#include "util/clock.h"
#include "util/memory.h"
#include "engine/cwriter.h"
#include "engine/protocol.h"

namespace {

using linerig::Rig;

const std::string kStream =
    "220-first line\r\n"
    "220-second line\r\n"
    "220 ready\r\n"
    "331 send the password\r\n"
    "150-one\r\n"
    " 150 indented, not the end\r\n"
    "1500 four digits, not the end\r\n"
    "150\r\n"
    "150 end\n";  // a bare LF ends a line too

struct SplitCase {
  const char *name;
  size_t chunk;
  bool again_between;
};

class ReplySplitTest : public testing::TestWithParam<SplitCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, ReplySplitTest,
    testing::Values(SplitCase{"whole", 0, false}, SplitCase{"byte_by_byte", 1, true},
                    SplitCase{"pairs", 2, false}, SplitCase{"sevens_with_waits", 7, true},
                    SplitCase{"odd_cut", 13, false}),
    [](const testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

// However the stream is cut, the same replies end at the same lines, every
// line reaches the header callback once, and nothing is left half-read.
TEST_P(ReplySplitTest, RepliesEndAtTheSameLines) {
  Rig rig;
  rig.t().incoming = kStream;
  rig.t().chunk = GetParam().chunk;
  rig.t().again_between = GetParam().again_between;
  const std::vector<std::pair<int, std::string>> want = {
      {220, "220 ready\r"}, {331, "331 send the password\r"}, {150, "150 end"}};
  for (const auto &[code, line] : want) {
    int got = 0;
    std::string last;
    ASSERT_EQ(rig.read_one(&got, &last), VORNE_OK);
    EXPECT_EQ(got, code);
    EXPECT_EQ(last, line);
    EXPECT_EQ(rig.ch()->bytes_read, 0u);
  }
  EXPECT_EQ(rig.headers, kStream);
  EXPECT_EQ(rig.x()->req.headerbytecount, static_cast<int64_t>(kStream.size()));
}

// Two replies in one read: the second is kept and comes from the cache,
// and the cache counts as readiness for a step.
TEST(LineChannel, PipelinedReplyComesFromTheCache) {
  Rig rig;
  rig.t().incoming = "220 hello\r\n230 in\r\n";
  int code = 0;
  ASSERT_EQ(rig.read_one(&code, nullptr), VORNE_OK);
  EXPECT_EQ(code, 220);
  EXPECT_TRUE(line_channel_has_cached(rig.ch()));
  const int calls = rig.t().recv_calls;
  std::string last;
  ASSERT_EQ(rig.read_one(&code, &last), VORNE_OK);
  EXPECT_EQ(code, 230);
  EXPECT_EQ(last, "230 in\r");
  EXPECT_EQ(rig.t().recv_calls, calls);  // the socket was not read
  EXPECT_FALSE(line_channel_has_cached(rig.ch()));
}

int g_steps = 0;
VornCode counting_step(TransferHandle *, Connection *) {
  ++g_steps;
  return VORNE_OK;
}

TEST(LineChannel, CachedBytesMakeANonBlockingStepReady) {
  Rig rig;
  rig.t().incoming = "220 hello\r\n230 in\r\n";
  int code = 0;
  ASSERT_EQ(rig.read_one(&code, nullptr), VORNE_OK);
  rig.ch()->step = counting_step;
  g_steps = 0;
  ASSERT_EQ(line_channel_run(rig.x(), rig.ch(), false, false), VORNE_OK);
  EXPECT_EQ(g_steps, 1);
}

// A line longer than half the buffer in one read keeps its first 40 bytes;
// the line that ends the reply is that head and what the next reads bring.
TEST(LineChannel, OverlongLineKeepsItsHead) {
  Rig rig(1024);
  std::string head = "213 " + std::string(36, 'h');
  std::string line = head + std::string(3000, 'm') + "tail\r\n";
  rig.t().incoming = line + "200 next\r\n";
  int code = 0;
  std::string last;
  ASSERT_EQ(rig.read_one(&code, &last), VORNE_OK);
  EXPECT_EQ(code, 213);
  EXPECT_EQ(last.substr(0, 40), head);
  EXPECT_EQ(last.substr(last.size() - 5), "tail\r");
  EXPECT_LT(last.size(), 1024u);
  ASSERT_EQ(rig.read_one(&code, &last), VORNE_OK);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(last, "200 next\r");
}

// A long multi-line reply never fills the buffer: delivered lines make room.
TEST(LineChannel, LongMultiLineReplyFitsASmallBuffer) {
  Rig rig(1024);
  std::string reply;
  for (int i = 0; i < 200; ++i) {
    reply += "211-feature line number " + std::to_string(i) + "\r\n";
  }
  reply += "211 End\r\n";
  rig.t().incoming = reply;
  rig.t().chunk = 300;
  int code = 0;
  std::string last;
  ASSERT_EQ(rig.read_one(&code, &last), VORNE_OK);
  EXPECT_EQ(code, 211);
  EXPECT_EQ(last, "211 End\r");
  EXPECT_EQ(rig.headers, reply);
}

std::string continuation_lines(size_t at_least) {
  std::string out;
  while (out.size() < at_least) {
    out += "220-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
  }
  return out;
}

// A server that keeps talking: one call takes a round's share and gives the
// caller back its time checks, without an end and without an error.
TEST(LineChannel, ReadRoundStopsAfterItsShare) {
  Rig rig;
  rig.t().incoming = continuation_lines(4 * kLineRoundBytes);
  int code = 0;
  size_t size = 0;
  line_channel_new_round(rig.ch());
  ASSERT_EQ(line_channel_read_response(rig.x(), 0, rig.ch(), &code, &size), VORNE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(line_channel_round_full(rig.ch()));
  EXPECT_GE(rig.t().pos, kLineRoundBytes);
  EXPECT_LT(rig.t().pos, kLineRoundBytes + 16384);
  // The next round goes on where this one stopped.
  line_channel_new_round(rig.ch());
  ASSERT_EQ(line_channel_read_response(rig.x(), 0, rig.ch(), &code, &size), VORNE_OK);
  EXPECT_GE(rig.t().pos, 2 * kLineRoundBytes);
}

struct FloodCase {
  const char *name;
  std::string stream;
};

class ReplyCapTest : public testing::TestWithParam<FloodCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyCapTest,
    testing::Values(FloodCase{"endless_continuation_lines",
                              continuation_lines(kLineReplyCap + 65536) + "220 end\r\n"},
                    FloodCase{"one_line_without_end", std::string(kLineReplyCap + 65536, 'x')}),
    [](const testing::TestParamInfo<FloodCase> &info) { return std::string(info.param.name); });

// A reply that never ends is refused once it passes the cap, well before the
// stream runs dry.
TEST_P(ReplyCapTest, EndlessReplyIsRefusedAtTheCap) {
  Rig rig;
  rig.t().incoming = GetParam().stream;
  int code = 0;
  EXPECT_EQ(rig.read_one(&code, nullptr), VORNE_BAD_SERVER_REPLY);
  EXPECT_EQ(code, 0);
  EXPECT_LE(rig.t().pos, kLineReplyCap + 16384);
  const std::string want = "Too large server response: ";
  EXPECT_EQ(std::string(rig.errbuf).substr(0, want.size()), want) << rig.errbuf;
  EXPECT_NE(std::string(rig.errbuf).find(" > " + std::to_string(kLineReplyCap)),
            std::string::npos);
}

// The cap is per reply: short replies arriving together, more than the cap
// in one read, and one long reply below it all pass.
TEST(LineChannel, ReplyCapCountsEachReplyOnItsOwn) {
  Rig rig(2 * static_cast<long>(kLineReplyCap));
  const std::string one = "200 " + std::string(10000, 'k') + "\r\n";
  std::string many;
  while (many.size() < kLineReplyCap + 4096) {
    many += one;
  }
  const std::string lines = continuation_lines(kLineReplyCap - 4096);
  rig.t().incoming = many + lines + "220 end\r\n";
  int code = 0;
  size_t replies = 0;
  std::string last;
  while (rig.t().pos < rig.t().incoming.size() || line_channel_has_cached(rig.ch())) {
    ASSERT_EQ(rig.read_one(&code, &last), VORNE_OK) << "after " << replies << " replies";
    ++replies;
  }
  EXPECT_EQ(replies, many.size() / one.size() + 1);
  EXPECT_EQ(code, 220);
  EXPECT_EQ(last, "220 end\r");
}

TEST(LineChannel, ClosedMidResponseIsARecvError) {
  Rig rig;
  rig.t().incoming = "220-still coming\r\n220 no";
  rig.t().closed = true;
  int code = 0;
  EXPECT_EQ(rig.read_one(&code, nullptr), VORNE_RECV_ERROR);
  EXPECT_EQ(code, 0);
  EXPECT_NE(std::string(rig.errbuf).find("response reading failed (errno: "), std::string::npos);
}

// A command the socket takes in pieces: the poll set asks for writability
// until the rest went out with flush; only the first piece is traced.
TEST(LineChannel, PartialSendIsFlushedBeforeReading) {
  Rig rig;
  rig.t().send_max = 3;
  ASSERT_EQ(line_channel_send(rig.x(), rig.ch(), "USER %s", "bob"), VORNE_OK);
  plat_socket_t socks[5];
  EXPECT_EQ(line_channel_poll_set(rig.x(), rig.conn(), socks), PROTO_POLL_WRITE(0));
  EXPECT_TRUE(line_channel_sending(rig.ch()));
  EXPECT_FALSE(line_channel_has_cached(rig.ch()));
  for (int i = 0; i < 10 && line_channel_sending(rig.ch()); ++i) {
    ASSERT_EQ(line_channel_flush(rig.x(), rig.ch()), VORNE_OK);
  }
  EXPECT_EQ(rig.t().sent, "USER bob\r\n");
  EXPECT_EQ(line_channel_poll_set(rig.x(), rig.conn(), socks), PROTO_POLL_READ(0));
  EXPECT_EQ(rig.trace, "USE");
}

struct BreakCase {
  const char *name;
  std::string value;
};

class CommandLineBreakTest : public testing::TestWithParam<BreakCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineBreakTest,
    testing::Values(BreakCase{"carriage_return", "a\rDELE x"}, BreakCase{"line_feed", "a\nDELE x"},
                    BreakCase{"both", "a\r\nDELE x"}),
    [](const testing::TestParamInfo<BreakCase> &info) { return std::string(info.param.name); });

// A value with a line break would smuggle in a second command: nothing goes out.
TEST_P(CommandLineBreakTest, CommandIsRefusedBeforeSending) {
  Rig rig;
  EXPECT_EQ(line_channel_send(rig.x(), rig.ch(), "CWD %s", GetParam().value.c_str()),
            VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(rig.t().sent, "");
  EXPECT_FALSE(line_channel_sending(rig.ch()));
  EXPECT_STREQ(rig.errbuf, "command line holds a CR, LF or NUL byte");
}

TEST(LineChannel, NulByteInACommandIsRefused) {
  Rig rig;
  EXPECT_EQ(line_channel_send(rig.x(), rig.ch(), "TYPE %c", 0), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(rig.t().sent, "");
}

TEST(LineChannel, SecretIsMaskedInTheTraceOnly) {
  Rig rig;
  ASSERT_EQ(line_channel_send_secret(rig.x(), rig.ch(), 5, "PASS %s", "hunter2"), VORNE_OK);
  EXPECT_EQ(rig.t().sent, "PASS hunter2\r\n");
  EXPECT_EQ(rig.trace.find("hunter2"), std::string::npos);
  EXPECT_EQ(rig.trace.substr(0, 5), "PASS ");
  EXPECT_EQ(rig.trace.substr(rig.trace.size() - 2), "\r\n");
}

struct TimeCase {
  const char *name;
  long response_timeout_s;  // VORNOPT_SERVER_RESPONSE_TIMEOUT, 0 unset
  long total_ms;            // VORNOPT_MAXTIME, 0 unset
  bool disconnecting;
  int64_t want;              // ms left, 50 s after the command and 80 s after the connect start
};

class ResponseTimeLeftTest : public testing::TestWithParam<TimeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseTimeLeftTest,
    testing::Values(TimeCase{"channel_limit", 0, 0, false, 70000},
                    TimeCase{"response_timeout_replaces_it", 60, 0, false, 10000},
                    TimeCase{"total_timeout_is_smaller", 0, 90000, false, 10000},
                    // The goodbye's total counts from its own command.
                    TimeCase{"total_timeout_from_the_goodbye", 0, 90000, true, 40000},
                    TimeCase{"expired", 40, 0, false, -10000}),
    [](const testing::TestParamInfo<TimeCase> &info) { return std::string(info.param.name); });

TEST_P(ResponseTimeLeftTest, SmallerLimitWins) {
  const TimeCase &c = GetParam();
  Rig rig;
  if (c.response_timeout_s) {
    vorn_easy_setopt(rig.x(), VORNOPT_SERVER_RESPONSE_TIMEOUT, c.response_timeout_s);
  }
  if (c.total_ms) {
    vorn_easy_setopt(rig.x(), VORNOPT_MAXTIME, c.total_ms);
  }
  TimeValue now = time_now();
  rig.ch()->response_timer = TimeValue{now.seconds - 50, now.microseconds};
  rig.conn()->connect_start = TimeValue{now.seconds - 80, now.microseconds};
  int64_t left = line_channel_time_left(rig.x(), rig.ch(), c.disconnecting);
  EXPECT_NEAR(static_cast<double>(left), static_cast<double>(c.want), 500.0);
}

TEST(LineChannel, ExpiredStepTimesOut) {
  Rig rig;
  TimeValue now = time_now();
  rig.ch()->response_timer = TimeValue{now.seconds - 200, now.microseconds};
  rig.ch()->step = counting_step;
  g_steps = 0;
  EXPECT_EQ(line_channel_run(rig.x(), rig.ch(), true, false), VORNE_OPERATION_TIMEDOUT);
  EXPECT_STREQ(rig.errbuf, "server response timeout");
  EXPECT_EQ(g_steps, 0);
}

// Bytes that came after the server's agreement were sent in the clear.
TEST(LineChannel, TlsUpgradeRefusesPipelinedBytes) {
  Rig rig;
  rig.t().incoming = "234 go ahead\r\n530 injected\r\n";
  int code = 0;
  ASSERT_EQ(rig.read_one(&code, nullptr), VORNE_OK);
  ASSERT_EQ(code, 234);
  bool done = true;
  EXPECT_EQ(line_channel_upgrade_tls(rig.x(), rig.ch(), true, &done), VORNE_BAD_SERVER_REPLY);
  EXPECT_FALSE(done);
}

TEST(LineChannel, ReadingSurvivesEveryAllocationFailure) {
  Rig rig;
  rig.t().incoming = "220-a\r\n220 b\r\n331 c\r\n";
  rig.t().chunk = 9;
  alloc_test::sweep([&rig] {
    rig.t().pos = 0;
    line_channel_start_response(rig.x(), rig.ch());
    int code = 0;
    VornCode rc = VORNE_OK;
    for (int i = 0; i < 2 && rc == VORNE_OK; ++i) {
      rc = rig.read_one(&code, nullptr);
    }
    client_writers_free(rig.x());
    mem_free(rig.ch()->cache);
    rig.ch()->cache = nullptr;
    rig.ch()->cache_size = 0;
    return static_cast<int>(rc);
  });
}

}  // namespace
