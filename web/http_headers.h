// http_headers.h: requests built as data rather than text (the proxy CONNECT
// request): HttpRequest with its HeaderList, and the writer that turns them
// into an HTTP/1.x request head. Requests are only ever written; there is no
// parser for them here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "vorn/vorn.h"

// One header: name and value as byte strings, both NUL-terminated, in the
// same allocation as the record (behind it).
struct HeaderEntry {
  char *name;
  char *value;
  size_t name_len;
  size_t value_len;
};

// HeaderList.options.
enum : unsigned { HEADER_LIST_LOWER_NAMES = 0x1 };

struct HeaderList {
  HeaderEntry **entries;  // in insertion order
  size_t count;
  size_t allocated;       // slots of entries
  size_t entry_limit;     // 0: no limit
  size_t total_bytes;     // name and value bytes of all entries
  size_t byte_limit;
  unsigned options;       // HEADER_LIST_*
};

// Method text of a request, at most this many characters.
inline constexpr size_t kHttpMethodMax = 22;
// Names and values of a request's header list, at most.
inline constexpr size_t kHttpRequestHeaderBytesMax = 1048576;

struct HttpRequest {
  char method[kHttpMethodMax + 1];
  char *scheme;     // owned, or NULL
  char *authority;  // owned, or NULL: "host:port" for CONNECT
  char *path;       // owned, or NULL
  HeaderList headers;
  HeaderList trailers;
};

// A new zero-filled request with copies of the given texts (a NULL text
// stays NULL) and both lists limited to kHttpRequestHeaderBytesMax bytes.
// VORNE_BAD_FUNCTION_ARGUMENT for a method of more than kHttpMethodMax
// characters; VORNE_OUT_OF_MEMORY when anything cannot be allocated. On
// failure *out is NULL and nothing is left allocated.
VornCode http_request_create(HttpRequest **out, const char *method, size_t method_len,
                             const char *scheme, size_t scheme_len, const char *authority,
                             size_t authority_len, const char *path, size_t path_len);
// Frees the texts, both lists and the record. NULL is fine.
void http_request_destroy(HttpRequest *req);

// An empty list with its limits; allocates nothing.
void header_list_init(HeaderList *list, size_t entry_limit, size_t byte_limit);
// Frees every entry and the array; counts back to 0, the limits stay.
void header_list_free(HeaderList *list);
// Appends one entry. VORNE_OUT_OF_MEMORY when the entry limit is reached,
// when the names and values would pass the byte limit, or when memory runs
// out; the list is then unchanged.
VornCode header_list_add(HeaderList *list, const char *name, size_t name_len, const char *value,
                         size_t value_len);
VornCode header_list_add_text(HeaderList *list, const char *name, const char *value);
// Adds one HTTP/1 header line "Name: value" (its CR LF not part of the
// value). A line starting with a blank continues the last entry: its value
// gets one space and the rest of the line. An empty or NULL line adds
// nothing. VORNE_BAD_FUNCTION_ARGUMENT for a line without ':', or a
// continuation without an entry or with blanks only.
VornCode header_list_add_http1_line(HeaderList *list, const char *line, size_t len);
VornCode header_list_add_http1_text(HeaderList *list, const char *text);
// Appends every entry as "name: value\r\n". The buffer's failure is returned.
VornCode header_list_write_http1(const HeaderList *list, GrowBuffer *buf);
// Appends "METHOD scheme://authoritypath HTTP/1.<minor>\r\n", the header
// lines and the empty line.
VornCode http1_head_write(const HttpRequest *req, int minor_version, GrowBuffer *buf);
