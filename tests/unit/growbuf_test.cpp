// growbuf_test.cpp: the growable buffer and the buffer holder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/growbuf.h"
#include "util/memory.h"

namespace {

// Checks the two memory helpers by looking at their fields and at the number of live blocks, not
// only at the content. A GrowBuffer holds no storage until its first append, keeps a NUL after its
// content, and frees everything when an append fails, so a test that expects a failure also
// expects an empty buffer. A BufferHolder keeps a pointer, a length and the function that releases
// it; there a failed copy leaves the old content in place.
std::string_view content(const GrowBuffer &b) { return {b.data, b.length}; }

// Releases the buffer whatever the test's outcome.
struct Buf {
  explicit Buf(size_t cap) { growbuf_init(&b, cap); }
  // Runs also after a failed append has already freed the storage, so growbuf_free has to accept a
  // buffer that holds nothing.
  ~Buf() { growbuf_free(&b); }
  GrowBuffer b;
};

TEST(GrowBuffer, InitAllocatesNothing) {
  long before = alloc_test::live_blocks();
  Buf buf(100);
  EXPECT_EQ(alloc_test::live_blocks(), before);
  EXPECT_EQ(growbuf_data(&buf.b), nullptr);
  EXPECT_EQ(growbuf_length(&buf.b), 0u);
}

TEST(GrowBuffer, FillsToOneBelowCapThenFailsAndFrees) {
  long before = alloc_test::live_blocks();
  Buf buf(100);
  // The cap includes the terminating NUL, so a cap of 100 has room for 99 bytes; one more would
  // need 101.
  std::string bytes(99, 'x');
  ASSERT_EQ(growbuf_append(&buf.b, bytes.data(), bytes.size()), VORNE_OK);
  EXPECT_EQ(buf.b.allocated, 100u);
  EXPECT_EQ(content(buf.b), bytes);
  EXPECT_EQ(growbuf_append(&buf.b, "y", 1), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(growbuf_data(&buf.b), nullptr);
  EXPECT_EQ(growbuf_length(&buf.b), 0u);
  EXPECT_EQ(buf.b.allocated, 0u);
  EXPECT_EQ(alloc_test::live_blocks(), before);
  // A failed buffer keeps its cap and takes content again.
  ASSERT_EQ(growbuf_append_str(&buf.b, "again"), VORNE_OK);
  EXPECT_EQ(content(buf.b), "again");
}

// Allocation sizes include the byte for the NUL, so a first append of 40 bytes gives 41.
struct GrowthCase {
  size_t cap;
  size_t first;   // bytes of the first append
  size_t first_alloc;
  size_t second;  // bytes of the second append
  size_t second_alloc;
};

// The first allocation is what is needed but at least 32; later ones double until the content
// fits, and the cap limits both. With 31 bytes held, 100 more need 31 + 100 + 1 = 132, so 32 goes
// through 64 and 128 to 256. With a cap of 50, 41 would double to 82 and is lowered to 50.
const GrowthCase kGrowthCases[] = {
    {10, 3, 10, 6, 10},            // a cap below 32 is the whole first allocation
    {1000, 40, 41, 30, 82},        // first allocation fits exactly, then doubles
    {1000, 0, 32, 31, 32},         // zero bytes still allocate the first 32
    {1000, 31, 32, 1, 64},         // needs 33: one doubling
    {1000, 31, 32, 100, 256},      // needs 132: doubles until it fits
    {50, 40, 41, 5, 50},           // doubling is lowered to the cap
    {1u << 20, 100, 101, 0, 101},  // zero more bytes leave the allocation alone
};

class GrowthTest : public testing::TestWithParam<GrowthCase> {};
INSTANTIATE_TEST_SUITE_P(Table, GrowthTest, testing::ValuesIn(kGrowthCases));

TEST_P(GrowthTest, AllocationSizes) {
  const GrowthCase &c = GetParam();
  Buf buf(c.cap);
  std::string a(c.first, 'a');
  std::string b(c.second, 'b');
  ASSERT_EQ(growbuf_append(&buf.b, a.data(), a.size()), VORNE_OK);
  EXPECT_EQ(buf.b.allocated, c.first_alloc);
  ASSERT_EQ(growbuf_append(&buf.b, b.data(), b.size()), VORNE_OK);
  EXPECT_EQ(buf.b.allocated, c.second_alloc);
  EXPECT_EQ(content(buf.b), a + b);
  // The NUL lies just past the length and is not counted in it.
  EXPECT_EQ(buf.b.data[buf.b.length], '\0');
}

TEST(GrowBuffer, ZeroByteAppendGivesEmptyString) {
  Buf buf(100);
  // A NULL source is fine with a count of zero, and the call still allocates: it turns a buffer
  // without storage into an empty C string.
  ASSERT_EQ(growbuf_append(&buf.b, nullptr, 0), VORNE_OK);
  ASSERT_NE(growbuf_data(&buf.b), nullptr);
  EXPECT_STREQ(growbuf_data(&buf.b), "");
}

TEST(GrowBuffer, CapZeroOrHugeCountFailsWithoutWrapping) {
  Buf zero(0);
  // Even no bytes need room for the NUL, which a cap of zero does not give.
  EXPECT_EQ(growbuf_append(&zero.b, nullptr, 0), VORNE_OUT_OF_MEMORY);
  Buf big(SIZE_MAX);
  ASSERT_EQ(growbuf_append_str(&big.b, "abc"), VORNE_OK);
  // length + count + 1 would wrap to a small number. Volatile keeps the
  // compiler from flagging a copy that never runs.
  volatile size_t huge = SIZE_MAX - 2;
  // 3 + (SIZE_MAX - 2) + 1 wraps to 1, which would seem to fit in the present allocation.
  EXPECT_EQ(growbuf_append(&big.b, "x", huge), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(growbuf_data(&big.b), nullptr);
}

TEST(GrowBuffer, ContentMayHoldNulBytes) {
  Buf buf(100);
  ASSERT_EQ(growbuf_append(&buf.b, "a\0b", 3), VORNE_OK);
  ASSERT_EQ(growbuf_append(&buf.b, "\0", 1), VORNE_OK);
  // The fourth byte is content; the terminating NUL comes after it.
  EXPECT_EQ(content(buf.b), std::string_view("a\0b\0", 4));
  EXPECT_EQ(growbuf_data_unsigned(&buf.b)[1], 0u);
}

TEST(GrowBuffer, ByteAtATimeMatchesModel) {
  Buf buf(100000);
  std::string model;
  // A fixed seed, so that a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    char c = static_cast<char>(rng());
    ASSERT_EQ(growbuf_append(&buf.b, &c, 1), VORNE_OK);
    model.push_back(c);
  }
  EXPECT_EQ(content(buf.b), model);
  EXPECT_EQ(buf.b.allocated, 32u << 10);  // 20001 bytes after doubling from 32
}

TEST(GrowBuffer, AppendFromOwnContentSurvivesGrowth) {
  Buf buf(1000);
  ASSERT_EQ(growbuf_append_str(&buf.b, "0123456789abcdefghijklmnopqrstu"), VORNE_OK);  // 31 bytes
  // 31 bytes and the NUL fill the allocation, so the next append cannot avoid growing.
  ASSERT_EQ(buf.b.allocated, 32u);
  // Appending the whole content forces a move of the very bytes being copied.
  ASSERT_EQ(growbuf_append(&buf.b, buf.b.data, buf.b.length), VORNE_OK);
  EXPECT_EQ(content(buf.b), "0123456789abcdefghijklmnopqrstu0123456789abcdefghijklmnopqrstu");
}

TEST(GrowBuffer, ResetKeepsTheAllocation) {
  Buf buf(1000);
  ASSERT_EQ(growbuf_append_str(&buf.b, "hello"), VORNE_OK);
  char *data = buf.b.data;
  growbuf_reset(&buf.b);
  EXPECT_EQ(growbuf_length(&buf.b), 0u);
  // The same block stays in use, so a pointer taken before the reset is still valid and now reads
  // as an empty string.
  EXPECT_EQ(buf.b.data, data);
  EXPECT_STREQ(buf.b.data, "");
  Buf empty(10);
  growbuf_reset(&empty.b);  // nothing held: nothing to write
  EXPECT_EQ(empty.b.data, nullptr);
}

struct ShortenCase {
  bool keep_tail;  // growbuf_keep_tail, else growbuf_set_length
  // The number of bytes to keep, from the end for growbuf_keep_tail and from the start for
  // growbuf_set_length.
  size_t n;
  VornCode want;
  const char *result;
};

// Both calls can only shorten: asking for 7 of the 6 bytes is an error and not a request to grow.
const ShortenCase kShortenCases[] = {
    {true, 3, VORNE_OK, "def"},
    {true, 6, VORNE_OK, "abcdef"},
    {true, 0, VORNE_OK, ""},
    {true, 7, VORNE_BAD_FUNCTION_ARGUMENT, "abcdef"},  // refused, unchanged
    {false, 2, VORNE_OK, "ab"},
    {false, 0, VORNE_OK, ""},
    {false, 6, VORNE_OK, "abcdef"},
    {false, 7, VORNE_BAD_FUNCTION_ARGUMENT, "abcdef"},
};

class ShortenTest : public testing::TestWithParam<ShortenCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ShortenTest, testing::ValuesIn(kShortenCases),
                         case_name::Field<&ShortenCase::result>{});

TEST_P(ShortenTest, KeepsTheRightBytes) {
  const ShortenCase &c = GetParam();
  Buf buf(100);
  ASSERT_EQ(growbuf_append_str(&buf.b, "abcdef"), VORNE_OK);
  VornCode rc = c.keep_tail ? growbuf_keep_tail(&buf.b, c.n) : growbuf_set_length(&buf.b, c.n);
  EXPECT_EQ(rc, c.want);
  EXPECT_EQ(content(buf.b), c.result);
  // The terminator has to move along with the new end.
  EXPECT_EQ(buf.b.data[buf.b.length], '\0');
}

TEST(GrowBuffer, ShorteningABufferWithoutStorage) {
  Buf buf(100);
  // Zero is a valid length without storage, but there is no block to write a NUL into, so the data
  // pointer must stay NULL.
  EXPECT_EQ(growbuf_set_length(&buf.b, 0), VORNE_OK);
  EXPECT_EQ(growbuf_keep_tail(&buf.b, 0), VORNE_OK);
  EXPECT_EQ(growbuf_set_length(&buf.b, 1), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(buf.b.data, nullptr);
}

TEST(GrowBuffer, AllocationFailuresFreeTheBuffer) {
  long points = alloc_test::sweep([] {
    // Not wrapped in Buf: a failed append must have freed the storage itself, and returning
    // without growbuf_free lets the sweep see it if not.
    GrowBuffer b;
    growbuf_init(&b, 1 << 20);
    std::string model;
    for (int i = 0; i < 200; ++i) {
      // Slices run from 0 to 36 bytes, 3435 in all, so the allocation climbs from 32 to 4096 and
      // can fail at each size.
      std::string slice(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
      VornCode rc = growbuf_append(&b, slice.data(), slice.size());
      if (rc != VORNE_OK) {
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.length, 0u);
        return static_cast<int>(rc);
      }
      model += slice;
    }
    EXPECT_EQ(content(b), model);
    growbuf_free(&b);
    return 0;
  });
  EXPECT_GT(points, 5);
}

TEST(BufferHolder, CopyHoldsANulTerminatedCopy) {
  long before = alloc_test::live_blocks();
  BufferHolder h;
  bufholder_init(&h);
  ASSERT_EQ(bufholder_copy(&h, "abc", 3), VORNE_OK);
  EXPECT_EQ(bufholder_len(&h), 3u);
  EXPECT_STREQ(reinterpret_cast<char *>(bufholder_ptr(&h)), "abc");
  // The holder remembers how its block must be released; a copy is released with vorn_free.
  EXPECT_EQ(h.free_fn, &vorn_free);
  EXPECT_EQ(alloc_test::live_blocks(), before + 1);
  // Copying again frees the old block first.
  ASSERT_EQ(bufholder_copy(&h, "de", 2), VORNE_OK);
  EXPECT_EQ(alloc_test::live_blocks(), before + 1);
  bufholder_free(&h);
  EXPECT_EQ(alloc_test::live_blocks(), before);
  EXPECT_EQ(bufholder_ptr(&h), nullptr);
  EXPECT_EQ(bufholder_len(&h), 0u);
  EXPECT_EQ(h.free_fn, nullptr);
}

TEST(BufferHolder, CopyOfNullHoldsNullWithTheLength) {
  BufferHolder h;
  bufholder_init(&h);
  alloc_test::arm(0);
  // No memory is taken for a NULL source, yet the length is kept, so a holder with a NULL pointer
  // and a length of 17 is a valid state.
  ASSERT_EQ(bufholder_copy(&h, nullptr, 17), VORNE_OK);
  EXPECT_EQ(alloc_test::allocations(), 0);
  EXPECT_EQ(bufholder_ptr(&h), nullptr);
  EXPECT_EQ(bufholder_len(&h), 17u);
  bufholder_free(&h);  // a NULL pointer is never handed to the free function
}

TEST(BufferHolder, FailedCopyLeavesTheHolderUnchanged) {
  BufferHolder h;
  bufholder_init(&h);
  ASSERT_EQ(bufholder_copy(&h, "keep", 4), VORNE_OK);
  unsigned char *old = bufholder_ptr(&h);
  // Makes the next allocation fail. The new block has to be obtained before the old one is
  // released, or "keep" would be lost here.
  alloc_test::arm(1);
  EXPECT_EQ(bufholder_copy(&h, "other", 5), VORNE_OUT_OF_MEMORY);
  // Disarmed before the checks, so that nothing after this point fails by accident.
  alloc_test::arm(0);
  EXPECT_EQ(bufholder_ptr(&h), old);
  EXPECT_EQ(bufholder_len(&h), 4u);
  bufholder_free(&h);
}

// A global, because a free function is given only the pointer and has no other place to count.
int g_freed = 0;
void count_free(void *ptr) {
  ++g_freed;
  mem_free(ptr);
}

TEST(BufferHolder, SetCallsTheOldFreeFunction) {
  g_freed = 0;
  BufferHolder h;
  bufholder_init(&h);
  void *first = mem_malloc(4);
  bufholder_set(&h, first, 4, count_free);
  // Freeing the old block here would leave the holder with a dangling pointer to the very block it
  // was just given.
  bufholder_set(&h, first, 4, count_free);  // the same block again stays alive
  EXPECT_EQ(g_freed, 0);
  static char fixed[] = "static";
  // Replacing the block releases it through count_free, the function it was set with, and not
  // through the new NULL one.
  bufholder_set(&h, fixed, 6, nullptr);  // not ours to free
  EXPECT_EQ(g_freed, 1);
  bufholder_free(&h);
  // Without a free function the holder only forgets the pointer, so static storage can be held
  // too.
  EXPECT_EQ(g_freed, 1);
}

}  // namespace
