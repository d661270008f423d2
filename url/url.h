// url.h: the URL parser behind the public URL API, and the pieces of it that
// other engine parts use (scheme recognition, host checks, the encoder).
#pragma once

#include <cstddef>

#include "util/growbuf.h"
#include "vorn/vorn.h"

// The most a URL text, or a text given for one part, may hold.
constexpr size_t kUrlMaxLength = 8000000;
// The longest scheme name recognised.
constexpr size_t kUrlMaxSchemeLength = 40;
// The longest IPv6 zone id.
constexpr size_t kUrlMaxZoneLength = 15;

// A parsed URL. Every text is an owned NUL-terminated copy or NULL (absent).
struct UrlHandle {
  char *scheme;    // lower-case after a parse; as given after a set
  char *user;      // may be empty
  char *password;  // may be empty
  char *options;   // login options (after ';' in the login)
  char *host;      // name, dotted IPv4, or "[v6]" without the zone id
  char *zoneid;    // IPv6 zone id
  char *port;      // decimal text
  char *path;      // absent when the parsed path had at most one character
  char *query;     // without '?'; empty but present after a bare '?'
  char *fragment;  // without '#'; absent for a bare '#'
  long portnum;    // the port as a number, 0 when none
};

// Length of the scheme at the start of text (letter, then letters, digits,
// '+', '-', '.', at most kUrlMaxSchemeLength in all, then ':'), 0 when there
// is none. With slash_required the ':' must be followed by '/'. When buf is
// not NULL (room for kUrlMaxSchemeLength + 1 bytes) it receives the scheme
// lower-cased and NUL-terminated.
size_t url_scheme_length(const char *text, char *buf, bool slash_required);

// Parses a whole URL into handle (VORNU_* flags). Only on VORNUE_OK are the
// handle's old parts replaced; on any failure the handle is unchanged.
VornUcode url_parse(const char *text, UrlHandle *handle, unsigned flags);

// Appends `length` bytes of text to buf: spaces become "%20" ('+' in query
// mode), bytes 0x80-0xFF "%xx"; every other byte is copied. Unless from_start,
// the part up to the end of the host is copied unchanged. Query mode is on
// from the start with as_query, else from the first '?'.
VornUcode url_append_encoded(GrowBuffer *buf, const char *text, size_t length, bool from_start,
                             bool as_query);

// Checks a host text and normalises it: VORNUE_OK with *out a new text (a
// bracketed IPv6 literal canonicalised, without its zone) and *zoneid a new
// text or NULL; VORNUE_NO_HOST, VORNUE_BAD_HOSTNAME, VORNUE_BAD_IPV6 or
// VORNUE_OUT_OF_MEMORY otherwise, with the outputs untouched.
VornUcode url_check_host(const char *host, size_t length, char **out, char **zoneid);

// True when the text holds a byte that must never reach a request line, a
// header or a protocol command unescaped: CR or LF.
bool url_has_line_break(const char *text, size_t length);
