// http_request.h: building and sending one HTTP/1.x request (the do
// operation of the HTTP handlers, which also sets up the reader stages of its
// body), and the header routines that the proxy tunnel and the chunked
// upload stage share with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "vorn/vorn.h"
#include "web/http.h"
#include "web/http_headers.h"

struct Connection;

// A request head may grow to this many bytes; beyond it appending fails
// with VORNE_OUT_OF_MEMORY.
inline constexpr size_t kHttpRequestBufferCap = 1048576;
// An in-memory body below this size (and without Expect) goes out in the
// same send as the head.
inline constexpr int64_t kHttpInlineBodyMax = 65536;
// Bodies above this size (or of unknown size) ask for "100-continue".
inline constexpr int64_t kHttpExpectThreshold = 1048576;

// The do operation: builds one request, sends what it can and sets up the
// data phase. *done is set before anything else. Failures free the request
// buffer; the prepared lines stay for a later attempt.
VornCode http_protocol_do(TransferHandle *xfer, bool *done);

// The method text and request kind of this request.
void http_choose_method(TransferHandle *xfer, const Connection *conn, const char **method,
                        uint8_t *kind);
// Appends the user's custom headers (VORNOPT_HEADER, and VORNOPT_PROXYHEADER
// as the options say) as lines; entries that only suppress a header of the
// library's own, and the ones that must not go to this host, are left out.
VornCode http_append_user_headers(TransferHandle *xfer, bool is_connect, GrowBuffer *buf);
// The same selection as name/value pairs, for requests built as data.
VornCode http_list_user_headers(TransferHandle *xfer, bool is_connect, HeaderList *list);
// Appends the time-condition line. "Invalid TIMEVALUE" with the conversion's
// result when the time cannot be broken down; VORNE_BAD_FUNCTION_ARGUMENT
// for an unknown condition.
VornCode http_append_time_condition(TransferHandle *xfer, GrowBuffer *buf);
// Sends a composed request whose last included_body bytes are body. What
// does not go out at once is kept in http->pending_request, and the
// "http-head" reader stage hands it to the transfer loop ahead of the body.
// The buffer is freed (or moved) in every case. Without an HttpTransfer a
// short send is VORNE_SEND_ERROR.
VornCode http_send_request_buffer(GrowBuffer *buf, TransferHandle *xfer, HttpTransfer *http,
                                  int64_t *bytes_written, size_t included_body, int sockindex);
// Appends the trailer lines of a chunked upload ("Name: value" entries only)
// and the closing line end. With VORNOPT_CRLF the lines end in LF: the
// upload's line-end conversion makes them CR LF.
VornCode http_append_trailers(const StringList *trailers, GrowBuffer *buf, TransferHandle *xfer);
