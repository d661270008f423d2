// tls_config_test.cpp: the per-connection TLS config (matching for reuse,
// cloning under allocation failure, the verify update), the version check,
// peer names and the backend choice.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "alloc_fail.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "tls/tls.h"

namespace {

// The tests build TLS configs by hand or through a transfer handle, then check how they are
// matched, cloned, attached to a connection and used by the TLS filters. A connection may be
// reused only if its config matches the transfer's, so the match tests change one setting at a
// time. Sweeps repeat an operation with failing allocations and check that a failure leaves
// nothing half built. The connection tests share a small fixture that owns one transfer and one
// connection and releases them in a fixed order.
char kCaPath[] = "/etc/ssl/certs";
char kCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
char kIssuer[] = "/tmp/issuer.pem";
char kCert[] = "/tmp/client.pem";
char kCiphers[] = "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256";
char kCiphers13[] = "TLS_AES_128_GCM_SHA256";
char kPinned[] = "sha256//AAAA";
char kCrl[] = "/tmp/list.crl";
char kCurves[] = "x25519";
char kBlobBytes[] = "blob bytes";
// The length is 10, the characters of the text without its NUL, so a blob is compared and copied
// by length and not as a string.
OptionBlob kBlob{kBlobBytes, 10, BLOB_NOCOPY};

// Every field set, so that a clone has something to copy everywhere.
TlsConnConfig full_config() {
  // Fields not set below stay zero or false. verify_status is one of them, which is why its row in
  // the match table turns it on.
  TlsConnConfig c{};
  c.ca_path = kCaPath;
  c.ca_file = kCaFile;
  c.issuer_cert = kIssuer;
  c.client_cert = kCert;
  c.cipher_list = kCiphers;
  c.cipher_list13 = kCiphers13;
  c.pinned_key = kPinned;
  c.crl_file = kCrl;
  // The three blob fields share one object here, yet a clone must give each its own copy.
  c.cert_blob = &kBlob;
  c.ca_blob = &kBlob;
  c.issuer_blob = &kBlob;
  c.curves = kCurves;
  c.ssl_options = 3;
  c.version_max = VORN_SSLVERSION_MAX_TLSV1_2;
  c.version = VORN_SSLVERSION_TLSV1_1;
  c.verify_peer = true;
  c.verify_host = true;
  c.session_id = true;
  return c;
}

// change is applied to one of two equal configs, so match tells whether that single field counts
// for reuse.
struct MatchCase {
  const char *name;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*change)(TlsConnConfig *c);
  bool match;
};

char kUpperCaFile[] = "/ETC/ssl/certs/ca-certificates.crt";
char kLowerCiphers[] = "tls-ecdhe-rsa-with-aes-128-gcm-sha256";
char kUpperPinned[] = "SHA256//AAAA";
char kLowerPinned[] = "sha256//aaaa";
char kUpperCrl[] = "/TMP/list.crl";
char kUpperCurves[] = "X25519";
// This blob has the same length and another last byte, so only a comparison of the contents can
// tell it apart.
char kOtherBytes[] = "blob bytez";
OptionBlob kOtherBlob{kOtherBytes, 10, BLOB_NOCOPY};
// These are the same bytes with a length one shorter, so a comparison that ignored the length
// would miss the difference.
OptionBlob kShortBlob{kBlobBytes, 9, BLOB_NOCOPY};
char kSameCaFile[] = "/etc/ssl/certs/ca-certificates.crt";  // equal text, another pointer

// Each row but the first changes one field. A setting that affects the handshake or the checks and
// is left out of the match would let a transfer use a connection made under other rules, so a new
// field of that kind needs a row here.
const MatchCase kMatchCases[] = {
    {"identical", [](TlsConnConfig *) {}, true},
    {"same_text_other_copy", [](TlsConnConfig *c) { c->ca_file = kSameCaFile; }, true},
    // The session-cache bit takes no part.
    {"session_bit", [](TlsConnConfig *c) { c->session_id = false; }, true},
    {"version", [](TlsConnConfig *c) { c->version = VORN_SSLVERSION_TLSV1_2; }, false},
    {"version_max", [](TlsConnConfig *c) { c->version_max = VORN_SSLVERSION_MAX_DEFAULT; }, false},
    {"ssl_options", [](TlsConnConfig *c) { c->ssl_options = 2; }, false},
    {"verify_peer", [](TlsConnConfig *c) { c->verify_peer = false; }, false},
    {"verify_host", [](TlsConnConfig *c) { c->verify_host = false; }, false},
    {"verify_status", [](TlsConnConfig *c) { c->verify_status = true; }, false},
    {"cert_blob_bytes", [](TlsConnConfig *c) { c->cert_blob = &kOtherBlob; }, false},
    {"ca_blob_length", [](TlsConnConfig *c) { c->ca_blob = &kShortBlob; }, false},
    {"issuer_blob_absent", [](TlsConnConfig *c) { c->issuer_blob = nullptr; }, false},
    {"ca_path_absent", [](TlsConnConfig *c) { c->ca_path = nullptr; }, false},
    // Every text is compared exactly: letter case counts.
    {"ca_file_case", [](TlsConnConfig *c) { c->ca_file = kUpperCaFile; }, false},
    {"issuer_text", [](TlsConnConfig *c) { c->issuer_cert = kCrl; }, false},
    {"client_cert", [](TlsConnConfig *c) { c->client_cert = nullptr; }, false},
    {"cipher_case", [](TlsConnConfig *c) { c->cipher_list = kLowerCiphers; }, false},
    {"cipher13", [](TlsConnConfig *c) { c->cipher_list13 = nullptr; }, false},
    {"pinned_prefix_case", [](TlsConnConfig *c) { c->pinned_key = kUpperPinned; }, false},
    {"pinned_hash_case", [](TlsConnConfig *c) { c->pinned_key = kLowerPinned; }, false},
    {"crl_case", [](TlsConnConfig *c) { c->crl_file = kUpperCrl; }, false},
    {"curves_case", [](TlsConnConfig *c) { c->curves = kUpperCurves; }, false},
};

class TlsConfigMatch : public testing::TestWithParam<MatchCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TlsConfigMatch, testing::ValuesIn(kMatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TlsConfigMatch, BothWays) {
  TlsConnConfig a = full_config();
  TlsConnConfig b = full_config();
  GetParam().change(&b);
  EXPECT_EQ(tls_config_match(&a, &b), GetParam().match);
  // The swapped call catches a comparison that looks at only one side, for instance when a text is
  // null in just one config.
  EXPECT_EQ(tls_config_match(&b, &a), GetParam().match);
}

TEST(TlsConfig, TwoAbsentValuesAreEqual) {
  TlsConnConfig a{};
  TlsConnConfig b{};
  EXPECT_TRUE(tls_config_match(&a, &b));
  // The variant for connection configs takes null pointers: two absent configs agree, and one
  // absent config differs from any present one.
  EXPECT_TRUE(tls_conn_config_match(nullptr, nullptr));
  EXPECT_FALSE(tls_conn_config_match(&a, nullptr));
}

TEST(TlsConfig, CloneCopiesEverythingAndMatches) {
  TlsConnConfig source = full_config();
  TlsConnConfig copy{};
  ASSERT_TRUE(tls_config_clone(&source, &copy));
  EXPECT_TRUE(tls_config_match(&source, &copy));
  // Different pointers with equal contents prove a deep copy, so the clone can outlive its source.
  EXPECT_NE(copy.ca_file, source.ca_file);
  EXPECT_NE(copy.ca_blob->data, source.ca_blob->data);
  // The source blob is marked BLOB_NOCOPY, but the clone owns its bytes and must say so.
  EXPECT_EQ(copy.ca_blob->flags, BLOB_COPY);
  EXPECT_TRUE(copy.session_id);
  tls_config_free(&copy);
  // Freeing also clears the pointers, so the config holds no dangling text afterwards.
  EXPECT_EQ(copy.ca_file, nullptr);
  EXPECT_EQ(copy.ca_blob, nullptr);
}

TEST(TlsConfig, CloneSweepLeavesNothingBehind) {
  TlsConnConfig source = full_config();
  // The callback returns 0 for success, the error code for a clean failure, and -1 when a rule is
  // broken.
  long points = alloc_test::sweep([&] {
    TlsConnConfig copy{};
    VornCode rc = tls_conn_config_clone(&source, &copy);
    bool empty = copy.ca_path == nullptr && copy.curves == nullptr && copy.cert_blob == nullptr;
    if (rc != VORNE_OK && !empty) {
      return -1;  // a failed clone leaves the target empty
    }
    // This runs after success and failure alike, so a finished round holds no memory.
    tls_config_free(&copy);
    return static_cast<int>(rc);
  });
  // Each blob takes a single allocation for its header and bytes together, which gives 3 + 9 = 12.
  // A further copied field that is set in full_config changes this count.
  EXPECT_EQ(points, 12);  // three blobs and nine texts
}

// ---- Connection configs ----

struct Handle {
  // The connection points into the host array of this object, so the object must stay where it is
  // while the connection is in use.
  Handle() : xfer(vorn_easy_init()), conn(std::make_unique<Connection>()) {
    conn->host.name = host;
    conn->host.dispname = host;
    conn->remote_port = conn->port = 443;
    conn->handler = scheme_lookup("HTTPS");
  }
  ~Handle() {
    // The TLS configs go first, while the connection still exists. The transfer is then detached,
    // so its cleanup does not meet a connection that belongs to the test; conn itself is destroyed
    // after this body.
    tls_conn_config_free(conn.get());
    xfer->conn = nullptr;
    vorn_easy_cleanup(xfer);
  }
  TransferHandle *xfer;
  std::unique_ptr<Connection> conn;
  char host[16] = "example.com";
};

TEST(TlsConnConfig, InitSweepAndMatch) {
  Handle h;
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_CIPHERS, kCiphers), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_PROXYCRLFILE, kCrl), VORNE_OK);
  alloc_test::sweep([&] {
    VornCode rc = tls_conn_config_init(h.xfer, h.conn.get());
    // A failure must leave neither config behind, even if the one for the origin was already
    // complete when the one for the proxy failed.
    if (rc != VORNE_OK && (h.conn->tls_config || h.conn->proxy_tls_config)) {
      return -1;
    }
    tls_conn_config_free(h.conn.get());
    return static_cast<int>(rc);
  });
  // The sweep frees the configs in every round, so they are made once more for the checks below.
  ASSERT_EQ(tls_conn_config_init(h.xfer, h.conn.get()), VORNE_OK);
  // The CA defaults and the options reached both configs.
  EXPECT_STREQ(h.conn->tls_config->ca_file, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(h.conn->tls_config->ca_path, "/etc/ssl/certs");
  EXPECT_STREQ(h.conn->tls_config->cipher_list, kCiphers);
  EXPECT_STREQ(h.conn->proxy_tls_config->crl_file, kCrl);
  // The plain cipher option reaches only the origin's config; the proxy has settings of its own.
  EXPECT_EQ(h.conn->proxy_tls_config->cipher_list, nullptr);
  EXPECT_TRUE(h.conn->tls_config->verify_peer);
  EXPECT_TRUE(h.conn->tls_config->verify_host);
  EXPECT_TRUE(tls_config_match_conn(h.xfer, h.conn.get(), false));
  EXPECT_TRUE(tls_config_match_conn(h.xfer, h.conn.get(), true));
  // Another cipher list (mbed TLS applies it) keeps a transfer off the connection.
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_CIPHERS, kLowerCiphers), VORNE_OK);
  EXPECT_FALSE(tls_config_match_conn(h.xfer, h.conn.get(), false));
  // Only the origin's ciphers changed, so the proxy config still matches.
  EXPECT_TRUE(tls_config_match_conn(h.xfer, h.conn.get(), true));
  // The session-cache option changes nothing for reuse.
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_CIPHERS, kCiphers), VORNE_OK);
  // The ciphers are back to their first value, which leaves the session option as the only
  // difference.
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_SESSIONID, 0L), VORNE_OK);
  EXPECT_TRUE(tls_config_match_conn(h.xfer, h.conn.get(), false));
}

TEST(TlsConnConfig, NoConfigNeverMatches) {
  Handle h;
  // tls_conn_config_init never ran, so the connection has no config to compare with, and that must
  // not count as a match.
  EXPECT_FALSE(tls_config_match_conn(h.xfer, h.conn.get(), false));
}

// Turning verification off on an attached connection is passed on; turning
// it on is not, since the connection was made without it.
TEST(TlsConnConfig, VerifyUpdateNeverAddsACheck) {
  Handle h;
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_VERIFYPEER, 0L), VORNE_OK);
  ASSERT_EQ(tls_conn_config_init(h.xfer, h.conn.get()), VORNE_OK);
  // Attaching the connection is what lets the following option changes reach its config.
  h.xfer->conn = h.conn.get();
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_VERIFYPEER, 1L), VORNE_OK);
  EXPECT_FALSE(h.conn->tls_config->verify_peer);
  // The transfer now asks for a check that this connection was made without, so it must not be
  // matched to it.
  EXPECT_FALSE(tls_config_match_conn(h.xfer, h.conn.get(), false));
  ASSERT_EQ(vorn_easy_setopt(h.xfer, VORNOPT_VERIFYHOST, 0L), VORNE_OK);
  EXPECT_FALSE(h.conn->tls_config->verify_host);
  // The option for the origin leaves the proxy's host check as it was.
  EXPECT_TRUE(h.conn->proxy_tls_config->verify_host);
  h.xfer->conn = nullptr;
}

// ---- Versions ----

struct VersionCheckCase {
  uint8_t min;
  uint32_t max;
  bool ok;
  const char *message;
};

// A default minimum or an open maximum passes. A minimum of 1.2 with a maximum of 1.1 leaves no
// version to choose and is refused, as is 8, which is no known version.
const VersionCheckCase kVersionChecks[] = {
    {VORN_SSLVERSION_DEFAULT, VORN_SSLVERSION_MAX_NONE, true, ""},
    {VORN_SSLVERSION_TLSV1_2, VORN_SSLVERSION_MAX_DEFAULT, true, ""},
    {VORN_SSLVERSION_TLSV1_1, VORN_SSLVERSION_MAX_TLSV1_1, true, ""},
    {VORN_SSLVERSION_TLSV1_2, VORN_SSLVERSION_MAX_TLSV1_1, false,
     "VORN_SSLVERSION_MAX incompatible with VORN_SSLVERSION"},
    {8, VORN_SSLVERSION_MAX_NONE, false,
     "Unrecognized parameter value passed via VORNOPT_SSLVERSION"},
};

TEST(TlsConfig, VersionCheck) {
  for (const VersionCheckCase &c : kVersionChecks) {
    TransferHandle *xfer = vorn_easy_init();
    // The buffer starts empty, so an accepted row also proves that no message was written.
    char err[256] = {0};
    vorn_easy_setopt(xfer, VORNOPT_ERRORBUFFER, err);
    // The values go straight into the handle's settings, so the check sees them whatever
    // vorn_easy_setopt would make of them.
    xfer->set.ssl.primary.version = c.min;
    xfer->set.ssl.primary.version_max = c.max;
    EXPECT_EQ(tls_check_version_option(xfer), c.ok) << int(c.min);
    EXPECT_STREQ(err, c.message);
    vorn_easy_cleanup(xfer);
  }
}

// ---- Peer names ----

struct PeerCase {
  const char *host;
  const char *sni;  // NULL: none
  bool is_ip;
};

// The server name is the host in lower case without its final dot, and there is none for an IPv4
// address or an empty host. ctx->peer.hostname keeps the host as given, so "example.com." still
// ends in its dot there.
const PeerCase kPeerCases[] = {
    {"Example.COM", "example.com", false},
    {"example.com.", "example.com", false},  // the root dot goes
    {"127.0.0.1", nullptr, true},
    {"::1", "::1", false},  // IPv4 only: an IPv6 literal is a name here
    {"", nullptr, false},
};

TEST(TlsPeer, NamesFromTheConnection) {
  for (const PeerCase &pc : kPeerCases) {
    Handle h;
    std::string host = pc.host;
    h.conn->host.name = host.data();
    h.conn->host.dispname = "shown";
    // This differs from the fixture's 443, so the port check below shows that the filter took the
    // connection's value.
    h.conn->remote_port = 8443;
    ConnFilter *cf = nullptr;
    ASSERT_EQ(tls_filter_create(&cf, h.xfer, h.conn.get()), VORNE_OK);
    auto *ctx = static_cast<TlsFilterCtx *>(cf->context);
    ASSERT_EQ(tls_peer_init(&ctx->peer, cf), VORNE_OK);
    EXPECT_STREQ(ctx->peer.hostname, pc.host);
    EXPECT_STREQ(ctx->peer.dispname, "shown");
    if (pc.sni) {
      EXPECT_STREQ(ctx->peer.sni, pc.sni) << pc.host;
    } else {
      EXPECT_EQ(ctx->peer.sni, nullptr) << pc.host;
    }
    EXPECT_EQ(ctx->peer.is_ip_address, pc.is_ip) << pc.host;
    EXPECT_EQ(ctx->port, 8443);
    // The filter was never put into a chain, so it is discarded without a chain head. Its context
    // and the peer texts are not used after this.
    filter_chain_discard(nullptr, cf, h.xfer, true);
  }
}

TEST(TlsPeer, ProxyFilterTalksToTheProxy) {
  Handle h;
  char proxy[] = "proxy.example";
  h.conn->http_proxy.host.name = proxy;
  h.conn->http_proxy.host.dispname = proxy;
  h.conn->http_proxy.port = 3129;
  ConnFilter *head = nullptr;
  ASSERT_EQ(tls_filter_create(&head, h.xfer, h.conn.get()), VORNE_OK);
  // The proxy's filter goes below the origin's, because the TLS session with the origin runs
  // inside the one with the proxy.
  ASSERT_EQ(tls_proxy_filter_insert_after(head, h.xfer), VORNE_OK);
  ConnFilter *cf = head->next;
  ASSERT_TRUE(tls_filter_is_proxy(cf));
  EXPECT_STREQ(cf->type->name, "SSL-PROXY");
  EXPECT_EQ(tls_filter_conn_config(cf), h.conn->proxy_tls_config);
  // The addresses are compared: the filter must use the proxy settings of the handle itself, not a
  // copy or the origin's.
  EXPECT_EQ(tls_filter_settings(cf, h.xfer), &h.xfer->set.proxy_ssl);
  auto *ctx = static_cast<TlsFilterCtx *>(cf->context);
  ASSERT_EQ(tls_peer_init(&ctx->peer, cf), VORNE_OK);
  EXPECT_STREQ(ctx->peer.hostname, proxy);
  // Both fields share one allocation when the texts are equal, so code that frees a peer must
  // release it only once.
  EXPECT_EQ(ctx->peer.dispname, ctx->peer.hostname);  // the same text: one copy
  EXPECT_EQ(ctx->port, 3129);
  // Destroying from the head releases both filters, so cf and ctx must not be used afterwards.
  filter_chain_destroy(&head, h.xfer);
}

TEST(TlsPeer, InitSweep) {
  Handle h;
  ConnFilter *cf = nullptr;
  ASSERT_EQ(tls_filter_create(&cf, h.xfer, h.conn.get()), VORNE_OK);
  auto *ctx = static_cast<TlsFilterCtx *>(cf->context);
  // A display name unlike the host needs a copy of its own, which gives the sweep one more
  // allocation that can fail.
  h.conn->host.dispname = "shown";
  alloc_test::sweep([&] {
    VornCode rc = tls_peer_init(&ctx->peer, cf);
    if (rc != VORNE_OK && ctx->peer.hostname) {
      return -1;
    }
    tls_peer_free(&ctx->peer);
    return static_cast<int>(rc);
  });
  filter_chain_discard(nullptr, cf, h.xfer, true);
}

// ---- Filters in chains ----

TEST(TlsFilterChain, AddAndRemove) {
  Handle h;
  // tls_filter_remove gets only the transfer and a chain index, so it has to find the connection
  // through this pointer.
  h.xfer->conn = h.conn.get();
  EXPECT_EQ(tls_filter_remove(h.xfer, 0), VORNE_OK);  // nothing to remove
  ASSERT_EQ(tls_filter_add(h.xfer, h.conn.get(), 0), VORNE_OK);
  ConnFilter *cf = h.conn->filters[0];
  ASSERT_NE(cf, nullptr);
  EXPECT_STREQ(cf->type->name, "SSL");
  EXPECT_EQ(cf->type->flags, FILTER_FLAG_TLS);
  EXPECT_TRUE(conn_is_tls(h.conn.get(), 0));
  // The second chain gets its own filter, to show that removing the one at index 0 leaves index 1
  // alone.
  ASSERT_EQ(tls_filter_add(h.xfer, h.conn.get(), 1), VORNE_OK);
  EXPECT_EQ(tls_filter_remove(h.xfer, 0), VORNE_OK);
  EXPECT_EQ(h.conn->filters[0], nullptr);
  EXPECT_NE(h.conn->filters[1], nullptr);
  EXPECT_EQ(tls_filter_remove(h.xfer, 1), VORNE_OK);
  EXPECT_EQ(h.conn->filters[1], nullptr);
  h.xfer->conn = nullptr;
}

TEST(TlsFilterChain, CreateSweep) {
  Handle h;
  alloc_test::sweep([&] {
    ConnFilter *cf = nullptr;
    VornCode rc = tls_filter_create(&cf, h.xfer, h.conn.get());
    if (rc != VORNE_OK && cf) {
      return -1;
    }
    filter_chain_discard(nullptr, cf, h.xfer, true);
    // The connection outlives the rounds, so any TLS config is dropped here and each round starts
    // alike.
    tls_conn_config_free(h.conn.get());
    return static_cast<int>(rc);
  });
}

// ---- Backend choice ----

TEST(TlsBackendChoice, OnlyMbedTls) {
  // want is 0 when the backend is accepted and 1 when it is unknown. Either the id or the name can
  // select it, and the name ignores letter case: {11, null} and {0, "MbedTLS"} both succeed, while
  // 12 without a name does not.
  struct Row {
    int id;
    const char *name;
    int want;
  } rows[] = {{11, nullptr, 0}, {0, "mbedtls", 0}, {0, "MbedTLS", 0}, {1, "openssl", 1},
              {12, nullptr, 1}};
  for (const Row &r : rows) {
    // The pointer is reset for each row, so a refused choice must fill in the list as well. The
    // list ends with a null entry.
    const VornSslBackend **list = nullptr;
    EXPECT_EQ(tls_global_set_backend(r.id, r.name, &list), r.want) << r.id;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0]->id, 11);
    EXPECT_STREQ(list[0]->name, "mbedtls");
    EXPECT_EQ(list[1], nullptr);
  }
  EXPECT_EQ(tls_backend_id(), 11);
  // Both bits are asked for at once, so the answer is true only if the backend has each of these
  // features.
  EXPECT_TRUE(tls_backend_supports(nullptr, TLS_SUPPORTS_HTTPS_PROXY | TLS_SUPPORTS_CA_BLOB));
  EXPECT_FALSE(tls_backend_supports(nullptr, TLS_SUPPORTS_CERT_INFO));
  EXPECT_FALSE(tls_backend_supports(nullptr, TLS_SUPPORTS_TLS13_CIPHERS));
}

}  // namespace
