// transfer_loop.h: the data phase of a transfer: the pre- and post-transfer steps,
// the data-phase set-up that protocols call once their request is out, one
// round of the transfer loop, following redirects and retries, and the
// upload buffer. Also the release calls of per-transfer state that later
// parts of the library own (DNS-over-HTTPS, wildcards, Digest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/protocol.h"
#include "engine/transfer.h"
#include "vorn/vorn.h"

// Prepares the handle before its first connect: URL present ("No URL set",
// VORNE_BAD_URL), request kind, upload size, referer, cookie/HSTS loading,
// the resolve list, information and progress reset, the request's
// credentials (req.user and friends point into the option strings).
VornCode transfer_pre(TransferHandle *xfer);
// Undoes what the pre-transfer step changed process-wide (SIGPIPE).
void transfer_post(TransferHandle *xfer);
// Called by every protocol when its request phase is done: which socket
// indexes (-1 none) the loop reads and writes, the expected size (-1
// unknown) and whether a response header is wanted (req.header_expected).
// While the handler's request head is still pending both directions use one
// socket; when the handler's body_waits says so, the write side starts
// waiting. The handler is kept as the request's (req.handler).
void transfer_setup_io(TransferHandle *xfer, int read_index, int64_t size, bool want_header,
                       int write_index);
// One round: receives what the connection has and hands it to the
// handler's readwrite and receive hooks, then fills upload data from the
// reader stack and sends it. *done
// when nothing is kept on; *come_back asks to be run again at once (the
// round stopped at its read limit). A failure is final for the transfer.
VornCode transfer_readwrite(Connection *conn, TransferHandle *xfer, bool *done,
                            bool *come_back);
// ---- For receive hooks (ProtocolHandler.receive) ----

// The engine's receive, used when a handler has none: there is no head to
// parse (header_expected is cleared) and every byte is body for the writer
// stack. Body bytes for a request that wants none fail through
// transfer_refuse_body.
VornCode transfer_receive_body(TransferHandle *xfer, Connection *conn, RecvBlock *block);
// Body bytes arrived for a request without a body: the connection is closed
// after it, the round finishes, VORNE_BAD_SERVER_REPLY.
VornCode transfer_refuse_body(TransferHandle *xfer, Connection *conn, RecvBlock *block);
// Gives the block to the handler's readwrite hook (the handler must have
// one): the bytes it took are skipped, block->stop tells whether it wants no
// more reads this round, and a download that is done stops receiving.
VornCode transfer_run_readwrite(TransferHandle *xfer, Connection *conn, RecvBlock *block);

// Follows new_url (owned by the caller) as the kind says: a redirect counts
// against VORNOPT_MAXREDIRS ("Maximum (%ld) redirects followed",
// VORNE_TOO_MANY_REDIRECTS, the target still recorded), resolves relative
// targets against the current URL, takes the next request kind from the
// request handler's follow_change and drops the request's credentials when
// the host, port or protocol changes (unless VORNOPT_LOCATIONTRUSTED). Record-only stores the target
// for VORNINFO_REDIRECT_URL and changes nothing else.
VornCode transfer_follow(TransferHandle *xfer, const char *new_url, FollowKind kind);
// When a reused connection died before anything arrived: *new_url gets a
// copy of the URL to retry (for mem_free), else NULL. After five retries in
// one operation: "Connection died, tried 5 times before giving up",
// VORNE_SEND_ERROR.
VornCode transfer_retry_check(TransferHandle *xfer, char **new_url);
// Fills up to room bytes at req.upload_fromhere from the reader stack, for
// protocols that upload through a loop of their own: line ends stay as the
// source gave them (only the transfer loop converts). On VORNE_OK *out_count
// bytes are ready and req.upload_fromhere points at the first of them (a
// framing stage may have moved it); 0 bytes with the send-paused bit set
// means the callback paused, 0 bytes otherwise that the body ended. The last
// bytes of a framed body set req.upload_done.
VornCode upload_fill_buffer(TransferHandle *xfer, size_t room, size_t *out_count);
// Allocates the upload buffer of VORNOPT_UPLOAD_BUFFERSIZE bytes once and
// records its size in upload_buffer_size.
VornCode transfer_alloc_upload_buffer(TransferHandle *xfer);
// Clears the sending bit and tells the filters that the upload is sent.
void transfer_upload_done(TransferHandle *xfer);
// False when the time condition excludes the document (and then the
// information's time-condition-unmet bit is set).
bool time_condition_met(TransferHandle *xfer, time_t document_time);
// The first VORNOPT_HEADER line whose name matches (followed by ':' or ';').
const char *custom_header_find(TransferHandle *xfer, const char *name, size_t name_len);

// ---- Per-transfer state of later parts ----
// Wildcard transfers (with the FTP handler): the pre-transfer step makes the
// state when VORNOPT_WILDCARDMATCH is on (VORNE_OUT_OF_MEMORY when it cannot)
// and starts a new chain unless the engine is restarting the handle for
// the chain's next file.
VornCode wildcard_transfer_start(TransferHandle *xfer);
void wildcard_state_free(TransferHandle *xfer);
// True while a wildcard transfer has more files to fetch; the next set-up
// then goes on with the chain.
bool wildcard_more_files(TransferHandle *xfer);
// True when a wildcard transfer is in its skip or finished state.
bool wildcard_skip_or_done(TransferHandle *xfer);
// Marks a wildcard transfer finished.
void wildcard_set_done(TransferHandle *xfer);
void digest_state_release(TransferHandle *xfer);
