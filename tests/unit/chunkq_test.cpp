// chunkq_test.cpp: the chunk queue, its pool, and a randomized comparison
// with a plain byte deque.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/chunkq.h"

namespace {

const unsigned char *bytes(const char *text) {
  return reinterpret_cast<const unsigned char *>(text);
}

// Counts chunks, whereas chunk_list_length counts the unread bytes in them. A null list gives 0.
size_t count_list(const QueueChunk *c) {
  size_t n = 0;
  for (; c; c = c->next) {
    ++n;
  }
  return n;
}

// A reader over a string: hands out at most `step` bytes a call, then ends
// with `at_end` (VORNE_OK: end of data, anything else: -1 with that code).
struct Source {
  std::string data;
  size_t pos = 0;
  size_t step = SIZE_MAX;
  VornCode at_end = VORNE_AGAIN;
  // Lets a test show that the reader was never asked.
  int calls = 0;
};

ssize_t source_read(void *arg, unsigned char *dst, size_t max_len, VornCode *err) {
  auto *s = static_cast<Source *>(arg);
  ++s->calls;
  // The end is reported only by a call made after the last byte was handed out, never together
  // with data. A filler that stops asking early therefore never sees at_end.
  if (s->pos == s->data.size()) {
    if (s->at_end == VORNE_OK) {
      return 0;
    }
    *err = s->at_end;
    return -1;
  }
  // The smallest of the caller's room, the step and what is left. With 25 bytes, a step of 25 and
  // chunks of 10, the calls give 10, 10 and 5.
  size_t n = std::min({max_len, s->step, s->data.size() - s->pos});
  std::memcpy(dst, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

// A writer into a string that takes at most `room` bytes in total, then
// answers -1 with `when_full`.
struct Sink {
  std::string data;
  size_t room = SIZE_MAX;
  VornCode when_full = VORNE_AGAIN;
};

ssize_t sink_write(void *arg, const unsigned char *src, size_t len, VornCode *err) {
  auto *s = static_cast<Sink *>(arg);
  // room is a total over all calls, so what was already taken is subtracted. This relies on data
  // never growing past room; a test may raise room between calls but must not lower it below
  // data.size(). With room 6, runs of 4 and 4 are taken as 4 and 2, and the next call fails.
  size_t n = std::min(len, s->room - s->data.size());
  if (n == 0) {
    *err = s->when_full;
    return -1;
  }
  s->data.append(reinterpret_cast<const char *>(src), n);
  return static_cast<ssize_t>(n);
}

// Ties chunkq_free to the scope, so a test that leaves early through an ASSERT still releases its
// chunks.
struct Queue {
  Queue(size_t chunk_size, size_t max_chunks, unsigned options = 0) {
    chunkq_init_opts(&q, chunk_size, max_chunks, options);
  }
  ~Queue() { chunkq_free(&q); }
  ChunkQueue q;
};

std::string read_all(ChunkQueue *q) {
  std::string out;
  // Seven divides none of the chunk sizes used with this helper (4, 8, 10 and 16), so longer reads
  // have to cross chunk borders. With chunks of 10, the second read takes 3 bytes from one chunk
  // and 4 from the next.
  unsigned char buf[7];
  VornCode err;
  ssize_t n;
  while ((n = chunkq_read(q, buf, sizeof buf, &err)) > 0) {
    out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  // The loop ends on the read that finds the queue empty, which must report try-again and not an
  // end or an error. This also holds if the queue was empty from the start.
  EXPECT_EQ(err, VORNE_AGAIN);
  return out;
}

TEST(ChunkQueue, InitAllocatesNothingAndEmptyReadIsAgain) {
  // arm(0) restarts the allocation count at zero and lets all allocations succeed.
  alloc_test::arm(0);
  Queue t(16, 2);
  EXPECT_TRUE(chunkq_is_empty(&t.q));
  unsigned char buf[4];
  VornCode err = VORNE_OK;
  EXPECT_EQ(chunkq_read(&t.q, buf, sizeof buf, &err), -1);
  EXPECT_EQ(err, VORNE_AGAIN);
  EXPECT_EQ(alloc_test::allocations(), 0);
}

TEST(ChunkQueue, ReadingDrainsTheChunkOntoTheSpareList) {
  Queue t(16, 1);
  VornCode err;
  ASSERT_EQ(chunkq_write(&t.q, bytes("0123456789"), 10, &err), 10);
  unsigned char buf[16] = {};
  ASSERT_EQ(chunkq_read(&t.q, buf, 4, &err), 4);
  EXPECT_EQ(err, VORNE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "0123");
  // A partly read chunk stays at the head; it moves to the spares only when its last byte is gone.
  EXPECT_EQ(chunk_list_length(t.q.head), 6u);
  ASSERT_EQ(chunkq_read(&t.q, buf, 6, &err), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "456789");
  EXPECT_EQ(t.q.head, nullptr);
  // The tail has to be cleared along with the head. If it still pointed at the parked chunk, the
  // next write could append to a chunk that readers starting from head never reach.
  EXPECT_EQ(t.q.tail, nullptr);
  EXPECT_EQ(count_list(t.q.spares), 1u);
  // Parked chunks still count, so the limit covers queued and spare chunks together.
  EXPECT_EQ(t.q.num_chunks, 1u);
  EXPECT_EQ(chunkq_read(&t.q, buf, 6, &err), -1);
  EXPECT_EQ(err, VORNE_AGAIN);
  // The parked chunk is reused without a new allocation.
  alloc_test::arm(0);
  ASSERT_EQ(chunkq_write(&t.q, bytes("ab"), 2, &err), 2);
  EXPECT_EQ(alloc_test::allocations(), 0);
  EXPECT_EQ(read_all(&t.q), "ab");
}

TEST(ChunkQueue, ZeroLengthReadIsAgain) {
  Queue t(16, 1);
  VornCode err;
  ASSERT_EQ(chunkq_write(&t.q, bytes("ab"), 2, &err), 2);
  unsigned char buf[1];
  // Two bytes are queued, yet a read with no room for them gives try-again, not 0.
  EXPECT_EQ(chunkq_read(&t.q, buf, 0, &err), -1);
  EXPECT_EQ(err, VORNE_AGAIN);
}

TEST(ChunkQueue, FillingTheOnlyChunkReportsTheBytesNotFull) {
  Queue t(65536, 1);
  Source src;
  src.data.assign(70000, 'z');
  // Starts as VORNE_AGAIN so that the VORNE_OK expected below must have been written by the call.
  VornCode err = VORNE_AGAIN;
  EXPECT_EQ(chunkq_fill_all(&t.q, source_read, &src, &err), 65536);
  EXPECT_EQ(err, VORNE_OK);
  EXPECT_TRUE(chunkq_is_full(&t.q));
  // Full and nothing drained: try again later.
  EXPECT_EQ(chunkq_fill_all(&t.q, source_read, &src, &err), -1);
  EXPECT_EQ(err, VORNE_AGAIN);
}

struct FillCase {
  const char *name;
  size_t data_len;
  size_t step;
  VornCode at_end;
  ssize_t want;
  VornCode want_err;  // checked only when want is -1
  // Kept apart from want because the two can differ: "fails after bytes" returns -1 while its 20
  // bytes stay in the queue.
  size_t queued;
};

// All rows run with chunks of 10 and a limit of 3. In "short read" the reads give 10, 10 and 5;
// the third chunk still has room for 5, so the reader is not asked again and its VORNE_RECV_ERROR
// never shows. In "exact chunk" two reads of 10 leave no room, so a third call is made and its
// try-again is dropped in favour of the count 20.
const FillCase kFillCases[] = {
    {"nothing yet", 0, SIZE_MAX, VORNE_AGAIN, -1, VORNE_AGAIN, 0},
    {"end of data", 0, SIZE_MAX, VORNE_OK, 0, VORNE_OK, 0},
    {"reader fails", 0, SIZE_MAX, VORNE_RECV_ERROR, -1, VORNE_RECV_ERROR, 0},
    // The last chunk is left with room, so the source counts as dry.
    {"short read", 25, 25, VORNE_RECV_ERROR, 25, VORNE_OK, 25},
    // A chunk filled exactly asks again and the source has nothing now.
    {"exact chunk", 20, 10, VORNE_AGAIN, 20, VORNE_OK, 20},
    // A failure after bytes were added still fails: only try-again is soft.
    {"fails after bytes", 20, 10, VORNE_RECV_ERROR, -1, VORNE_RECV_ERROR, 20},
    {"ends after bytes", 20, 10, VORNE_OK, 20, VORNE_OK, 20},
    // Three chunks of ten are the limit.
    {"queue fills", 100, 10, VORNE_OK, 30, VORNE_OK, 30},
};

class FillTest : public testing::TestWithParam<FillCase> {};
// These names contain spaces, which gtest does not accept in a test name, so they go through the
// helper instead of being used as they stand.
INSTANTIATE_TEST_SUITE_P(Table, FillTest, testing::ValuesIn(kFillCases),
                         case_name::Field<&FillCase::name>{});

TEST_P(FillTest, ResultAndQueuedBytes) {
  const FillCase &c = GetParam();
  Queue t(10, 3);
  Source src;
  for (size_t i = 0; i < c.data_len; ++i) {
    src.data.push_back(static_cast<char>('a' + i % 26));
  }
  src.step = c.step;
  src.at_end = c.at_end;
  VornCode err = VORNE_OK;
  ssize_t n = chunkq_fill_all(&t.q, source_read, &src, &err);
  EXPECT_EQ(n, c.want) << c.name;
  if (c.want < 0) {
    EXPECT_EQ(err, c.want_err) << c.name;
  }
  // Read back after failures too: bytes queued before the error must still be there, in order.
  EXPECT_EQ(read_all(&t.q), src.data.substr(0, c.queued)) << c.name;
}

TEST(ChunkQueue, FillOnceHonoursTheLengthLimit) {
  Queue t(10, 1);
  Source src;
  src.data = "0123456789";
  VornCode err;
  // The chunk has room for 10 and the source holds 10, so only the limit of 4 can stop the read.
  EXPECT_EQ(chunkq_fill_once(&t.q, 4, source_read, &src, &err), 4);
  EXPECT_EQ(chunk_list_length(t.q.head), 4u);
}

TEST(ChunkQueue, FailedChunkAllocationIsOutOfMemoryNotAgain) {
  Queue t(10, 2);
  Source src;
  src.data = "abc";
  VornCode err;
  // arm(n) makes the n-th allocation from here fail, so this hits the first chunk. It is armed
  // anew for the write below.
  alloc_test::arm(1);
  EXPECT_EQ(chunkq_fill_once(&t.q, 0, source_read, &src, &err), -1);
  EXPECT_EQ(err, VORNE_OUT_OF_MEMORY);
  alloc_test::arm(1);
  EXPECT_EQ(chunkq_write(&t.q, bytes("abc"), 3, &err), -1);
  EXPECT_EQ(err, VORNE_OUT_OF_MEMORY);
  alloc_test::arm(0);
  // The chunk is obtained before the reader is called. In the other order, bytes already taken
  // from the source would have nowhere to go when the allocation fails.
  EXPECT_EQ(src.calls, 0);
  // A chunk that could not be allocated must not be counted, or each failure would use up part of
  // the limit for good.
  EXPECT_EQ(t.q.num_chunks, 0u);
}

TEST(ChunkQueue, WriteStopsAtTheLimit) {
  Queue t(4, 2);
  VornCode err;
  // Two chunks of 4 take 8 of the 10 bytes. A partial write is a success with a count; only a
  // write that places nothing returns -1.
  EXPECT_EQ(chunkq_write(&t.q, bytes("0123456789"), 10, &err), 8);
  EXPECT_EQ(err, VORNE_OK);
  EXPECT_TRUE(chunkq_is_full(&t.q));
  EXPECT_EQ(chunkq_space(&t.q), 0u);
  EXPECT_EQ(chunkq_write(&t.q, bytes("x"), 1, &err), -1);
  EXPECT_EQ(err, VORNE_AGAIN);
  EXPECT_EQ(read_all(&t.q), "01234567");
}

TEST(ChunkQueue, PartialWriteBeforeAFailedChunkReportsTheBytes) {
  Queue t(4, 3);
  VornCode err;
  alloc_test::arm(2);  // the first chunk comes, the second does not
  // Ten bytes need three chunks. The error on the second is held back, because -1 would hide from
  // the caller that 4 bytes are already queued.
  EXPECT_EQ(chunkq_write(&t.q, bytes("0123456789"), 10, &err), 4);
  alloc_test::arm(0);
  EXPECT_EQ(read_all(&t.q), "0123");
}

TEST(ChunkQueue, ResetParksChunksAndKeepsTheCount) {
  Queue t(4, 3);
  VornCode err;
  ASSERT_EQ(chunkq_write(&t.q, bytes("0123456789"), 10, &err), 10);
  chunkq_reset(&t.q);
  EXPECT_TRUE(chunkq_is_empty(&t.q));
  EXPECT_EQ(t.q.head, nullptr);
  EXPECT_EQ(count_list(t.q.spares), 3u);
  EXPECT_EQ(t.q.num_chunks, 3u);
  // Spares count as space: 3 chunks of 4 bytes.
  EXPECT_EQ(chunkq_space(&t.q), 12u);
  alloc_test::arm(0);
  ASSERT_EQ(chunkq_write(&t.q, bytes("abcdefghijkl"), 12, &err), 12);
  EXPECT_EQ(alloc_test::allocations(), 0);
  EXPECT_EQ(read_all(&t.q), "abcdefghijkl");
}

TEST(ChunkQueue, FreeReleasesQueuedAndSpareChunks) {
  long before = alloc_test::live_blocks();
  // A bare ChunkQueue instead of the Queue wrapper, because its fields are examined after
  // chunkq_free.
  ChunkQueue q;
  chunkq_init(&q, 4, 4);
  VornCode err;
  ASSERT_EQ(chunkq_write(&q, bytes("0123456789"), 10, &err), 10);
  unsigned char buf[5];
  // Empties "0123" and takes one byte of "4567", so chunkq_free meets a spare list and a queued
  // list that both hold chunks.
  ASSERT_EQ(chunkq_read(&q, buf, 5, &err), 5);  // one chunk drained to the spares
  ASSERT_NE(q.spares, nullptr);
  chunkq_free(&q);
  EXPECT_EQ(alloc_test::live_blocks(), before);
  EXPECT_EQ(q.num_chunks, 0u);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
}

TEST(ChunkQueue, DrainedChunksAreFreedWhenNoSparesOrOverTheLimit) {
  long before = alloc_test::live_blocks();
  VornCode err;
  {
    Queue t(4, 4, kChunkqNoSpares);
    ASSERT_EQ(chunkq_write(&t.q, bytes("01234567"), 8, &err), 8);
    EXPECT_EQ(chunkq_skip(&t.q, 8), 8u);
    EXPECT_EQ(t.q.spares, nullptr);
    EXPECT_EQ(t.q.num_chunks, 0u);
    // Checked while the queue is still alive, which shows that draining itself freed the chunks
    // and not the destructor.
    EXPECT_EQ(alloc_test::live_blocks(), before);
  }
  {
    // A soft limit lets the queue grow past its maximum and shrink back to it.
    Queue t(4, 1, kChunkqSoftLimit);
    ASSERT_EQ(chunkq_write(&t.q, bytes("0123456789ab"), 12, &err), 12);
    EXPECT_EQ(t.q.num_chunks, 3u);
    // Full means that the limit is reached and the tail has no room; with a soft limit a write
    // would still be accepted.
    EXPECT_TRUE(chunkq_is_full(&t.q));
    EXPECT_EQ(read_all(&t.q), "0123456789ab");
    // The first two drained chunks are freed, taking the count from 3 to 2 to 1, and the last one
    // is within the limit and is parked.
    EXPECT_EQ(t.q.num_chunks, 1u);
    EXPECT_EQ(count_list(t.q.spares), 1u);
  }
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(ChunkQueue, PoolLendsAndTakesBackChunks) {
  long before = alloc_test::live_blocks();
  ChunkPool pool;
  chunkpool_init(&pool, 8, 1);
  VornCode err;
  {
    // The zeros are placeholders, since chunkq_init_pool sets the queue up again at once. Nothing
    // is lost by that because the first initialisation allocates nothing.
    Queue t(0, 0);
    chunkq_init_pool(&t.q, &pool, 4, 0);
    EXPECT_EQ(t.q.chunk_size, 8u);
    ASSERT_EQ(chunkq_write(&t.q, bytes("0123456789abcdef"), 16, &err), 16);
    EXPECT_EQ(t.q.num_chunks, 2u);
    EXPECT_EQ(chunkq_skip(&t.q, 16), 16u);
    // The pool keeps one spare; the other chunk is freed.
    EXPECT_EQ(pool.num_spares, 1u);
    // A pooled queue gives up a drained chunk altogether, so its own count falls to 0, unlike that
    // of a queue with its own spares.
    EXPECT_EQ(t.q.num_chunks, 0u);
    EXPECT_EQ(t.q.spares, nullptr);
  }
  {
    Queue t(0, 0);
    chunkq_init_pool(&t.q, &pool, 4, 0);
    alloc_test::arm(0);
    ASSERT_EQ(chunkq_write(&t.q, bytes("xy"), 2, &err), 2);
    EXPECT_EQ(alloc_test::allocations(), 0);  // came from the pool
    EXPECT_EQ(pool.num_spares, 0u);
    EXPECT_EQ(read_all(&t.q), "xy");
  }
  // The queues must be gone first, since they return their chunks to the pool; the inner scopes
  // see to that.
  chunkpool_free(&pool);
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(ChunkQueue, IsFullAndSpace) {
  VornCode err;
  Queue t(4, 2);
  EXPECT_FALSE(chunkq_is_full(&t.q));  // no tail
  EXPECT_EQ(chunkq_space(&t.q), 8u);
  ASSERT_EQ(chunkq_write(&t.q, bytes("012345"), 6, &err), 6);
  EXPECT_FALSE(chunkq_is_full(&t.q));  // at the limit, tail has room
  EXPECT_EQ(chunkq_space(&t.q), 2u);
  ASSERT_EQ(chunkq_write(&t.q, bytes("67"), 2, &err), 2);
  EXPECT_TRUE(chunkq_is_full(&t.q));
  ASSERT_EQ(chunkq_skip(&t.q, 4), 4u);  // first chunk drained to the spares
  // num_chunks is still at the limit and the tail is still full, but the parked chunk can take
  // data, so the queue is not full.
  EXPECT_FALSE(chunkq_is_full(&t.q));
  EXPECT_EQ(chunkq_space(&t.q), 4u);
}

TEST(ChunkQueue, PeekAtWalksAcrossChunks) {
  Queue t(4, 4);
  VornCode err;
  ASSERT_EQ(chunkq_write(&t.q, bytes("0123456789"), 10, &err), 10);
  ASSERT_EQ(chunkq_skip(&t.q, 1), 1u);
  const unsigned char *p;
  size_t len;
  ASSERT_TRUE(chunkq_peek(&t.q, &p, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), "123");
  // Offsets count from the first unread byte. The chunks hold "123", "4567" and "89", so offset 4
  // passes the first three bytes and lands one into the second chunk. Offset 8 passes 3 + 4 and
  // leaves "9".
  ASSERT_TRUE(chunkq_peek_at(&t.q, 4, &p, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), "567");
  ASSERT_TRUE(chunkq_peek_at(&t.q, 8, &p, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), "9");
  // Nine bytes are unread, so offset 9 is just past the end.
  EXPECT_FALSE(chunkq_peek_at(&t.q, 9, &p, &len));
  EXPECT_EQ(chunkq_skip(&t.q, 100), 9u);
  EXPECT_FALSE(chunkq_peek(&t.q, &p, &len));
}

TEST(ChunkQueue, PassHandsRunsToTheWriter) {
  VornCode err;
  {
    Queue t(4, 4);
    ASSERT_EQ(chunkq_write(&t.q, bytes("0123456789"), 10, &err), 10);
    Sink sink;
    sink.room = 6;
    // Try-again after some bytes is a count, and the rest stays queued.
    EXPECT_EQ(chunkq_pass(&t.q, sink_write, &sink, &err), 6);
    EXPECT_EQ(sink.data, "012345");
    EXPECT_EQ(chunkq_pass(&t.q, sink_write, &sink, &err), -1);
    EXPECT_EQ(err, VORNE_AGAIN);
    sink.room = SIZE_MAX;
    EXPECT_EQ(chunkq_pass(&t.q, sink_write, &sink, &err), 4);
    EXPECT_EQ(sink.data, "0123456789");
    EXPECT_TRUE(chunkq_is_empty(&t.q));
  }
  {
    Queue t(4, 4);
    ASSERT_EQ(chunkq_write(&t.q, bytes("0123456789"), 10, &err), 10);
    Sink sink;
    sink.room = 6;
    sink.when_full = VORNE_SEND_ERROR;
    // The sink has taken six bytes by now, but a real error wins over the count, as it does in
    // chunkq_fill_all.
    EXPECT_EQ(chunkq_pass(&t.q, sink_write, &sink, &err), -1);
    EXPECT_EQ(err, VORNE_SEND_ERROR);
  }
}

TEST(ChunkQueue, WritePassKeepsOrderThroughAFullQueue) {
  Queue t(4, 2);
  Sink sink;
  std::string all;
  VornCode err;
  for (int i = 0; i < 50; ++i) {
    std::string slice = std::to_string(i) + ",";
    all += slice;
    // Each slice must be accepted whole although the queue holds only 8 bytes, so queued bytes
    // have to move on to the sink to make room.
    ASSERT_EQ(chunkq_write_pass(&t.q, bytes(slice.c_str()), slice.size(), sink_write, &sink, &err),
              static_cast<ssize_t>(slice.size()));
  }
  // What the sink got followed by what is still queued must give the slices in order; a new slice
  // passed ahead of queued bytes would show here.
  EXPECT_EQ(sink.data + read_all(&t.q), all);

  // A writer that takes nothing leaves the queue full: try again.
  Queue full(4, 1);
  Sink none;
  none.room = 0;
  ASSERT_EQ(chunkq_write(&full.q, bytes("abcd"), 4, &err), 4);
  EXPECT_EQ(chunkq_write_pass(&full.q, bytes("e"), 1, sink_write, &none, &err), -1);
  EXPECT_EQ(err, VORNE_AGAIN);
}

// Random writes, reads, skips, peeks, fills and resets against a deque.
void run_model(unsigned seed, size_t chunk_size, size_t max_chunks, unsigned options,
               ChunkPool *pool) {
  ChunkQueue q;
  chunkq_init_full(&q, pool, chunk_size, max_chunks, options);
  std::deque<unsigned char> model;
  // The standard fixes the output of mt19937 for a given seed, and the steps use % instead of
  // library distributions, so a failure comes back at the same step number.
  std::mt19937 rng(seed);
  // The next byte value to write, wrapping at 256. Neighbouring bytes differ, so lost or swapped
  // bytes show up against the model.
  unsigned char next = 0;
  for (int step = 0; step < 4000; ++step) {
    VornCode err = VORNE_OK;
    switch (rng() % 6) {
      case 0: {  // write
        std::vector<unsigned char> in(rng() % (3 * chunk_size));
        for (auto &b : in) {
          b = next++;
        }
        // Taken before the write, which changes it.
        size_t space = chunkq_space(&q);
        ssize_t n = chunkq_write(&q, in.data(), in.size(), &err);
        if (in.empty()) {
          ASSERT_EQ(n, 0);
          break;
        }
        if (!(options & kChunkqSoftLimit)) {
          // A hard limit accepts exactly what fits. The result -1 is read as 0 bytes, so it passes
          // only if there was no space at all.
          ASSERT_EQ(n < 0 ? 0 : static_cast<size_t>(n), std::min(space, in.size()));
        } else {
          ASSERT_EQ(n, static_cast<ssize_t>(in.size()));
        }
        if (n < 0) {
          ASSERT_EQ(err, VORNE_AGAIN);
          next = static_cast<unsigned char>(next - in.size());
          break;
        }
        model.insert(model.end(), in.begin(), in.begin() + n);
        // Takes back the values that were not accepted, so the stream stays consecutive: with 10
        // generated and 6 accepted, next steps back by 4.
        next = static_cast<unsigned char>(next - (in.size() - static_cast<size_t>(n)));
        break;
      }
      case 1: {  // read
        // The + 1 keeps the size above 0, because a zero-length read gives try-again even when
        // data is queued and would fail the count check below.
        std::vector<unsigned char> out(rng() % (2 * chunk_size) + 1);
        ssize_t n = chunkq_read(&q, out.data(), out.size(), &err);
        if (model.empty()) {
          ASSERT_EQ(n, -1);
          ASSERT_EQ(err, VORNE_AGAIN);
          break;
        }
        ASSERT_EQ(static_cast<size_t>(n), std::min(out.size(), model.size()));
        for (ssize_t i = 0; i < n; ++i) {
          ASSERT_EQ(out[static_cast<size_t>(i)], model.front());
          model.pop_front();
        }
        break;
      }
      case 2: {  // skip
        size_t want = rng() % (2 * chunk_size);
        size_t n = chunkq_skip(&q, want);
        ASSERT_EQ(n, std::min(want, model.size()));
        model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(n));
        break;
      }
      case 3: {  // peek at a random offset
        // Includes the offset just past the last byte, the one for which the peek has to fail.
        size_t off = model.empty() ? 0 : rng() % (model.size() + 1);
        const unsigned char *p;
        size_t len;
        bool got = chunkq_peek_at(&q, off, &p, &len);
        ASSERT_EQ(got, off < model.size());
        if (got) {
          ASSERT_GT(len, 0u);
          ASSERT_LE(off + len, model.size());
          ASSERT_EQ(p[0], model[off]);
          ASSERT_EQ(p[len - 1], model[off + len - 1]);
        }
        break;
      }
      case 4: {  // fill from a reader that has a few bytes
        Source src;
        src.data.resize(rng() % (2 * chunk_size));
        for (auto &b : src.data) {
          b = static_cast<char>(next++);
        }
        ssize_t n = chunkq_fill_all(&q, source_read, &src, &err);
        size_t added = n > 0 ? static_cast<size_t>(n) : 0;
        // Whatever the reader handed out must have been reported as queued. A result of -1 is
        // therefore allowed only if the reader gave nothing.
        ASSERT_EQ(added, src.pos);
        model.insert(model.end(), src.data.begin(), src.data.begin() + static_cast<ptrdiff_t>(added));
        next = static_cast<unsigned char>(next - (src.data.size() - added));
        break;
      }
      case 5:
        // A second draw makes a reset happen in about 1 of 120 steps, which gives the queue time
        // to fill between resets.
        if (rng() % 20 == 0) {
          chunkq_reset(&q);
          model.clear();
        }
        break;
    }
    ASSERT_EQ(chunk_list_length(q.head), model.size()) << "step " << step;
    ASSERT_EQ(chunkq_is_empty(&q), model.empty()) << "step " << step;
    // The count must match the two lists after each step, with or without a pool; chunks given
    // back to a pool no longer belong to the queue.
    ASSERT_EQ(count_list(q.head) + count_list(q.spares), q.num_chunks);
    if (!(options & kChunkqSoftLimit)) {
      ASSERT_LE(q.num_chunks, max_chunks);
    }
  }
  chunkq_free(&q);
}

TEST(ChunkQueue, RandomOperationsMatchADeque) {
  long before = alloc_test::live_blocks();
  run_model(1, 5, 4, 0, nullptr);
  run_model(2, 7, 3, kChunkqNoSpares, nullptr);
  run_model(3, 4, 2, kChunkqSoftLimit, nullptr);
  // With chunks of one byte, each queued byte sits in a chunk of its own, so every longer
  // operation crosses borders.
  run_model(4, 1, 6, 0, nullptr);
  ChunkPool pool;
  chunkpool_init(&pool, 6, 2);
  // The queue may hold three chunks but the pool keeps only two spares, so returned chunks can be
  // kept or freed.
  run_model(5, 6, 3, 0, &pool);
  chunkpool_free(&pool);
  // A failed ASSERT in run_model returns before its chunkq_free, so a failure here may only follow
  // from an earlier one.
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST(ChunkQueue, AllocationFailuresLeakNothing) {
  long points = alloc_test::sweep([] {
    ChunkQueue q;
    chunkq_init(&q, 8, 16);
    std::string all;
    VornCode err = VORNE_OK;
    for (int i = 0; i < 30; ++i) {
      std::string slice(static_cast<size_t>(i % 5 + 1), static_cast<char>('a' + i % 26));
      ssize_t n = chunkq_write(&q, bytes(slice.c_str()), slice.size(), &err);
      if (n < 0) {
        // The 30 slices add up to 90 bytes and the queue can hold 8 * 16 = 128, so it never fills
        // and a refused write can only mean a failed allocation.
        EXPECT_EQ(err, VORNE_OUT_OF_MEMORY);
        EXPECT_EQ(chunk_list_length(q.head), all.size());  // nothing written was lost
        chunkq_free(&q);
        return static_cast<int>(err);
      }
      // Only the accepted part is recorded, since a slice that crosses into a chunk that cannot be
      // allocated is cut short.
      all += slice.substr(0, static_cast<size_t>(n));
    }
    Source src;
    src.data = std::string(20, 'q');
    ssize_t n = chunkq_fill_all(&q, source_read, &src, &err);
    if (n < 0) {
      chunkq_free(&q);
      return static_cast<int>(err);
    }
    all += src.data.substr(0, static_cast<size_t>(n));
    EXPECT_EQ(read_all(&q), all);
    chunkq_free(&q);
    return 0;
  });
  // The 110 bytes of a full run need at least 14 chunks of 8, so a very low number would mean that
  // the sweep missed allocations.
  EXPECT_GT(points, 3);
}

}  // namespace
