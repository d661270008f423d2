// syshelp.h: careful wrappers around the C library and the socket layer:
// non-blocking mode, 64-bit number parsing, integer narrowing, sleeping and
// waiting for sockets, saving files through a temporary name, reading text
// lines, byte-order reads, the default wildcard matcher and byte ranges.
// None of them reports through the error reporter; results say everything.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "util/timevalue.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

struct TransferHandle;

// Sets or clears O_NONBLOCK on the descriptor; fcntl's result (-1 on failure).
int socket_set_nonblocking(plat_socket_t s, bool on);

enum OffsetParseResult {
  OFFSET_PARSE_OK = 0,
  OFFSET_PARSE_OVERFLOW = 1,
  OFFSET_PARSE_INVALID = 2,
};

// Reads a non-negative 64-bit number in `base` after optional spaces and
// tabs. A sign '-' or another white-space character in front is
// OFFSET_PARSE_INVALID, as is a text without digits; a number that does not
// fit is OFFSET_PARSE_OVERFLOW. *out is 0 unless the result is
// OFFSET_PARSE_OK; *end (when end is not NULL) is always where reading
// stopped. errno is cleared.
int offset_parse(const char *text, const char **end, int base, vorn_off_t *out);

// Narrowing of wider values into narrower fields. The 16- and 8-bit forms keep
// the low bits; the others clamp to the target's range, so a value that is
// too large never turns into a small or negative one.
inline uint16_t narrow_ulong_to_u16(unsigned long v) { return static_cast<uint16_t>(v & 0xffff); }
inline uint16_t narrow_int_to_u16(int v) {
  return static_cast<uint16_t>(static_cast<unsigned>(v) & 0xffff);
}
inline uint8_t narrow_ulong_to_u8(unsigned long v) { return static_cast<uint8_t>(v & 0xff); }
inline int narrow_size_to_int(size_t v) {
  return v > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}
// A negative value becomes 0.
inline int narrow_long_to_int(long v) {
  if (v < 0) {
    return 0;
  }
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}
inline ssize_t narrow_size_to_ssize(size_t v) {
  return v > static_cast<size_t>(SSIZE_MAX) ? SSIZE_MAX : static_cast<ssize_t>(v);
}
inline vorn_off_t narrow_size_to_off(size_t v) {
  return v > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<vorn_off_t>(v);
}
// A negative offset becomes 0.
inline size_t narrow_off_to_size(vorn_off_t v) { return v < 0 ? 0 : static_cast<size_t>(v); }

// Milliseconds as a TimeValue; the seconds are capped at INT_MAX.
TimeValue timeval_from_ms(int64_t ms);

// 0 returns at once with 0; a negative time sets errno to EINVAL and
// returns -1; otherwise sleeps and returns 0 (-1 if the sleep failed).
int sleep_ms(int64_t ms);

// poll(2) over records (a socket of -1 marks an unused record). With no
// used record it only sleeps for the timeout (sleep_ms's result). A negative
// timeout waits forever. For a positive result every returned POLLHUP also
// reports POLLIN and every POLLERR POLLIN and POLLOUT, so the caller's read
// or write sees the condition. An interrupted wait counts as 0.
int socket_poll(struct pollfd *records, unsigned num_records, int64_t timeout_ms);

// Readiness bits of sockets_wait_ready.
#define VORN_CSELECT_IN 0x01   // first read socket readable
#define VORN_CSELECT_OUT 0x02  // write socket writable
#define VORN_CSELECT_ERR 0x04  // an error condition on any of them
#define VORN_CSELECT_IN2 0x08  // second read socket readable

// Waits until one of the given sockets (any may be PLAT_BAD_SOCKET) is
// ready. Returns the readiness bits, 0 on time-out, -1 on failure. With no
// socket at all it only sleeps and returns sleep_ms's result. A closed peer
// and a socket error count as readable.
int sockets_wait_ready(plat_socket_t read1, plat_socket_t read2, plat_socket_t write_s,
                       int64_t timeout_ms);

// rename(2): 0 on success, 1 on failure.
int file_rename(const char *old_name, const char *new_name);

// Opens `filename` for rewriting without risking its old content. For a
// target that is missing or a regular file, *out_stream is a new temporary
// file beside it (mode 0600, named after the directory part and 40 random
// letters, ".tmp") and *out_tempname its name; the target is not touched.
// For a target that exists and is not a regular file (a terminal, a FIFO,
// /dev/stdout) *out_stream writes to it in place and *out_tempname is NULL.
// Finish with file_finish_save in every case. Failures: VORNE_WRITE_ERROR,
// VORNE_OUT_OF_MEMORY or the random source's code, with both outputs NULL
// and no temporary file left behind.
VornCode file_open_for_save(TransferHandle *handle, const char *filename, FILE **out_stream,
                            char **out_tempname);

// Ends a save begun by file_open_for_save: closes the stream, then, when
// `result` is VORNE_OK and the stream was written and closed cleanly, renames
// the temporary file over `target`; otherwise removes it, leaving the old
// target as it was. Frees tempname (which may be NULL). Returns `result` when
// it is not VORNE_OK, else VORNE_OK or VORNE_WRITE_ERROR.
VornCode file_finish_save(FILE *stream, char *tempname, const char *target, VornCode result);

// How much more of a file file_read_line may read. A state file that is a
// device, a FIFO or a file grown past any real size would otherwise be read
// for ever (/dev/zero never ends, and its NUL bytes make no lines).
struct ReadBudget {
  size_t left;    // bytes that may still be read
  bool exceeded;  // the budget ran out with input left over
};

// The next byte of the stream, or EOF at its end or at the end of the budget
// (which is then marked exceeded when the stream goes on).
int file_read_byte(FILE *stream, ReadBudget *budget);

// Reads the next complete line, '\n' included, into buf. A last line without
// '\n' gets one when it fits; a line too long for buf is skipped whole and
// the following one returned. Every byte read, skipped ones included, counts
// against *budget. NULL at the end of the input or of the budget, and for a
// last line that does not fit or that the budget cut short.
char *file_read_line(char *buf, size_t size, FILE *stream, ReadBudget *budget);

// The last occurrence of `byte` in the first n bytes, or NULL.
const void *mem_find_last(const void *bytes, int byte, size_t n);

// Unsigned integers from unaligned buffers in the named byte order.
inline uint16_t bytes_get_le16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t bytes_get_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t bytes_get_be16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline void bytes_put_be16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void bytes_put_le16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void bytes_put_le32(unsigned char *p, uint32_t v) {
  bytes_put_le16(p, static_cast<uint16_t>(v));
  bytes_put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

// The built-in matcher (util/pattern.h): 0 match, 1 no match, 2 a NULL text.
int wildcard_fnmatch_default(void *user, const char *pattern, const char *name);

// Parses a byte range "from-to", "from-" (open at the end) or "-count" (the
// last count bytes). On VORNE_OK *resume_from holds the start (negative:
// counted from the end) and *download_limit the byte count; "from-" leaves
// *download_limit as it was. A text in which neither number can be read
// means the single byte at offset 0. VORNE_RANGE_ERROR for a number that
// overflows, from above to, or a range of 2^63 bytes; outputs are then
// untouched.
VornCode range_parse(const char *text, vorn_off_t *resume_from, vorn_off_t *download_limit);
