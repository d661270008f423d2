// chunked.h: "Transfer-Encoding: chunked" both ways. Receiving: a decoder, a
// byte-driven state machine that reads the hexadecimal chunk sizes, hands the
// chunk data to the transfer's writer stack as body, hands trailer lines to
// it as trailer headers, and tells the caller where the chunked body ended
// inside the block it was given. Sending: the "chunked" stage of the upload
// reader stack, which frames what the stages behind it give and ends the
// body with the last chunk and the trailers.
//
// The decoder keeps all of its state (including a partly read size line or
// trailer line) in its record, so a body may arrive split at any byte: each
// call consumes the whole block it is given unless the body ends or fails in
// it. One record serves one connection and is restarted for each response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/creader.h"
#include "util/growbuf.h"
#include "vorn/vorn.h"

// What the decoder waits for.
enum class ChunkState : uint8_t {
  CHUNKED_SIZE = 0,          // hexadecimal digits of a chunk size
  CHUNKED_SIZE_LF = 1,       // the LF ending the size line; extensions before it are skipped
  CHUNKED_DATA = 2,          // chunk data
  CHUNKED_DATA_END = 3,      // the CR LF after chunk data
  CHUNKED_LAST_LF = 4,       // the very last LF
  CHUNKED_TRAILER = 5,       // a trailer line's bytes, or the empty line
  CHUNKED_TRAILER_LF = 6,    // the LF after a trailer line's CR
  CHUNKED_TRAILER_NEXT = 7,  // the start of the next trailer line, or the final CR/LF
};

// Results of http_chunked_decode.
enum ChunkResult : int {
  CHUNK_END = -1,           // the chunked body ended; size_left holds the excess
  CHUNK_MORE = 0,           // every byte used, more expected
  CHUNK_TOO_LONG_HEX = 1,   // more than 16 hexadecimal digits
  CHUNK_ILLEGAL_HEX = 2,    // no digits, or the size does not fit
  CHUNK_BAD_CHUNK = 3,      // a byte the format does not allow
  CHUNK_BAD_ENCODING = 4,   // never produced by the decoder; has a text only
  CHUNK_OUT_OF_MEMORY = 5,  // the trailer buffer could not grow
  CHUNK_WRITER_FAILED = 6,  // a client writer failed; its code is in *out_writer_result
  CHUNK_TOO_LONG_TRAILER = 7,  // a trailer line passed its cap
  CHUNK_BAD_TRAILER = 8,       // a trailer line that is no header: no name and colon, or a NUL
};

// Hexadecimal digits of one chunk size, at most.
inline constexpr unsigned kChunkHexDigitsMax = 16;
// Cap of the buffer that collects one trailer line (its CR LF and NUL
// included). A longer line is the server's fault, not a shortage of memory.
inline constexpr size_t kChunkTrailerCap = 4096;

struct ChunkDecoder {
  // Bytes left in the current chunk; after CHUNK_END, the number of bytes
  // that followed the final LF in the last block.
  int64_t size_left;
  ChunkState state;
  uint8_t hex_count;  // digits collected in hex_digits
  char hex_digits[kChunkHexDigitsMax + 1];
  // One trailer line being collected (cap kChunkTrailerCap). Its storage is
  // kept across chunks and responses; chunked_decoder_free releases it.
  GrowBuffer trailer;
};

// Starts (or restarts) the decoder: state CHUNKED_SIZE, no digits, the
// trailer buffer empty with its cap. Works on a zero-filled record and on one
// used before; keeps the trailer buffer's storage for reuse.
void chunked_decoder_reset(ChunkDecoder *ch);
// Releases the trailer buffer's storage. The record may be reset and used
// again afterwards.
void chunked_decoder_free(ChunkDecoder *ch);

// Decodes `len` bytes of a chunked body. Chunk data goes to
// writers_write(xfer, WRITE_KIND_BODY, ...) in place, one call per piece,
// unless the request ignores its body; each complete trailer line goes as
// WRITE_KIND_HEADER | WRITE_KIND_TRAILER, ending in CR LF, once it is counted
// against the response's and the transfer's header limits
// (http_count_header_bytes reports passing them; the result is then
// CHUNK_WRITER_FAILED with its code).
//
// With transfer decoding switched off (raw mode) nothing is decoded for the
// client: the bytes of the chunked body in this block reach the writers as
// body exactly as received (size lines included, bytes after its end not),
// and trailers are not delivered as headers.
//
// *out_data_len: chunk-data bytes taken from this block (size lines, CR LFs
// and trailers do not count), also in raw mode. *out_writer_result: the
// writer's code for CHUNK_WRITER_FAILED, else VORNE_OK.
// CHUNK_END: ch->size_left is the number of bytes after the end in this
// block (they are not delivered; they start at buf + len - size_left).
// After any failure the decoder must be reset before it is used again.
ChunkResult http_chunked_decode(TransferHandle *xfer, ChunkDecoder *ch, const char *buf,
                                size_t len, size_t *out_data_len, VornCode *out_writer_result);

// The constant text of a result: "OK" for CHUNK_MORE and any unknown value,
// the empty text for CHUNK_WRITER_FAILED (the writer has its own message).
const char *http_chunked_error_text(int result);

// ---- Chunked uploads ----

// Where the trailers of a chunked upload stand.
enum class TrailerState : uint8_t {
  NONE = 0,         // chunks go out
  INITIALISED = 1,  // the last chunk's size line is out; the trailers follow
  SENDING = 2,      // the trailer text goes out
  DONE = 3,
};

// The trailer text of one upload may grow to this many bytes.
inline constexpr size_t kChunkedTrailerTextCap = 65536;

// "chunked" (READER_PHASE_TRANSFER_ENCODE, READER_FLAG_FRAMED): each piece
// the readers behind it give goes out as one chunk, "%zx\r\n" + data +
// "\r\n", so a chunk's size counts what is sent (line ends already
// converted). Their end gives the last chunk "0\r\n" and "\r\n"; with
// VORNOPT_TRAILERFUNCTION set, the callback's "Name: value" lines and the
// closing line end take the place of that "\r\n" ("operation aborted by
// trailing headers callback", VORNE_ABORTED_BY_CALLBACK when it refuses).
// A read needs more than 12 bytes of room (VORNE_BAD_FUNCTION_ARGUMENT).
extern const ClientReaderType kChunkedReaderType;

// Frames the request's upload as chunks: adds the "chunked" stage to the
// transfer's reader stack. VORNE_OUT_OF_MEMORY.
VornCode chunked_reader_add(TransferHandle *xfer);
