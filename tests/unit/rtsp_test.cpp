// rtsp_test.cpp: the interleaved RTP reader over streams cut anywhere, and
// the Transport and Session values of RTSP responses.
#include "protocols/rtsp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::string;
// Takes the length from sizeof, so NUL bytes inside the literal survive. Built from a plain
// pointer, "$\0\0\5hello" would stop at the first NUL and become just "$". It needs a literal: on
// a char pointer sizeof would give the pointer's size.
#define LIT(s) Bytes(s, sizeof(s) - 1)

// Collects what the reader reports. The callbacks are static and get the object back through ctx,
// which io() sets to this, so an Out must stay where it is while a reader uses the record.
struct Out {
  std::vector<Bytes> packets;
  Bytes body;
  static VornCode packet(void *ctx, const char *data, size_t len) {
    static_cast<Out *>(ctx)->packets.emplace_back(data, len);
    return VORNE_OK;
  }
  static VornCode held(void *ctx, const char *data, size_t len) {
    static_cast<Out *>(ctx)->body.append(data, len);
    return VORNE_OK;
  }
  static void state_changed(void *ctx, RtpState from, RtpState to) {
    auto *o = static_cast<Out *>(ctx);
    // Only the first change writes down its starting state. Later ones add just the new state, so
    // N changes give N + 1 names.
    if (o->states.empty()) {
      o->states = rtp_state_name(from);
    }
    o->states = o->states + " " + rtp_state_name(to);
  }
  RtspReaderIo io() { return RtspReaderIo{packet, held, state_changed, this}; }
  std::string states;  // the reader's state changes, by name
};

// Each test gets a fresh reader with channels 0 and 1 marked; any other channel number after a '$'
// starts no packet.
class RtspReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    rtsp_reader_init(&r_);
    rtsp_reader_mark(&r_, 0, 1);
  }
  void TearDown() override { rtsp_reader_release(&r_); }
  // Feeds the pieces one after the other; answers the bytes left over of
  // each piece (what the reader did not take).
  std::vector<Bytes> feed(const std::vector<Bytes> &pieces, bool in_body = false,
                          bool receive = false) {
    std::vector<Bytes> rest;
    for (const Bytes &p : pieces) {
      size_t used = 0;
      EXPECT_EQ(rtsp_reader_take(&r_, p.data(), p.size(), in_body, receive, out_.io(), &used),
                VORNE_OK);
      // What lies past used was left for the caller, such as a response or body text. An empty
      // entry means the whole piece was taken.
      rest.push_back(p.substr(used));
    }
    return rest;
  }
  RtspReader r_;
  Out out_;
};

// A packet is '$', one channel byte, two length bytes with the high one first, then the payload.
// Here that is channel 0 and length 5, nine bytes in all; kPacket1 is channel 1 with length 2, six
// bytes.
const Bytes kPacket = LIT("$\0\0\5hello");
const Bytes kPacket1 = LIT("$\1\0\2ab");

TEST_F(RtspReaderTest, PacketsBeforeAStatusLineAreDeliveredAndTheResponseIsLeft) {
  auto rest = feed({kPacket + kPacket1 + "RTSP/1.0 200 OK\r\n"});
  EXPECT_EQ(out_.packets, (std::vector<Bytes>{kPacket, kPacket1}));
  EXPECT_EQ(rest[0], "RTSP/1.0 200 OK\r\n");
  EXPECT_TRUE(r_.in_header);
}

TEST_F(RtspReaderTest, PacketCutAnywhereIsDeliveredWhole) {
  const Bytes stream = kPacket + kPacket1 + kPacket;
  // The stream has 9 + 6 + 9 = 24 bytes, so the cuts run from 1 to 23 and neither piece is empty.
  // They fall within headers, within payloads and between packets. Reader and Out are made anew
  // for each cut, so nothing carries over.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    Out out;
    RtspReader r;
    rtsp_reader_init(&r);
    rtsp_reader_mark(&r, 0, 1);
    for (const Bytes &piece : {stream.substr(0, cut), stream.substr(cut)}) {
      size_t used = 0;
      ASSERT_EQ(rtsp_reader_take(&r, piece.data(), piece.size(), false, false, out.io(), &used),
                VORNE_OK);
      EXPECT_EQ(used, piece.size()) << cut;
    }
    EXPECT_EQ(out.packets, (std::vector<Bytes>{kPacket, kPacket1, kPacket})) << cut;
    rtsp_reader_release(&r);
  }
}

TEST_F(RtspReaderTest, JunkAndUnmarkedChannelsBetweenResponsesAreDropped) {
  auto rest = feed({LIT("xx$\5\0\1z") + kPacket1});
  // "$\5" is no packet: the '$' goes, the rest is junk up to the real one.
  EXPECT_EQ(out_.packets, (std::vector<Bytes>{kPacket1}));
  EXPECT_EQ(rest[0], "");
  EXPECT_FALSE(r_.in_header);
}

TEST_F(RtspReaderTest, StatusLineCutAfterItsFirstBytesStillStopsTheReader) {
  auto rest = feed({kPacket + "RTS"});
  EXPECT_EQ(rest[0], "RTS");
  EXPECT_TRUE(r_.in_header);
}

TEST_F(RtspReaderTest, ReceiveLooksForNoResponse) {
  // With receive set, the status line is no reason to stop: its bytes are skipped like junk and
  // the packet behind them is still delivered.
  auto rest = feed({LIT("RTSP/1.0") + kPacket}, false, true);
  EXPECT_EQ(rest[0], "");
  EXPECT_EQ(out_.packets, (std::vector<Bytes>{kPacket}));
}

TEST_F(RtspReaderTest, InsideABodyOnlyPacketsAreTaken) {
  auto rest = feed({kPacket + "body bytes"}, true);
  EXPECT_EQ(out_.packets, (std::vector<Bytes>{kPacket}));
  EXPECT_EQ(rest[0], "body bytes");
  // A '$' of the body that starts no packet stays body.
  rest = feed({LIT("$x more")}, true);
  EXPECT_EQ(rest[0], "$x more");
  EXPECT_EQ(out_.body, "");
  // When the '$' came in the block before, it is handed back as body.
  rest = feed({LIT("$"), LIT("\7 more")}, true);
  EXPECT_EQ(rest[0], "");
  EXPECT_EQ(out_.body, "$");
  EXPECT_EQ(rest[1], "\7 more");
}

TEST_F(RtspReaderTest, EveryStateChangeIsReportedByName) {
  // The '$' leads to CHANNEL, channel 0 to LENGTH, the length to DATA, and the end of "hello" back
  // to SKIP. The second '$' leads to CHANNEL again, and channel 5 sends the reader back to SKIP.
  feed({kPacket + LIT("$\5")});  // a packet, then a '$' of no marked channel
  EXPECT_EQ(out_.states, "SKIP CHANNEL LENGTH DATA SKIP CHANNEL SKIP");
}

TEST_F(RtspReaderTest, PacketOfTheLargestLengthFits) {
  // 0xffff is 65535, the most two length bytes can say; with the four header bytes the packet has
  // 65539.
  Bytes big = LIT("$\0\xff\xff") + Bytes(65535, 'r');
  feed({big});
  ASSERT_EQ(out_.packets.size(), 1u);
  EXPECT_EQ(out_.packets[0].size(), 65539u);
}

// A channel must fit in one byte. 256 as the start refuses the whole value, while 300 as the end
// only falls back to the start, so "7-300" gives 7 and 7.
TEST(RtspTransport, InterleavedChannels) {
  const struct {
    const char *value;
    bool found;
    unsigned start;
    unsigned end;
  } kCases[] = {
      {" RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1", true, 0, 1},
      {"RTP/AVP/TCP;interleaved=4", true, 4, 4},
      {"RTP/AVP/TCP; interleaved=7-300", true, 7, 7},  // an end out of range is the start
      {"RTP/AVP/TCP;interleaved=256-257", false, 0, 0},
      {"RTP/AVP/TCP;interleaved=-1", false, 0, 0},
      {"RTP/AVP;unicast;client_port=5000-5001", false, 0, 0},
      {"interleaved=2-3;interleaved=8-9", true, 2, 3},  // the first one counts
  };
  for (const auto &c : kCases) {
    unsigned start = 99;
    unsigned end = 99;
    EXPECT_EQ(rtsp_transport_channels(c.value, &start, &end), c.found) << c.value;
    if (c.found) {
      EXPECT_EQ(start, c.start) << c.value;
      EXPECT_EQ(end, c.end) << c.value;
    }
  }
}

TEST(RtspSession, IdEndsAtBlankSemicolonOrLineEnd) {
  const struct {
    const char *value;
    const char *id;
  } kCases[] = {
      {" W9J3KTZ9tMatZlN1\r\n", "W9J3KTZ9tMatZlN1"},
      {"\t12345678;timeout=60\r\n", "12345678"},
      {" abc def\r\n", "abc"},
      {"  \r\n", ""},
  };
  for (const auto &c : kCases) {
    size_t len = 0;
    // The id is a pointer and a length with no NUL after it, so the text is built from both. A
    // value of blanks alone gives length 0.
    const char *id = rtsp_session_id(c.value, &len);
    EXPECT_EQ(Bytes(id, len), c.id) << c.value;
  }
}

}  // namespace
