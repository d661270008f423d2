// altsvc.h: the alt-svc store. HTTPS origins announce in "Alt-Svc" response
// headers another host, port and protocol under which they can be reached;
// the store keeps those alternatives with an expiry, and connection set-up
// connects to one (as a connect-to target) when the origin has an entry of
// an allowed protocol. Only HTTP/1.1 connections exist here, so only "h1"
// entries are ever used. The store loads from and saves to a cache file.
// The engine reaches it through web/webstate.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/llist.h"
#include "web/webstate.h"

// ALPN ids, also the control bits that allow them as destinations.
enum AltSvcAlpn : uint8_t {
  ALTSVC_NONE = 0,
  ALTSVC_H1 = 8,
  ALTSVC_H2 = 16,
  ALTSVC_H3 = 32,
};
// Control bit: the cache file is only read, never written.
inline constexpr long kAltSvcReadOnlyFile = 4;

struct AltSvcEntry {
  ListElement element;  // place in AltSvcStore.entries
  char *source_host;    // origin, without brackets or a trailing dot
  char *dest_host;      // alternative, without brackets
  int64_t expires;      // seconds since the epoch
  int priority;         // kept from the cache file
  uint16_t source_port;
  uint16_t dest_port;
  AltSvcAlpn source_alpn;
  AltSvcAlpn dest_alpn;
  bool persist;
};

struct AltSvcStore {
  LinkedList entries;  // AltSvcEntry, in insertion order
  char *file;          // the cache file last loaded
  long control;        // allowed ALPN bits and kAltSvcReadOnlyFile
};

// The id of an ALPN text ("h1", any case), ALTSVC_NONE when unknown.
AltSvcAlpn altsvc_alpn_id(const char *text);
// The text of an id; "" for an unknown one.
const char *altsvc_alpn_text(AltSvcAlpn id);

// Learns from an Alt-Svc value that the origin (source ALPN, host, port)
// sent. Malformed values stop or skip an alternative; always VORNE_OK
// except for a lack of memory, which only loses entries.
VornCode altsvc_apply_header(TransferHandle *xfer, AltSvcStore *store, const char *value,
                             AltSvcAlpn source_alpn, const char *source_host,
                             uint16_t source_port);

// Takes one cache-file line at the end of the list: true when it gave an
// entry (comments, malformed lines, unknown ids, unreadable dates and a
// lack of memory give none).
bool altsvc_store_add_line(AltSvcStore *store, const char *line);

// The first live entry of the origin whose destination is among the
// allowed ids; expired entries met on the way are removed.
bool altsvc_store_lookup(AltSvcStore *store, AltSvcAlpn source_alpn, const char *source_host,
                         uint16_t source_port, AltSvcEntry **out, long allowed);
