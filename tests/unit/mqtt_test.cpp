// mqtt_test.cpp: the MQTT session against a scripted broker: the packets it
// writes, the receive state machine over packets cut anywhere, a socket
// that takes packets in part, a broker that never stops, and the password
// kept out of the trace.
#include "protocols/mqtt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/memory.h"

namespace {

using Bytes = std::string;
// Taking the length from sizeof keeps zero bytes inside a packet, where the plain const char *
// constructor would stop at the first one. It drops the terminator, so it works on literals and
// arrays but not on pointers.
#define LIT(s) Bytes(s, sizeof(s) - 1)

// The broker side: what it sent (handed out in the pieces given), what it
// got, and what the session delivered and traced.
struct Broker {
  // Two pieces are never joined in one recv, so each boundary here is a cut the session has to
  // cope with. An empty string among them would read like a closed connection.
  std::vector<Bytes> pieces;  // handed out one recv after the other
  bool closed = false;        // after the pieces: the connection ends
  size_t send_room = SIZE_MAX;  // bytes the socket takes per call
  // A refused call reports success with zero bytes taken, not VORNE_AGAIN.
  int refuse_sends = 0;       // calls that take nothing first
  bool full_after_each = false;  // the socket takes nothing after each piece
  Bytes got;
  Bytes body;
  std::vector<int64_t> publishes;
  Bytes shown;  // the outgoing trace as shown
  std::string states;  // the state changes, by name

  // The values follow the member order of MqttIo. The last one is this object's address, so the
  // broker must stay where it is while the session uses it.
  MqttIo io() {
    return MqttIo{recv, send, deliver, publish_starts, trace, state_changed, this};
  }

  static VornCode recv(void *ctx, char *buf, size_t len, size_t *got) {
    auto *b = static_cast<Broker *>(ctx);
    *got = 0;
    // With nothing left, success with zero bytes means the peer closed, while VORNE_AGAIN means it
    // is only quiet for now.
    if (b->pieces.empty()) {
      return b->closed ? VORNE_OK : VORNE_AGAIN;
    }
    Bytes &p = b->pieces.front();
    size_t n = std::min(len, p.size());
    p.copy(buf, n);
    p.erase(0, n);
    if (p.empty()) {
      b->pieces.erase(b->pieces.begin());
    }
    *got = n;
    return VORNE_OK;
  }
  static VornCode send(void *ctx, const char *data, size_t len, size_t *sent) {
    auto *b = static_cast<Broker *>(ctx);
    if (b->refuse_sends > 0) {
      --b->refuse_sends;
      *sent = 0;
      return VORNE_OK;
    }
    *sent = std::min(len, b->send_room);
    b->got.append(data, *sent);
    // One refusal is armed after every accepted piece, so the session can't push a second piece
    // through without a refused call between them.
    if (b->full_after_each) {
      b->refuse_sends = 1;
    }
    return VORNE_OK;
  }
  static VornCode deliver(void *ctx, const char *data, size_t len) {
    static_cast<Broker *>(ctx)->body.append(data, len);
    return VORNE_OK;
  }
  static void publish_starts(void *ctx, int64_t size) {
    static_cast<Broker *>(ctx)->publishes.push_back(size);
  }
  static void state_changed(void *ctx, MqttState from, MqttState to) {
    auto *b = static_cast<Broker *>(ctx);
    // The first change also records the state it left, so the string begins with the initial
    // state. Later changes add the new state only.
    if (b->states.empty()) {
      b->states = mqtt_state_name(from);
    }
    b->states = b->states + " " + mqtt_state_name(to);
  }
  static void trace(void *ctx, VornInfoType kind, const char *data, size_t len, size_t shown) {
    if (kind == VORN_DEBUG_HEADER_OUT) {
      auto *b = static_cast<Broker *>(ctx);
      b->shown.append(data, shown);
      // A chunk of which fewer than len bytes may be shown leaves a marker, so a test sees that
      // something was held back.
      if (shown < len) {
        b->shown += "[secret]";
      }
    }
  }
};

class MqttSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Six bytes hold the five characters and the terminator, and the length passed on is 5. The
    // fixture keeps no pointer to the block and never frees it.
    char *topic = static_cast<char *>(mem_malloc(6));
    std::memcpy(topic, "a/b/c", 6);
    mqtt_session_init(&s_, broker_.io(), topic, 5, buf_, sizeof(buf_));
  }
  void TearDown() override { mqtt_session_release(&s_); }

  // This only queues the packet; run() sends it. A failing ASSERT leaves this helper but not the
  // test that called it.
  void connect(const char *user = "", const char *passwd = "") {
    ASSERT_EQ(mqtt_queue_connect(&s_, "vornABCDEFGH", user, passwd, 60), VORNE_OK);
  }
  VornCode run() { return mqtt_session_run(&s_); }

  MqttSession s_;
  // At 64 bytes it is far smaller than the 307-byte PUBLISH body used below, so such a packet
  // can't sit in it whole.
  char buf_[64];
  Broker broker_;
};

const Bytes kConnack = LIT("\x20\x02\x00\x00");
const Bytes kSuback = LIT("\x90\x03\x00\x01\x00");

TEST_F(MqttSessionTest, ConnectCarriesFlagsLengthAndKeepAlive) {
  connect("u", "p");
  ASSERT_EQ(run(), VORNE_OK);
  // The length 0x1e is 30: 10 bytes of variable header, 14 for the client id with its prefix, and
  // 3 each for user and password. Flags 0xc2 announce both credentials and a clean session, and
  // 0x003c is the keep-alive of 60.
  EXPECT_EQ(broker_.got, LIT("\x10\x1e\x00\x04MQTT\x04\xc2\x00\x3c\x00\x0cvornABCDEFGH"
                             "\x00\x01u\x00\x01p"));
  EXPECT_EQ(s_.state, MqttState::FIRST_BYTE);
  EXPECT_EQ(s_.next_state, MqttState::CONNACK);
}

TEST_F(MqttSessionTest, ConnectWithoutCredentials) {
  connect();
  ASSERT_EQ(run(), VORNE_OK);
  // Without credentials their flags and fields go entirely, instead of being sent as empty
  // strings: 10 + 14 = 24, or 0x18.
  EXPECT_EQ(broker_.got, LIT("\x10\x18\x00\x04MQTT\x04\x02\x00\x3c\x00\x0cvornABCDEFGH"));
}

TEST_F(MqttSessionTest, PasswordStaysOutOfTheTraceEvenWhenSentInPieces) {
  connect("alice", "s3cret");
  // The packet has 41 bytes, so it takes six sends: five of 7 bytes, then one of 6 that holds
  // exactly the password.
  broker_.send_room = 7;
  for (int i = 0; i < 10 && mqtt_wants_write(&s_); ++i) {
    ASSERT_EQ(run(), VORNE_OK);
  }
  EXPECT_EQ(broker_.got.substr(broker_.got.size() - 6), "s3cret");
  EXPECT_EQ(broker_.shown.find("s3"), std::string::npos) << broker_.shown;
  EXPECT_NE(broker_.shown.find("alice"), std::string::npos);
}

TEST_F(MqttSessionTest, TooLongCredentialsAreRefused) {
  // One more than 65535, the most a two-byte length prefix can tell.
  std::string big(65536, 'x');
  EXPECT_EQ(mqtt_queue_connect(&s_, "vornABCDEFGH", big.c_str(), "", 60), VORNE_BAD_SERVER_REPLY);
  EXPECT_STREQ(s_.message, "Username is too large: [65536]");
  EXPECT_EQ(mqtt_queue_connect(&s_, "vornABCDEFGH", "", big.c_str(), 60), VORNE_BAD_SERVER_REPLY);
  EXPECT_STREQ(s_.message, "Password is too large: [65536]");
}

TEST_F(MqttSessionTest, SubscribesAndDeliversEveryPublishInPieces) {
  connect();
  // The length bytes b3 02 mean 0x33 + 2 * 128 = 307: two for the topic length, five for the
  // topic, 300 of payload. The pieces below cut between those two length bytes and again inside
  // the topic.
  Bytes publish = LIT("\x30\xb3\x02\x00\x05topic") + Bytes(300, 'p');  // 307 after the header
  // A SUBACK in two segments, a PINGRESP, a PUBLISH cut in odd places.
  broker_.pieces = {kConnack, LIT("\x90\x03\x00"), LIT("\x01\x00"), LIT("\xd0\x00"),
                    publish.substr(0, 2), publish.substr(2, 5), publish.substr(7)};
  broker_.pieces.push_back(LIT("\x30\x03\x00\x01t"));  // an empty payload: topic only
  ASSERT_EQ(run(), VORNE_OK);
  EXPECT_FALSE(s_.done);
  // The first 26 bytes are the CONNECT without credentials. The literal is split before "a/b/c"
  // because the letter a is a hex digit and would join the escape in front of it.
  EXPECT_EQ(broker_.got.substr(26), LIT("\x82\x0a\x00\x01\x00\x05" "a/b/c\x00"));
  // Only the fixed header is stripped, three bytes here, so the topic and its length prefix are
  // delivered along with the payload.
  EXPECT_EQ(broker_.body, publish.substr(3) + LIT("\x00\x01t"));
  EXPECT_EQ(broker_.publishes, (std::vector<int64_t>{307, 3}));
  EXPECT_EQ(s_.state, MqttState::FIRST_BYTE);
  EXPECT_EQ(s_.next_state, MqttState::PUBLISH_WAIT);
  // DISCONNECT from the broker ends the exchange.
  broker_.pieces = {LIT("\xe0\x00")};
  ASSERT_EQ(run(), VORNE_OK);
  EXPECT_TRUE(s_.done);
}

TEST_F(MqttSessionTest, EveryStateChangeIsReportedByName) {
  connect();
  broker_.pieces = {kConnack, kSuback, LIT("\x30\x03\x00\x01t"), LIT("\xe0\x00")};
  ASSERT_EQ(run(), VORNE_OK);
  ASSERT_TRUE(s_.done);
  // The DISCONNECT has no body, so its length leads straight back to FIRST_BYTE, with no state of
  // its own in the list.
  EXPECT_EQ(broker_.states,
            "NONE FIRST_BYTE REMAINING_LENGTH CONNACK"
            " FIRST_BYTE REMAINING_LENGTH SUBACK SUBACK_BODY"
            " FIRST_BYTE REMAINING_LENGTH PUBLISH_WAIT PUBLISH_BODY"
            " FIRST_BYTE REMAINING_LENGTH FIRST_BYTE");
}

// A broker that never stops publishing: one run takes a share and gives the
// caller back its time checks; the next run goes on where it stopped.
TEST_F(MqttSessionTest, RunStopsAfterItsShareOfAFlood) {
  connect();
  const Bytes publish = LIT("\x30\x23\x00\x01t") + Bytes(32, 'p');
  broker_.pieces = {kConnack, kSuback};
  // About three rounds of data are queued, so a first run that delivers less than two rounds can't
  // end merely because the broker ran dry.
  while (broker_.pieces.size() < 2 + 3 * kMqttRoundBytes / publish.size()) {
    broker_.pieces.push_back(publish);
  }
  ASSERT_EQ(run(), VORNE_OK);
  EXPECT_FALSE(s_.done);
  EXPECT_TRUE(mqtt_round_full(&s_));
  const size_t first = broker_.body.size();
  EXPECT_GE(first, kMqttRoundBytes / 2);
  EXPECT_LT(first, 2 * kMqttRoundBytes);
  ASSERT_EQ(run(), VORNE_OK);
  EXPECT_GT(broker_.body.size(), first);
  Bytes all;
  // A run may stop in the middle of a packet, so whole bodies are strung together until they cover
  // what arrived, then cut to that length. Any lost or repeated byte at the seam between the runs
  // shows up.
  while (all.size() < broker_.body.size()) {
    all += publish.substr(2);  // topic and payload, packet after packet
  }
  EXPECT_EQ(broker_.body, all.substr(0, broker_.body.size()));
}

// The name becomes part of the test's name, so it must be letters and digits. A null message means
// that only the return code is checked.
struct RefusalCase {
  const char *name;
  std::vector<Bytes> pieces;
  bool closed;
  VornCode rc;
  const char *message;
};

// The rows copy kConnack and kSuback, so both must be defined above the table. The closed PUBLISH
// announces six bytes and brings five. The one over the limit announces 127 against 100 and is
// refused on its header alone, as no body is queued.
const RefusalCase kRefusals[] = {
    {"NotAuthorised", {LIT("\x20\x02\x00\x05")}, false, VORNE_BAD_SERVER_REPLY,
     "Expected 0000 but got 0005"},
    {"LengthOfFiveBytes", {LIT("\x20\x80\x80\x80\x80")}, false, VORNE_BAD_SERVER_REPLY, nullptr},
    {"SubackForAnotherId", {kConnack, LIT("\x90\x03\x00\x02\x00")}, false,
     VORNE_BAD_SERVER_REPLY, nullptr},
    {"SubscriptionRefused", {kConnack, LIT("\x90\x03\x00\x01\x80")}, false,
     VORNE_BAD_SERVER_REPLY, nullptr},
    {"UnexpectedPacket", {kConnack, kSuback, LIT("\x40\x02\x00\x01")}, false,
     VORNE_BAD_SERVER_REPLY, nullptr},
    {"ClosedBeforeConnack", {}, true, VORNE_RECV_ERROR, "Connection disconnected"},
    {"ClosedInsideAnAck", {LIT("\x20\x02\x00")}, true, VORNE_RECV_ERROR,
     "Connection disconnected"},
    {"ClosedInsideAPublish", {kConnack, kSuback, LIT("\x30\x06\x00\x01tab")}, true,
     VORNE_PARTIAL_FILE, nullptr},
    {"PublishAboveTheFileSizeLimit", {kConnack, kSuback, LIT("\x30\x7f")}, false,
     VORNE_FILESIZE_EXCEEDED, "Maximum file size exceeded"},
};

class MqttRefusalTest : public MqttSessionTest,
                        public testing::WithParamInterface<RefusalCase> {};
INSTANTIATE_TEST_SUITE_P(Table, MqttRefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(MqttRefusalTest, Fails) {
  const RefusalCase &c = GetParam();
  connect();
  s_.max_filesize = 100;
  broker_.pieces = c.pieces;
  broker_.closed = c.closed;
  EXPECT_EQ(run(), c.rc);
  if (c.message) {
    EXPECT_STREQ(s_.message, c.message);
  }
}

TEST_F(MqttSessionTest, PublishGoesOutWholeBeforeDisconnect) {
  std::string payload(1000, 'd');
  // The mode and payload are set before anything runs; the session then publishes after the
  // CONNACK instead of subscribing.
  s_.publish = true;
  s_.payload = payload.data();
  s_.payload_len = payload.size();
  connect();
  ASSERT_EQ(run(), VORNE_OK);
  broker_.got.clear();
  broker_.pieces = {kConnack};
  broker_.send_room = 300;
  broker_.full_after_each = true;
  int calls = 0;
  while (!s_.done && calls < 20) {
    ASSERT_EQ(run(), VORNE_OK);
    ++calls;
    // While any of the PUBLISH is unsent, DISCONNECT has not started.
    if (broker_.got.size() < 1 + 2 + 7 + payload.size()) {
      EXPECT_TRUE(mqtt_wants_write(&s_));
    }
  }
  ASSERT_TRUE(s_.done);
  EXPECT_EQ(calls, 6);  // the head, four pieces of payload, DISCONNECT: one per wait
  // ef 07 is 0x6f + 7 * 128 = 1007, the topic field plus 1000 bytes of payload.
  EXPECT_EQ(broker_.got, LIT("\x30\xef\x07\x00\x05" "a/b/c") + payload + LIT("\xe0\x00"));
}

TEST_F(MqttSessionTest, PingGoesOutOnlyWhenNothingElseDoes) {
  connect();
  broker_.send_room = 5;
  broker_.full_after_each = true;
  ASSERT_EQ(run(), VORNE_OK);
  EXPECT_FALSE(mqtt_queue_ping(&s_));  // CONNECT still going
  broker_.send_room = SIZE_MAX;
  ASSERT_EQ(run(), VORNE_OK);
  ASSERT_FALSE(mqtt_wants_write(&s_));
  broker_.full_after_each = false;
  // Switching full_after_each off doesn't undo a refusal that is already armed, so the counter is
  // cleared as well.
  broker_.refuse_sends = 0;
  broker_.got.clear();
  ASSERT_TRUE(mqtt_queue_ping(&s_));
  ASSERT_EQ(run(), VORNE_OK);
  EXPECT_EQ(broker_.got, LIT("\xc0\x00"));
}

TEST(MqttLength, EncodesSevenBitsPerByte) {
  const struct {
    size_t value;
    Bytes want;
  } kCases[] = {
      {0, LIT("\x00")},
      {127, LIT("\x7f")},
      {128, LIT("\x80\x01")},
      {16383, LIT("\xff\x7f")},
      {16384, LIT("\x80\x80\x01")},
      {268435455, LIT("\xff\xff\xff\x7f")},
      {268435456, ""},
  };
  for (const auto &c : kCases) {
    unsigned char out[4];
    // The low seven bits go first, and the top bit says that more follow: 128 becomes 80 01. Four
    // bytes end at 2^28 - 1 = 268435455, and one more gives a length of 0, so out needs no fifth
    // byte.
    size_t n = mqtt_encode_length(c.value, out);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), n), c.want) << c.value;
  }
}

}  // namespace
