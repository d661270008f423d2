// cf_happy.h: the "HAPPY-EYEBALLS" filter. It races connection attempts over
// the addresses of a resolved entry, one attempt per address family, each
// attempt making a socket filter per address in turn, and turns into a plain
// pass-through once one of them has connected: the winner's socket filter
// then becomes its next filter.
#pragma once

#include <cstdint>

#include "net/cfilter.h"
#include "util/timevalue.h"
#include "vorn/vorn.h"

struct AddrInfo;
struct Connection;
struct DnsEntry;

// Makes an unconnected socket filter for one address (the transport create
// functions of cf_socket.h have this shape). VORNE_OUT_OF_MEMORY leaves
// nothing allocated.
using TransportCreateFunction = VornCode (*)(ConnFilter **out, TransferHandle *xfer,
                                             Connection *conn, const AddrInfo *ai,
                                             uint8_t transport);

enum HappyState : uint8_t {
  HAPPY_STATE_INIT = 0,
  HAPPY_STATE_CONNECTING = 1,
  HAPPY_STATE_DONE = 2,
};

// ConnectAttempt.flags.
enum : uint8_t {
  ATTEMPT_STARTED = 0x01,
  ATTEMPT_DONE = 0x02,          // no address left, or given up
  ATTEMPT_CONNECTED = 0x04,
  ATTEMPT_INCONCLUSIVE = 0x08,  // an address ran out of time: worth one more round
  ATTEMPT_RETRIED = 0x10,       // that round was made
};

// The attempt of one address family.
struct ConnectAttempt {
  const char *name;  // "ipv4" for IPv4, "ip" otherwise
  const AddrInfo *first;
  const AddrInfo *current;
  int family;  // 0 for "any"
  TransportCreateFunction create;
  ConnFilter *sub;  // the socket filter (chain) being connected
  const ConnectAttempt *after;  // must be done before this one may start (may be NULL)
  int64_t delay_ms;    // start at the latest this long after the context's start
  TimeValue started;   // when the current address was started
  int64_t timeout_ms;  // allowed for the current address
  int timer_id;        // TIMER_FIRST_FAMILY_ATTEMPT or TIMER_SECOND_FAMILY_ATTEMPT
  VornCode result;     // of the current address
  int error;           // system error number of the last failure
  uint8_t flags;       // ATTEMPT_*
};

struct HappyEyeballsCtx {
  uint8_t transport;
  TransportCreateFunction create;
  const DnsEntry *remote;
  HappyState state;
  ConnectAttempt *attempts[2];
  ConnectAttempt *winner;  // the attempt that connected, until its chain is linked in
  TimeValue started;
};

extern const FilterType kHappyEyeballsFilterType;

// Creates a "HAPPY-EYEBALLS" filter racing the addresses of `remote` with
// sockets made by `create`, and inserts it right after `at`. The entry must
// outlive the filter's connecting (the connection holds it).
// VORNE_OUT_OF_MEMORY leaves nothing allocated and the chain unchanged.
VornCode happy_eyeballs_insert_after(ConnFilter *at, TransferHandle *xfer,
                                     TransportCreateFunction create, uint8_t transport,
                                     const DnsEntry *remote);
