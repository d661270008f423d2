// proxy_filters.h: the filters that the SETUP filter puts below itself for
// proxies and the PROXY header: SOCKS, the HTTP CONNECT tunnel, HAProxy, and
// the HTTPS-connect set-up that may stand in front of SETUP for HTTPS.
#pragma once

#include "net/cfilter.h"
#include "vorn/vorn.h"

struct Connection;
struct DnsEntry;

// Each creates its filter and inserts it right after `at`.
VornCode socks_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
VornCode http_proxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
VornCode haproxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer);

// For an HTTPS connection: may fill the empty chain of that index itself.
// VORNE_OK with the chain still empty means "nothing done": the caller puts
// the plain SETUP filter there.
VornCode https_connect_setup(TransferHandle *xfer, Connection *conn, int sockindex,
                             DnsEntry *remote);
