// tftp_test.cpp: the TFTP request bytes, the reading of option
// acknowledgements and other datagrams, the retry plan and the error table.
#include "protocols/tftp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::string;
// A literal with its NULs.
#define LIT(s) Bytes(s, sizeof(s) - 1)

// The tests run the TFTP helpers on byte strings in memory, with no socket involved. Tables of
// requests, option acknowledgements and datagrams feed parameterized tests, while the retry plan
// and the error translation loop over local tables. Packets are kept in std::string with explicit
// lengths because NUL bytes are part of the format and would cut a plain C string short. This
// helper turns output buffers into the same form for comparison.
Bytes bytes_of(const unsigned char *p, size_t n) { return Bytes(reinterpret_cast<const char *>(p), n); }

// A non-null message marks a row that must be refused; want is then not looked at.
struct RequestCase {
  const char *name;
  TftpRequest req;
  Bytes want;  // the request; empty when it must be refused
  const char *message;
};

// The 4 stands for two opcode bytes and two NULs: 2 + 503 + 1 + 5 + 1 = 512. The string must be
// defined above the table, whose rows keep its c_str() pointer, since objects in one file are
// initialized in order.
const std::string kLongName(503, 'n');  // 512 - "octet" - 4: the longest that fits

// The literals are split after a NUL when a digit follows, because an octal escape takes up to
// three digits: "\01024" would be byte 8 followed by "24". A size of -1 means unknown and is sent
// as "0". In the last row the name alone already fills 512 bytes, so no option can follow.
const RequestCase kRequests[] = {
    {"ReadWithOptions",
     {false, "dir/f.bin", false, true, -1, 1024, 6},
     LIT("\0\1dir/f.bin\0octet\0tsize\0" "0\0blksize\0" "1024\0timeout\0" "6\0"), nullptr},
    {"WriteCarriesItsSize",
     {true, "up", false, true, 70001, 512, 72},
     LIT("\0\2up\0octet\0tsize\0" "70001\0blksize\0" "512\0timeout\0" "72\0"), nullptr},
    {"WriteOfUnknownSizeSaysZero",
     {true, "up", false, true, -1, 512, 1},
     LIT("\0\2up\0octet\0tsize\0" "0\0blksize\0" "512\0timeout\0" "1\0"), nullptr},
    {"NetasciiWithoutOptions",
     {false, "a.txt", true, false, -1, 512, 6},
     LIT("\0\1a.txt\0netascii\0"), nullptr},
    {"EmptyName", {false, "", false, false, -1, 512, 6}, LIT("\0\1\0octet\0"), nullptr},
    {"LongestNameWithoutOptions",
     {false, kLongName.c_str(), false, false, -1, 512, 6},
     LIT("\0\1") + kLongName + LIT("\0octet\0"), nullptr},
    {"OptionsDoNotFit",
     {false, kLongName.c_str(), false, true, -1, 512, 6},
     "", "TFTP buffer too small for options"},
};

class TftpRequestTest : public testing::TestWithParam<RequestCase> {};
// The row's name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TftpRequestTest, testing::ValuesIn(kRequests),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TftpRequestTest, BuildsTheRequest) {
  const RequestCase &c = GetParam();
  unsigned char out[kTftpDefaultBlksize + 4];
  size_t len = 0;
  const char *message = nullptr;
  VornCode rc = tftp_build_request(c.req, out, &len, &message);
  if (c.message) {
    EXPECT_EQ(rc, VORNE_TFTP_ILLEGAL);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, c.message);
    // A refused request has no bytes to compare, so the row ends here.
    return;
  }
  ASSERT_EQ(rc, VORNE_OK);
  EXPECT_EQ(bytes_of(out, len), c.want);
}

TEST(TftpRequest, NameOneByteTooLongIsRefusedBeforeAnyByteIsWritten) {
  // One more than the longest name that fits: 2 + 504 + 1 + 5 + 1 = 513.
  std::string name(504, 'n');
  TftpRequest req{false, name.c_str(), false, false, -1, 512, 6};
  unsigned char out[kTftpDefaultBlksize + 4] = {};
  // The length starts at a nonzero value, so the later check for 0 proves that the refusal resets
  // it.
  size_t len = 7;
  const char *message = nullptr;
  EXPECT_EQ(tftp_build_request(req, out, &len, &message), VORNE_TFTP_ILLEGAL);
  EXPECT_STREQ(message, "TFTP file name too long");
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(out[0], 0);
}

// blksize and tsize count only in accepted rows, and message only in refused ones. A tsize of -1
// means that no size was taken from the packet.
struct OackCase {
  const char *name;
  Bytes pairs;       // behind the opcode
  bool upload;
  int requested;
  VornCode rc;
  int blksize;       // when accepted
  int64_t tsize;
  const char *message;  // when refused
};

// Without a blksize option the result is 512, even when 8192 was requested. The limits are 8 to
// 65464 and never above the request: 300 is fine for a request of 1024, while 1025 is refused.
// With 65465 against a request of 65464 both upper limits are broken, and the message names the
// supported maximum. In an upload tsize is not even parsed, so "junk" passes.
const OackCase kOacks[] = {
    {"BlksizeAsRequested", LIT("blksize\0" "1024\0"), false, 1024, VORNE_OK, 1024, -1, ""},
    {"SmallerThanRequested", LIT("blksize\0" "300\0"), false, 1024, VORNE_OK, 300, -1, ""},
    {"NameCaseAndSuffixIgnored", LIT("BLKSIZEx\0" "8\0"), false, 512, VORNE_OK, 8, -1, ""},
    {"NoBlksizeMeans512", LIT("timeout\0" "3\0"), false, 8192, VORNE_OK, 512, -1, ""},
    {"TsizeSetsTheSize", LIT("tsize\0" "200000\0"), false, 512, VORNE_OK, 512, 200000, ""},
    {"TsizeZeroIsAnEmptyFile", LIT("tsize\0" "0\0"), false, 512, VORNE_OK, 512, 0, ""},
    {"TsizeIgnoredForUpload", LIT("tsize\0" "junk\0"), true, 512, VORNE_OK, 512, -1, ""},
    {"Empty", Bytes(), false, 512, VORNE_OK, 512, -1, ""},
    {"BlksizeZero", LIT("blksize\0" "0\0"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "invalid blocksize value in OACK packet"},
    {"BlksizeNotANumber", LIT("blksize\0" "big\0"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "invalid blocksize value in OACK packet"},
    {"BlksizeAboveMax", LIT("blksize\0" "65465\0"), false, 65464, VORNE_TFTP_ILLEGAL, 0, 0,
     "blksize is larger than max supported (65464)"},
    {"BlksizeBelowMin", LIT("blksize\0" "7\0"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "blksize is smaller than min supported (8)"},
    {"BlksizeAboveRequested", LIT("blksize\0" "1025\0"), false, 1024, VORNE_TFTP_ILLEGAL, 0,
     0, "server requested blksize larger than allocated (1025)"},
    {"TsizeNotANumber", LIT("tsize\0" "12x\0"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "invalid tsize -:12x:- value in OACK packet"},
    {"TsizeNegative", LIT("tsize\0" "-5\0"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "invalid tsize -:-5:- value in OACK packet"},
    {"TsizeTextIsShownPrintable", LIT("tsize\0" "\x1b[2J\0"), false, 512,
     VORNE_TFTP_ILLEGAL, 0, 0, "invalid tsize -:?[2J:- value in OACK packet"},
    {"NameWithoutValue", LIT("blksize\0"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "Malformed ACK packet, rejecting"},
    {"ValueWithoutNul", LIT("blksize\0" "512"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "Malformed ACK packet, rejecting"},
    {"NameWithoutNul", LIT("blksize"), false, 512, VORNE_TFTP_ILLEGAL, 0, 0,
     "Malformed ACK packet, rejecting"},
};

class TftpOackTest : public testing::TestWithParam<OackCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TftpOackTest, testing::ValuesIn(kOacks),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TftpOackTest, ReadsThePairs) {
  const OackCase &c = GetParam();
  // The starting values are negative, so an accepted row cannot pass with a block size that the
  // parser left unset.
  TftpOptionAck ack{-1, -2};
  char message[160] = "";
  VornCode rc = tftp_parse_oack(reinterpret_cast<const unsigned char *>(c.pairs.data()),
                                c.pairs.size(), c.upload, c.requested, &ack, message,
                                sizeof(message));
  // The result must agree before going on, since it decides which of the row's fields are checked.
  ASSERT_EQ(rc, c.rc);
  if (rc == VORNE_OK) {
    EXPECT_EQ(ack.blksize, c.blksize);
    EXPECT_EQ(ack.tsize, c.tsize);
  } else {
    EXPECT_STREQ(message, c.message);
  }
}

// body is what the receiver may write to the file. It is empty for repeated or unexpected blocks,
// although the event is still TFTP_EV_DATA.
struct PacketCase {
  const char *name;
  Bytes dgram;
  uint16_t current_block;
  bool upload;
  int event;
  Bytes body;  // what is new data to write
};

// Bytes 0 and 1 hold the opcode, and in data packets bytes 2 and 3 hold the block number. Data is
// new only when that number is current_block + 1 in 16 bits: after 4 comes 5, so 7 is not written,
// and after 65535 comes 0. Fewer than four bytes cannot hold both fields and count as a timeout,
// which leads to a retry.
const PacketCase kPackets[] = {
    {"NextBlockIsWritten", LIT("\0\3\0\5abc"), 4, false, TFTP_EV_DATA, "abc"},
    {"RepeatIsNotWritten", LIT("\0\3\0\5abc"), 5, false, TFTP_EV_DATA, ""},
    {"OtherBlockIsNotWritten", LIT("\0\3\0\7abc"), 4, false, TFTP_EV_DATA, ""},
    {"EmptyLastBlock", LIT("\0\3\0\3"), 2, false, TFTP_EV_DATA, ""},
    {"BlockNumbersWrap", LIT("\0\3\0\0z"), 65535, false, TFTP_EV_DATA, "z"},
    {"DataDuringUploadIsNotWritten", LIT("\0\3\0\5abc"), 4, true, TFTP_EV_DATA, ""},
    {"Ack", LIT("\0\4\0\1"), 1, true, TFTP_EV_ACK, ""},
    {"Error", LIT("\0\5\0\1File not found\0"), 0, false, TFTP_EV_ERROR, ""},
    {"OptionAck", LIT("\0\6tsize\0" "1\0"), 0, false, TFTP_EV_OACK, ""},
    {"RequestOpcodeIsUnexpected", LIT("\0\1x\0octet\0"), 0, false, TFTP_EV_UNKNOWN, ""},
    {"TimeoutOpcodeIsNoTimeout", LIT("\0\7\0\0"), 0, false, TFTP_EV_UNKNOWN, ""},
    {"TooShortIsARetry", LIT("\0\3\0"), 0, false, TFTP_EV_TIMEOUT, ""},
    {"NothingIsARetry", Bytes(), 0, false, TFTP_EV_TIMEOUT, ""},
};

class TftpPacketTest : public testing::TestWithParam<PacketCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TftpPacketTest, testing::ValuesIn(kPackets),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TftpPacketTest, Classifies) {
  const PacketCase &c = GetParam();
  // Everything but the block number is zero, so the classification here rests on that number, the
  // direction and the datagram.
  TftpState st{};
  st.block = c.current_block;
  const auto *data = reinterpret_cast<const unsigned char *>(c.dgram.data());
  TftpPacket pkt = tftp_read_packet(st, c.upload, data, c.dgram.size());
  EXPECT_EQ(pkt.event, c.event);
  EXPECT_EQ(bytes_of(pkt.body, pkt.body_len), c.body);
  if (c.event == TFTP_EV_ERROR) {
    // The error row carries 0 and 1 in its third and fourth bytes.
    EXPECT_EQ(pkt.error_code, 1);
  }
}

// The rows fit one try per five seconds, held between 3 and 50, with the time then divided among
// the tries. So 100 s gives 20 tries 5 s apart, 300 s would give 60 and is cut to 50 at 6 s, and
// 10 s would give 2 and is raised to 3 at 3 s. With no limit, 3600 / 50 gives 72.
TEST(TftpRetryPlan, FollowsTheTimeLeft) {
  const struct {
    int64_t ms;
    int max;
    int interval;
  } kCases[] = {
      {0, 50, 72},        // no limit: an hour
      {300000, 50, 6},    // the default connect limit
      {10000, 3, 3},
      {2400, 3, 1},       // rounds to 2 s: never below one second apart
      {100, 3, 1},
      {100000, 20, 5},
  };
  for (const auto &c : kCases) {
    int max = 0;
    int interval = 0;
    tftp_retry_plan(c.ms, &max, &interval);
    EXPECT_EQ(max, c.max) << c.ms;
    EXPECT_EQ(interval, c.interval) << c.ms;
  }
}

TEST(TftpErrors, TranslateToResults) {
  // Code 0 from the peer is still an error and differs from TFTP_ERR_NONE, the only row that gives
  // VORNE_OK. The two other named values stand for failures found on this side, and they keep a
  // server that never answered apart from a later timeout.
  const struct {
    int error;
    VornCode rc;
  } kCases[] = {
      {TFTP_ERR_NONE, VORNE_OK},
      {0, VORNE_TFTP_ILLEGAL},
      {1, VORNE_TFTP_NOT_FOUND},
      {2, VORNE_TFTP_PERMISSION},
      {3, VORNE_REMOTE_DISK_FULL},
      {4, VORNE_TFTP_ILLEGAL},
      {5, VORNE_TFTP_UNKNOWN_ID},
      {6, VORNE_REMOTE_FILE_EXISTS},
      {7, VORNE_TFTP_NO_SUCH_USER},
      {9, VORNE_ABORTED_BY_CALLBACK},
      {TFTP_ERR_TIMEOUT, VORNE_OPERATION_TIMEDOUT},
      {TFTP_ERR_NORESPONSE, VORNE_COULDNT_CONNECT},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(tftp_translate_error(c.error), c.rc) << c.error;
  }
}

}  // namespace
