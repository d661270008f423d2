// http_auth.h: what the HTTP request writer and response parser need from
// HTTP authentication: the authorization lines of a request, the challenges
// of a response, the decision after a response, the fail-on-error rule, and
// whether credentials may go to the connection's host at all.
//
// No authentication scheme is built yet (http_auth_stub.cpp): no
// Authorization line is ever made, so http_auth_output answers
// VORNE_NOT_BUILT_IN (with a message) for a request that has credentials to
// send to the host or to an HTTP proxy. The host check and the
// fail-on-error rule are complete.
#pragma once

#include <cstdint>

#include "vorn/vorn.h"

struct Connection;

// Leaves the Authorization and Proxy-Authorization lines of the next request
// in the transfer's REQHDR_AUTHORIZATION / REQHDR_PROXY_AUTHORIZATION slots.
// tunnel: this is the CONNECT request of a proxy tunnel.
VornCode http_auth_output(TransferHandle *xfer, Connection *conn, const char *method,
                          uint8_t kind, const char *path, bool tunnel);
// One "WWW-Authenticate:" (proxy false) or "Proxy-authenticate:" value.
VornCode http_auth_input(TransferHandle *xfer, bool proxy, const char *value);
// Once the response headers are complete.
VornCode http_auth_act(TransferHandle *xfer);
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
