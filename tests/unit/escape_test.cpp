// escape_test.cpp: percent encoding and decoding.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/escape.h"
#include "vorn/vorn.h"

namespace {

// Pushes byte strings through the percent encoder and decoder and compares them with results
// written out in tables. Inputs are std::string with an explicit length, so that a NUL can sit in
// the middle. Separate tests cover how the public forms treat zero, negative and unwanted lengths.
// Returned texts belong to the caller, who releases them with vorn_free, and the sweeps at the end
// repeat the calls under failing allocations.
struct EscapeCase {
  std::string in;
  // A C string is enough here, because a NUL in the input comes out as the three characters %00.
  const char *want;
};

const EscapeCase kEscapeCases[] = {
    {" ", "%20"},
    {"/", "%2F"},
    {"~", "~"},
    {"\xE9", "%E9"},
    {"AZaz09-._~", "AZaz09-._~"},  // every unreserved class is kept
    {"a+b&c=d", "a%2Bb%26c%3Dd"},
    {std::string("a\0b", 3), "a%00b"},  // explicit length reaches past a NUL
    {"", ""},
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the type.
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << testing::PrintToString(c.in); }

class EscapeTest : public testing::TestWithParam<EscapeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, EscapeTest, testing::ValuesIn(kEscapeCases),
                         case_name::Printed{});

TEST_P(EscapeTest, Escapes) {
  const EscapeCase &c = GetParam();
  // The empty row passes length 0, which the encoder reads as strlen. Both readings agree, since
  // the empty string's data is just a NUL.
  char *out = vorn_escape(nullptr, c.in.data(), static_cast<int>(c.in.size()));
  ASSERT_NE(out, nullptr);  // an empty text gives "", not NULL
  EXPECT_STREQ(out, c.want);
  vorn_free(out);
}

TEST(Escape, LengthZeroMeansStrlenAndNegativeFails) {
  char *out = vorn_escape_text("a b", 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "a%20b");
  vorn_free(out);
  EXPECT_EQ(vorn_escape_text("a b", -1), nullptr);
  EXPECT_EQ(vorn_escape(nullptr, "a b", -5), nullptr);
}

struct DecodeCase {
  std::string in;
  // The rows fix the borders: with REJECT_CONTROL 0x1F fails while 0x20 and 0x7f pass, and with
  // REJECT_NUL 0x01 still passes.
  UnescapePolicy policy;
  VornCode want;
  // Compared only when want is VORNE_OK.
  std::string out;
};

const DecodeCase kDecodeCases[] = {
    {"%4a", UNESCAPE_ALLOW_ALL, VORNE_OK, "J"},
    {"%4A%4b", UNESCAPE_ALLOW_ALL, VORNE_OK, "JK"},
    {"%zz%4", UNESCAPE_ALLOW_ALL, VORNE_OK, "%zz%4"},  // not two hex digits: copied
    {"ab%", UNESCAPE_ALLOW_ALL, VORNE_OK, "ab%"},      // percent as the last byte
    {"ab%4", UNESCAPE_ALLOW_ALL, VORNE_OK, "ab%4"},    // percent among the last two
    {"%g1%1g", UNESCAPE_ALLOW_ALL, VORNE_OK, "%g1%1g"},
    {"%2541", UNESCAPE_ALLOW_ALL, VORNE_OK, "%41"},  // decoded once, not again
    {"a%00b", UNESCAPE_ALLOW_ALL, VORNE_OK, std::string("a\0b", 3)},
    {"a%0ab", UNESCAPE_REJECT_CONTROL, VORNE_BAD_URL, ""},
    {"%1F", UNESCAPE_REJECT_CONTROL, VORNE_BAD_URL, ""},
    {"a\tb", UNESCAPE_REJECT_CONTROL, VORNE_BAD_URL, ""},  // copied bytes count too
    {"%7f%80%ff", UNESCAPE_REJECT_CONTROL, VORNE_OK, "\x7f\x80\xff"},
    {"%20", UNESCAPE_REJECT_CONTROL, VORNE_OK, " "},
    {"a%00", UNESCAPE_REJECT_NUL, VORNE_BAD_URL, ""},
    {"%01%0a", UNESCAPE_REJECT_NUL, VORNE_OK, "\x01\n"},
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << testing::PrintToString(c.in); }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, DecodeTest, testing::ValuesIn(kDecodeCases),
                         case_name::Printed{});

TEST_P(DecodeTest, Decodes) {
  const DecodeCase &c = GetParam();
  // An impossible pointer shows that a failing decode really writes null. The 12345 below shows
  // the opposite for the length, which must stay untouched on failure.
  char *out = reinterpret_cast<char *>(0x1);
  size_t out_len = 12345;
  ASSERT_EQ(percent_decode(c.in.data(), c.in.size(), &out, &out_len, c.policy), c.want) << c.in;
  if (c.want != VORNE_OK) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 12345u);
    return;
  }
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, out_len), c.out);
  // The terminator lies beyond out_len and is not counted in it.
  EXPECT_EQ(out[out_len], '\0');
  vorn_free(out);
}

TEST(Unescape, PublicFormsReportLength) {
  int len = -1;
  // Length 0 means strlen of the encoded text, which holds no real NUL. Its 8 characters decode to
  // 4 bytes: a, NUL, b and A.
  char *out = vorn_unescape(nullptr, "a%00b%41", 0, &len);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::string(out, 4), std::string("a\0bA", 4));
  vorn_free(out);

  // The length counts encoded characters, so 6 covers the two escapes of three characters each.
  // The null says the caller does not want the decoded length.
  out = vorn_unescape(nullptr, "%41%42xyz", 6, nullptr);  // stops at the length
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "AB");
  vorn_free(out);

  out = vorn_unescape_text("%7e", 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "~");
  vorn_free(out);

  EXPECT_EQ(vorn_unescape(nullptr, "abc", -1, &len), nullptr);
  EXPECT_EQ(vorn_unescape_text("abc", -1), nullptr);
}

TEST(EscapeAlloc, SweepsLeakNothing) {
  // Long enough to make the output buffer grow several times.
  std::string text(120, '/');
  std::string want;
  // Gives 360 characters for the 120 slashes.
  for (size_t i = 0; i < text.size(); ++i) {
    want += "%2F";
  }
  alloc_test::sweep([&] {
    char *out = vorn_escape_text(text.c_str(), 0);
    if (!out) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    bool ok = want == out;
    vorn_free(out);
    // A wrong text returns -1 and not the out-of-memory code, so a cut-off result is not taken for
    // a reported allocation failure.
    return ok ? 0 : -1;
  });
  alloc_test::sweep([] {
    char *out = nullptr;
    VornCode rc = percent_decode("a%20b", 0, &out, nullptr, UNESCAPE_REJECT_CONTROL);
    // Also reached after a failure, when out is null.
    vorn_free(out);
    return static_cast<int>(rc);
  });
  alloc_test::sweep([] {
    int len = 0;
    char *out = vorn_unescape(nullptr, "a%20b", 0, &len);
    vorn_free(out);
    return out ? 0 : static_cast<int>(VORNE_OUT_OF_MEMORY);
  });
}

}  // namespace
