// headers.h: the store of the headers a transfer received, behind
// vorn_easy_header and vorn_easy_nextheader. Headers are kept in arrival
// order with the request number they arrived in and their origin (server,
// trailer, CONNECT, 1xx, pseudo), a folded line joined to its header. An
// answer is one of two records the store owns (one for lookups, one for
// iteration), filled afresh by each call of its kind; the texts it points
// to live as long as their header is stored.
#pragma once

#include <cstddef>

#include "util/llist.h"
#include "vorn/vorn.h"

// One received header. The name and value texts follow the record in the
// same allocation.
struct StoredHeader {
  ListElement node;
  char *name;
  char *value;
  int request;      // the transfer's request number when it arrived
  unsigned origin;  // one VORNH_* bit
};

// The headers of the current transfer, in arrival order, and the two answer
// records handed to the caller (one for lookups, one for iteration).
// Headers are carved from blocks of this store's own, so that a response's
// headers cost no allocation each.
struct HeaderBlock;

struct HeaderStore {
  LinkedList list;  // StoredHeader through `node`
  VornHeader lookup;
  VornHeader iter;
  HeaderBlock *blocks;  // the newest first
};

// Bit 27 of VornHeader.origin marks a record this library filled.
inline constexpr unsigned kHeaderOriginMark = 1u << 27;

void header_store_init(HeaderStore *store);

// Stores one received header line (which must end in CR or LF). A line that
// starts with CR or LF ends the block and is not stored; a line that starts
// with a blank or tab continues the previous header (ignored without one).
// `request` is the transfer's current request number. A line without ':' or
// line end, or with a NUL byte: VORNE_BAD_FUNCTION_ARGUMENT. Out of memory: VORNE_OUT_OF_MEMORY,
// the store as it was.
VornCode header_store_push(HeaderStore *store, const char *line, size_t len, unsigned origin,
                           int request);
// The same for a transfer, with its current request number. The lines come
// from a peer, so a line the store refuses is reported ("Received a
// malformed header line") and gives VORNE_BAD_SERVER_REPLY instead.
VornCode transfer_header_push(TransferHandle *xfer, const char *line, size_t len,
                              unsigned origin);

// Frees every stored header.
void header_store_clear(HeaderStore *store);
// Forgets every stored header but keeps one block of room for the next
// transfer's (header_store_clear frees it).
void header_store_reset(HeaderStore *store);

// The lookups behind the public calls, given the current request number.
VornHcode header_store_get(HeaderStore *store, const char *name, size_t index, unsigned origin,
                           int request, int current_request, VornHeader **out);
VornHeader *header_store_next(HeaderStore *store, unsigned origin, int request,
                              int current_request, VornHeader *previous);
