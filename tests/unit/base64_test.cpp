// base64_test.cpp: base64 encoding in both alphabets and strict decoding.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/base64.h"
#include "vorn/vorn.h"

namespace {

struct EncodeCase {
  std::string in;
  const char *standard;
  const char *url;
};

// The first seven rows are the test vectors of RFC 4648, section 10.
const EncodeCase kEncodeCases[] = {
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},  // the two letters where the alphabets differ
    {std::string("\0\0\0\xfe", 4), "AAAA/g==", "AAAA_g"},
};

void PrintTo(const EncodeCase &c, std::ostream *os) { *os << testing::PrintToString(c.in); }

class Base64EncodeTest : public testing::TestWithParam<EncodeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, Base64EncodeTest, testing::ValuesIn(kEncodeCases),
                         case_name::Printed{});

TEST_P(Base64EncodeTest, EncodesAndDecodesBack) {
  const EncodeCase &c = GetParam();
  char *text = nullptr;
  size_t text_len = 0;
  ASSERT_EQ(base64_encode(c.in.data(), c.in.size(), &text, &text_len), VORNE_OK);
  EXPECT_STREQ(text, c.standard);
  EXPECT_EQ(text_len, std::string(c.standard).size());

  unsigned char *bytes = nullptr;
  size_t bytes_len = 0;
  ASSERT_EQ(base64_decode(text, &bytes, &bytes_len), VORNE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), bytes_len), c.in);
  EXPECT_EQ(bytes[bytes_len], 0);
  vorn_free(bytes);
  vorn_free(text);

  ASSERT_EQ(base64_url_encode(c.in.data(), c.in.size(), &text, &text_len), VORNE_OK);
  EXPECT_STREQ(text, c.url);
  EXPECT_EQ(text_len, std::string(c.url).size());
  vorn_free(text);
}

TEST(Base64, LengthZeroMeansStrlen) {
  char *text = nullptr;
  size_t text_len = 99;
  ASSERT_EQ(base64_encode("foob", 0, &text, &text_len), VORNE_OK);
  EXPECT_STREQ(text, "Zm9vYg==");
  vorn_free(text);
  ASSERT_EQ(base64_encode("", 0, &text, &text_len), VORNE_OK);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(text_len, 0u);
  vorn_free(text);
}

TEST(Base64, HugeLengthIsRefusedBeforeReading) {
  char *text = reinterpret_cast<char *>(0x1);
  size_t text_len = 99;
  const char one = 'x';  // never read past: the length is checked first
  EXPECT_EQ(base64_encode(&one, 0x40000000, &text, &text_len), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(text_len, 0u);
}

struct DecodeCase {
  const char *in;
  VornCode want;
  size_t out_len;
};

const DecodeCase kDecodeCases[] = {
    {"Zg==", VORNE_OK, 1},  // four characters ending in two pads: one byte
    {"Zm8=", VORNE_OK, 2},
    {"Zm9vYmFy", VORNE_OK, 6},
    {"", VORNE_BAD_CONTENT_ENCODING, 0},
    {"Zm9", VORNE_BAD_CONTENT_ENCODING, 0},  // three characters
    {"Zm9vY", VORNE_BAD_CONTENT_ENCODING, 0},
    {"Z===", VORNE_BAD_CONTENT_ENCODING, 0},  // three pads
    {"====", VORNE_BAD_CONTENT_ENCODING, 0},
    {"Zm=v", VORNE_BAD_CONTENT_ENCODING, 0},  // a pad before the end
    {"Zg==Zg==", VORNE_BAD_CONTENT_ENCODING, 0},
    {"Zm9v Zg=", VORNE_BAD_CONTENT_ENCODING, 0},  // white space
    {"Zm9v\nZg=", VORNE_BAD_CONTENT_ENCODING, 0},
    {"-_8=", VORNE_BAD_CONTENT_ENCODING, 0},  // URL-safe letters
    {"Zm9\x80", VORNE_BAD_CONTENT_ENCODING, 0},
};

void PrintTo(const DecodeCase &c, std::ostream *os) {
  *os << testing::PrintToString(std::string(c.in));
}

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, Base64DecodeTest, testing::ValuesIn(kDecodeCases),
                         case_name::Printed{});

TEST_P(Base64DecodeTest, Decodes) {
  const DecodeCase &c = GetParam();
  unsigned char *bytes = reinterpret_cast<unsigned char *>(0x1);
  size_t bytes_len = 99;
  ASSERT_EQ(base64_decode(c.in, &bytes, &bytes_len), c.want) << c.in;
  EXPECT_EQ(bytes_len, c.out_len);
  if (c.want != VORNE_OK) {
    EXPECT_EQ(bytes, nullptr);
  }
  vorn_free(bytes);
}

TEST(Base64Alloc, SweepsLeakNothing) {
  alloc_test::sweep([] {
    char *text = nullptr;
    size_t len = 0;
    VornCode rc = base64_encode("foobar", 0, &text, &len);
    vorn_free(text);
    return static_cast<int>(rc);
  });
  alloc_test::sweep([] {
    char *text = nullptr;
    size_t len = 0;
    VornCode rc = base64_url_encode("fooba", 0, &text, &len);
    vorn_free(text);
    return static_cast<int>(rc);
  });
  alloc_test::sweep([] {
    unsigned char *bytes = nullptr;
    size_t len = 0;
    VornCode rc = base64_decode("Zm9vYmE=", &bytes, &len);
    vorn_free(bytes);
    return static_cast<int>(rc);
  });
}

}  // namespace
