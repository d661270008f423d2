// cwriter.h: the client-writer stack. Everything a transfer receives for the
// application passes a per-transfer chain of writers ordered by phase, from
// the raw bytes to the user's write and header callbacks. Protocols hand data
// to the stack with one call and a set of write-kind bits; decoders of
// transfer and content codings insert stages of their own. The last stage
// delivers to the user in pieces of at most 16 KiB, records the headers of
// protocols with PROTO_TRAIT_HEADER_STORE in the received-header store and
// holds data while receiving is paused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "vorn/vorn.h"

// Write kinds, combined per call.
enum : unsigned {
  WRITE_KIND_BODY = 0x01,
  WRITE_KIND_INFO = 0x02,     // informational text, for the header callback only
  WRITE_KIND_HEADER = 0x04,
  WRITE_KIND_STATUS = 0x08,   // the status line
  WRITE_KIND_CONNECT = 0x10,  // a header of a proxy CONNECT response
  WRITE_KIND_1XX = 0x20,      // a header of an informational 1xx response
  WRITE_KIND_TRAILER = 0x40,
};

// Phases, from the socket towards the client.
enum : uint32_t {
  WRITER_PHASE_RAW = 0,
  WRITER_PHASE_TRANSFER_DECODE = 1,
  WRITER_PHASE_PROTOCOL = 2,
  WRITER_PHASE_CONTENT_DECODE = 3,
  WRITER_PHASE_CLIENT = 4,
};

struct ClientWriter;

// The optional slots (init, close) are NULL when a type has nothing of its
// own to do there; write is always filled. A record names every slot, the
// NULL ones too, in declaration order. The upload side mirrors this stack:
// creader.h.
struct ClientWriterType {
  const char *name;   // e.g. "gzip"
  const char *alias;  // another name of the coding, or NULL
  // Sets up the type's own state (already zero-filled).
  VornCode (*init)(TransferHandle *xfer, ClientWriter *writer);
  // Takes `len` bytes of the given kinds; passes its output on with writer_pass_down.
  VornCode (*write)(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                    const char *data, size_t len);
  // Releases the type's own state.
  void (*close)(TransferHandle *xfer, ClientWriter *writer);
  // Bytes of one instance: at least sizeof(ClientWriter). A type with state
  // of its own declares a struct whose first member is the ClientWriter.
  size_t instance_size;
};

struct ClientWriter {
  const ClientWriterType *type;
  ClientWriter *next;  // towards the client
  uint32_t phase;      // WRITER_PHASE_*
};

// Bodies reach the write callback in pieces of at most this many bytes.
inline constexpr size_t kClientWritePieceMax = 16384;
// Paused data: at most this many kinds of held data, each up to the cap.
inline constexpr unsigned kPausedEntriesMax = 3;
inline constexpr size_t kPausedBufferCap = 0x4000000;  // 64 MiB

struct PausedEntry {
  GrowBuffer buf;
  unsigned kinds;    // WRITE_KIND_* as the data was offered
  bool body_paused;  // the body callback paused (else the header callback)
};

// The writer state of one transfer, embedded in the TransferHandle.
struct ClientWriterState {
  ClientWriter *head;  // NULL until the first write
  PausedEntry paused[kPausedEntriesMax];
  unsigned num_paused;
};

extern const ClientWriterType kRawWriterType;
extern const ClientWriterType kDownloadWriterType;
extern const ClientWriterType kClientWriterType;

// Builds the default stack when it is empty, then hands the data to the first
// writer. Protocols and decoders call this for everything received.
VornCode writers_write(TransferHandle *xfer, unsigned kinds, const char *data, size_t len);
// A zero-filled instance with type and phase set and the type's init run. On
// failure *out is NULL (an init failure frees the writer and returns its code).
VornCode writer_create(ClientWriter **out, TransferHandle *xfer, const ClientWriterType *type,
                       uint32_t phase);
// Builds the default stack first when it is empty, then inserts the writer in
// front of the first one whose phase is not lower. On failure the writer
// is still the caller's.
VornCode writer_add(TransferHandle *xfer, ClientWriter *writer);
// The next writer's write. Length 0: VORNE_OK without a call; data and no
// next writer: VORNE_WRITE_ERROR.
VornCode writer_pass_down(TransferHandle *xfer, ClientWriter *writer, unsigned kinds,
                          const char *data, size_t len);
// The type's close, then free. NULL is fine.
void writer_free(TransferHandle *xfer, ClientWriter *writer);
// Installed writers of the phase.
size_t writers_count_phase(TransferHandle *xfer, uint32_t phase);
// Closes and frees every writer and every paused buffer, and resets the
// request's body byte and body write counts.
void client_writers_free(TransferHandle *xfer);

// Delivers data to the user's callbacks (or holds it while receiving is
// paused). skip_body leaves body callbacks out (header-only delivery).
VornCode client_deliver(TransferHandle *xfer, unsigned kinds, bool skip_body, const char *data,
                        size_t len);
// Holds data while paused: VORNE_OUT_OF_MEMORY for a fourth kind of held
// data or a held buffer passing 64 MiB.
VornCode client_write_hold_paused(TransferHandle *xfer, unsigned kinds, bool body_paused,
                                  const char *data, size_t len);
// Delivers what is held, in entry order; data that pauses again is held anew.
VornCode client_write_flush_paused(TransferHandle *xfer);
// True while the transfer holds paused data.
inline bool client_write_has_paused(const ClientWriterState *state) {
  return state->num_paused > 0;
}
// Bytes that may still be written before `limit` (-1 unlimited).
int64_t download_room_left(TransferHandle *xfer, int64_t limit);
