// doh_test.cpp: the DNS query encoder and the answer decoder of DNS over
// HTTPS, and probes that leave with their owner. The probes' answers come
// from a real server in tests/e2e.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/multi.h"
#include "engine/transfer.h"
#include "web/doh.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(DohEncode, QueryBytes) {
  unsigned char out[kDnsQueryBuffer];
  size_t len = 0;
  ASSERT_EQ(dns_query_encode("a.b", kDnsTypeA, out, sizeof(out), &len), DNSQ_OK);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0,
                                          0, 1, 0, 1}));
  ASSERT_EQ(dns_query_encode("a.b.", kDnsTypeA, out, sizeof(out), &len), DNSQ_OK);
  EXPECT_EQ(len, 21u);  // a trailing dot adds no label
}

// A name of `total` characters in labels of at most 63.
std::string long_name(size_t total) {
  std::string name;
  while (name.size() < total) {
    if (!name.empty()) {
      name += '.';
    }
    name += std::string(std::min<size_t>(63, total - name.size()), 'x');
  }
  return name;
}

TEST(DohEncode, Limits) {
  unsigned char out[kDnsQueryBuffer];
  size_t len = 0;
  std::string n254 = long_name(254);
  ASSERT_EQ(n254.size(), 254u);
  EXPECT_EQ(dns_query_encode(n254.c_str(), kDnsTypeA, out, sizeof(out), &len), DNSQ_OK);
  EXPECT_EQ(len, 272u);
  std::string n255 = long_name(255);
  EXPECT_EQ(dns_query_encode(n255.c_str(), kDnsTypeA, out, sizeof(out), &len),
            DNSQ_NAME_TOO_LONG);
  EXPECT_EQ(dns_query_encode("a..b", kDnsTypeA, out, sizeof(out), &len), DNSQ_BAD_LABEL);
  EXPECT_EQ(dns_query_encode("", kDnsTypeA, out, sizeof(out), &len), DNSQ_BAD_LABEL);
  std::string label64 = std::string(64, 'x') + ".b";
  EXPECT_EQ(dns_query_encode(label64.c_str(), kDnsTypeA, out, sizeof(out), &len),
            DNSQ_BAD_LABEL);
  EXPECT_EQ(dns_query_encode("a.b", kDnsTypeA, out, 20, &len), DNSQ_TOO_SHORT);
}

// ---- Answers ----

// Builders for a response to the query of "a.b".
Bytes header(unsigned an, unsigned ns = 0, unsigned ar = 0, unsigned id = 0, unsigned rcode = 0) {
  return {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x81,
          static_cast<unsigned char>(0x80 | rcode), 0, 1, 0, static_cast<unsigned char>(an), 0,
          static_cast<unsigned char>(ns), 0, static_cast<unsigned char>(ar)};
}
const Bytes kQuestion = {1, 'a', 1, 'b', 0, 0, 1, 0, 1};
const Bytes kToName = {0xc0, 12};  // a pointer to the question's name

Bytes record(const Bytes &name, unsigned type, const Bytes &data, unsigned cls = 1) {
  Bytes r = name;
  Bytes fixed = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
                 static_cast<unsigned char>(cls >> 8), static_cast<unsigned char>(cls), 0, 0, 1, 0,
                 static_cast<unsigned char>(data.size() >> 8),
                 static_cast<unsigned char>(data.size())};
  r.insert(r.end(), fixed.begin(), fixed.end());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

const Bytes kA1 = {10, 0, 0, 1};
const Bytes kA2 = {10, 0, 0, 2};
const Bytes kCnameData = {3, 'w', 'w', 'w', 0xc0, 12};  // "www" + the question's name

struct DecodeCase {
  const char *name;
  Bytes message;
  DnsqResult rc;
  std::vector<std::string> addresses = {};
  std::vector<std::string> cnames = {};
};

std::string dotted(const DohAddress &a) {
  return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
         std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]);
}

const DecodeCase kDecodeCases[] = {
    {"OneA", cat({header(1), kQuestion, record(kToName, 1, kA1)}), DNSQ_OK, {"10.0.0.1"}},
    {"CnameThenTwoA",
     cat({header(3), kQuestion, record(kToName, 5, kCnameData), record(kToName, 1, kA1),
          record(kToName, 1, kA2)}),
     DNSQ_OK, {"10.0.0.1", "10.0.0.2"}, {"www.a.b"}},
    {"OnlyCname", cat({header(1), kQuestion, record(kToName, 5, kCnameData)}), DNSQ_OK, {},
     {"www.a.b"}},
    {"AaaaInAnAAnswer",
     cat({header(2), kQuestion, record(kToName, 1, kA1), record(kToName, 28, Bytes(16, 1))}),
     DNSQ_BAD_TYPE},
    {"NoAnswer", cat({header(0), kQuestion}), DNSQ_EMPTY},
    {"BadId", cat({header(1, 0, 0, 7), kQuestion, record(kToName, 1, kA1)}), DNSQ_BAD_ID},
    {"BadRcode", cat({header(0, 0, 0, 0, 3), kQuestion}), DNSQ_BAD_RCODE},
    {"BadClass", cat({header(1), kQuestion, record(kToName, 1, kA1, 3)}), DNSQ_BAD_CLASS},
    {"ALengthFive", cat({header(1), kQuestion, record(kToName, 1, Bytes(5, 1))}),
     DNSQ_BAD_DATA_LENGTH},
    {"CountPastTheEnd", cat({header(2), kQuestion, record(kToName, 1, kA1)}), DNSQ_SHORT},
    {"DataPastTheEnd",
     [] {
       Bytes m = cat({header(1), kQuestion, record(kToName, 1, kA1)});
       m.pop_back();
       return m;
     }(),
     DNSQ_SHORT},
    {"TrailingBytes", cat({header(1), kQuestion, record(kToName, 1, kA1), Bytes{0}}),
     DNSQ_TRAILING_BYTES},
    {"TooShort", Bytes(11, 0), DNSQ_TOO_SHORT},
    {"PointerLoopInCname",
     // The CNAME data at offset 33 points at itself.
     cat({header(1), kQuestion, record(kToName, 5, {0xc0, 33})}), DNSQ_NAME_LOOP},
    {"LabelLengthReserved", cat({header(1), kQuestion, record({0x40}, 1, kA1)}),
     DNSQ_BAD_LABEL},
    {"AuthorityAndAdditionalSkipped",
     cat({header(1, 1, 1), kQuestion, record(kToName, 1, kA1), record(kToName, 2, {0}),
          record({0}, 41, {})}),
     DNSQ_OK, {"10.0.0.1"}},
    {"AuthorityPastTheEnd", cat({header(1, 1), kQuestion, record(kToName, 1, kA1)}), DNSQ_SHORT},
};

class DohDecodeTest : public testing::TestWithParam<DecodeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, DohDecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(DohDecodeTest, Decodes) {
  const DecodeCase &c = GetParam();
  DohAnswer a;
  doh_answer_init(&a);
  ASSERT_EQ(dns_answer_decode(c.message.data(), c.message.size(), kDnsTypeA, &a), c.rc);
  if (c.rc == DNSQ_OK) {
    std::vector<std::string> addresses;
    for (size_t i = 0; i < a.num_addresses; ++i) {
      addresses.push_back(dotted(a.addresses[i]));
    }
    EXPECT_EQ(addresses, c.addresses);
    std::vector<std::string> cnames;
    for (size_t i = 0; i < a.num_cnames; ++i) {
      cnames.emplace_back(growbuf_data(&a.cnames[i]), growbuf_length(&a.cnames[i]));
    }
    EXPECT_EQ(cnames, c.cnames);
    EXPECT_EQ(a.min_ttl, c.addresses.empty() && c.cnames.empty() ? UINT32_MAX : 256u);
  }
  doh_answer_free(&a);
}

TEST(DohDecode, AtMost24AddressesKept) {
  Bytes m = header(30);
  m.insert(m.end(), kQuestion.begin(), kQuestion.end());
  for (unsigned i = 0; i < 30; ++i) {
    Bytes r = record(kToName, 1, {10, 0, 0, static_cast<unsigned char>(i)});
    m.insert(m.end(), r.begin(), r.end());
  }
  DohAnswer a;
  doh_answer_init(&a);
  ASSERT_EQ(dns_answer_decode(m.data(), m.size(), kDnsTypeA, &a), DNSQ_OK);
  EXPECT_EQ(a.num_addresses, kDohMaxAddresses);
  EXPECT_EQ(dotted(a.addresses[23]), "10.0.0.23");
  doh_answer_free(&a);
}

}  // namespace

// ---- Probes and their owner ----

namespace {

// A listening socket nobody accepts on: a probe's TLS handshake waits there.
struct SilentPeer {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, 4);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd); }
};

size_t count_transfers(const MultiHandle *m) {
  size_t n = 0;
  for (TransferHandle *x = m->first; x; x = x->next) {
    ++n;
  }
  return n;
}

// Runs the owner until it waits in XFER_RESOLVE with its probe in the multi.
TransferHandle *owner_resolving(MultiHandle *m, const SilentPeer &peer) {
  TransferHandle *x = vorn_easy_init();
  std::string doh = "https://127.0.0.1:" + std::to_string(peer.port) + "/dns-query";
  vorn_easy_setopt(x, VORNOPT_DOHURL, doh.c_str());
  vorn_easy_setopt(x, VORNOPT_URL, "http://name.test/");
  EXPECT_EQ(vorn_multi_add_handle(m, x), VORNM_OK);
  int running = 0;
  for (int i = 0; i < 5; ++i) {
    vorn_multi_perform(m, &running);
  }
  EXPECT_EQ(x->mstate, TransferState::XFER_RESOLVE);
  EXPECT_NE(x->req.doh, nullptr);
  EXPECT_EQ(count_transfers(m), 2u);  // the owner and its probe
  return x;
}

TEST(DohProbes, LeaveWithTheirOwner) {
  SilentPeer peer;
  MultiHandle *m = vorn_multi_init();
  TransferHandle *x = owner_resolving(m, peer);
  EXPECT_EQ(vorn_multi_remove_handle(m, x), VORNM_OK);
  EXPECT_EQ(x->req.doh, nullptr);
  EXPECT_EQ(count_transfers(m), 0u);
  vorn_easy_cleanup(x);

  x = owner_resolving(m, peer);
  vorn_easy_cleanup(x);  // still in the multi
  EXPECT_EQ(count_transfers(m), 0u);

  x = owner_resolving(m, peer);
  EXPECT_EQ(vorn_multi_cleanup(m), VORNM_OK);  // the multi goes first
  vorn_easy_cleanup(x);
}

}  // namespace
