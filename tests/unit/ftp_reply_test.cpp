// ftp_reply_test.cpp: the FTP reply parsers: the end of a reply, the
// directory of 257, the ports of 229 and 227, the sizes of 213 and 150, the
// time of MDTM and the active address option.
#include <gtest/gtest.h>

#include <string>

#include "protocols/ftp.h"
#include "util/memory.h"

namespace {

struct EndCase {
  const char *line;
  bool ends;
  int code;
};

TEST(FtpReply, EndOfReply) {
  const EndCase cases[] = {
      {"220 ready\r\n", true, 220},   {"220-more\r\n", false, 0}, {"220\r\n", false, 0},
      {" 220 indented\r\n", false, 0}, {"2x0 text\r\n", false, 0}, {"999 \n", true, 999},
  };
  for (const EndCase &c : cases) {
    int code = 0;
    std::string line = c.line;
    EXPECT_EQ(ftp_end_of_response(nullptr, nullptr, line.data(), line.size(), &code), c.ends)
        << c.line;
    EXPECT_EQ(code, c.code) << c.line;
  }
}

struct PwdCase {
  const char *reply;
  const char *dir;  // nullptr: none extracted
};

TEST(FtpReply, DirectoryOf257) {
  const PwdCase cases[] = {
      {"257 \"/home/user\" is current\r", "/home/user"},
      {"257 \"/a \"\"quoted\"\" dir\" here\r", "/a \"quoted\" dir"},  // "" is one quote
      {"257 no quotes at all\r", nullptr},
      {"257 \"/never closed\r", nullptr},
      {"257 \"\" empty\r", ""},
      // The directory goes back in CWD: a line break in it is no directory.
      {"257 \"/a\rDELE b\" here\r", nullptr},
      {"257 \"/a\nb\" here\r", nullptr},
  };
  for (const PwdCase &c : cases) {
    char *dir = nullptr;
    ASSERT_EQ(ftp_parse_pwd(c.reply, &dir), VORNE_OK);
    if (c.dir) {
      ASSERT_NE(dir, nullptr) << c.reply;
      EXPECT_STREQ(dir, c.dir);
    } else {
      EXPECT_EQ(dir, nullptr) << c.reply;
    }
    mem_free(dir);
  }
}

TEST(FtpReply, PortOf229) {
  EXPECT_EQ(ftp_parse_epsv("229 Entering Extended Passive Mode (|||6446|)\r"), 6446);
  EXPECT_EQ(ftp_parse_epsv("229 ok (!!!21!)\r"), 21);         // any separator used alike
  EXPECT_EQ(ftp_parse_epsv("229 ok (|||6446)\r"), -1);        // no closing separator
  EXPECT_EQ(ftp_parse_epsv("229 ok (|!|6446|)\r"), -1);       // separators differ
  EXPECT_EQ(ftp_parse_epsv("229 ok (|||x|)\r"), -1);
  EXPECT_EQ(ftp_parse_epsv("229 ok |||6446|\r"), -1);         // no parenthesis
  EXPECT_EQ(ftp_parse_epsv("229 ok (|||65536|)\r"), -2);
}

TEST(FtpReply, AddressOf227) {
  unsigned char ip[4];
  uint16_t port = 0;
  ASSERT_TRUE(ftp_parse_pasv("227 Entering Passive Mode (192,168,1,2,19,137)\r", ip, &port));
  EXPECT_EQ(ip[0], 192);
  EXPECT_EQ(ip[3], 2);
  EXPECT_EQ(port, 19 * 256 + 137);
  // Anywhere in the text, after text that looks almost right.
  ASSERT_TRUE(ftp_parse_pasv("227 1,2 then 10,0,0,1,1,2\r", ip, &port));
  EXPECT_EQ(ip[0], 10);
  EXPECT_EQ(port, 258);
  EXPECT_FALSE(ftp_parse_pasv("227 (300,300,300,300,300,300)\r", ip, &port));  // above 255
  EXPECT_FALSE(ftp_parse_pasv("227 (1,2,3,4,5)\r", ip, &port));
  EXPECT_FALSE(ftp_parse_pasv("227\r", ip, &port));
  // Not the tail of a longer number, nor the first six of seven.
  EXPECT_FALSE(ftp_parse_pasv("227 (1127,0,0,1,4,5)\r", ip, &port));
  EXPECT_FALSE(ftp_parse_pasv("227 (10,0,0,1,4,5,6)\r", ip, &port));
  ASSERT_TRUE(ftp_parse_pasv("227 (1127,0,0,1,4,5) or 127,0,0,2,4,6.\r", ip, &port));
  EXPECT_EQ(ip[3], 2);
  EXPECT_EQ(port, 4 * 256 + 6);
}

struct SizeCase {
  const char *reply;
  int64_t size;  // -1: unknown
};

// Anything but one plain number is an unknown size, never a wrong one.
const SizeCase kSizeCases[] = {
    {"213 1048576\r", 1048576},
    {"213 9223372036854775807\r", INT64_MAX},
    {"213 0\r", 0},
    {"213  77 \r", 77},  // blanks around the number
    {"213 77", 77},       // no CR
    {"213 -5\r", -1},     // once read as 5
    {"213 5 5 0x10\r", -1},  // once read as 10
    {"213 0x10\r", -1},
    {"213 +5\r", -1},
    {"213 5.0\r", -1},
    {"213 file size is 77\r", -1},
    {"213 77 bytes\r", -1},
    {"213 nothing\r", -1},
    {"213 \r", -1},
    {"213", -1},
    {"213 99999999999999999999\r", -1},  // too large
};

class FtpSizeTest : public testing::TestWithParam<SizeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, FtpSizeTest, testing::ValuesIn(kSizeCases));

TEST_P(FtpSizeTest, OnePlainNumberOrUnknown) {
  EXPECT_EQ(ftp_parse_size(GetParam().reply), GetParam().size) << GetParam().reply;
}

TEST(FtpReply, AnnouncedSizes) {
  EXPECT_EQ(ftp_parse_size_announced("150 Opening BINARY mode (6 bytes).\r"), 6);
  EXPECT_EQ(ftp_parse_size_announced("150 Here (x 6 bytes)\r"), -1);  // no '(' before it
  EXPECT_EQ(ftp_parse_size_announced("150 Opening\r"), -1);
  // Only digits right after the '(' are the size: no sign, no hex.
  EXPECT_EQ(ftp_parse_size_announced("150 Opening (-5 bytes)\r"), -1);
  EXPECT_EQ(ftp_parse_size_announced("150 Opening (0x10 bytes)\r"), -1);
  EXPECT_EQ(ftp_parse_size_announced("150 Opening (99999999999999999999 bytes)\r"), -1);
}

TEST(FtpReply, ModificationTime) {
  time_t t = 0;
  ASSERT_TRUE(ftp_parse_mdtm("213 20240229235960\r", &t));  // a leap second is accepted
  ASSERT_TRUE(ftp_parse_mdtm("213 19700101000000\r", &t));
  EXPECT_EQ(t, 0);
  ASSERT_TRUE(ftp_parse_mdtm("213 20010909014640.123\r", &t));
  EXPECT_EQ(t, 1000000000);
  EXPECT_FALSE(ftp_parse_mdtm("213 20241301000000\r", &t));  // month 13
  EXPECT_FALSE(ftp_parse_mdtm("213 2024010100000\r", &t));   // 13 digits
  EXPECT_FALSE(ftp_parse_mdtm("213 2024-01-01 00:00\r", &t));
  // More digits, other text or a zero month or day are not a time.
  EXPECT_FALSE(ftp_parse_mdtm("213 202401010000001\r", &t));
  EXPECT_FALSE(ftp_parse_mdtm("213 20240101000000x\r", &t));
  EXPECT_FALSE(ftp_parse_mdtm("213 20240101000000.\r", &t));
  EXPECT_FALSE(ftp_parse_mdtm("213 20240001000000\r", &t));
  EXPECT_FALSE(ftp_parse_mdtm("213 20240100000000\r", &t));
  ASSERT_TRUE(ftp_parse_mdtm("213 19700101000000 \r", &t));
}

TEST(FtpReply, ActiveAddressOption) {
  FtpPortSpec spec;
  ASSERT_TRUE(ftp_parse_port_option("192.168.0.2:4000-4010", &spec));
  EXPECT_STREQ(spec.address, "192.168.0.2");
  EXPECT_EQ(spec.port_min, 4000);
  EXPECT_EQ(spec.port_max, 4010);
  ASSERT_TRUE(ftp_parse_port_option(":5000", &spec));
  EXPECT_STREQ(spec.address, "");
  EXPECT_EQ(spec.port_min, 5000);
  EXPECT_EQ(spec.port_max, 5000);
  ASSERT_TRUE(ftp_parse_port_option(":5010-5000", &spec));  // backwards: any port
  EXPECT_EQ(spec.port_min, 0);
  EXPECT_EQ(spec.port_max, 0);
  ASSERT_TRUE(ftp_parse_port_option("eth0", &spec));
  EXPECT_STREQ(spec.address, "eth0");
  EXPECT_FALSE(ftp_parse_port_option(std::string(300, 'h').c_str(), &spec));
}

}  // namespace
