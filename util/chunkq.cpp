// chunkq.cpp: the chunk queue and its pool.
#include "util/chunkq.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "util/memory.h"

namespace {

// Moves bytes through a linked list of chunks: writes and fills add at the tail, while reads,
// skips and passes consume from the head. Additions get their chunk from chunkq_get_tail, which
// tries the tail, the queue's spares, the pool and then the allocator. Consumption goes through
// chunk_consume and then chunkq_prune, which takes drained chunks off the head. num_chunks is
// tested against the limit and changes only when the queue gains or gives up a chunk, not when one
// moves to or from its spares. Nothing here locks, so threads sharing a queue or pool must do so
// themselves.
QueueChunk *chunk_alloc(size_t data_size) {
  // Without this test the sum could wrap and give a block too small for the header and its data.
  if (data_size > SIZE_MAX - sizeof(QueueChunk)) {
    return nullptr;
  }
  auto *chunk = static_cast<QueueChunk *>(mem_calloc(1, sizeof(QueueChunk) + data_size));
  if (chunk) {
    chunk->data_size = data_size;
  }
  return chunk;
}

void chunk_reset(QueueChunk *chunk) {
  chunk->next = nullptr;
  chunk->read_offset = 0;
  chunk->write_offset = 0;
}

void chunk_list_free(QueueChunk *chunk) {
  while (chunk) {
    QueueChunk *next = chunk->next;
    mem_free(chunk);
    chunk = next;
  }
}

// The chunk to write into, appended at the tail when it is a new one. Without
// one, *why tells a queue at its limit (VORNE_AGAIN) from a failed allocation.
QueueChunk *chunkq_get_tail(ChunkQueue *q, VornCode *why) {
  if (q->tail && !chunk_is_full(q->tail)) {
    return q->tail;
  }
  QueueChunk *chunk = nullptr;
  // Spares are tried before the limit because num_chunks already counts them, so reusing one can't
  // exceed it.
  if (q->spares) {
    chunk = q->spares;
    q->spares = chunk->next;
    chunk_reset(chunk);
  } else {
    if (q->num_chunks >= q->max_chunks && !(q->options & kChunkqSoftLimit)) {
      *why = VORNE_AGAIN;
      return nullptr;
    }
    // Pool chunks come after the limit test, since taking one raises num_chunks.
    if (q->pool && q->pool->spares) {
      chunk = q->pool->spares;
      q->pool->spares = chunk->next;
      q->pool->num_spares--;
      chunk_reset(chunk);
    } else {
      chunk = chunk_alloc(q->pool ? q->pool->chunk_size : q->chunk_size);
    }
    if (!chunk) {
      *why = VORNE_OUT_OF_MEMORY;
      return nullptr;
    }
    q->num_chunks++;
  }
  if (q->tail) {
    q->tail->next = chunk;
  } else {
    q->head = chunk;
  }
  q->tail = chunk;
  return chunk;
}

// Drops drained chunks from the head: back to the pool, onto the spare list,
// or freed when the queue is over its limit or keeps no spares.
void chunkq_prune(ChunkQueue *q) {
  while (q->head && chunk_is_empty(q->head)) {
    QueueChunk *chunk = q->head;
    q->head = chunk->next;
    if (q->tail == chunk) {
      q->tail = q->head;
    }
    // A pooled queue gives up the chunk whether the pool keeps it or it is freed, so num_chunks
    // drops either way.
    if (q->pool) {
      if (q->pool->num_spares < q->pool->max_spares) {
        chunk_reset(chunk);
        chunk->next = q->pool->spares;
        q->pool->spares = chunk;
        q->pool->num_spares++;
      } else {
        mem_free(chunk);
      }
      q->num_chunks--;
    } else if (q->num_chunks > q->max_chunks || (q->options & kChunkqNoSpares)) {
      // With a limit of 2 and 3 chunks held under kChunkqSoftLimit, the first drained chunk is
      // freed and the next ones become spares.
      mem_free(chunk);
      q->num_chunks--;
    } else {
      chunk->next = q->spares;
      q->spares = chunk;
    }
  }
}

// Consumes n bytes of the head chunk. A fully read chunk gets both offsets
// cleared, so that it counts as empty and is pruned.
void chunk_consume(QueueChunk *chunk, size_t n) {
  if (n >= chunk_length(chunk)) {
    chunk->read_offset = 0;
    chunk->write_offset = 0;
  } else {
    chunk->read_offset += n;
  }
}

}  // namespace

size_t chunk_list_length(const QueueChunk *chunk) {
  size_t total = 0;
  for (; chunk; chunk = chunk->next) {
    total += chunk_length(chunk);
  }
  return total;
}

void chunkpool_init(ChunkPool *pool, size_t chunk_size, size_t max_spares) {
  pool->spares = nullptr;
  pool->chunk_size = chunk_size;
  pool->num_spares = 0;
  pool->max_spares = max_spares;
}

// Frees the pool's spares only; chunks that queues have taken stay with those queues. The sizes
// are kept, so the pool can be used again.
void chunkpool_free(ChunkPool *pool) {
  chunk_list_free(pool->spares);
  pool->spares = nullptr;
  pool->num_spares = 0;
}

void chunkq_init_full(ChunkQueue *q, ChunkPool *pool, size_t chunk_size, size_t max_chunks,
                      unsigned options) {
  q->head = nullptr;
  q->tail = nullptr;
  q->spares = nullptr;
  q->pool = pool;
  q->num_chunks = 0;
  q->max_chunks = max_chunks;
  // The pool's size overrides the argument, so that chunkq_space counts future chunks at the size
  // they will really have.
  q->chunk_size = pool ? pool->chunk_size : chunk_size;
  q->options = options;
}

void chunkq_init(ChunkQueue *q, size_t chunk_size, size_t max_chunks) {
  chunkq_init_full(q, nullptr, chunk_size, max_chunks, 0);
}

void chunkq_init_opts(ChunkQueue *q, size_t chunk_size, size_t max_chunks, unsigned options) {
  chunkq_init_full(q, nullptr, chunk_size, max_chunks, options);
}

void chunkq_init_pool(ChunkQueue *q, ChunkPool *pool, size_t max_chunks, unsigned options) {
  chunkq_init_full(q, pool, pool->chunk_size, max_chunks, options);
}

// Chunks that came from a pool are freed too, not handed back. The pool pointer, limit and options
// stay set.
void chunkq_free(ChunkQueue *q) {
  chunk_list_free(q->head);
  chunk_list_free(q->spares);
  q->head = nullptr;
  q->tail = nullptr;
  q->spares = nullptr;
  q->num_chunks = 0;
}

void chunkq_reset(ChunkQueue *q) {
  // Offsets are cleared when a spare is taken again.
  if (q->tail) {
    // Links the old spares behind the tail, so the whole queue becomes the front of the spare list
    // without a walk. num_chunks stays as it is because it counts spares too.
    q->tail->next = q->spares;
    q->spares = q->head;
  }
  q->head = nullptr;
  q->tail = nullptr;
}

bool chunkq_is_empty(const ChunkQueue *q) { return !q->head || chunk_is_empty(q->head); }

bool chunkq_is_full(const ChunkQueue *q) {
  // A spare can take the next write whatever the limit says.
  if (!q->tail || q->spares) {
    return false;
  }
  // A queue that has gone past a soft limit counts as full even while its tail has room.
  if (q->num_chunks != q->max_chunks) {
    return q->num_chunks > q->max_chunks;
  }
  return chunk_is_full(q->tail);
}

// Adds the tail's room, the spares and the chunks still allowed, saturating at SIZE_MAX. With
// 16-byte chunks, a limit of 4 and one chunk holding 10 written bytes, that is 6 + 0 + 3 * 16 =
// 54.
size_t chunkq_space(const ChunkQueue *q) {
  size_t space = 0;
  auto add = [&space](size_t n) { space = n > SIZE_MAX - space ? SIZE_MAX : space + n; };
  if (q->tail) {
    add(q->tail->data_size - q->tail->write_offset);
  }
  for (const QueueChunk *c = q->spares; c; c = c->next) {
    add(c->data_size);
  }
  if (q->num_chunks < q->max_chunks) {
    size_t free_chunks = q->max_chunks - q->num_chunks;
    if (q->chunk_size && free_chunks > SIZE_MAX / q->chunk_size) {
      add(SIZE_MAX);
    } else {
      add(free_chunks * q->chunk_size);
    }
  }
  return space;
}

ssize_t chunkq_read(ChunkQueue *q, unsigned char *dst, size_t dst_len, VornCode *err) {
  size_t total = 0;
  while (total < dst_len && q->head) {
    QueueChunk *chunk = q->head;
    size_t n = chunk_length(chunk);
    if (n > dst_len - total) {
      n = dst_len - total;
    }
    if (n) {
      std::memcpy(dst + total, chunk_data(chunk) + chunk->read_offset, n);
    }
    // Also runs with n = 0 for an empty head chunk, which the prune then removes so that the loop
    // moves on.
    chunk_consume(chunk, n);
    total += n;
    chunkq_prune(q);
  }
  // A dst_len of 0 ends here as well, even when bytes are queued.
  if (total == 0) {
    *err = VORNE_AGAIN;
    return -1;
  }
  *err = VORNE_OK;
  return static_cast<ssize_t>(total);
}

// Copies into the tail and asks for another chunk each time it fills. An empty src returns 0 with
// VORNE_OK even on a full queue.
ssize_t chunkq_write(ChunkQueue *q, const unsigned char *src, size_t src_len, VornCode *err) {
  size_t total = 0;
  VornCode why = VORNE_AGAIN;
  while (total < src_len) {
    QueueChunk *chunk = chunkq_get_tail(q, &why);
    if (!chunk) {
      break;
    }
    size_t n = chunk->data_size - chunk->write_offset;
    if (n == 0) {
      why = VORNE_AGAIN;  // chunks without a data area take nothing
      break;
    }
    if (n > src_len - total) {
      n = src_len - total;
    }
    std::memcpy(chunk_data(chunk) + chunk->write_offset, src + total, n);
    chunk->write_offset += n;
    total += n;
  }
  // Bytes already queued are reported even when a later chunk failed, so the
  // caller never hands them in twice.
  if (total == 0 && src_len > 0) {
    *err = why;
    return -1;
  }
  *err = VORNE_OK;
  return static_cast<ssize_t>(total);
}

// The pointer leads straight into the chunk, so consuming the run may free or recycle the memory
// behind it.
bool chunkq_peek(ChunkQueue *q, const unsigned char **out, size_t *out_len) {
  chunkq_prune(q);
  if (!q->head) {
    return false;
  }
  *out = chunk_data(q->head) + q->head->read_offset;
  *out_len = chunk_length(q->head);
  return true;
}

bool chunkq_peek_at(ChunkQueue *q, size_t offset, const unsigned char **out, size_t *out_len) {
  chunkq_prune(q);
  for (QueueChunk *chunk = q->head; chunk; chunk = chunk->next) {
    size_t n = chunk_length(chunk);
    if (offset < n) {
      *out = chunk_data(chunk) + chunk->read_offset + offset;
      *out_len = n - offset;
      return true;
    }
    // With 5 and 8 unread bytes in two chunks, offset 7 becomes 2 here, and the run found in the
    // second chunk is 6 bytes long.
    offset -= n;
  }
  return false;
}

size_t chunkq_skip(ChunkQueue *q, size_t n) {
  size_t total = 0;
  while (total < n && q->head) {
    QueueChunk *chunk = q->head;
    size_t take = chunk_length(chunk);
    if (take > n - total) {
      take = n - total;
    }
    chunk_consume(chunk, take);
    total += take;
    chunkq_prune(q);
  }
  return total;
}

ssize_t chunkq_fill_once(ChunkQueue *q, size_t max_len, ChunkqReader reader, void *arg,
                         VornCode *err) {
  *err = VORNE_AGAIN;
  VornCode why = VORNE_AGAIN;
  QueueChunk *chunk = chunkq_get_tail(q, &why);
  if (!chunk) {
    *err = why;
    return -1;
  }
  // A chunk from chunkq_get_tail is full only when it has no data area; a reader offered 0 bytes
  // could return 0, which would pass for end of data.
  if (chunk_is_full(chunk)) {
    return -1;
  }
  size_t room = chunk->data_size - chunk->write_offset;
  if (max_len && room > max_len) {
    room = max_len;
  }
  ssize_t n = reader(arg, chunk_data(chunk) + chunk->write_offset, room, err);
  // write_offset has not moved, so the chunk stays at the tail for the next call to use.
  if (n < 0) {
    return -1;
  }
  if (n == 0) {
    *err = VORNE_OK;
    return 0;
  }
  assert(static_cast<size_t>(n) <= room);
  chunk->write_offset += static_cast<size_t>(n);
  return n;
}

ssize_t chunkq_fill_all(ChunkQueue *q, ChunkqReader reader, void *arg, VornCode *err) {
  ssize_t total = 0;
  for (;;) {
    ssize_t n = chunkq_fill_once(q, 0, reader, arg, err);
    if (n < 0) {
      // After some progress, VORNE_AGAIN from the reader or from a queue at its limit just ends
      // the fill with the count so far.
      if (total > 0 && *err == VORNE_AGAIN) {
        break;
      }
      return -1;
    }
    if (n == 0) {
      break;
    }
    total += n;
    // A chunk left with room means the source has nothing more for now.
    if (!chunk_is_full(q->tail)) {
      break;
    }
  }
  *err = VORNE_OK;
  return total;
}

ssize_t chunkq_pass(ChunkQueue *q, ChunkqWriter writer, void *arg, VornCode *err) {
  ssize_t total = 0;
  const unsigned char *run;
  size_t run_len;
  *err = VORNE_OK;
  while (chunkq_peek(q, &run, &run_len)) {
    ssize_t n = writer(arg, run, run_len, err);
    if (n < 0) {
      if (total > 0 && *err == VORNE_AGAIN) {
        break;
      }
      return -1;
    }
    if (n == 0) {
      break;
    }
    // A larger count would make the skip discard bytes of later chunks that the writer was never
    // shown.
    assert(static_cast<size_t>(n) <= run_len);
    // This may free the chunk that run points into, hence the fresh peek each round.
    chunkq_skip(q, static_cast<size_t>(n));
    total += n;
  }
  *err = VORNE_OK;
  return total;
}

ssize_t chunkq_write_pass(ChunkQueue *q, const unsigned char *src, size_t src_len,
                          ChunkqWriter writer, void *arg, VornCode *err) {
  size_t total = 0;
  VornCode why = VORNE_AGAIN;
  while (total < src_len) {
    if (chunkq_is_full(q)) {
      // The writer is called only when the queue is full, so bytes may still be queued on return.
      // VORNE_AGAIN is let through because the test below decides whether room was made.
      if (chunkq_pass(q, writer, arg, err) < 0 && *err != VORNE_AGAIN) {
        return -1;
      }
      // Taking part of a chunk makes no room: with two full 4-byte chunks and a limit of 2, a
      // writer that takes 3 bytes leaves the queue full.
      if (chunkq_is_full(q)) {
        break;  // the writer takes nothing now; the rest waits for the caller
      }
    }
    ssize_t n = chunkq_write(q, src + total, src_len - total, &why);
    if (n < 0) {
      break;
    }
    total += static_cast<size_t>(n);
  }
  // If the writer made no room, why still holds its initial VORNE_AGAIN; otherwise it is the code
  // of the failed chunkq_write.
  if (total == 0 && src_len > 0) {
    *err = why;
    return -1;
  }
  *err = VORNE_OK;
  return static_cast<ssize_t>(total);
}
