// chunkq.h: ChunkQueue, a first-in-first-out byte queue built from fixed-size
// chunks, with spare chunks kept for reuse and an optional shared ChunkPool.
//
// Operations that return a byte count give -1 on failure with the code in
// *err. VORNE_AGAIN is ordinary: the queue is empty (reads) or full (writes).
// VORNE_OUT_OF_MEMORY means a chunk could not be allocated.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "vorn/vorn.h"

// One allocation: these fields followed by data_size bytes of data.
struct QueueChunk {
  QueueChunk *next;
  size_t data_size;     // capacity of the data area
  size_t read_offset;   // first unread byte
  size_t write_offset;  // first free byte
};

inline unsigned char *chunk_data(QueueChunk *chunk) {
  return reinterpret_cast<unsigned char *>(chunk + 1);
}
inline size_t chunk_length(const QueueChunk *chunk) {
  return chunk->write_offset > chunk->read_offset ? chunk->write_offset - chunk->read_offset : 0;
}
inline bool chunk_is_empty(const QueueChunk *chunk) {
  return chunk->read_offset >= chunk->write_offset;
}
inline bool chunk_is_full(const QueueChunk *chunk) {
  return chunk->write_offset >= chunk->data_size;
}
// Sum of the unread bytes of a list of chunks.
size_t chunk_list_length(const QueueChunk *chunk);

// A store of spare chunks that several queues may draw from.
struct ChunkPool {
  QueueChunk *spares;
  size_t chunk_size;  // data size of every chunk it hands out
  size_t num_spares;
  size_t max_spares;  // spares kept; drained chunks beyond this are freed
};

void chunkpool_init(ChunkPool *pool, size_t chunk_size, size_t max_spares);
void chunkpool_free(ChunkPool *pool);

// Queue options.
constexpr unsigned kChunkqSoftLimit = 1;  // may allocate chunks beyond the maximum
constexpr unsigned kChunkqNoSpares = 2;   // drained chunks are freed, not kept

struct ChunkQueue {
  QueueChunk *head;    // oldest chunk, the reading end
  QueueChunk *tail;    // newest chunk, the writing end
  QueueChunk *spares;  // drained chunks kept for reuse
  ChunkPool *pool;     // NULL: chunks are allocated and freed here
  size_t num_chunks;   // chunks this queue holds, queued and spare together
  size_t max_chunks;
  size_t chunk_size;   // data size of new chunks (the pool's with a pool)
  unsigned options;
};

// None of the initialisers allocates.
void chunkq_init_full(ChunkQueue *q, ChunkPool *pool, size_t chunk_size, size_t max_chunks,
                      unsigned options);
void chunkq_init(ChunkQueue *q, size_t chunk_size, size_t max_chunks);
void chunkq_init_opts(ChunkQueue *q, size_t chunk_size, size_t max_chunks, unsigned options);
void chunkq_init_pool(ChunkQueue *q, ChunkPool *pool, size_t max_chunks, unsigned options);

// Frees every queued and spare chunk; the queue may be used again.
void chunkq_free(ChunkQueue *q);
// Parks every queued chunk on the spare list; nothing is freed.
void chunkq_reset(ChunkQueue *q);

bool chunkq_is_empty(const ChunkQueue *q);
bool chunkq_is_full(const ChunkQueue *q);
// Bytes that could be written without a chunk being refused by the limit.
size_t chunkq_space(const ChunkQueue *q);

// Copies up to dst_len unread bytes out. -1 with VORNE_AGAIN when none.
ssize_t chunkq_read(ChunkQueue *q, unsigned char *dst, size_t dst_len, VornCode *err);

// Copies bytes in; returns how many were taken. -1 with VORNE_AGAIN when
// nothing fitted, -1 with VORNE_OUT_OF_MEMORY when nothing was taken because a
// chunk could not be allocated. A partial count means the rest did not fit.
ssize_t chunkq_write(ChunkQueue *q, const unsigned char *src, size_t src_len, VornCode *err);

// The first unread run, after dropping drained chunks; false when empty.
bool chunkq_peek(ChunkQueue *q, const unsigned char **out, size_t *out_len);
// The run holding byte `offset` of the unread data; false past the end.
bool chunkq_peek_at(ChunkQueue *q, size_t offset, const unsigned char **out, size_t *out_len);
// Consumes up to n bytes; returns how many were consumed.
size_t chunkq_skip(ChunkQueue *q, size_t n);

// Stores up to max_len bytes at dst. Returns the count, 0 at end of data, or
// -1 with the code (commonly VORNE_AGAIN) in *err.
using ChunkqReader = ssize_t (*)(void *arg, unsigned char *dst, size_t max_len, VornCode *err);
// Takes up to len bytes. Returns the count taken, or -1 with the code in *err.
using ChunkqWriter = ssize_t (*)(void *arg, const unsigned char *src, size_t len, VornCode *err);

// One reader call into the writing chunk, at most max_len bytes (0: no limit).
// Returns the bytes added, 0 at the reader's end of data (*err VORNE_OK), or
// -1: VORNE_AGAIN when the queue is full, VORNE_OUT_OF_MEMORY when a chunk
// could not be allocated, or the reader's own code.
ssize_t chunkq_fill_once(ChunkQueue *q, size_t max_len, ChunkqReader reader, void *arg,
                         VornCode *err);
// Fills until the reader has no more for now, ends, or the queue is full.
// Returns the bytes added (0 at end of data), or -1 when nothing was added and
// the reader or an allocation failed. Bytes added are never reported as -1
// with VORNE_AGAIN.
ssize_t chunkq_fill_all(ChunkQueue *q, ChunkqReader reader, void *arg, VornCode *err);

// Hands unread runs to the writer until it takes 0 or fails. Returns the
// bytes it took; -1 when it failed before taking any (or failed with anything
// but VORNE_AGAIN).
ssize_t chunkq_pass(ChunkQueue *q, ChunkqWriter writer, void *arg, VornCode *err);
// Writes src, passing queued data to the writer whenever the queue is full.
// Returns the bytes of src taken, or -1 with the code.
ssize_t chunkq_write_pass(ChunkQueue *q, const unsigned char *src, size_t src_len,
                          ChunkqWriter writer, void *arg, VornCode *err);
