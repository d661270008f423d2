// state_test.cpp: the transfer state machine with the fake handler and
// transport: whole transfers, multi-step connects and requests, the
// time-out messages, retries over dead reused connections, callbacks that
// stop a transfer, and rate-limit waits.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "util/clock.h"
#include "engine/multi.h"
#include "engine/transfer.h"
#include "fakes.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

namespace {

using fake::pattern_body;

// The three step counts delay different stages: the transport's connect, the handler's own connect
// after it, and the sending of the request.
struct WholeCase {
  const char *name;
  size_t chunk;
  bool again_between;
  int connect_steps;    // transport
  int protocol_steps;   // handler connect
  int doing_steps;      // handler doing
  bool size_known;
};

class WholeTransferTest : public testing::TestWithParam<WholeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, WholeTransferTest,
    testing::Values(WholeCase{"all_at_once", 0, false, 0, 0, 0, true},
                    // One byte per call with a try-again in between: every
                    // state is re-entered at every byte boundary.
                    WholeCase{"byte_by_byte", 1, true, 0, 0, 0, true},
                    WholeCase{"end_of_stream", 100, false, 0, 0, 0, false},
                    WholeCase{"slow_connects", 513, true, 3, 2, 0, true},
                    WholeCase{"multi_step_request", 4096, false, 0, 0, 3, false}),
    [](const testing::TestParamInfo<WholeCase> &i) { return std::string(i.param.name); });

TEST_P(WholeTransferTest, DeliversTheBodyByteExact) {
  const WholeCase &c = GetParam();
  fake::Scope scope;
  // The length is no multiple of 513 or 4096, so those cases end on a short piece: 38 pieces of
  // 513 make 19494 and leave 506.
  const std::string want = pattern_body(20000);
  fake::transport().response = want;
  fake::transport().chunk = c.chunk;
  fake::transport().again_between = c.again_between;
  fake::transport().connect_steps = c.connect_steps;
  fake::handler().connect_steps = c.protocol_steps;
  fake::handler().doing_steps = c.doing_steps;
  // With -1 the handler announces no size, so the end of the stream has to mark the end of the
  // body.
  fake::handler().size = c.size_known ? static_cast<int64_t>(want.size()) : -1;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(body.size(), want.size());
  // Compared as a plain truth value so that a mismatch does not print two strings of 20000 bytes;
  // the size check above already gives a useful number.
  EXPECT_TRUE(body == want);
  EXPECT_EQ(fake::transport().sent, "REQ\r\n");
  // One entry means that the handler's done step ran exactly once, however often the states were
  // re-entered.
  ASSERT_EQ(fake::handler().done_status.size(), 1u);
  EXPECT_EQ(fake::handler().done_status[0], VORNE_OK);
  EXPECT_FALSE(fake::handler().done_premature[0]);
  EXPECT_EQ(h->mstate, TransferState::XFER_COMPLETE);  // after the removal
  vorn_easy_cleanup(h);
}

TEST(StateMachine, ARequestWithoutDataGoesStraightToFinish) {
  fake::Scope scope;
  fake::handler().no_data = true;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(body, "");
  // The request itself is still issued once; what is skipped is the receiving of a body.
  EXPECT_EQ(fake::handler().do_calls, 1);
  vorn_easy_cleanup(h);
}

TEST(StateMachine, HandlerErrorsEndTheTransferAndDiscardTheConnection) {
  fake::Scope scope;
  fake::handler().do_result = VORNE_REMOTE_ACCESS_DENIED;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_REMOTE_ACCESS_DENIED);
  // An error in the request step costs the connection, which is destroyed rather than kept for
  // reuse.
  EXPECT_EQ(fake::transport().destroyed, 1);
  vorn_easy_cleanup(h);
}

TEST(StateMachine, ADoneOperationFailureBecomesTheResult) {
  fake::Scope scope;
  fake::transport().response = "x";
  // The size matches the one-byte response, so the transfer itself is complete and the error can
  // come from the done step alone.
  fake::handler().size = 1;
  fake::handler().done_result = VORNE_PARTIAL_FILE;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_PARTIAL_FILE);
  vorn_easy_cleanup(h);
}

TEST(StateMachine, AMissingUrlIsReported) {
  char errbuf[256] = "";
  TransferHandle *h = vorn_easy_init();
  // The library writes the message into this array during the perform call, so the array must stay
  // alive as long as the handle may use it.
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_BAD_URL);
  EXPECT_STREQ(errbuf, "No URL set");
  vorn_easy_cleanup(h);
}

TEST(StateMachine, AnUnknownSchemeIsUnsupported) {
  char errbuf[256] = "";
  std::string body;
  TransferHandle *h = fake::make_handle(&body, "nosuch://host/");
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_UNSUPPORTED_PROTOCOL);
  // The message names the scheme taken from the URL, the part before "://".
  EXPECT_STREQ(errbuf, "Protocol \"nosuch\" not supported or disabled in libvorn");
  vorn_easy_cleanup(h);
}

// ---- Time-outs ----

enum class Stall { Resolve, Connect, Data };

// Each row pairs the stage that hangs with the limit that should catch it and the message that
// should result. With stalled data, the expected size decides whether the message says "3 bytes"
// or "3 out of 10 bytes".
struct TimeoutCase {
  const char *name;
  Stall stall;
  int64_t size;  // the handler's expected size
  const char *response;
  VornOption option;
  const char *message;  // regular expression for the error buffer
};

class TimeoutTest : public testing::TestWithParam<TimeoutCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, TimeoutTest,
    testing::Values(
        TimeoutCase{"resolving", Stall::Resolve, -1, "", VORNOPT_MAXTIME,
                    "Resolving timed out after [0-9]+ milliseconds"},
        TimeoutCase{"connecting", Stall::Connect, -1, "", VORNOPT_CONNECTTIMEOUT,
                    "Connection timed out after [0-9]+ milliseconds"},
        TimeoutCase{"size_unknown", Stall::Data, -1, "abc", VORNOPT_MAXTIME,
                    "Operation timed out after [0-9]+ milliseconds with 3 bytes received"},
        TimeoutCase{"size_known", Stall::Data, 10, "abc", VORNOPT_MAXTIME,
                    "Operation timed out after [0-9]+ milliseconds with 3 out of 10 bytes "
                    "received"}),
    [](const testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

TEST_P(TimeoutTest, ReportsWhereTheTimeRanOut) {
  const TimeoutCase &c = GetParam();
  fake::Scope scope;
  fake::transport().response = c.response;
  // Keeps the stream from ending after "abc". Otherwise the case without a known size would take
  // the end of the stream as the end of the body and succeed.
  fake::transport().hold_open = true;
  fake::handler().size = c.size;
  if (c.stall == Stall::Resolve) {
    scope.hold_resolution(true);
  }
  if (c.stall == Stall::Connect) {
    // Far more steps than the eleven perform calls in this test, so the connect cannot finish
    // before the limit.
    fake::transport().connect_steps = 1000000;
  }
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, c.option, 100L);
  // Driven through a multi handle because the clock has to be moved between two steps, which a
  // blocking vorn_easy_perform would not allow.
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  // Ten rounds bring the transfer to the stage where it stalls, and let the data cases receive
  // their three bytes, before time is moved.
  for (int i = 0; i < 10; ++i) {
    int running = 0;
    vorn_multi_perform(m, &running);
  }
  EXPECT_EQ(vorn_multi_info_read(m, nullptr), nullptr);  // still waiting
  // Jumps past the limit of 100 ms without sleeping, so the next perform call finds it exceeded.
  plat_clock_advance_ms(150);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  int running = 1;
  vorn_multi_perform(m, &running);
  // Put back before the checks, as a failing ASSERT returns from the test at once and would leave
  // the clock moved for later tests.
  plat_clock_reset();
  EXPECT_EQ(running, 0);
  VornMsg *msg = vorn_multi_info_read(m, nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->result, VORNE_OPERATION_TIMEDOUT);
  // The whole text has to match, not a part of it, so extra words before or after the expected
  // message fail the test. The pattern leaves the milliseconds open since real time adds to the
  // 150.
  EXPECT_TRUE(std::regex_match(errbuf, std::regex(c.message))) << errbuf;
  // A timed-out connection is not kept; a transport is made only once the
  // name is resolved.
  EXPECT_EQ(fake::transport().connections, c.stall == Stall::Resolve ? 0 : 1);
  EXPECT_EQ(fake::transport().destroyed, fake::transport().connections);
  // The handle leaves the multi handle before either of them is cleaned up.
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

// ---- Retries ----

TEST(StateMachine, ADeadReusedConnectionIsRetriedOnAFreshOne) {
  fake::Scope scope;
  fake::transport().response = "fresh";
  // Matches the five bytes of "fresh", so the body is complete by its size and the connection can
  // be kept for the second transfer.
  fake::handler().size = 5;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  fake::transport().dead_connection = 1;  // the cached one died meanwhile
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  // Both successful transfers append to the same string, so two copies mean that the failed
  // attempt delivered nothing.
  EXPECT_EQ(body, "freshfresh");
  // The first connection served one transfer and then failed when reused; the second one was
  // opened for the retry, which is the one counted below.
  EXPECT_EQ(fake::transport().connections, 2);
  EXPECT_EQ(h->req.retry_count, 1);
  // The retry limit counts per operation: the next one starts from zero.
  fake::transport().dead_connection = 0;
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(h->req.retry_count, 0);
  vorn_easy_cleanup(h);
}

TEST(StateMachine, ASendFailureOnAFreshConnectionIsNotRetried) {
  fake::Scope scope;
  // The same failure as in the retry test, but on the first use of the connection. A send error
  // there is reported at once, and the connection count of 1 shows that no second attempt was
  // made.
  fake::transport().dead_connection = 1;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_SEND_ERROR);
  EXPECT_EQ(fake::transport().connections, 1);
  vorn_easy_cleanup(h);
}

// ---- Callbacks that stop a transfer ----

int stop_progress(void *, vorn_off_t, vorn_off_t, vorn_off_t, vorn_off_t) { return 1; }

// The answer 1 refuses the request; the test below expects it to end the transfer before the
// handler is asked to do anything.
int refuse_request(void *, char *, char *, int, int) { return 1; }

TEST(StateMachine, AProgressCallbackCanStopTheTransfer) {
  fake::Scope scope;
  fake::transport().response = "data";
  // With the stream held open the transfer does not end by itself after the four bytes, so the
  // callback gets its chance to stop it.
  fake::transport().hold_open = true;
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  // The option is a negative one: 0 turns the progress meter on.
  vorn_easy_setopt(h, VORNOPT_NOPROGRESSMETER, 0L);
  vorn_easy_setopt(h, VORNOPT_PROGRESSFUNCTION, stop_progress);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_ABORTED_BY_CALLBACK);
  EXPECT_STREQ(errbuf, "Callback aborted");
  EXPECT_EQ(fake::transport().destroyed, 1);
  vorn_easy_cleanup(h);
}

TEST(StateMachine, APreRequestCallbackCanRefuseTheRequest) {
  fake::Scope scope;
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_PREREQFUNCTION, refuse_request);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_ABORTED_BY_CALLBACK);
  EXPECT_STREQ(errbuf, "operation aborted by pre-request callback");
  // The callback is asked before the handler's request step, so a refusal means that no request
  // was issued.
  EXPECT_EQ(fake::handler().do_calls, 0);
  vorn_easy_cleanup(h);
}

// ---- Rate limits ----

TEST(StateMachine, ARateLimitParksTheTransferUntilItsTimer) {
  fake::Scope scope;
  const std::string want = pattern_body(3000);
  fake::transport().response = want;
  // Each piece is as large as one second's allowance of 1000 bytes, so the transfer soon has to
  // pause with part of the 3000 bytes outstanding.
  fake::transport().chunk = 1000;
  fake::handler().size = 3000;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_MAX_RECV_SPEED, static_cast<vorn_off_t>(1000));
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  int running = 0;
  // Stops at the first sight of the waiting state, before further calls could hide it. The bound
  // of five keeps a transfer that does not get there from looping, and the ASSERT below reports
  // it.
  for (int i = 0; i < 5 && h->mstate != TransferState::XFER_RATE_WAIT; ++i) {
    vorn_multi_perform(m, &running);
  }
  ASSERT_EQ(h->mstate, TransferState::XFER_RATE_WAIT);
  size_t got = body.size();
  long ms = 0;
  ASSERT_EQ(vorn_multi_timeout(m, &ms), VORNM_OK);
  EXPECT_GT(ms, 500);  // waits for its timer instead of spinning
  // These calls come without moving the clock, so neither the state nor the body may change: time
  // has to end the wait, not the number of calls.
  for (int i = 0; i < 5; ++i) {
    vorn_multi_perform(m, &running);
  }
  EXPECT_EQ(h->mstate, TransferState::XFER_RATE_WAIT);
  EXPECT_EQ(body.size(), got);
  // Each round adds one second, enough for another 1000 bytes or so. The bound of 20 turns a
  // transfer that hangs into a failed check on running instead of an endless test.
  for (int i = 0; i < 20 && running; ++i) {
    plat_clock_advance_ms(1000);
    vorn_multi_perform(m, &running);
  }
  plat_clock_reset();
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(body == want);
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

}  // namespace
