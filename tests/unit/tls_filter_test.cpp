// tls_filter_test.cpp: the "SSL" filter and the mbed TLS backend against an
// in-process server: handshakes and transfers over a transport that answers
// try-again between every byte, renegotiation, verification and its
// messages, pinning, versions, resumption, client certificates, cipher and
// curve lists, and the shared CA chains.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "util/base64.h"
#include "util/memory.h"
#include "tls/mbedtls.h"
#include "tls/tls.h"
#include "tls_fixture.h"

using tlsfix::Client;
using tlsfix::pki;
using tlsfix::ServerConfig;
using tlsfix::ServerConn;
using tlsfix::ServerOptions;

namespace {

// Takes the CA as a blob from memory, so no file is needed. The helper returns void because
// ASSERT_EQ returns from the enclosing function; a failure here therefore leaves only the helper,
// while the calling test runs on with the failure recorded. BLOB_COPY is passed because blob is a
// local that ends with this call.
void trust_test_ca(Client &c) {
  OptionBlob blob{const_cast<char *>(pki().ca.cert_pem.data()), pki().ca.cert_pem.size(),
                  BLOB_COPY};
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CACERT_BLOB, &blob), VORNE_OK);
  // No system directory: every test trusts the test CA alone.
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, static_cast<char *>(nullptr)), VORNE_OK);
}

// Byte i is (i * 131 + seed) mod 256: seed 7 gives 7, 138, 13 and so on. As 131 is odd, 256 bytes
// in a row hold each value once, so a lost, doubled or swapped piece shows up in a comparison. The
// result contains NUL bytes and must be handled by length, not as a C string.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  }
  return s;
}

// Reads the version from the live mbed TLS context, so it is meaningful after a completed
// handshake and before the client is torn down.
const char *negotiated_version(Client &c) {
  return mbedtls_ssl_get_version(static_cast<mbedtls_ssl_context *>(tls_get_internals(c.xfer, 0, 0)));
}

}  // namespace

// Every call of the transport alternates between try-again and one byte, so
// each step of the handshake, of a record write and of a record read is
// entered again at every byte boundary.
TEST(TlsFilter, ByteAtATimeHandshakeAndTransfer) {
  // The order of declaration matters here and in the tests below: the connection points to the
  // config and the client is built on the connection, and destruction in reverse order takes down
  // the client first and the config last.
  ServerConfig config;
  ServerConn server(&config);
  // 18 header bytes, 40000 of pattern and 5 of marker make 40023 bytes. A TLS record carries at
  // most 16384 bytes of plaintext, so the request needs at least three records and the 50000-byte
  // response at least four.
  const std::string request = "GET / HTTP/1.1\r\n\r\n" + pattern(40000, 7) + "[end]";
  // The blank line that other tests wait for would match here after the header, long before the
  // body is through. The marker cannot occur inside the pattern, where each byte is the one before
  // plus 131 mod 256, which no two neighbours in "[end]" fit.
  server.respond_after = "[end]";
  server.response = pattern(50000, 3);
  Client c;
  trust_test_ca(c);
  c.build(&server, true);
  ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
  EXPECT_TRUE(c.tls->connected);
  // Guards the test itself: a transport that passed whole buffers would need far fewer calls, and
  // the byte boundaries would go unexercised.
  EXPECT_GT(c.pipe.calls, 2000);
  ASSERT_EQ(c.send_all(request), VORNE_OK);
  std::string got;
  ASSERT_EQ(c.recv_all(&got), VORNE_OK);  // the close-notify ends the stream cleanly
  EXPECT_EQ(server.received.size(), request.size());
  // Sizes are compared with EXPECT_EQ for a readable number, but contents through EXPECT_TRUE, so
  // that a mismatch does not print tens of thousands of binary bytes.
  EXPECT_TRUE(server.received == request);
  EXPECT_EQ(got.size(), server.response.size());
  EXPECT_TRUE(got == server.response);
  EXPECT_EQ(server.failure, 0);
  // Starts at zero, so nonzero seconds below show that the query filled in a time and did not
  // merely return success.
  TimeValue t{};
  EXPECT_EQ(filter_query(c.tls, c.xfer, FILTER_QUERY_APPCONNECT_TIME, nullptr, &t), VORNE_OK);
  EXPECT_NE(t.seconds, 0);
}

// The server renegotiates before it answers: the client's read needs to
// write (and its writes to read); both are try-agains, not failures.
TEST(TlsFilter, RenegotiationInsideReadIsTryAgain) {
  ServerConfig config;
  ServerConn server(&config);
  server.respond_after = "\r\n\r\n";
  server.response = pattern(20000, 1);
  server.renegotiate = true;
  Client c;
  trust_test_ca(c);
  c.build(&server, true);
  ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
  ASSERT_EQ(c.send_all("GET / HTTP/1.1\r\n\r\n"), VORNE_OK);
  std::string got;
  ASSERT_EQ(c.recv_all(&got), VORNE_OK);
  // Without this check the test would also pass on a plain transfer in which no renegotiation took
  // place.
  EXPECT_TRUE(server.renegotiated);
  EXPECT_EQ(got.size(), server.response.size());
  EXPECT_TRUE(got == server.response);
  EXPECT_EQ(server.failure, 0);
}

// A blocking connect (as a STARTTLS upgrade may ask for) runs the whole
// handshake in one call.
TEST(TlsFilter, BlockingConnectFinishesInOneCall) {
  ServerConfig config;
  ServerConn server(&config);
  Client c;
  trust_test_ca(c);
  c.build(&server, true);
  // Starts as false so that the single call has to set it; there is no loop here that could finish
  // a handshake left halfway.
  bool done = false;
  ASSERT_EQ(filter_connect(c.tls, c.xfer, true, &done), VORNE_OK) << c.errbuf;
  EXPECT_TRUE(done);
  EXPECT_EQ(static_cast<TlsFilterCtx *>(c.tls->context)->state, TLS_STATE_COMPLETE);
}

// The server sends its response but no close-notify, and then the transport ends. A reader could
// not tell a cut-off response from a complete one, so the end is reported as an error, yet the
// bytes that arrived before it are still delivered.
TEST(TlsFilter, EndWithoutCloseNotifyIsAnError) {
  ServerConfig config;
  ServerConn server(&config);
  server.respond_after = "\r\n\r\n";
  server.response = "partial";
  server.close_after = false;
  Client c;
  trust_test_ca(c);
  c.build(&server, false);
  ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
  ASSERT_EQ(c.send_all("GET / HTTP/1.1\r\n\r\n"), VORNE_OK);
  // Raised only after the request is sent, so the end of the stream meets the read of the response
  // and not the handshake or the write.
  c.pipe.eof = true;
  std::string got;
  EXPECT_EQ(c.recv_all(&got), VORNE_RECV_ERROR);
  EXPECT_EQ(got, "partial");
}

// While connecting, the poll set follows the step: reading while the
// handshake waits for bytes, writing while it waits to send.
TEST(TlsFilter, PollSetFollowsTheConnectStep) {
  ServerConfig config;
  ServerConn server(&config);
  Client c;
  trust_test_ca(c);
  c.build(&server, true);
  // Not a real descriptor: nothing in this test waits on it, it only has to come back in the poll
  // set.
  c.pipe.socket = 42;
  bool saw_in = false;
  bool saw_out = false;
  // The bound turns a handshake that stalls into a failed expectation after the loop instead of a
  // hang.
  for (int i = 0; i < 2000000 && !c.tls->connected; ++i) {
    bool done = false;
    ASSERT_EQ(filter_connect(c.tls, c.xfer, false, &done), VORNE_OK) << c.errbuf;
    // A fresh set in each pass, so a count of 1 means that this one call added exactly one socket.
    PollSet ps;
    pollset_init(&ps);
    filter_adjust_pollset(c.tls, c.xfer, &ps);
    // The call to connect above may have been the one that finished the handshake, and the rule
    // checked here is about the time before that.
    if (!c.tls->connected) {
      ASSERT_EQ(ps.count, 1u);
      EXPECT_EQ(ps.sockets[0], 42);
      // Compared for equality, not tested as a bit: a set asking for both directions at once would
      // count for neither flag.
      saw_in |= ps.actions[0] == POLLSET_IN;
      saw_out |= ps.actions[0] == POLLSET_OUT;
    }
  }
  EXPECT_TRUE(c.tls->connected);
  EXPECT_TRUE(saw_in);
  EXPECT_TRUE(saw_out);
}

// ---- Verification ----

struct VerifyCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char *name;
  // A function rather than an object because the table is initialised before main runs; pki() is
  // then called from inside the test and not during static initialisation.
  const tlsfix::Identity *(*identity)();
  const char *host;
  bool verify_peer;
  bool verify_host;
  bool trust;  // trust the test CA
  VornCode want;
  // The whole text expected in the error buffer; the empty string means that success must leave no
  // message behind.
  const char *message;
};

const tlsfix::Identity *server_id() { return &pki().server; }
const tlsfix::Identity *other_id() { return &pki().other; }
const tlsfix::Identity *expired_id() { return &pki().expired; }
const tlsfix::Identity *ip_only_id() { return &pki().ip_only; }

// The rows vary one condition at a time. For example, other_name fails with a name mismatch, and
// the same certificate and host pass in other_name_no_host_check, so the name alone was the
// reason. Likewise the expired and untrusted rows have twins that pass once verify_peer is off.
// "LocalHost." covers both letter case and the trailing dot.
const VerifyCase kVerifyCases[] = {
    {"valid_name", server_id, "localhost", true, true, true, VORNE_OK, ""},
    {"upper_case_name", server_id, "LocalHost.", true, true, true, VORNE_OK, ""},
    {"valid_ip_san", server_id, "127.0.0.1", true, true, true, VORNE_OK, ""},
    {"ip_only_cert", ip_only_id, "10.1.2.3", true, true, true, VORNE_OK, ""},
    // An IP host is checked against the certificate's addresses: a trusted
    // certificate for another name or address does not do.
    {"ip_not_in_cert", ip_only_id, "127.0.0.1", true, true, true, VORNE_PEER_VERIFY_FAILED,
     "Cert verify failed: BADCERT_CN_MISMATCH"},
    {"name_cert_for_ip", other_id, "127.0.0.1", true, true, true, VORNE_PEER_VERIFY_FAILED,
     "Cert verify failed: BADCERT_CN_MISMATCH"},
    {"other_name", other_id, "localhost", true, true, true, VORNE_PEER_VERIFY_FAILED,
     "Cert verify failed: BADCERT_CN_MISMATCH"},
    {"other_name_no_host_check", other_id, "localhost", true, false, true, VORNE_OK, ""},
    {"ip_no_host_check", other_id, "127.0.0.1", true, false, true, VORNE_OK, ""},
    {"expired", expired_id, "localhost", true, true, true, VORNE_PEER_VERIFY_FAILED,
     "Cert verify failed: BADCERT_EXPIRED"},
    // Expiry is told first even when the name does not match either.
    {"expired_and_other_name", expired_id, "example.org", true, true, true,
     VORNE_PEER_VERIFY_FAILED, "Cert verify failed: BADCERT_EXPIRED"},
    {"expired_no_peer_check", expired_id, "localhost", false, true, true, VORNE_OK, ""},
    {"untrusted", server_id, "localhost", true, true, false, VORNE_PEER_VERIFY_FAILED,
     "Cert verify failed: BADCERT_NOT_TRUSTED"},
    {"untrusted_no_peer_check", server_id, "localhost", false, true, false, VORNE_OK, ""},
};

// Both TEST_P bodies below run over the whole table, so a new row is checked with direct trust and
// with the directory read late. A row appears as, for instance, Table/TlsVerify.Handshake/expired.
class TlsVerify : public testing::TestWithParam<VerifyCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TlsVerify, testing::ValuesIn(kVerifyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TlsVerify, Handshake) {
  const VerifyCase &vc = GetParam();
  ServerOptions so;
  so.identity = vc.identity();
  ServerConfig config(so);
  ServerConn server(&config);
  Client c(vc.host);
  if (vc.trust) {
    trust_test_ca(c);
  } else {
    // Both sources are cleared so that default paths on the machine cannot supply a CA and change
    // the outcome of the untrusted rows.
    vorn_easy_setopt(c.xfer, VORNOPT_CACERT, static_cast<char *>(nullptr));
    vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, static_cast<char *>(nullptr));
  }
  vorn_easy_setopt(c.xfer, VORNOPT_VERIFYPEER, vc.verify_peer ? 1L : 0L);
  // The host check is switched on with 2, whereas the peer check takes 1.
  vorn_easy_setopt(c.xfer, VORNOPT_VERIFYHOST, vc.verify_host ? 2L : 0L);
  c.build(&server, false);
  EXPECT_EQ(c.handshake(), vc.want) << c.errbuf;
  EXPECT_STREQ(c.errbuf, vc.message);
}

// The same with a CA file that does not verify the peer and the test CA (or
// nothing) in the CA directory, which is read only once the file failed:
// the results and messages are those of trusting both from the start.
TEST_P(TlsVerify, TrustedOnlyThroughTheWaitingDirectory) {
  const VerifyCase &vc = GetParam();
  // The cache outlives single connections, so chains loaded by an earlier test are dropped before
  // this one starts.
  tls_mbed_ca_cache_clear();
  ServerOptions so;
  so.identity = vc.identity();
  ServerConfig config(so);
  ServerConn server(&config);
  Client c(vc.host);
  std::string file = tlsfix::temp_file("unrelated.pem", pki().other.cert_pem);
  // For rows without trust the directory still exists and holds a file, but an empty one, so the
  // late read finds no certificate and the verdict has to stay as it was.
  std::string in_dir = tlsfix::temp_file("ca.pem", vc.trust ? pki().ca.cert_pem : "");
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CACERT, file.c_str()), VORNE_OK);
  // temp_file returns a file's path while the option wants a directory, so the last slash and what
  // follows it are cut off: /x/ca.pem becomes /x.
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, in_dir.substr(0, in_dir.rfind('/')).c_str()),
            VORNE_OK);
  vorn_easy_setopt(c.xfer, VORNOPT_VERIFYPEER, vc.verify_peer ? 1L : 0L);
  vorn_easy_setopt(c.xfer, VORNOPT_VERIFYHOST, vc.verify_host ? 2L : 0L);
  c.build(&server, false);
  EXPECT_EQ(c.handshake(), vc.want) << c.errbuf;
  EXPECT_STREQ(c.errbuf, vc.message);
  // The connection goes first and the cache after it, so that no live connection refers to a chain
  // while the cache is emptied.
  c.teardown();
  tls_mbed_ca_cache_clear();
}

TEST(TlsFilter, NoServerNameForAnIpAddress) {
  ServerConfig config;
  ServerConn server(&config);
  Client c("127.0.0.1");
  trust_test_ca(c);
  c.build(&server, false);
  ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
  // The server saw no SNI: its handshake state has no host name to offer.
  auto *ctx = static_cast<TlsFilterCtx *>(c.tls->context);
  EXPECT_EQ(ctx->peer.sni, nullptr);
  EXPECT_TRUE(ctx->peer.is_ip_address);
}

// ---- Pinning ----

std::string pin_of(const std::string &der) {
  // The pin is taken over the public key's DER form, not the certificate. The final 0 passed to
  // the hash selects SHA-256 over SHA-224; 32 digest bytes become 44 base64 characters, so with
  // the 8-character prefix a pin is 52 long.
  unsigned char digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(der.data()), der.size(), digest, 0);
  char *b64 = nullptr;
  size_t len = 0;
  base64_encode(reinterpret_cast<char *>(digest), 32, &b64, &len);
  std::string out = "sha256//" + std::string(b64, len);
  // The encoder allocated the text; it is released once its characters are in the string.
  mem_free(b64);
  return out;
}

// The certificate is valid in all three rows, so the pin alone decides. The second row puts a
// wrong pin first: one match anywhere in the semicolon-separated list is enough. The third shows
// that a trusted chain does not make up for a missing match.
TEST(TlsFilter, PinnedKeyAfterTheHandshake) {
  struct Row {
    std::string pin;
    VornCode want;
  } rows[] = {
      {pin_of(pki().server.pubkey_der), VORNE_OK},
      {pin_of(pki().other.pubkey_der) + ";" + pin_of(pki().server.pubkey_der), VORNE_OK},
      {pin_of(pki().other.pubkey_der), VORNE_PINNED_KEY_MISMATCH},
  };
  for (const Row &row : rows) {
    ServerConfig config;
    ServerConn server(&config);
    Client c;
    trust_test_ca(c);
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_PINNEDPUBKEY, row.pin.c_str()), VORNE_OK);
    c.build(&server, false);
    EXPECT_EQ(c.handshake(), row.want) << row.pin;
  }
}

// ---- Versions ----

struct VersionCase {
  const char *name;
  int server_min, server_max;  // mbed TLS minor versions: 1 = TLS 1.0 ... 3 = TLS 1.2
  // One number carries both limits: a minimum constant, optionally combined by OR with a maximum
  // constant.
  long option;                 // VORNOPT_SSLVERSION
  VornCode want;
  // Holds the negotiated version when want is VORNE_OK and the exact error text otherwise. It is
  // nullptr where the failure comes from the exchange with the server, and then only the code is
  // checked.
  const char *version_or_message;
};

const VersionCase kVersionCases[] = {
    {"default_gets_1_2", 1, 3, VORN_SSLVERSION_DEFAULT, VORNE_OK, "TLSv1.2"},
    // TLS 1.0 and 1.1 only when asked for by name.
    {"default_refuses_1_0", 1, 1, VORN_SSLVERSION_DEFAULT, VORNE_SSL_CONNECT_ERROR, nullptr},
    {"default_refuses_1_1", 2, 2, VORN_SSLVERSION_DEFAULT, VORNE_SSL_CONNECT_ERROR, nullptr},
    {"tls1_refuses_1_1", 2, 2, VORN_SSLVERSION_TLSV1, VORNE_SSL_CONNECT_ERROR, nullptr},
    {"asked_for_1_0", 1, 1, VORN_SSLVERSION_TLSV1_0, VORNE_OK, "TLSv1.0"},
    {"asked_for_1_1", 2, 2, VORN_SSLVERSION_TLSV1_1, VORNE_OK, "TLSv1.1"},
    {"max_1_0_alone", 1, 3, VORN_SSLVERSION_DEFAULT | VORN_SSLVERSION_MAX_TLSV1_0, VORNE_OK,
     "TLSv1.0"},
    {"min_1_0_max_default", 1, 3, VORN_SSLVERSION_TLSV1_0 | VORN_SSLVERSION_MAX_DEFAULT,
     VORNE_OK, "TLSv1.2"},
    {"exact_1_1", 1, 3, VORN_SSLVERSION_TLSV1_1 | VORN_SSLVERSION_MAX_TLSV1_1, VORNE_OK,
     "TLSv1.1"},
    {"max_1_1_alone", 1, 3, VORN_SSLVERSION_DEFAULT | VORN_SSLVERSION_MAX_TLSV1_1, VORNE_OK,
     "TLSv1.1"},
    {"min_above_server", 1, 1, VORN_SSLVERSION_TLSV1_2, VORNE_SSL_CONNECT_ERROR, nullptr},
    {"max_below_server", 3, 3, VORN_SSLVERSION_TLSV1_0 | VORN_SSLVERSION_MAX_TLSV1_1,
     VORNE_SSL_CONNECT_ERROR, nullptr},
    {"min_1_3", 1, 3, VORN_SSLVERSION_TLSV1_3, VORNE_SSL_CONNECT_ERROR,
     "unsupported min version passed via VORNOPT_SSLVERSION"},
    {"max_1_3", 1, 3, VORN_SSLVERSION_TLSV1_2 | VORN_SSLVERSION_MAX_TLSV1_3,
     VORNE_SSL_CONNECT_ERROR, "unsupported max version passed via VORNOPT_SSLVERSION"},
    {"max_below_min", 1, 3, VORN_SSLVERSION_TLSV1_2 | VORN_SSLVERSION_MAX_TLSV1_0,
     VORNE_SSL_CONNECT_ERROR, "VORN_SSLVERSION_MAX incompatible with VORN_SSLVERSION"},
};

class TlsVersion : public testing::TestWithParam<VersionCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TlsVersion, testing::ValuesIn(kVersionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TlsVersion, Limits) {
  const VersionCase &vc = GetParam();
  ServerOptions so;
  so.min_minor = vc.server_min;
  so.max_minor = vc.server_max;
  ServerConfig config(so);
  ServerConn server(&config);
  Client c;
  trust_test_ca(c);
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_SSLVERSION, vc.option), VORNE_OK);
  c.build(&server, false);
  // An ASSERT, since the version can be read below only if the handshake ended as expected.
  ASSERT_EQ(c.handshake(), vc.want) << c.errbuf;
  if (vc.want == VORNE_OK) {
    EXPECT_STREQ(negotiated_version(c), vc.version_or_message);
  } else if (vc.version_or_message) {
    EXPECT_STREQ(c.errbuf, vc.version_or_message);
  }
}

// ---- Sessions ----

size_t sessions_held(TransferHandle *xfer) {
  // Counts the slots in use: num_tls_sessions is the size of the array, and a slot without a
  // session is a null pointer. Each comparison adds 0 or 1.
  size_t n = 0;
  for (size_t i = 0; i < xfer->num_tls_sessions; ++i) {
    n += xfer->tls_sessions[i].session != nullptr;
  }
  return n;
}

// The client and the server's config live across both rounds while the connection is new each
// time, so the session has to survive teardown on the transfer handle. Round 0 is a full handshake
// that stores a session; round 1 resumes it, which brings the server's count to 1.
TEST(TlsFilter, SecondConnectionResumesAndReplacesTheSession) {
  ServerConfig config;
  Client c;
  trust_test_ca(c);
  void *first = nullptr;
  for (int round = 0; round < 2; ++round) {
    ServerConn server(&config);
    c.build(&server, round == 1);
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    ASSERT_EQ(sessions_held(c.xfer), 1u);
    for (size_t i = 0; i < c.xfer->num_tls_sessions; ++i) {
      if (c.xfer->tls_sessions[i].session) {
        if (round == 0) {
          // Kept purely as an address to compare in the next round. It must not be dereferenced
          // there, because the session it pointed to has been replaced.
          first = c.xfer->tls_sessions[i].session;
        } else {
          EXPECT_NE(c.xfer->tls_sessions[i].session, first);  // replaced, not added
        }
      }
    }
    c.teardown();
  }
  EXPECT_EQ(config.resumed, 1);
}

// The two checks cover different halves: an empty store shows that nothing was kept, and the
// server's count of 0 shows that nothing was offered and accepted.
TEST(TlsFilter, SessionCacheOffNeitherStoresNorResumes) {
  ServerConfig config;
  Client c;
  trust_test_ca(c);
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_SESSIONID, 0L), VORNE_OK);
  for (int round = 0; round < 2; ++round) {
    ServerConn server(&config);
    c.build(&server, false);
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    EXPECT_EQ(sessions_held(c.xfer), 0u);
    c.teardown();
  }
  EXPECT_EQ(config.resumed, 0);
}

// A session made with another cipher list (so another config) is not offered.
TEST(TlsFilter, SessionNeedsTheSameConfig) {
  ServerConfig config;
  Client c;
  trust_test_ca(c);
  const char *lists[] = {"TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256",
                         "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"};
  for (const char *list : lists) {
    ServerConn server(&config);
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CIPHERS, list), VORNE_OK);
    c.build(&server, false);
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    EXPECT_STREQ(mbedtls_ssl_get_ciphersuite(
                     static_cast<mbedtls_ssl_context *>(tls_get_internals(c.xfer, 0, 0))),
                 list);
    c.teardown();
  }
  EXPECT_EQ(config.resumed, 0);
  EXPECT_EQ(sessions_held(c.xfer), 2u);
}

// ---- Client certificates ----

TEST(TlsFilter, ClientCertificateTheServerRequires) {
  // The round without a certificate proves that the server really insists on one; otherwise the
  // success of the other round would say nothing.
  for (bool with_cert : {false, true}) {
    ServerOptions so;
    so.require_client_cert = true;
    ServerConfig config(so);
    ServerConn server(&config);
    Client c;
    trust_test_ca(c);
    if (with_cert) {
      OptionBlob cert{const_cast<char *>(pki().client.cert_pem.data()),
                      pki().client.cert_pem.size(), BLOB_COPY};
      // For PEM input, mbed TLS expects the terminating NUL to be counted in the length. size()
      // leaves it out, so the backend has to cope with a blob that ends at the last character.
      OptionBlob key{const_cast<char *>(pki().client.key_pem.data()), pki().client.key_pem.size(),
                     BLOB_COPY};  // PEM without a terminating NUL
      ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CERT_BLOB, &cert), VORNE_OK);
      ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_KEY_BLOB, &key), VORNE_OK);
    }
    c.build(&server, false);
    if (with_cert) {
      EXPECT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    } else {
      EXPECT_EQ(c.handshake(), VORNE_SSL_CONNECT_ERROR);
      EXPECT_NE(std::string(c.errbuf).find("ssl_handshake returned - mbedTLS: (-0x"),
                std::string::npos)
          << c.errbuf;
    }
  }
}

TEST(TlsFilter, ClientCertificateAndKeyFiles) {
  std::string key = tlsfix::temp_file("client.key", pki().client.key_pem);
  std::string cert = tlsfix::temp_file("client.crt", pki().client.cert_pem);
  ServerOptions so;
  so.require_client_cert = true;
  ServerConfig config(so);
  ServerConn server(&config);
  Client c;
  trust_test_ca(c);
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CERT, cert.c_str()), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_KEY, key.c_str()), VORNE_OK);
  c.build(&server, false);
  EXPECT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
}

// ---- Files that cannot be used ----

TEST(TlsFilter, UnusableFilesAreReported) {
  struct Row {
    int option;
    const char *file;
    VornCode want;
    // Stops at "(-0x" so that the test fixes the wording and the path, but not mbed TLS's own
    // error number.
    const char *prefix;
  } rows[] = {
      {VORNOPT_CACERT, "/nonexistent/ca.pem", VORNE_CA_FILE_BAD,
       "Error reading ca cert file /nonexistent/ca.pem - mbedTLS: (-0x"},
      {VORNOPT_CERT, "/nonexistent/c.pem", VORNE_SSL_CERT_PROBLEM,
       "Error reading client cert file /nonexistent/c.pem - mbedTLS: (-0x"},
      {VORNOPT_KEY, "/nonexistent/k.pem", VORNE_SSL_CERT_PROBLEM,
       "Error reading private key /nonexistent/k.pem - mbedTLS: (-0x"},
      {VORNOPT_CRLFILE, "/nonexistent/crl.pem", VORNE_CRL_FILE_BAD,
       "Error reading CRL file /nonexistent/crl.pem - mbedTLS: (-0x"},
      {VORNOPT_CAPATH, "/nonexistent-dir", VORNE_CA_FILE_BAD,
       "Error reading ca cert path /nonexistent-dir - mbedTLS: (-0x"},
  };
  for (const Row &row : rows) {
    ServerConfig config;
    ServerConn server(&config);
    Client c;
    // Cleared for each row, including the CA file row that skips trust_test_ca, so that no default
    // directory plays a part.
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, static_cast<char *>(nullptr)), VORNE_OK);
    ASSERT_EQ(vorn_easy_setopt(c.xfer, row.option, row.file), VORNE_OK);
    if (row.option != VORNOPT_CACERT) {
      trust_test_ca(c);
      // trust_test_ca has just set the directory to null, so the row's path is set a second time;
      // without this the row would connect successfully.
      if (row.option == VORNOPT_CAPATH) {
        ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, row.file), VORNE_OK);
      }
    }
    c.build(&server, false);
    EXPECT_EQ(c.handshake(), row.want) << row.file;
    // rfind with position 0 looks at the very start only, which makes this a test for a prefix.
    EXPECT_EQ(std::string(c.errbuf).rfind(row.prefix, 0), 0u) << c.errbuf;
  }
}

// With peer verification off nothing trusted is read: neither an unreadable
// CA directory nor a missing CA file is told.
TEST(TlsFilter, NothingTrustedIsReadWithoutVerification) {
  ServerConfig config;
  ServerConn server(&config);
  Client c;
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, "/nonexistent-dir"), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CACERT, "/nonexistent/ca.pem"), VORNE_OK);
  // The same two paths make the handshake fail in UnusableFilesAreReported; switching off this one
  // option is what turns them into a success with an empty error buffer.
  ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_VERIFYPEER, 0L), VORNE_OK);
  c.build(&server, false);
  EXPECT_EQ(c.handshake(), VORNE_OK);
  EXPECT_STREQ(c.errbuf, "");
}

// ---- Cipher, curve and issuer settings ----

struct ListCase {
  const char *name;
  int option;
  const char *value;
  VornCode want;
  // An empty string demands an empty buffer; nullptr marks a failure inside the handshake, for
  // which just the general mbed TLS prefix is compared.
  const char *message;
};

// Suite names match regardless of case, and curve lists may be split by colons or commas. One
// unknown name refuses the whole list, even after a good one: in "secp256r1,P-999" the message
// names P-999 alone.
const ListCase kListCases[] = {
    {"cipher_known", VORNOPT_CIPHERS, "tls-ecdhe-ecdsa-with-aes-128-gcm-sha256", VORNE_OK, ""},
    {"cipher_unknown", VORNOPT_CIPHERS, "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256:NOPE",
     VORNE_NOT_BUILT_IN, "Cipher suite not available with mbedTLS: NOPE"},
    {"curves_known", VORNOPT_CURVES, "x25519:secp256r1", VORNE_OK, ""},
    {"curves_unknown", VORNOPT_CURVES, "secp256r1,P-999", VORNE_NOT_BUILT_IN,
     "Curve not available with mbedTLS: P-999"},
    // The server's key is on P-256, which this list leaves out.
    {"curves_exclude_server_key", VORNOPT_CURVES, "secp384r1", VORNE_SSL_CONNECT_ERROR, nullptr},
    {"issuer", VORNOPT_ISSUERCERT, "/etc/hostname", VORNE_NOT_BUILT_IN,
     "Issuer certificate checks are not available with mbedTLS"},
};

class TlsLists : public testing::TestWithParam<ListCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TlsLists, testing::ValuesIn(kListCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TlsLists, AppliedOrRefused) {
  const ListCase &lc = GetParam();
  ServerConfig config;
  ServerConn server(&config);
  Client c;
  trust_test_ca(c);
  ASSERT_EQ(vorn_easy_setopt(c.xfer, lc.option, lc.value), VORNE_OK);
  c.build(&server, false);
  EXPECT_EQ(c.handshake(), lc.want) << c.errbuf;
  if (lc.message) {
    EXPECT_STREQ(c.errbuf, lc.message);
  } else {
    EXPECT_EQ(std::string(c.errbuf).rfind("ssl_handshake returned - mbedTLS: (-0x", 0), 0u)
        << c.errbuf;
  }
}

// Without named curves the fast groups lead and every other group mbed TLS
// supports follows once; named curves are offered as named.
TEST(TlsFilter, OffersTheFastGroupsFirstUnlessCurvesAreNamed) {
  // The library's own list, ended by MBEDTLS_ECP_DP_NONE, serves as the reference, so the test
  // follows whichever curves the linked mbed TLS was built with.
  std::vector<mbedtls_ecp_group_id> supported;
  for (const mbedtls_ecp_group_id *g = mbedtls_ecp_grp_id_list(); *g != MBEDTLS_ECP_DP_NONE; ++g) {
    supported.push_back(*g);
  }
  // The cast gives both elements the same type; a bare nullptr beside a string literal would not
  // let the list's type be deduced.
  for (const char *named : {static_cast<const char *>(nullptr), "secp256r1:x25519"}) {
    SCOPED_TRACE(named ? named : "default");
    ServerConfig config;
    ServerConn server(&config);
    Client c;
    trust_test_ca(c);
    if (named) {
      ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CURVES, named), VORNE_OK);
    }
    c.build(&server, false);
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    auto *ssl = static_cast<mbedtls_ssl_context *>(tls_get_internals(c.xfer, 0, 0));
    std::vector<mbedtls_ecp_group_id> offered;
    for (const mbedtls_ecp_group_id *g = ssl->conf->curve_list; *g != MBEDTLS_ECP_DP_NONE; ++g) {
      offered.push_back(*g);
    }
    if (named) {
      EXPECT_EQ(offered, (std::vector{MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519}));
      continue;
    }
    // Has to hold before three elements are copied from the front below.
    ASSERT_GE(offered.size(), 3u);
    EXPECT_EQ(std::vector(offered.begin(), offered.begin() + 3),
              (std::vector{MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                           MBEDTLS_ECP_DP_SECP384R1}));
    // Sorting copies the question down to membership: equal sorted lists mean that no group is
    // missing and none is offered twice. The order of the first three was checked before this.
    std::vector<mbedtls_ecp_group_id> sorted_offered = offered;
    std::sort(sorted_offered.begin(), sorted_offered.end());
    std::sort(supported.begin(), supported.end());
    EXPECT_EQ(sorted_offered, supported);
  }
}

// Without a named cipher list the ChaCha20-Poly1305 suites lead and every
// other suite mbed TLS offers follows once in its own order; a named list is
// offered as named.
TEST(TlsFilter, OffersChaChaSuitesFirstUnlessCiphersAreNamed) {
  auto is_chacha = [](int id) {
    // The lookup is dereferenced directly, which works because the ids passed in come from mbed
    // TLS's own suite list.
    return mbedtls_ssl_ciphersuite_from_id(id)->cipher == MBEDTLS_CIPHER_CHACHA20_POLY1305;
  };
  std::vector<int> chacha, rest;
  // The list ends with a 0. Splitting it in one pass keeps the library's order within each half,
  // so joining the halves gives the exact sequence expected by default.
  for (const int *id = mbedtls_ssl_list_ciphersuites(); *id; ++id) {
    (is_chacha(*id) ? chacha : rest).push_back(*id);
  }
  // With no such suite compiled in, the expected order would equal the library's own and the test
  // would prove nothing.
  ASSERT_FALSE(chacha.empty());
  std::vector<int> want = chacha;
  want.insert(want.end(), rest.begin(), rest.end());
  // Names the ChaCha suite second on purpose: if the default reordering were also applied to named
  // lists, it would move to the front and the comparison would fail.
  const char *named = "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256:TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256";
  for (const char *list : {static_cast<const char *>(nullptr), named}) {
    SCOPED_TRACE(list ? list : "default");
    ServerConfig config;
    ServerConn server(&config);
    Client c;
    trust_test_ca(c);
    if (list) {
      ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CIPHERS, list), VORNE_OK);
    }
    c.build(&server, false);
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    auto *ssl = static_cast<mbedtls_ssl_context *>(tls_get_internals(c.xfer, 0, 0));
    std::vector<int> offered;
    // This mbed TLS keeps one suite list per minor version; minor version 3 is TLS 1.2.
    for (const int *id = ssl->conf->ciphersuite_list[MBEDTLS_SSL_MINOR_VERSION_3]; *id; ++id) {
      offered.push_back(*id);
    }
    if (list) {
      EXPECT_EQ(offered,
                (std::vector{mbedtls_ssl_get_ciphersuite_id("TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"),
                             mbedtls_ssl_get_ciphersuite_id(
                                 "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256")}));
    } else {
      EXPECT_EQ(offered, want);
    }
  }
}

// ---- Shared CA chains ----

mbedtls_x509_crt *ca_chain_of(Client &c) {
  // The chain is reached through the connection's config, so this must be called while the client
  // is still connected.
  auto *ssl = static_cast<mbedtls_ssl_context *>(tls_get_internals(c.xfer, 0, 0));
  return ssl->conf->ca_chain;
}

TEST(TlsFilter, CaFileIsParsedOncePerVersion) {
  tls_mbed_ca_cache_clear();
  std::string ca = tlsfix::temp_file("ca.pem", pki().ca.cert_pem);
  ServerConfig config;
  // The result goes out through a pointer because ASSERT_EQ needs a function returning void.
  // Client and server end with each call, so the caller may compare the chain addresses but not
  // read through them.
  auto connect = [&](mbedtls_x509_crt **chain) {
    ServerConn server(&config);
    Client c;
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CACERT, ca.c_str()), VORNE_OK);
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, static_cast<char *>(nullptr)), VORNE_OK);
    c.build(&server, false);
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    *chain = ca_chain_of(c);
  };
  mbedtls_x509_crt *a = nullptr;
  mbedtls_x509_crt *b = nullptr;
  mbedtls_x509_crt *d = nullptr;
  connect(&a);
  connect(&b);
  // The same address after the first connection has gone means that the cache kept the parsed
  // chain and handed it out again.
  EXPECT_EQ(a, b);
  EXPECT_EQ(tls_mbed_ca_cache_entries(), 1u);
  // A changed file is parsed again.
  struct utimbuf times = {1000000000, 1000000000};
  // Changes the file's times and leaves its bytes alone. The count of 1 after the next connection
  // shows that a changed file does not leave a second entry behind for the same path.
  ASSERT_EQ(utime(ca.c_str(), &times), 0);
  connect(&d);
  EXPECT_EQ(tls_mbed_ca_cache_entries(), 1u);
  tls_mbed_ca_cache_clear();
  EXPECT_EQ(tls_mbed_ca_cache_entries(), 0u);
}

// A CA file that verifies the peer is all that is read: the directory is
// opened (one that cannot be opened fails as ever) but not parsed.
TEST(TlsFilter, CaDirectoryWaitsWhileTheCaFileVerifies) {
  tls_mbed_ca_cache_clear();
  std::string ca = tlsfix::temp_file("ca.pem", pki().ca.cert_pem);
  std::string in_dir = tlsfix::temp_file("other.pem", pki().other.cert_pem);
  std::string dir = in_dir.substr(0, in_dir.rfind('/'));
  for (const char *capath : {dir.c_str(), "/nonexistent-dir"}) {
    SCOPED_TRACE(capath);
    ServerConfig config;
    ServerConn server(&config);
    Client c;
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CACERT, ca.c_str()), VORNE_OK);
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, capath), VORNE_OK);
    c.build(&server, false);
    // Compares addresses, not text: the list holds the very pointer that dir.c_str() returned, and
    // dir is not modified in between.
    if (capath != dir.c_str()) {
      EXPECT_EQ(c.handshake(), VORNE_CA_FILE_BAD);
      EXPECT_EQ(std::string(c.errbuf).rfind("Error reading ca cert path /nonexistent-dir", 0), 0u)
          << c.errbuf;
      continue;
    }
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    mbedtls_x509_crt *chain = ca_chain_of(c);
    EXPECT_EQ(chain->next, nullptr);  // the file's CA alone
    // The directory has no entry of its own, which is the second sign, beside the
    // single-certificate chain, that its contents were not parsed.
    EXPECT_EQ(tls_mbed_ca_cache_entries(), 1u);
  }
  tls_mbed_ca_cache_clear();
}

// A CA blob that does not verify the peer is used together with the
// directory's shared chain, read for it; the shared chain survives the
// connection that linked it and serves the next one.
TEST(TlsFilter, CaBlobWithSharedDirectory) {
  tls_mbed_ca_cache_clear();
  std::string ca = tlsfix::temp_file("ca.pem", pki().ca.cert_pem);
  std::string dir = ca.substr(0, ca.rfind('/'));
  // The second round is the real test: if the first connection had freed the shared chain along
  // with its own blob certificate, this handshake would use released memory.
  for (int round = 0; round < 2; ++round) {
    ServerConfig config;
    ServerConn server(&config);
    Client c;
    OptionBlob blob{const_cast<char *>(pki().other.cert_pem.data()), pki().other.cert_pem.size(),
                    BLOB_COPY};
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CACERT_BLOB, &blob), VORNE_OK);
    ASSERT_EQ(vorn_easy_setopt(c.xfer, VORNOPT_CAPATH, dir.c_str()), VORNE_OK);
    c.build(&server, false);
    ASSERT_EQ(c.handshake(), VORNE_OK) << c.errbuf;
    mbedtls_x509_crt *chain = ca_chain_of(c);
    ASSERT_NE(chain->next, nullptr);  // the blob's certificate, then the directory's CA
  }
  // The one entry after two rounds is the directory's chain; the blob's certificate adds none.
  EXPECT_EQ(tls_mbed_ca_cache_entries(), 1u);
  tls_mbed_ca_cache_clear();
}

// The library's random numbers come from the backend's generator.
TEST(TlsFilter, RandomSourceIsTheBackend) {
  // The two buffers are filled by separate calls without a transfer handle. For 2000 random bytes
  // an accidental match is practically impossible, so equality would mean a repeating source.
  unsigned char a[2000];
  unsigned char b[2000];
  ASSERT_EQ(tls_random(nullptr, a, sizeof(a)), VORNE_OK);
  ASSERT_EQ(tls_random(nullptr, b, sizeof(b)), VORNE_OK);
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  char text[64];
  ASSERT_GT(tls_version_text(text, sizeof(text)), 0u);
  // Fixes the major version at 2 and leaves the rest open, so a minor update of the library does
  // not break the test.
  EXPECT_EQ(std::string(text).rfind("mbedTLS/2.", 0), 0u) << text;
}
