// send_all.h: sending a whole request on the transfer's first socket from a
// protocol's do operation, for the protocols that send once and then only
// read (DICT, GOPHER) and for the TELNET session.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// Called with each piece as soon as it was sent; a failure stops the sending.
using SentPieceFunction = VornCode (*)(TransferHandle *xfer, const char *piece, size_t len);

// Sends every byte of data through socket index 0's filter chain. While the
// socket takes no more, waits until it is writable for at most the time the
// transfer has left (without a time limit, as long as it takes). Results:
// VORNE_OK; VORNE_OPERATION_TIMEDOUT when the time ran out; VORNE_SEND_ERROR
// when the wait failed; the send's or on_sent's own failure. on_sent may be
// NULL.
VornCode send_all_blocking(TransferHandle *xfer, const char *data, size_t len,
                           SentPieceFunction on_sent);
