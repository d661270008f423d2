// doh.h: DNS over HTTPS. When VORNOPT_DOHURL is set, resolution sends an
// A query for the host as an HTTPS POST (an internal transfer in the same
// multi handle), waits in XFER_RESOLVE until it is done, decodes the answer
// and stores the addresses in the DNS cache. Only IPv4 is asked for. The
// resolver reaches this through web/webstate.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "web/webstate.h"

struct StringList;

// Results of the encoder and decoder.
enum DnsqResult : int {
  DNSQ_OK = 0,
  DNSQ_BAD_LABEL = 1,         // a label longer than 63 or empty, or a bad length byte
  DNSQ_SHORT = 2,             // the message ends early
  DNSQ_NAME_LOOP = 3,         // too many labels or pointers in a name
  DNSQ_TOO_SHORT = 4,         // a message below 12 bytes; the query buffer too small
  DNSQ_NO_MEMORY = 5,
  DNSQ_BAD_DATA_LENGTH = 6,   // A data not 4 bytes, AAAA data not 16 bytes
  DNSQ_TRAILING_BYTES = 7,    // bytes after the last record
  DNSQ_BAD_RCODE = 8,
  DNSQ_BAD_TYPE = 9,          // an answer of a type that was not asked
  DNSQ_BAD_CLASS = 10,        // an answer class other than IN
  DNSQ_EMPTY = 11,            // neither an address nor a CNAME
  DNSQ_BAD_ID = 12,
  DNSQ_NAME_TOO_LONG = 13,    // the query would exceed kDnsQueryMax bytes
};

inline constexpr int kDnsTypeA = 1;
inline constexpr int kDnsTypeCname = 5;
inline constexpr int kDnsTypeAaaa = 28;
inline constexpr int kDnsTypeDname = 39;
inline constexpr size_t kDnsQueryBuffer = 512;
inline constexpr size_t kDnsQueryMax = 272;     // longest query for one name
inline constexpr size_t kDohAnswerCap = 3000;   // longest answer body taken
inline constexpr size_t kDohMaxAddresses = 24;
inline constexpr size_t kDohMaxCnames = 4;
inline constexpr size_t kDohCnameCap = 256;
inline constexpr size_t kDnsNameSteps = 128;    // labels and pointers in one name

struct DohAddress {
  int type;                 // kDnsTypeA or kDnsTypeAaaa
  unsigned char bytes[16];  // 4 or 16 used
};

struct DohAnswer {
  DohAddress addresses[kDohMaxAddresses];
  size_t num_addresses;
  GrowBuffer cnames[kDohMaxCnames];  // dotted names, cap kDohCnameCap
  size_t num_cnames;
  uint32_t min_ttl;
};

void doh_answer_init(DohAnswer *answer);
void doh_answer_free(DohAnswer *answer);

// Encodes a recursive query of `type` for host into out (out_size bytes).
// *out_len is set on DNSQ_OK.
DnsqResult dns_query_encode(const char *host, int type, unsigned char *out, size_t out_size,
                            size_t *out_len);

// Decodes a response to a query of `type`. Whatever the result, only a
// DNSQ_OK answer is to be used: on a failure the answer may hold part of
// the message.
DnsqResult dns_answer_decode(const unsigned char *data, size_t len, int type, DohAnswer *answer);

struct DohState;

// One probe: the internal transfer and what it sends and receives.
struct DohProbe {
  DohState *state;             // the resolution it belongs to
  TransferHandle *transfer;    // NULL: not running or done with
  int type;                    // 0: slot unused
  unsigned char query[kDnsQueryBuffer];
  size_t query_length;
  GrowBuffer answer;           // the response body, cap kDohAnswerCap
};

// One resolution through DNS over HTTPS, owned by the transfer's request.
struct DohState {
  TransferHandle *owner;
  StringList *headers;   // "Content-Type: application/dns-message"
  DohProbe probes[2];    // A in slot 0; slot 1 stays unused
  int probes_running;
  int port;
  char *host;
};
