// mime.h: MIME trees and parts, their header lines, the transfer encoders
// and the reader that produces a part's bytes. Nothing here knows a
// protocol: HTTP posts a tree as multipart/form-data, the mail protocols
// send one as a message, and a signer can hash one by reading it through
// and rewinding it.
//
// Sending a part (what HTTP does; a mail protocol the same with
// MIME_STRATEGY_MAIL and without MIME_PART_BODY_ONLY):
//   mime_part_build_headers(xfer, part, type, NULL, MIME_STRATEGY_FORM);
//   mime_part_rewind(part);                   // VORNE_REWIND_FAILED
//   size = mime_part_encoded_size(part);      // -1: unknown, send chunked
//   then mime_read(buf, 1, room, part) until it answers 0 (over a transfer:
//   mime_reader_add puts the part into its upload reader stack); before
//   sending again, mime_part_rewind(part).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vorn/vorn.h"

// 24 '-' and 22 random letters and digits.
inline constexpr size_t kMimeBoundaryLen = 46;
inline constexpr size_t kMimeBoundaryDashes = 24;
// Raw bytes an encoder holds while it waits for more content.
inline constexpr size_t kMimeEncoderBufferSize = 256;
// Longest encoded line (base64 and quoted-printable), without its CR LF.
inline constexpr size_t kMimeLineMax = 76;

enum MimePartKind : uint8_t {
  MIME_PART_EMPTY = 0,
  MIME_PART_MEMORY = 1,
  MIME_PART_FILE = 2,
  MIME_PART_CALLBACK = 3,
  MIME_PART_MULTIPART = 4,
};

// MimePart.flags.
enum : unsigned {
  MIME_PART_OWNS_HEADERS = 1,  // the custom header list is freed with the part
  MIME_PART_BODY_ONLY = 2,     // no header lines are produced
  MIME_PART_FAST_READ = 4,     // the content may be read more than once per fill
};

// Reader states. A part uses BEGIN, LIB_HEADERS, USER_HEADERS,
// END_OF_HEADERS, BODY, CONTENT, END; a tree BEGIN, BOUNDARY_START,
// BOUNDARY, CONTENT, END.
enum MimeState : uint8_t {
  MIMESTATE_BEGIN = 0,
  MIMESTATE_LIB_HEADERS = 1,
  MIMESTATE_USER_HEADERS = 2,
  MIMESTATE_END_OF_HEADERS = 3,
  MIMESTATE_BODY = 4,
  MIMESTATE_BOUNDARY_START = 5,
  MIMESTATE_BOUNDARY = 6,
  MIMESTATE_CONTENT = 7,
  MIMESTATE_END = 8,
};

enum MimeStrategy : uint8_t {
  MIME_STRATEGY_MAIL = 0,  // SMTP, IMAP: names escaped with backslashes
  MIME_STRATEGY_FORM = 1,  // HTTP multipart/form-data
};

// Read answers besides byte counts and 0 (the end); the read callback's
// VORN_READ_ABORT and VORN_READ_PAUSE pass through as they are.
inline constexpr size_t MIME_READ_ERROR = static_cast<size_t>(-1);
// Nothing more can be produced into this buffer now; read again.
inline constexpr size_t MIME_READ_STOP = static_cast<size_t>(-2);

struct MimePart;

struct MimeReadState {
  MimeState state;
  void *ptr;       // the current header list node, or the current part of a tree
  int64_t offset;  // within the current item (for CONTENT: bytes of content read)
};

struct MimeEncoderState {
  size_t pos;    // characters in the current output line
  size_t begin;  // first raw byte not encoded yet
  size_t end;    // end of the raw bytes
  char buf[kMimeEncoderBufferSize];
};

struct MimeEncoder {
  const char *name;
  // Encodes raw bytes waiting in the part's encoder state into buf: the
  // bytes written, 0 when it needs more content (or, with at_end, when all
  // is written), MIME_READ_STOP when buf is too small for the next piece,
  // MIME_READ_ERROR for content it cannot carry.
  size_t (*read)(char *buf, size_t size, bool at_end, MimePart *part);
  // Encoded size of the part's data, -1 when unknown.
  int64_t (*size)(MimePart *part);
};

struct Mime {
  MimePart *parent;  // the part whose content this tree is, or NULL
  MimePart *first;
  MimePart *last;
  char boundary[kMimeBoundaryLen + 1];
  MimeReadState state;
};

struct MimePart {
  Mime *parent;  // the tree holding the part
  MimePart *next;
  MimePartKind kind;
  unsigned flags;  // MIME_PART_*
  char *data;      // the memory copy (NUL-terminated) or the file name
  vorn_read_callback read_func;
  vorn_seek_callback seek_func;
  vorn_free_callback free_func;
  void *arg;  // for the three: the part itself, the sub-tree, or the caller's
  FILE *fp;   // a file part's stream while it is read
  StringList *prepared_headers;  // by mime_part_build_headers
  StringList *user_headers;
  char *type;
  char *filename;  // remote file name
  char *name;      // field name
  int64_t datasize;  // -1 unknown
  MimeReadState state;
  const MimeEncoder *encoder;
  MimeEncoderState encstate;
  size_t lastreadstatus;  // last content read answer; 1 until something happened
};

// A zeroed part with its reader at the start (what vorn_mime_add_part gives).
void mime_part_reset(MimePart *part);
// Lets go of everything the part holds (content, headers, texts) and resets
// it; the MimePart record itself stays. NULL is fine.
void mime_part_release(MimePart *part);
// The tree becomes the part's content; owned: freed with it, else only
// unbound when the part lets go (the caller keeps the tree). The same tree
// again changes nothing. VORNE_BAD_FUNCTION_ARGUMENT, with nothing changed,
// for a tree that has a parent or holds this part.
VornCode mime_part_attach_subparts(MimePart *part, Mime *tree, bool owned);

// Prepares the part's header lines (and those of its sub-parts) from its
// type, names and custom headers. xfer (or NULL) gives VORNOPT_FORMESCAPE.
// type and disposition are used when the part has none of its own.
// VORNE_OUT_OF_MEMORY; VORNE_BAD_FUNCTION_ARGUMENT when a content type or a
// custom header line holds CR or LF.
VornCode mime_part_build_headers(TransferHandle *xfer, MimePart *part, const char *type,
                                 const char *disposition, MimeStrategy strategy);
// The bytes mime_read will produce (header lines included unless body-only),
// or -1 when unknown. A multipart stores its size as its data size.
int64_t mime_part_encoded_size(MimePart *part);
// Starts the part over: VORNE_OK, or VORNE_REWIND_FAILED when its content
// cannot seek back.
VornCode mime_part_rewind(MimePart *part);
// Whether the part, before it is read, could be rewound after a read: asks
// every source whether it can seek (a callback source is moved to its
// start). VORNE_OK or VORNE_REWIND_FAILED.
VornCode mime_part_check_rewind(MimePart *part);
// The read callback over a part: bytes, 0 at the end, MIME_READ_ERROR (a
// file that cannot be read, content shorter than its size, a 7bit byte with
// bit 7 set, a buffer under 4 bytes), VORN_READ_ABORT or VORN_READ_PAUSE
// from a callback part. After an error, abort or pause every further call
// answers the same until a rewind (or, for a pause, mime_part_resume_paused).
size_t mime_read(char *buffer, size_t size, size_t count, void *part);
// Parts that paused (the part and its sub-parts) are read again.
void mime_part_resume_paused(MimePart *part);
// A deep copy of src into the reset part dst (a file is set up again, a
// callback part shares the caller's functions and argument). On failure dst
// is released and the code returned.
VornCode mime_part_copy(TransferHandle *xfer, MimePart *dst, const MimePart *src);
// Formats one header line and appends it to *list. VORNE_OUT_OF_MEMORY.
VornCode mime_headers_append_formatted(StringList **list, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The value of the first "name: value" entry of the list (ASCII case
// ignored), blanks skipped, or NULL.
const char *mime_header_find(const StringList *list, const char *name);
// The content type for a file name by its ending, or NULL.
const char *mime_type_for_filename(const char *filename);
// mime_part_set_name with exactly `length` bytes of name.
VornCode mime_part_set_name_bytes(MimePart *part, const char *name, size_t length);

// ---- A transfer's MIME bodies (mime_post.cpp) ----

// The part that a request of this kind sends: the VORNOPT_MIMEPOST one, or
// for a form post the legacy list made into a part (once per transfer, with
// the transfer's read function for callback fields). For a MIME post
// without a tree *out is an empty part. VORNE_OUT_OF_MEMORY.
VornCode mime_post_request_part(TransferHandle *xfer, uint8_t kind, MimePart **out);
// Adds a source stage to the transfer's upload readers that reads the part
// (prepared and rewound by the caller). The stage reports a read error as
// "Cannot read mime/post data" and passes pause and abort on; its rewind
// rewinds the part. VORNE_OUT_OF_MEMORY.
VornCode mime_reader_add(TransferHandle *xfer, MimePart *part);
