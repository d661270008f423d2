// doh_answer.cpp: DNS messages from a DoH server. The decoder stays inside
// the message and its limits, and says the same thing twice; a query it
// encodes for a name taken from the input has the announced length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/doh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t len = std::min(size, size_t{kDohAnswerCap});
  DohAnswer a;
  DohAnswer b;
  doh_answer_init(&a);
  doh_answer_init(&b);
  DnsqResult ra = dns_answer_decode(data, len, kDnsTypeA, &a);
  DnsqResult rb = dns_answer_decode(data, len, kDnsTypeA, &b);
  if (ra != rb || ra < DNSQ_OK || ra > DNSQ_NAME_TOO_LONG || a.num_addresses > kDohMaxAddresses ||
      a.num_cnames > kDohMaxCnames || a.num_addresses != b.num_addresses) {
    __builtin_trap();
  }
  for (size_t i = 0; i < a.num_cnames; ++i) {
    if (growbuf_length(&a.cnames[i]) >= kDohCnameCap) {
      __builtin_trap();
    }
  }
  for (size_t i = 0; i < a.num_addresses; ++i) {
    if (a.addresses[i].type != kDnsTypeA ||
        std::memcmp(a.addresses[i].bytes, b.addresses[i].bytes, 4)) {
      __builtin_trap();  // an A query takes only A data
    }
  }
  doh_answer_free(&a);
  doh_answer_free(&b);

  std::string host(reinterpret_cast<const char *>(data), std::min(size, size_t{300}));
  host = host.substr(0, host.find('\0'));
  unsigned char query[kDnsQueryBuffer];
  size_t qlen = 0;
  if (dns_query_encode(host.c_str(), kDnsTypeA, query, sizeof(query), &qlen) == DNSQ_OK) {
    bool dotted = !host.empty() && host.back() == '.';
    if (qlen != 12 + 1 + host.size() + 4 + (dotted ? 0 : 1) || qlen > kDnsQueryMax) {
      __builtin_trap();
    }
  }
  return 0;
}
