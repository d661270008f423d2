// creader.h: the upload reader stack, the mirror of the writer stack
// (cwriter.h). Everything a transfer sends after its request head comes out
// of a per-transfer chain of readers ordered by phase. The transfer loop
// reads the first one, nearest the network; each stage reads the one behind
// it and changes what passes (line ends, chunk framing, later SMTP
// dot-stuffing); at the client end a source makes the bytes (the read
// callback, an in-memory body, later a MIME tree). Protocols that upload
// through a loop of their own (FILE, later TFTP and SMB) read the stack with
// upload_fill_buffer; only the transfer loop adds the line-end stage.
//
// Adding a stage:
//  1. Declare a const ClientReaderType: its name, flags, operations and
//     instance size. A type with state of its own declares a struct whose
//     first member is the ClientReader and names its size.
//  2. Its read asks the reader behind it with reader_read_next (a source
//     asks nobody) and changes the bytes in place; it may keep room in
//     front of them (ReadPiece.data need not be the buffer's start).
//  3. When a request needs it, make and insert it with reader_add_new (or
//     reader_create and reader_add), typically from the handler's do_request
//     once the request has decided how its body goes out (web/chunked.h's
//     chunked_reader_add is an example). The stack goes with the request
//     (client_readers_free), so a stage lives for one request.
//
// Optional slots (init, rewind, close) are NULL when a type has nothing of
// its own to do there; rewind then passes on to the reader behind. The read
// slot is always filled. A record names every slot, the NULL ones too, in
// declaration order, as writer records do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

// Phases, from the network towards the client.
enum : uint32_t {
  READER_PHASE_RAW = 0,              // bytes that go out as they are (the rest of a head)
  READER_PHASE_TRANSFER_ENCODE = 1,  // the body's framing on the wire (chunks)
  READER_PHASE_PROTOCOL = 2,         // the protocol's rules on body bytes (dot-stuffing)
  READER_PHASE_CONTENT_ENCODE = 3,   // changes to the content (line ends)
  READER_PHASE_CLIENT = 4,           // sources
};

// ClientReaderType.flags.
enum : uint32_t {
  // What the stage gives is not counted against the body's size, so the
  // loop does not end an upload of known size by counting (chunk framing).
  READER_FLAG_FRAMED = 0x1,
};

struct ClientReader;

// What one read gives: len bytes at data, which lies inside the buffer the
// read was given; eos: nothing follows them. A read that gives nothing
// without eos has nothing now (the source paused: KEEP_SEND_PAUSE says so).
// A source reports its end with an empty read, as the read callback does.
struct ReadPiece {
  char *data;
  size_t len;
  bool eos;
};

struct ClientReaderType {
  const char *name;  // e.g. "chunked"
  uint32_t flags;    // READER_FLAG_*
  // Sets up the type's own state (already zero-filled).
  VornCode (*init)(TransferHandle *xfer, ClientReader *reader);
  // Fills at most `room` bytes of buf and says where they are in *out.
  VornCode (*read)(TransferHandle *xfer, ClientReader *reader, char *buf, size_t room,
                   ReadPiece *out);
  // Starts over for a request that is sent again; passes on with
  // reader_rewind_next. A failure is reported where it is found.
  VornCode (*rewind)(TransferHandle *xfer, ClientReader *reader);
  // Releases the type's own state.
  void (*close)(TransferHandle *xfer, ClientReader *reader);
  // Bytes of one instance: at least sizeof(ClientReader).
  size_t instance_size;
};

struct ClientReader {
  const ClientReaderType *type;
  ClientReader *next;  // towards the client
  uint32_t phase;      // READER_PHASE_*
  bool in_place;       // lives in ClientReaderState.storage
};

// Instances that fit are placed in the transfer's own storage, so building
// a request's stack allocates nothing; larger ones are allocated.
inline constexpr size_t kReaderStorageBytes = 512;

// The reader state of one transfer, embedded in the TransferHandle.
struct ClientReaderState {
  ClientReader *head;  // NULL until the first read, rewind or add
  alignas(16) unsigned char storage[kReaderStorageBytes];
  size_t storage_used;
  bool line_ends;  // the "crlf" stage is in the stack
};

extern const ClientReaderType kClientReaderType;  // "client": the read callback
extern const ClientReaderType kCrlfReaderType;    // "crlf": LF to CR LF when asked for

// Builds the default stack when it is empty (the read callback), then reads
// the first reader.
VornCode readers_read(TransferHandle *xfer, char *buf, size_t room, ReadPiece *out);
// Builds the default stack when it is empty, then rewinds every reader.
// VORNE_REWIND_FAILED (with its message) when the source cannot start over.
VornCode readers_rewind(TransferHandle *xfer);
// Adds the "crlf" stage unless the stack has it: the transfer loop's
// uploads get their LFs turned into CR LF when upload_converts_line_ends
// says so. VORNE_OUT_OF_MEMORY.
VornCode readers_add_line_ends(TransferHandle *xfer);
// A zero-filled instance with type and phase set and the type's init run. On
// failure *out is NULL (an init failure releases it and returns its code).
VornCode reader_create(ClientReader **out, TransferHandle *xfer, const ClientReaderType *type,
                       uint32_t phase);
// Builds the default stack first when it is empty, then inserts the reader
// in front of the first one whose phase is not lower. A source added this
// way stands in front of the read callback, which is then never read. On
// failure the reader is still the caller's.
VornCode reader_add(TransferHandle *xfer, ClientReader *reader);
// reader_create and reader_add in one: *out is the new reader in the stack,
// or NULL after a failure (which leaves nothing behind).
VornCode reader_add_new(TransferHandle *xfer, const ClientReaderType *type, uint32_t phase,
                        ClientReader **out);
// A source's handling of a read-callback answer other than 0 (the end):
// bytes into out->len; VORN_READ_PAUSE sets KEEP_SEND_PAUSE (an error for a
// handler without network); VORN_READ_ABORT and an answer above the room
// fail with their messages.
VornCode reader_take_answer(TransferHandle *xfer, size_t answer, size_t room, ReadPiece *out);
// Reads the reader behind `reader`. Without one: nothing more (eos).
VornCode reader_read_next(TransferHandle *xfer, ClientReader *reader, char *buf, size_t room,
                          ReadPiece *out);
// Rewinds the reader behind `reader` (and so on down). Without one: VORNE_OK.
VornCode reader_rewind_next(TransferHandle *xfer, ClientReader *reader);
// The type's close, then release. NULL is fine.
void reader_free(TransferHandle *xfer, ClientReader *reader);
// True when an installed reader has the flag.
bool readers_have_flag(const TransferHandle *xfer, uint32_t flag);
// Closes and releases every reader.
void client_readers_free(TransferHandle *xfer);

// Whether upload bytes get their LFs turned into CR LF: the stack has the
// line-end stage and VORNOPT_CRLF or ASCII mode is on.
bool upload_converts_line_ends(const TransferHandle *xfer);
// Turns every LF of data[0, len) into CR LF in place; the buffer holds room
// for twice len. Answers the new length. In ASCII mode without VORNOPT_CRLF
// a known upload size grows by each CR put in.
size_t upload_convert_line_ends(TransferHandle *xfer, char *data, size_t len);
