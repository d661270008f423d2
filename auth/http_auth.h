// http_auth.h: HTTP authentication towards the origin and an HTTP proxy:
// which scheme to use (Basic, Bearer, Digest, NTLM, AWS Signature Version
// 4), the challenges of a response, the authorization lines of a request,
// the decision after a 401 or 407, the fail-on-error rule, and whether
// credentials may go to the connection's host at all. The schemes
// themselves are in digest.h, ntlm.h and sigv4.h.
#pragma once

#include <cstdint>

#include "vorn/vorn.h"

struct AuthPick;
struct Connection;

// Picks the first of Negotiate, Bearer, Digest, NTLM, NTLM-WB, Basic and
// AWS SigV4 that the peer offered and the state and `mask` allow; the
// offered bits are cleared either way. False (picked VORNAUTH_PICKNONE)
// when none is left.
bool http_auth_pick_one(AuthPick *pick, uint32_t mask);

// Leaves the Authorization and Proxy-Authorization lines of the next request
// in the transfer's REQHDR_AUTHORIZATION / REQHDR_PROXY_AUTHORIZATION slots.
// tunnel: this is the CONNECT request of a proxy tunnel, which carries only
// the proxy's line. Credentials holding CR or LF are refused
// (VORNE_BAD_FUNCTION_ARGUMENT) before any line is made.
VornCode http_auth_output(TransferHandle *xfer, Connection *conn, const char *method,
                          uint8_t kind, const char *path, bool tunnel);
// The proxy's line for a CONNECT request to `authority` (host:port): a new
// text for mem_free in *line, or NULL when none is to be sent. The proxy
// filter calls this before each CONNECT and hands 407 challenges to
// http_auth_input(xfer, true, ...) and the end of the response to
// http_auth_act.
VornCode http_auth_connect_line(TransferHandle *xfer, Connection *conn, const char *authority,
                                char **line);
// One "WWW-Authenticate:" (proxy false) or "Proxy-authenticate:" value.
// Errors are only out of memory: a challenge that cannot be answered is
// left out of the offered schemes, one that refuses the credentials sent
// marks the authentication problem.
VornCode http_auth_input(TransferHandle *xfer, bool proxy, const char *value);
// Once the response headers are complete.
VornCode http_auth_act(TransferHandle *xfer);
// Marks the authentication problem when the server closes the connection
// in the middle of an NTLM handshake (a 401/407 after the challenge was
// decoded): the handshake cannot go on on another connection.
void http_auth_check_closing(TransferHandle *xfer, const Connection *conn);
// Whether an upload must be rewound before the next request or the
// connection closed instead.
VornCode http_auth_maybe_rewind(TransferHandle *xfer, Connection *conn);
// VORNOPT_FAIL and a response code that counts as a failure.
bool http_should_fail(TransferHandle *xfer);
// True when credentials (and user-set Authorization and Cookie headers) may
// go to the connection's host: this is not a redirect, the user allowed
// other hosts, or the host, port and protocol are the first request's.
bool auth_allowed_to_host(TransferHandle *xfer);
// The connection is probing for a multi-pass scheme with an empty body.
bool http_auth_negotiating(const Connection *conn);

// "service/host@realm" with the parts given (a new text for mem_free), NULL
// when neither host nor realm is given or memory runs out.
char *auth_build_spn(const char *service, const char *host, const char *realm);
// NUL, TAB, LF, VT, FF, CR, space or ','.
bool auth_is_separator(char c);

// ---- NTLM over HTTP (http_ntlm.cpp) ----

// A value whose scheme word is NTLM: its challenge message, or the bare word.
// VORNE_REMOTE_ACCESS_DENIED when the bare word refuses a handshake under
// way; a malformed challenge gives its decoding error.
VornCode http_ntlm_input(TransferHandle *xfer, bool proxy, const char *value);
// The side's NTLM line for this step of the handshake.
VornCode http_ntlm_output(TransferHandle *xfer, bool proxy);
