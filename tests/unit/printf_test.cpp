// printf_test.cpp: the formatting engine against the C library where both
// define the same output, plus the engine's own rules, positional arguments,
// limits, truncation and allocation failures.
#include "util/printf.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "util/growbuf.h"
#include "vorn/vorn.h"

namespace {

// Builds the string from the returned count instead of searching for a terminator. That works even
// for cut output, because vorn_snprintf returns the number of characters it stored, which stays
// below the buffer size.
template <typename... Args>
std::string ours(const char *format, Args... args) {
  char buf[2048];
  int n = vorn_snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<size_t>(n));
}

// The C library returns the length the full output would have had, even when it was cut. Formats
// passed here must therefore print fewer than 2048 characters, or the string would be built from
// bytes past the buffer.
template <typename... Args>
std::string libc(const char *format, Args... args) {
  char buf[2048];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<size_t>(n));
}

// Collects mismatches so that one broken rule does not flood the log.
struct Mismatches {
  std::vector<std::string> rows;
  // Counts comparisons made, not failures, so that a table whose rows were all skipped can't pass
  // as a success.
  size_t checked = 0;

  template <typename T>
  void check(const std::string &format, T value) {
    ++checked;
    std::string got = ours(format.c_str(), value);
    std::string want = libc(format.c_str(), value);
    // Only the first 20 differences are kept. Later ones are dropped, but the test has failed by
    // then anyway.
    if (got != want && rows.size() < 20) {
      rows.push_back(format + ": got [" + got + "] want [" + want + "]");
    }
  }
  void expect_none() {
    // Called once after all the loops. The kept rows turn into test failures here, so forgetting
    // this call would make the comparisons silent.
    EXPECT_GT(checked, 0u);
    for (const std::string &r : rows) {
      ADD_FAILURE() << r;
    }
  }
};

const char *const kIntFlags[] = {"",   "-",  "+",  " ",  "#",  "0", "-0",
                                 "+0", " 0", "-+", "#0", "-#", "+ "};
const char *const kWidths[] = {"", "1", "5", "12", "25"};
const char *const kPrecisions[] = {"", ".", ".0", ".1", ".3", ".8", ".21"};

// T has to be the type that the modifier makes both engines fetch, since the value travels through
// a variadic call where nothing converts it. For "h" that is int, because a short is promoted to
// int on the way.
template <typename T>
void compare_integers(Mismatches *m, const char *modifier, std::initializer_list<T> values) {
  for (const char *flags : kIntFlags) {
    for (const char *width : kWidths) {
      for (const char *precision : kPrecisions) {
        // Walking a string_view stops before the terminator. A range-for over the bare literal
        // would also visit its NUL and build a format with no conversion.
        for (char conv : std::string_view("diouxX")) {
          for (T v : values) {
            // Where the engine knowingly differs from the C library: zero
            // padding stays on with a precision, and "0x" is kept for 0.
            if (std::strchr(flags, '0') && *precision) {
              // For example "%08.3d" with 5 gives "00000005" here, while the C library drops the 0
              // flag and pads "005" with spaces.
              continue;
            }
            if (std::strchr(flags, '#') && (conv == 'x' || conv == 'X') && v == 0) {
              // "%#X" with 0 gives "0X0" here and plain "0" in the C library.
              continue;
            }
            std::string format = std::string("%") + flags + width + precision + modifier + conv;
            m->check(format, v);
          }
        }
      }
    }
  }
}

TEST(PrintfVsLibc, Integers) {
  Mismatches m;
  compare_integers<int>(&m, "", {0, 1, -1, 7, 8, 42, -42, 255, 4096, INT_MAX, INT_MIN});
  // Values beyond the range of short check the narrowing: 70000 becomes 70000 - 65536 = 4464, and
  // 65535 becomes -1 when printed signed.
  compare_integers<int>(&m, "h", {0, -1, 70000, -70000, 32767, 65535});
  compare_integers<long>(&m, "l", {0L, -1L, LONG_MAX, LONG_MIN, 1L << 40});
  compare_integers<long long>(&m, "ll", {0LL, -1LL, LLONG_MAX, LLONG_MIN, 123456789012LL});
  compare_integers<size_t>(&m, "z", {size_t{0}, size_t{1}, SIZE_MAX, size_t{1} << 35});
  m.expect_none();
}

TEST(PrintfVsLibc, StringsCharactersPointers) {
  Mismatches m;
  const char *const texts[] = {"", "a", "abc", "hello world"};
  for (const char *flags : {"", "-"}) {
    for (const char *width : kWidths) {
      for (const char *precision : kPrecisions) {
        for (const char *t : texts) {
          // A given precision counts in full for the padding here, so a
          // precision longer than the text differs from the C library.
          if (*precision && std::atoi(precision + 1) > static_cast<int>(std::strlen(t))) {
            // The number is read from behind the dot, so a lone "." counts as 0 and is never
            // skipped. With "%5.3s" and "a" the engine pads by 5 - 3 = 2 and prints "  a", where
            // the C library prints four spaces first.
            continue;
          }
          m.check(std::string("%") + flags + width + precision + "s", t);
        }
      }
      for (int ch : {'a', 'Z', ' ', '%'}) {
        m.check(std::string("%") + flags + width + "c", ch);
      }
      int x = 0;
      // The null row relies on a C library that prints "(nil)" for a null pointer, as glibc does,
      // because that is the engine's own text for it.
      for (const void *p : {static_cast<const void *>(nullptr), static_cast<const void *>(&x),
                            reinterpret_cast<const void *>(uintptr_t{1})}) {
        m.check(std::string("%") + flags + width + "p", p);
      }
    }
  }
  m.expect_none();
}

TEST(PrintfVsLibc, FloatingPoint) {
  Mismatches m;
  const double values[] = {0.0,  -0.0,    1.0,   -1.5,     3.14159,   0.0001234, 123456.789,
                           1e20, -2.5e-7, 1e100, INFINITY, -INFINITY, NAN};
  // The 0 flag is missing on purpose from this list: the engine doesn't hand zero padding on for
  // floating point, so "%08.2f" pads with spaces and would differ.
  for (const char *flags : {"", "-", "+", " ", "#", "-+", "# ", "+#"}) {
    for (const char *width : {"", "1", "8", "20"}) {
      // Precisions stay small enough for the engine's 325-character limit to play no part. The
      // longest number, 1e100 with "%.10f", needs 101 digits, a point and 10 decimals, 112
      // characters before any sign.
      for (const char *precision : {"", ".0", ".1", ".3", ".10"}) {
        for (const char *conv : {"f", "e", "E", "g", "G", "lf", "le"}) {
          for (double v : values) {
            m.check(std::string("%") + flags + width + precision + conv, v);
          }
        }
      }
    }
  }
  m.expect_none();
}

// The output is formatted while the table is being built, so all rows of a table have run before
// its first expectation is checked. The reason is printed only on a mismatch.
struct Edge {
  std::string got;
  std::string want;
  const char *why;
};

TEST(Printf, EngineRules) {
  int sentinel = 12345;
  // There is no terminator here, so "%.3s" must stop on its precision. Looking for a fourth
  // character would read past the array.
  const char unterminated[3] = {'a', 'b', 'c'};
  // A null string prints "(nil)" only if the precision leaves room for all five characters, hence
  // nothing at 3 and the full text at 5. In "%129$d|" the 129 is taken as a width, '$' becomes an
  // unknown conversion that prints nothing but uses up the argument, and "d|" follows as plain
  // text. Formats with contradictory or invalid arguments give empty output as a whole, including
  // the literal text around them.
  const Edge cases[] = {
      {ours("%s", static_cast<char *>(nullptr)), "(nil)", "NULL string"},
      {ours("%.3s", static_cast<char *>(nullptr)), "", "NULL with a short precision"},
      {ours("%.5s", static_cast<char *>(nullptr)), "(nil)", "NULL with precision 5"},
      {ours("%7s", static_cast<char *>(nullptr)), "  (nil)", "NULL padded"},
      {ours("%S", static_cast<char *>(nullptr)), "(nil)", "no quotes around (nil)"},
      {ours("%S", "ab"), "\"ab\"", "S quotes"},
      {ours("%#s", "ab"), "\"ab\"", "#s is S"},
      {ours("%5S", "ab"), "\"   ab\"", "quotes outside the padding"},
      {ours("%-5S", "ab"), "\"ab   \"", "quotes outside the trailing padding"},
      {ours("%5.3s", "a"), "  a", "the padding counts the precision"},
      {ours("%.3s", unterminated), "abc", "precision bounds the read"},
      {ours("%-6p", static_cast<void *>(nullptr)), "(nil) ", "NULL pointer left"},
      {ours("%6p", static_cast<void *>(nullptr)), " (nil)", "NULL pointer right"},
      {ours("%#x", 255), "0xff", ""},
      {ours("%#X", 0), "0X0", "prefix kept for zero"},
      {ours("%#o", 8), "010", ""},
      {ours("%#o", 0), "0", ""},
      {ours("%+05d", 42), "+0042", ""},
      {ours("%-5d", 42), "42   ", ""},
      {ours("%-05d", 42), "42   ", "left cancels zero"},
      {ours("%0-5d", 42), "42   ", "in either order"},
      {ours("%08.3d", 5), "00000005", "zero padding stays with a precision"},
      {ours("%d", 0), "0", ""},
      {ours("%.0d", 0), "", "zero with precision 0 has no digits"},
      {ours("%5.0d", 0), "     ", ""},
      {ours("%+u", 5u), "5", "no sign on unsigned"},
      {ours("%3c", 'A'), "  A", ""},
      {ours("%-3c", 'A'), "A  ", ""},
      {ours("%ld", LONG_MAX), "9223372036854775807", "long is fetched whole"},
      {ours("%lu", ULONG_MAX), "18446744073709551615", ""},
      {ours("%zu", SIZE_MAX), "18446744073709551615", "size_t is fetched whole"},
      {ours("%zd", static_cast<size_t>(-3)), "-3", ""},
      {ours("%lld", LLONG_MIN), "-9223372036854775808", ""},
      {ours("%qd", LLONG_MIN), "-9223372036854775808", "q is 64-bit"},
      {ours("%Ou", ULLONG_MAX), "18446744073709551615", "O is 64-bit"},
      {ours("%qx|%d", 0x1122334455667788LL, 7), "1122334455667788|7", "64-bit then int"},
      {ours("%hd", 70000), "4464", "h is short"},
      {ours("%hu", -1), "65535", ""},
      {ours("%08.2f", 3.14159), "    3.14", "zero padding is not passed on"},
      {ours("%Lf", 2.5L), "2.500000", "long double"},
      {ours("%.3f", INFINITY), "inf", "precision limit on an infinity"},
      {ours("%*d", -5, 42), "42   ", "negative width is left"},
      {ours("%0*d", -5, 42), "42   ", "and cancels zero padding"},
      {ours("%*d", 5, 42), "   42", ""},
      {ours("%.*d", -1, 0), "0", "negative precision is none"},
      {ours("%.*s", -1, "abc"), "abc", ""},
      {ours("%.*s", 2, "abc"), "ab", ""},
      {ours("%*.*s|", 4, 2, "abc"), "  ab|", ""},
      {ours("100%%"), "100%", ""},
      {ours("%y%s", static_cast<void *>(nullptr), "x"), "x", "unknown takes an argument"},
      {ours("%jd", static_cast<void *>(nullptr)), "d", "j is not a modifier"},
      {ours("ab%ncd", &sentinel), "abcd", "n prints nothing"},
      {ours("abc%"), "abc", "lone percent at the end"},
      {ours("abc%-5"), "abc", "conversion cut by the end"},
      {ours("%.3.*d|", 2, 5), "", "both precision forms"},
      {ours("%.*.3d|", 2, 5), "", "both precision forms, other order"},
      {ours("%0$d|", 5), "", "position 0"},
      {ours("%129$d|", 5), "d|", "above 128 is a width, '$' an unknown conversion"},
      {ours("%1$s %1$d", "x"), "", "one argument as two types"},
  };
  for (const Edge &c : cases) {
    EXPECT_EQ(c.got, c.want) << c.why;
  }
  // The address was passed to "%n" while the table was built, so a write through it would show up
  // here.
  EXPECT_EQ(sentinel, 12345) << "%n must not write";
}

TEST(Printf, Positional) {
  // Arguments can be read from a variadic call only in the order they were passed, whatever order
  // they print in. For "%2$s=%1$d" the int 7 has to be fetched before the string, though it comes
  // out last. In "%*3$d|%d" the width 4 comes from position 3 and takes nothing from the running
  // count, so the two values are arguments 1 and 2.
  const Edge cases[] = {
      {ours("%2$s %1$s", "a", "b"), "b a", ""},
      {ours("%1$s%1$s", "ab"), "abab", "reused"},
      {ours("%3$d %1$d %2$d", 1, 2, 3), "3 1 2", ""},
      {ours("%2$s=%1$d", 7, "x"), "x=7", "fetched in index order"},
      {ours("%2$*1$d|", 5, 42), "   42|", "width by position"},
      {ours("%1$.*2$f", 3.14159, 2), "3.14", "precision by position"},
      {ours("%*3$d|%d", 1, 2, 4), "   1|2", "star by position, then the running count"},
      {ours("%3$s", nullptr, nullptr, "c"), "c", "unused indexes are skipped"},
  };
  for (const Edge &c : cases) {
    EXPECT_EQ(c.got, c.want) << c.why;
  }
}

// Expands the sequence into as many int arguments as it has entries, each being its index modulo
// 10. Position 128 has index 127 and so carries the value 7.
template <size_t... I>
std::string format_ints(const std::string &format, std::index_sequence<I...>) {
  char buf[1024];
  int n = vorn_snprintf(buf, sizeof buf, format.c_str(), static_cast<int>(I % 10)...);
  return std::string(buf, static_cast<size_t>(n));
}

TEST(Printf, ArgumentLimit) {
  std::string f128;
  std::string want;
  for (int i = 0; i < 128; ++i) {
    // Each round adds one conversion and the digit expected for it. Dropping the first two
    // characters of f128 later removes exactly one "%d" and leaves 127.
    f128 += "%d";
    want += std::to_string(i % 10);
  }
  EXPECT_EQ(format_ints(f128, std::make_index_sequence<128>{}), want);
  // The limit is 128 arguments. One more makes the whole format fail with empty output instead of
  // printing the first 128.
  EXPECT_EQ(format_ints(f128 + "%d", std::make_index_sequence<129>{}), "");
  // 127 running indexes and one position: all 128 in use.
  EXPECT_EQ(format_ints("%128$d|" + f128.substr(2), std::make_index_sequence<128>{}),
            "7|" + want.substr(0, 127));
}

TEST(Printf, ParsePosition) {
  struct Row {
    const char *text;
    int want;
    size_t rest;  // characters left after the call
  };
  // The cursor moves only when a number and its '$' were both accepted. "0$" is consumed and
  // returns 0, while each -1 row leaves the text whole, so that the caller can read the same
  // digits again as a width. The 13-digit row is larger than an int and must not wrap round into a
  // valid position.
  const Row rows[] = {
      {"1$d", 1, 1},
      {"128$", 128, 0},
      {"0128$", 128, 0},
      {"0$", 0, 0},      // a position, but no valid index
      {"129$d", -1, 5},  // above 128: left for the width
      {"1000000000000$", -1, 14},
      {"12d", -1, 3},
      {"$", -1, 1},
      {"7", -1, 1},
      {"", -1, 0},
  };
  for (const Row &r : rows) {
    std::string_view cursor(r.text);
    // The call must come before the size check, since it advances the cursor through the pointer.
    EXPECT_EQ(format_parse_position(&cursor), r.want) << r.text;
    EXPECT_EQ(cursor.size(), r.rest) << r.text;
  }
}

TEST(Printf, FloatBuffer) {
  // Precision is lowered so the number fits 325 characters.
  EXPECT_EQ(ours("%.400f", 1.0), "1." + std::string(323, '0'));
  // The 325 characters are shared out: 11 digits before the point and the point itself leave 325 -
  // 11 - 1 = 313 decimals. In the same way 1e300 with width 20 leaves 325 - 20 - 301 - 1 = 3, even
  // though the exponent form prints just one digit before the point.
  EXPECT_EQ(ours("%.400f", 1e10), "10000000000." + std::string(313, '0'));
  // The width is lowered to the same limit, so 400 becomes 325.
  EXPECT_EQ(ours("%400.2f", 1.0).size(), 325u);
  // The limit counts the width and every digit left of the point.
  EXPECT_EQ(ours("%20.10e", 1e300), "          1.000e+300");
  // Integer precision has a ceiling too: 1000 is cut to 324 digits, here 323 zeros and the 7.
  EXPECT_EQ(ours("%.1000d", 7), std::string(323, '0') + "7");
}

TEST(Printf, SnprintfTruncation) {
  struct Row {
    size_t maximum;
    const char *stored;
  };
  // One character of the maximum always goes to the terminator, so 2 stores just "a" and 9 is the
  // first size to hold all eight letters. A maximum of 0 stores nothing at all.
  const Row rows[] = {{0, ""},        {1, ""},         {2, "a"},        {5, "abcd"},
                      {8, "abcdefg"}, {9, "abcdefgh"}, {64, "abcdefgh"}};
  for (const Row &r : rows) {
    char buf[80];
    // The fill makes stray writes visible: whatever lies at or beyond the given maximum must still
    // be 'X' afterwards.
    std::memset(buf, 'X', sizeof buf);
    int n = vorn_snprintf(buf, r.maximum, "%s", "abcdefgh");
    // The result is the number of characters stored, unlike the C library's snprintf, which
    // returns the length before cutting.
    EXPECT_EQ(n, static_cast<int>(std::strlen(r.stored))) << r.maximum;
    // With a maximum of 0 not even a terminator is written, so the buffer still holds only 'X' and
    // can't be compared as a string.
    if (r.maximum > 0) {
      EXPECT_STREQ(buf, r.stored) << r.maximum;
    }
    EXPECT_EQ(std::string(buf + r.maximum, sizeof buf - r.maximum),
              std::string(sizeof buf - r.maximum, 'X'))
        << "wrote past " << r.maximum;
  }
  // A huge width ends at the first refused character.
  char small[16];
  // A negative width means left-aligned, but INT_MIN has no positive counterpart in an int, so the
  // engine can't simply negate it there. The 16-byte buffer takes the 1, then 14 spaces and the
  // terminator.
  EXPECT_EQ(vorn_snprintf(small, sizeof small, "%*d", INT_MIN, 1), 15);
  EXPECT_EQ(std::string(small), "1" + std::string(14, ' '));
}

TEST(Printf, SprintfAndStreams) {
  char buf[32];
  EXPECT_EQ(vorn_sprintf(buf, "x=%d%c", 5, '!'), 4);
  EXPECT_STREQ(buf, "x=5!");

  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vorn_fprintf(f, "%s-%04x", "id", 0xbeef), 7);
  // Reading may follow writing on one stream only after a flush or a reposition; the rewind does
  // this and also goes back to the start.
  std::rewind(f);
  char back[16] = {};
  ASSERT_NE(std::fgets(back, sizeof back, f), nullptr);
  EXPECT_STREQ(back, "id-beef");
  std::fclose(f);

  // A stream that refuses the first character ends the output there.
  FILE *ro = std::fopen("/dev/null", "r");
  ASSERT_NE(ro, nullptr);
  // The stream is open for reading only, so the first character is refused. The call reports the 0
  // characters written, not a negative error as the C library would.
  EXPECT_EQ(vorn_fprintf(ro, "abc"), 0);
  std::fclose(ro);

  testing::internal::CaptureStdout();
  int n = vorn_printf("%d %S\n", 42, "q");
  // The capture works on the file descriptor, so the text has to leave the stdio buffer before it
  // is read back.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "42 \"q\"\n");
  EXPECT_EQ(n, 7);
}

// Takes ownership of the text: it is copied, then released with vorn_free. A null becomes
// "<NULL>", so a failed call can't be mistaken for an empty result.
std::string take(char *text) {
  std::string s = text ? text : "<NULL>";
  vorn_free(text);
  return s;
}

TEST(Printf, Aprintf) {
  EXPECT_EQ(take(vorn_aprintf("%s/%d", "a", 1)), "a/1");
  EXPECT_EQ(take(vorn_aprintf("")), "") << "empty output is still a string";
  EXPECT_EQ(take(vorn_aprintf("%.3.*d", 1, 2)), "") << "a failed format";

  // Taken before both large calls, so the final comparison proves that the refused format also
  // gave back what it had allocated on the way.
  long before = alloc_test::live_blocks();
  char *big = vorn_aprintf("%7999999s", "");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(std::strlen(big), 7999999u);
  vorn_free(big);
  // One character more than the case above, which just fits: 7999999 characters and a terminator
  // make 8000000 bytes.
  EXPECT_EQ(vorn_aprintf("%8000000s", ""), nullptr) << "past the cap";
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(Printf, GrowBufferAppend) {
  GrowBuffer b;
  // The second argument caps how far the buffer may grow. The five characters of "ab5-x" fit in
  // 64, the hundred spaces added later don't.
  growbuf_init(&b, 64);
  ASSERT_EQ(growbuf_append(&b, "ab", 2), VORNE_OK);
  ASSERT_EQ(growbuf_append_printf(&b, "%d-%s", 5, "x"), VORNE_OK);
  EXPECT_EQ(std::string(growbuf_data(&b), growbuf_length(&b)), "ab5-x");
  EXPECT_EQ(growbuf_append_printf(&b, "%100s", ""), VORNE_OUT_OF_MEMORY);
  // A failed append throws away the earlier contents too, so "ab5-x" is gone. Callers can't fall
  // back on what they had before the failure.
  EXPECT_EQ(growbuf_data(&b), nullptr);
  EXPECT_EQ(growbuf_length(&b), 0u);
  ASSERT_EQ(growbuf_append_printf(&b, "%c", 0), VORNE_OK) << "usable again, NULs kept";
  // The NUL byte counts as content, so the length has to come from growbuf_length; strlen would
  // report 0.
  EXPECT_EQ(growbuf_length(&b), 1u);
  growbuf_free(&b);
}

TEST(Printf, AllocationFailures) {
  // The callback tells the sweep how the run ended: 0 for success, otherwise the error code. It
  // must therefore release what it got before returning 0, and must accept a null as an ordinary
  // outcome.
  EXPECT_GT(alloc_test::sweep([] {
              char *s = vorn_aprintf("%s:%d:%300s", "abc", 42, "x");
              if (!s) {
                return static_cast<int>(VORNE_OUT_OF_MEMORY);
              }
              // "abc:42:" is 7 characters and the padded field 300, which makes 307. A result that
              // isn't null has to be complete, never a shortened text.
              EXPECT_EQ(std::strlen(s), 307u);
              vorn_free(s);
              return 0;
            }),
            0);
  EXPECT_GT(alloc_test::sweep([] {
              // Even empty output needs memory for its terminator, so null here means failure and
              // not "nothing printed".
              char *s = vorn_aprintf("");
              if (!s) {
                return static_cast<int>(VORNE_OUT_OF_MEMORY);
              }
              vorn_free(s);
              return 0;
            }),
            0);
  EXPECT_GT(alloc_test::sweep([] {
              GrowBuffer b;
              growbuf_init(&b, 4096);
              VornCode rc = growbuf_append(&b, "prefix", 6);
              // The second append runs only after the first succeeded. A failed append empties the
              // buffer but leaves it usable, so going on would hide the first error and build a
              // text without its prefix.
              if (rc == VORNE_OK) {
                rc = growbuf_append_printf(&b, "%s %d %200s", "abc", -7, "y");
              }
              if (rc == VORNE_OK) {
                // "prefix" is 6, "abc " 4, "-7 " 3 and the padded field 200, together 213.
                EXPECT_EQ(growbuf_length(&b), 6u + 4 + 3 + 200);
              } else {
                EXPECT_EQ(growbuf_data(&b), nullptr);
              }
              // Runs on both paths, as the buffer belongs to this callback whether or not the
              // appends worked.
              growbuf_free(&b);
              return static_cast<int>(rc);
            }),
            0);
}

}  // namespace
