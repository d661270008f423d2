// gopher.h: the selector of a gopher:// URL. The handler records are
// kGopherHandler and kGophersHandler (engine/handlers.h).
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// The selector for a URL's percent-encoded path and query (NULL: none): the
// path without its leading '/' and item-type character, then '?' and the
// query, decoded. A path of at most those two characters is the empty
// selector. A decoded NUL, CR or LF is VORNE_BAD_URL: the selector is one
// line of the request. On VORNE_OK *out is a new text (mem_free) of *out_len
// bytes; on failure it is NULL.
VornCode gopher_selector(const char *path, const char *query, char **out, size_t *out_len);
