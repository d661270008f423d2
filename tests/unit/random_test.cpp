// random_test.cpp: random words, bytes, hex and alphanumeric text.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "util/random.h"

namespace {

// A scripted source: hands out the queued words, low byte first, or answers
// with a fixed code once the queue is empty.
std::deque<uint32_t> g_words;
// VORNE_NOT_BUILT_IN makes the caller turn to the kernel, while another error code is handed back
// to it. Tests pick between the two here.
VornCode g_empty_answer = VORNE_NOT_BUILT_IN;

VornCode scripted_source(TransferHandle *, unsigned char *out, size_t len) {
  if (g_words.empty()) {
    return g_empty_answer;
  }
  // Callers must ask for one 32-bit word at a time, even for longer outputs.
  EXPECT_EQ(len, 4u);
  uint32_t w = g_words.front();
  g_words.pop_front();
  for (size_t i = 0; i < 4; ++i) {
    // Shifting fixes the byte order whatever the machine: 0x04030201 gives 1, 2, 3, 4.
    out[i] = static_cast<unsigned char>(w >> (8 * i));
  }
  return VORNE_OK;
}

class ScriptedRandom : public testing::Test {
 protected:
  // The queue and the answer are globals, so words left by an earlier test must go.
  void SetUp() override {
    g_words.clear();
    g_empty_answer = VORNE_NOT_BUILT_IN;
    g_random_source = scripted_source;
  }
  // Tests outside this fixture run without a scripted source.
  void TearDown() override { g_random_source = nullptr; }
};

TEST(RandomHex, SizesAndDigits) {
  char buf[300];
  std::memset(buf, '#', sizeof(buf));
  // The size counts the terminator and two digits come from each byte, so it must be odd: 33 gives
  // 32 digits from 16 bytes.
  ASSERT_EQ(random_hex(nullptr, buf, 33), VORNE_OK);
  EXPECT_EQ(std::strlen(buf), 32u);
  EXPECT_EQ(std::strspn(buf, "0123456789abcdef"), 32u);

  ASSERT_EQ(random_hex(nullptr, buf, 255), VORNE_OK);  // the largest size
  EXPECT_EQ(std::strlen(buf), 254u);

  // 0 and 1 leave no room for digits, 32 and 256 are even, and 257 is odd but over the limit.
  for (size_t size : {size_t{0}, size_t{1}, size_t{32}, size_t{256}, size_t{257}}) {
    EXPECT_EQ(random_hex(nullptr, buf, size), VORNE_BAD_FUNCTION_ARGUMENT) << size;
  }
}

TEST(RandomAlnum, AlphabetAndSizes) {
  char buf[64];
  ASSERT_EQ(random_alnum(nullptr, buf, 41), VORNE_OK);
  EXPECT_EQ(std::strlen(buf), 40u);
  EXPECT_EQ(std::strspn(buf, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            40u);
  // Unlike random_hex, a buffer for the terminator alone is accepted.
  ASSERT_EQ(random_alnum(nullptr, buf, 1), VORNE_OK);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(random_alnum(nullptr, buf, 0), VORNE_BAD_FUNCTION_ARGUMENT);
}

TEST(RandomBytes, ZeroLengthRefused) {
  unsigned char b[4];
  EXPECT_EQ(random_bytes(nullptr, b, 0), VORNE_BAD_FUNCTION_ARGUMENT);
}

TEST_F(ScriptedRandom, BytesTakeWordsLowByteFirst) {
  // Six bytes use up both words; bytes 7 and 8 of the second are dropped.
  g_words = {0x04030201, 0x08070605};
  unsigned char b[6] = {};
  ASSERT_EQ(random_bytes(nullptr, b, sizeof(b)), VORNE_OK);
  const unsigned char want[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(b, want, sizeof(b)), 0);
  EXPECT_TRUE(g_words.empty());
}

TEST_F(ScriptedRandom, AlnumDrawsAgainAboveTheLastFullCycle) {
  // 0xfffffffc and above would favour the first four letters: drawn again.
  g_words = {0xfffffffc, 0xffffffff, 61, 0xfffffffb, 62};
  char buf[4];
  ASSERT_EQ(random_alnum(nullptr, buf, sizeof(buf)), VORNE_OK);
  // 0xfffffffb % 62 == 61 as well.
  EXPECT_STREQ(buf, "99A");
}

TEST_F(ScriptedRandom, SourceFailureEndsTheCall) {
  // Eight bytes need two words, so random_bytes fails on its second. The later calls fail on their
  // first.
  g_words = {1};
  g_empty_answer = VORNE_SSL_CONNECT_ERROR;
  unsigned char b[8];
  EXPECT_EQ(random_bytes(nullptr, b, sizeof(b)), VORNE_SSL_CONNECT_ERROR);
  char text[9];
  EXPECT_EQ(random_hex(nullptr, text, sizeof(text)), VORNE_SSL_CONNECT_ERROR);
  EXPECT_EQ(random_alnum(nullptr, text, sizeof(text)), VORNE_SSL_CONNECT_ERROR);
}

TEST_F(ScriptedRandom, NotBuiltInFallsBackToTheKernel) {
  uint32_t words[4] = {};
  // The queue is empty, so the source answers VORNE_NOT_BUILT_IN each time.
  for (uint32_t &w : words) {
    ASSERT_EQ(random_word(nullptr, &w), VORNE_OK);
  }
  // Four kernel words all equal would be a broken fallback, not chance.
  EXPECT_FALSE(words[0] == words[1] && words[1] == words[2] && words[2] == words[3]);
}

}  // namespace
