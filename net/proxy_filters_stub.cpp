// proxy_filters_stub.cpp: the proxy filters are not built in yet. A
// connection that needs one fails as not built in; the HTTPS-connect set-up
// does nothing, so HTTPS runs over the plain SETUP chain.
#include "net/proxy_filters.h"

VornCode socks_filter_insert_after(ConnFilter *, TransferHandle *) { return VORNE_NOT_BUILT_IN; }

VornCode http_proxy_filter_insert_after(ConnFilter *, TransferHandle *) {
  return VORNE_NOT_BUILT_IN;
}

VornCode haproxy_filter_insert_after(ConnFilter *, TransferHandle *) {
  return VORNE_NOT_BUILT_IN;
}

VornCode https_connect_setup(TransferHandle *, Connection *, int, DnsEntry *) { return VORNE_OK; }
