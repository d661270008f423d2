// content_decode.h: the decoders of transfer and content codings ("gzip",
// "deflate", "identity") as writer stages of the transfer's client-writer
// stack, and the recognition of Transfer-Encoding and Content-Encoding
// header values that installs them.
//
// A response may be coded hop by hop (Transfer-Encoding) and end to end
// (Content-Encoding); each header's stages sit in their own phase of the
// stack, at most kDecoderStagesMax per phase. Every inflating stage owns one
// zlib stream and one output buffer for its whole life, so decoding a body
// allocates nothing per block.
#pragma once

#include <cstddef>

#include "engine/cwriter.h"
#include "vorn/vorn.h"

struct ChunkDecoder;

// Stages per phase, at most; one more coding in a header is refused.
inline constexpr size_t kDecoderStagesMax = 4;
// Output buffer of an inflating stage; output is passed on in pieces of at most this.
inline constexpr size_t kInflateBufferSize = 16384;

// The coding types in the order they are searched and listed.
extern const ClientWriterType kIdentityWriterType;  // "identity", alias "none"
extern const ClientWriterType kDeflateWriterType;   // "deflate": zlib-wrapped or raw
extern const ClientWriterType kGzipWriterType;      // "gzip", alias "x-gzip"
// Stands in for a coding name nobody knows: fails once body data reaches it.
extern const ClientWriterType kUnknownCodingWriterType;  // "ce-error"

// Turns the comma-separated coding list of one header into writer stages.
// is_transfer: the value of Transfer-Encoding (stages in the transfer-decoding
// phase; "chunked" instead sets *chunked and resets *chunk, which the caller
// must pass); else Content-Encoding (content-decoding phase; chunk and
// chunked may be NULL). Names match case-insensitively over their whole length; an
// unknown name gets a "ce-error" stage. With the header's decoding switched
// off by option, no stage is made (chunked is still recognised).
// VORNE_BAD_CONTENT_ENCODING when a phase would get more than
// kDecoderStagesMax stages; VORNE_OUT_OF_MEMORY or a stage's init failure
// otherwise. Stages made before a failure stay in the stack (it frees them).
VornCode content_decoders_build(TransferHandle *xfer, ChunkDecoder *chunk, const char *list,
                                bool is_transfer, bool *chunked);

// Once the body has ended without an error: an inflating stage whose data
// started but never reached the end of its stream lost the rest of it
// ("Error while processing content unencoding: the gzip stream ended
// early", VORNE_BAD_CONTENT_ENCODING). A stage that got no data at all (no
// body, or a body the transfer did not deliver) is fine.
VornCode content_decoders_check_end(TransferHandle *xfer);

// Writes the supported coding names except "identity", joined by ", ", in
// list order ("deflate, gzip"), NUL-terminated. When they do not all fit the
// buffer is left empty (a NUL at buf[0] when size > 0); when there were no
// names it would hold "identity". Needs 16 bytes for the full list.
void content_decoders_list_names(char *buf, size_t size);

// True when a zlib of this run-time version text detects gzip headers on its
// own (1.2.0.4 or later); the "gzip" stage refuses to start otherwise.
bool zlib_version_has_gzip_detection(const char *version);
