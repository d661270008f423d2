// text_test.cpp: character classes, case handling, comparisons, hex, duplication, environment
// and error texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/memory.h"
#include "util/text.h"
#include "vorn/vorn.h"

namespace {

// These tests call the text, memory, hex and error-text helpers directly and compare the results
// with the C library, with tables or with fixed strings. Buffers are filled with '#' first where
// the number of bytes written matters, so an untouched byte can be told from a written one. The
// allocation tests share the failure counter behind alloc_test, whose hooks main installs before
// any test runs. They arm it just before the call that must fail and disarm it afterwards.
TEST(CaseMap, OnlyAsciiLettersChange) {
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    bool lower = i >= 'a' && i <= 'z';
    bool upper = i >= 'A' && i <= 'Z';
    // In ASCII the two cases lie 32 apart: 'a' is 97 and 'A' is 65. The ranges are tested on the
    // int i, so the sign of char plays no part.
    EXPECT_EQ(char_to_upper(c), lower ? static_cast<char>(i - 32) : c) << i;
    EXPECT_EQ(char_to_lower(c), upper ? static_cast<char>(i + 32) : c) << i;
  }
}

// Every byte against the C library in the "C" locale (which the test
// program keeps): the classes must agree there, and never move with a
// locale, so bytes from 0x80 belong to none.
TEST(CharClass, AgreesWithTheCLocaleOnEveryByte) {
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    // The C library calls take i, which stays within 0 to 255 as they require, rather than c,
    // which may be negative where char is signed.
    bool ascii = i < 0x80;
    EXPECT_EQ(char_is_digit(c), ascii && std::isdigit(i) != 0) << i;
    EXPECT_EQ(char_is_alpha(c), ascii && std::isalpha(i) != 0) << i;
    EXPECT_EQ(char_is_alnum(c), ascii && std::isalnum(i) != 0) << i;
    EXPECT_EQ(char_is_lower(c), ascii && std::islower(i) != 0) << i;
    EXPECT_EQ(char_is_upper(c), ascii && std::isupper(i) != 0) << i;
    EXPECT_EQ(char_is_cntrl(c), ascii && std::iscntrl(i) != 0) << i;
    EXPECT_EQ(char_is_blank(c), ascii && std::isblank(i) != 0) << i;
    EXPECT_EQ(char_is_space(c), ascii && std::isspace(i) != 0) << i;
    EXPECT_EQ(char_is_xdigit(c), ascii && std::isxdigit(i) != 0) << i;
    // The test for i != 0 is needed because strchr also finds the terminating NUL, so without it
    // byte 0 would be expected to count as unreserved.
    EXPECT_EQ(char_is_url_unreserved(c),
              ascii && (std::isalnum(i) || std::strchr("-._~", i) != nullptr) && i != 0)
        << i;
    const char digit[2] = {c, '\0'};
    // The one-character string lets strtol give the digit's value: 'f' gives 15. Bytes that are no
    // hex digit, NUL included, must give -1.
    int want = ascii && std::isxdigit(i) ? static_cast<int>(std::strtol(digit, nullptr, 16)) : -1;
    EXPECT_EQ(hex_digit_value(c), want) << i;
  }
}

// One row drives both comparisons, and n limits only the second. The results are compared as exact
// ints, so a match must return 1 and not just something nonzero.
struct StrcaseCase {
  const char *a;
  const char *b;
  size_t n;     // for the bounded form
  int equal;    // vorn_strcase_equal
  int equal_n;  // vorn_strcase_equal_n with n
};

const StrcaseCase kStrcaseCases[] = {
    {"Content-Type", "content-TYPE", 12, 1, 1},
    {"\xC9t\xE9", "\xE9T\xE9", 3, 0, 0},  // bytes from 0x80 compare exactly
    {"abc", "abd", 2, 0, 1},              // differs after n
    {"abc", "ab", 3, 0, 0},               // the shorter text's NUL is compared
    {"ab", "AB", 5, 1, 1},                // both end before n
    {"abc", "xyz", 0, 0, 1},              // n = 0: two texts agree
    {"", "", 1, 1, 1},
    {"[", "{", 1, 0, 0},  // not letters: no case folding
    {nullptr, nullptr, 1, 1, 1},
    {nullptr, nullptr, 0, 1, 0},  // two NULLs, nothing compared
    {nullptr, "a", 1, 0, 0},
    {"a", nullptr, 0, 0, 0},
};

// GoogleTest finds this overload through the argument's namespace. Null texts are replaced before
// a std::string is built, since building one from a null pointer is undefined.
void PrintTo(const StrcaseCase &c, std::ostream *os) {
  *os << testing::PrintToString(std::string(c.a ? c.a : "(null)") + " " + (c.b ? c.b : "(null)"));
}

class StrcaseTest : public testing::TestWithParam<StrcaseCase> {};
INSTANTIATE_TEST_SUITE_P(Table, StrcaseTest, testing::ValuesIn(kStrcaseCases),
                         case_name::Printed{});

TEST_P(StrcaseTest, Compares) {
  const StrcaseCase &c = GetParam();
  EXPECT_EQ(vorn_strcase_equal(c.a, c.b), c.equal);
  EXPECT_EQ(vorn_strcase_equal_n(c.a, c.b, c.n), c.equal_n);
}

TEST(StrCopy, StopsAfterTheNul) {
  char dest[8];
  std::memset(dest, '#', sizeof(dest));
  // The text is four bytes with its NUL at index 4, so index 5 must keep its '#' although n is 8.
  // A copy that pads like strncpy would fail here. The byte 0xE9 passes through unchanged.
  str_copy_upper(dest, "aB1\xe9", sizeof(dest));
  EXPECT_STREQ(dest, "AB1\xe9");
  EXPECT_EQ(dest[5], '#');  // nothing written after the NUL

  std::memset(dest, '#', sizeof(dest));
  str_copy_lower(dest, "HELLO", 3);  // n reached first: no NUL
  // The result has no terminator, so the string is built with an explicit length; the fourth byte
  // shows that the copy stopped at three.
  EXPECT_EQ(std::string(dest, 4), "hel#");
}

TEST(StrEqual, NullSafe) {
  EXPECT_TRUE(str_equal_nullsafe(nullptr, nullptr));
  EXPECT_FALSE(str_equal_nullsafe("a", nullptr));
  EXPECT_FALSE(str_equal_nullsafe(nullptr, "a"));
  EXPECT_TRUE(str_equal_nullsafe("abc", "abc"));
  EXPECT_FALSE(str_equal_nullsafe("abc", "ABC"));
}

// Only zero against nonzero is promised, so no sign is checked as it would be for strcmp. A null
// pointer equals another null but not an empty text.
TEST(StrCompareConstantTime, EqualOnlyWhenIdentical) {
  EXPECT_EQ(str_compare_constant_time("secret", "secret"), 0);
  EXPECT_EQ(str_compare_constant_time("", ""), 0);
  EXPECT_NE(str_compare_constant_time("secret", "secreT"), 0);
  EXPECT_NE(str_compare_constant_time("secret", "secre"), 0);  // a prefix
  EXPECT_NE(str_compare_constant_time("secre", "secret"), 0);
  EXPECT_NE(str_compare_constant_time("", "x"), 0);
  EXPECT_EQ(str_compare_constant_time(nullptr, nullptr), 0);
  EXPECT_NE(str_compare_constant_time("", nullptr), 0);
  EXPECT_NE(str_compare_constant_time(nullptr, ""), 0);
}

TEST(HexEncode, FitsTheNulAlways) {
  const unsigned char bytes[] = {0x00, 0xab, 0x7f};
  char out[8];

  std::memset(out, '#', sizeof(out));
  hex_encode_lower(bytes, 3, out, 0);
  EXPECT_EQ(out[0], '#');  // size 0: nothing at all

  hex_encode_lower(bytes, 3, out, 2);
  EXPECT_EQ(out[0], '\0');  // below 3: only the NUL

  std::memset(out, '#', sizeof(out));
  // Each byte takes two digits, so three bytes need 3 * 2 + 1 = 7. With 6, only two bytes fit:
  // "00ab" and its NUL fill indexes 0 to 4, and index 5 stays untouched.
  hex_encode_lower(bytes, 3, out, 6);  // room for two bytes and the NUL
  EXPECT_STREQ(out, "00ab");
  EXPECT_EQ(out[5], '#');

  hex_encode_lower(bytes, 3, out, 7);
  EXPECT_STREQ(out, "00ab7f");

  // The buffer still holds the previous digits, so reading an empty text proves that the NUL is
  // written even for no input.
  hex_encode_lower(bytes, 0, out, 7);
  EXPECT_STREQ(out, "");
}

TEST(Duplicate, CopiesAndBounds) {
  void *copy = mem_duplicate("a\0b", 3);
  ASSERT_NE(copy, nullptr);
  // A string comparison would stop at the embedded NUL and miss the last byte, so all three bytes
  // are compared as memory.
  EXPECT_EQ(std::memcmp(copy, "a\0b", 3), 0);
  vorn_free(copy);

  char *text = str_duplicate_bounded("abcdef", 3);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");
  vorn_free(text);

  text = str_duplicate_bounded("ab\0cd", 5);  // stops at the first NUL
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ab");
  vorn_free(text);

  // The failure is armed again for each call, and arm(0) at the end keeps it from reaching later
  // allocations.
  alloc_test::arm(1);
  EXPECT_EQ(mem_duplicate("abc", 3), nullptr);
  alloc_test::arm(1);
  EXPECT_EQ(str_duplicate_bounded("abc", 3), nullptr);
  alloc_test::arm(0);
}

TEST(Duplicate, FailedReallocFreesTheOldBlock) {
  long before = alloc_test::live_blocks();
  void *block = mem_malloc(16);
  ASSERT_NE(block, nullptr);
  block = mem_realloc_or_free(block, 64);
  ASSERT_NE(block, nullptr);
  alloc_test::arm(1);
  // The result is not assigned to block, which now points to freed memory and must not be freed
  // again. The live block count proves the release.
  EXPECT_EQ(mem_realloc_or_free(block, 128), nullptr);
  alloc_test::arm(0);
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(Join, PartsInOneBlock) {
  // The DecimalText temporary lives until the end of this full expression, so its view stays valid
  // while str_join copies the parts.
  char *joined = str_join({"Host: ", "", "example.com", ":", DecimalText(8080).view(), "\r\n"});
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "Host: example.com:8080\r\n");
  mem_free(joined);
  // The lowest 64-bit value is built by subtraction because 9223372036854775808 without its sign
  // does not fit a long long.
  EXPECT_EQ(DecimalText(-9223372036854775807LL - 1).view(), "-9223372036854775808");
  EXPECT_EQ(DecimalText(0).view(), "0");
  long points = alloc_test::sweep([] {
    char *j = str_join({"a", "b"});
    if (!j) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    mem_free(j);
    return 0;
  });
  // One failure point means one allocation for the joined text, so no partly built result has to
  // be released.
  EXPECT_EQ(points, 1);
}

TEST(CopyBounded, CutsAndAlwaysEnds) {
  char out[6] = "xxxxx";
  text_copy_bounded(out, sizeof(out), "127.0.0.1");
  EXPECT_STREQ(out, "127.0");
  text_copy_bounded(out, sizeof(out), "");
  EXPECT_STREQ(out, "");
  text_copy_bounded(out, 0, "ab");  // no room: nothing written
  EXPECT_STREQ(out, "");
}

TEST(Getenv, CopiesSetValuesOnly) {
  ::setenv("VORN_TEST_GETENV", "value", 1);
  char *v = vorn_getenv("VORN_TEST_GETENV");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "value");
  vorn_free(v);
  ::setenv("VORN_TEST_GETENV", "", 1);
  EXPECT_EQ(vorn_getenv("VORN_TEST_GETENV"), nullptr);  // empty counts as unset
  ::unsetenv("VORN_TEST_GETENV");
  EXPECT_EQ(vorn_getenv("VORN_TEST_GETENV"), nullptr);
}

TEST(ErrorTexts, NoErrorOrError) {
  EXPECT_STREQ(vorn_easy_strerror(VORNE_OK), "No error");
  EXPECT_STREQ(vorn_easy_strerror(VORNE_COULDNT_CONNECT), "Error");
  // A number outside the named codes must still give a text, never a null pointer.
  EXPECT_STREQ(vorn_easy_strerror(static_cast<VornCode>(9999)), "Error");
  EXPECT_STREQ(vorn_multi_strerror(VORNM_OK), "No error");
  EXPECT_STREQ(vorn_multi_strerror(VORNM_CALL_AGAIN), "Error");
  EXPECT_STREQ(vorn_share_strerror(VORNSHE_OK), "No error");
  EXPECT_STREQ(vorn_share_strerror(VORNSHE_IN_USE), "Error");
  EXPECT_STREQ(vorn_url_strerror(VORNUE_OK), "No error");
  EXPECT_STREQ(vorn_url_strerror(VORNUE_BAD_HANDLE), "Error");
}

TEST(SystemErrorText, TextsAndBounds) {
  char buf[128];
  // errno gets a value different from the number being looked up, so a call that overwrites it is
  // noticed.
  errno = EBADF;
  ASSERT_EQ(system_error_text(ENOENT, buf, sizeof(buf)), buf);
  EXPECT_STREQ(buf, std::strerror(ENOENT));
  EXPECT_EQ(errno, EBADF);  // errno as it was

  EXPECT_EQ(system_error_text(ENOENT, buf, 0), nullptr);

  char tiny[6];
  ASSERT_EQ(system_error_text(ENOENT, tiny, sizeof(tiny)), tiny);
  EXPECT_EQ(std::strlen(tiny), 5u);  // cut, but terminated
  EXPECT_EQ(std::string(tiny), std::string(std::strerror(ENOENT)).substr(0, 5));

  char one[1] = {'#'};
  // With a single byte there is room for the terminator alone.
  system_error_text(ENOENT, one, 1);
  EXPECT_EQ(one[0], '\0');

  errno = 0;
  ASSERT_EQ(system_error_text(123456, buf, sizeof(buf)), buf);
  // Only the number is looked for, because the wording for an unknown error differs between C
  // libraries.
  EXPECT_NE(std::strstr(buf, "123456"), nullptr) << buf;  // unknown numbers are named
  EXPECT_EQ(errno, 0);
}

}  // namespace
