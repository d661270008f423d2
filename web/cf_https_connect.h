// cf_https_connect.h: the "HTTPS-CONNECT" filter, which HTTPS's handler
// record puts at the head of a new connection that wants ALPN (its
// chain_head slot), and its context, declared so that tests can watch it.
#pragma once

#include <cstdint>

#include "net/cfilter.h"
#include "util/timevalue.h"
#include "vorn/vorn.h"

struct Connection;
struct DnsEntry;

// For an HTTPS connection that wants ALPN: pushes an HTTPS-CONNECT filter as
// the head of the empty chain of that index. VORNE_OK with the chain still
// empty means "nothing done": the caller puts the plain SETUP filter there.
// An HTTP/3-only wish is VORNE_NOT_BUILT_IN with nothing made.
VornCode https_connect_setup(TransferHandle *xfer, Connection *conn, int sockindex,
                             DnsEntry *remote);

extern const FilterType kHttpsConnectFilterType;  // "HTTPS-CONNECT"

enum HttpsConnectState : uint8_t {
  HTTPS_CONNECT_ST_INIT = 0,
  HTTPS_CONNECT_ST_RACING = 1,
  HTTPS_CONNECT_ST_SUCCESS = 2,
  HTTPS_CONNECT_ST_FAILURE = 3,
};

struct HttpsConnectAttempt {
  const char *name;  // "h3" or "h21" once started
  ConnFilter *chain;  // the attempt's own SETUP chain, or NULL
  VornCode result;    // of its last connect step
  TimeValue started;
  int reply_ms;  // -1 until its chain tells
  bool enabled;
};

struct HttpsConnectContext {
  HttpsConnectState state;
  DnsEntry *remote;  // not owned
  TimeValue started;
  VornCode result;  // kept for the failure state
  HttpsConnectAttempt h3;
  HttpsConnectAttempt h21;
  int64_t soft_wait_ms;
  int64_t hard_wait_ms;
};
