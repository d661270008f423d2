// proxy_filters_stub.cpp: the proxy filters are not built in yet. A
// connection that needs one fails as not built in, with a message; the
// HTTPS-connect set-up does nothing, so HTTPS runs over the plain SETUP
// chain.
#include "net/proxy_filters.h"

#include "engine/trace.h"

// not built yet: SOCKS proxies (also as a pre-proxy).
VornCode socks_filter_insert_after(ConnFilter *, TransferHandle *xfer) {
  error_report(xfer, "SOCKS proxies are not supported in this build yet");
  return VORNE_NOT_BUILT_IN;
}

// not built yet: tunnels through an HTTP proxy (CONNECT).
VornCode http_proxy_filter_insert_after(ConnFilter *, TransferHandle *xfer) {
  error_report(xfer, "Tunnels through an HTTP proxy are not supported in this build yet");
  return VORNE_NOT_BUILT_IN;
}

// not built yet: the HAProxy PROXY line.
VornCode haproxy_filter_insert_after(ConnFilter *, TransferHandle *xfer) {
  error_report(xfer, "The HAProxy PROXY protocol is not supported in this build yet");
  return VORNE_NOT_BUILT_IN;
}

VornCode https_connect_setup(TransferHandle *, Connection *, int, DnsEntry *) { return VORNE_OK; }
