// cf_haproxy_test.cpp: the PROXY line over a transport that takes a few
// bytes per call with try-again in between: its exact text, nothing
// repeated or lost, connected only after the last byte, sent again after a
// close.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "net/proxy_filters.h"
#include "net_fixture.h"
#include "step_pipe.h"

namespace {

using steppipe::Pipe;

class HaproxyTest : public netfix::NetTest, public testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    std::snprintf(x()->info.conn_local_ip, sizeof(x()->info.conn_local_ip), "127.0.0.5");
    std::snprintf(x()->info.conn_primary_ip, sizeof(x()->info.conn_primary_ip), "127.0.0.9");
    x()->info.conn_local_port = 40000;
    x()->info.conn_primary_port = 8080;
  }
  // HAPROXY over the pipe; NULL when out of memory.
  ConnFilter *build() {
    ConnFilter *lower = steppipe::pipe_filter(&pipe_);
    conn_filters_push(x(), c(), 0, lower);
    EXPECT_EQ(haproxy_filter_insert_after(lower, x()), VORNE_OK);
    ConnFilter *cf = lower->next;  // put it above the pipe
    lower->next = nullptr;
    cf->next = lower;
    c()->filters[0] = cf;
    return cf;
  }
  VornCode run(ConnFilter *cf, bool *done) {
    VornCode rc = VORNE_OK;
    for (int i = 0; i < 10000 && !*done && rc == VORNE_OK; ++i) {
      rc = filter_connect(cf, x(), false, done);
      EXPECT_EQ(cf->connected, pipe_.out().size() == expected_.size() && *done);
    }
    return rc;
  }
  Pipe pipe_;
  std::string expected_ = "PROXY TCP4 127.0.0.5 127.0.0.9 40000 8080\r\n";
};

INSTANTIATE_TEST_SUITE_P(Steps, HaproxyTest, testing::Values(1, 3, 64),
                         [](const testing::TestParamInfo<size_t> &info) {
                           return "step" + std::to_string(info.param);
                         });

TEST_P(HaproxyTest, SendsTheLineOnceAndWhole) {
  pipe_.send_step = GetParam();
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(pipe_.out(), expected_);
  // A close makes the next connect send the line again.
  filter_close(cf, x());
  done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK);
  EXPECT_EQ(pipe_.sent[1], expected_);
}

// The client address option stands in the line as it was given.
TEST_P(HaproxyTest, ClientAddressAsGiven) {
  pipe_.send_step = GetParam();
  vorn_easy_setopt(x(), VORNOPT_HAPROXYCLIENTIP, "any text");
  expected_ = "PROXY TCP4 any text 127.0.0.9 40000 8080\r\n";
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK);
  EXPECT_EQ(pipe_.out(), expected_);
}

TEST_F(HaproxyTest, TooLongAddressIsOutOfMemory) {
  const std::string ip(3000, '1');
  vorn_easy_setopt(x(), VORNOPT_HAPROXYCLIENTIP, ip.c_str());
  ConnFilter *cf = build();
  bool done = false;
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(pipe_.out(), "");
}

TEST_F(HaproxyTest, WritableWhileSending) {
  pipe_.again_between = false;
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  ASSERT_FALSE(done);
  PollSet ps;
  pollset_init(&ps);
  filter_chain_adjust_pollset(cf, x(), &ps);
  ASSERT_EQ(ps.count, 1u);
  EXPECT_EQ(ps.sockets[0], 77);
  EXPECT_EQ(ps.actions[0], POLLSET_OUT);
}

}  // namespace
