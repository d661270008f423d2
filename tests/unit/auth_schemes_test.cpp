// auth_schemes_test.cpp: Digest, SASL DIGEST-MD5, NTLM and AWS Signature
// Version 4 against their published examples, and the decoders' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "alloc_fail.h"
#include "auth/digest.h"
#include "auth/ntlm.h"
#include "auth/sigv4.h"
#include "util/memory.h"
#include "vorn/vorn.h"
#include "engine/options.h"

namespace {

using hex_text::hex;

// Checks the Digest, SASL DIGEST-MD5, NTLM and AWS Signature Version 4 code against known vectors
// and refused input. Small fixtures own the library's state, and helpers turn its buffers into
// strings so that results can be compared and memory released in one place. Most rules are tables
// run by one parameterized test each, where a row gives the input and the expected code. Digest,
// SASL and NTLM inputs are built so that limits are tried on both sides, and allocation sweeps
// repeat whole exchanges with one allocation failing.
std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Clears the state on every way out of a test, including the early return of a failed ASSERT.
struct State {
  DigestState st{};
  ~State() { digest_state_clear(&st); }
};

// The value of key="..." or key=... in a response text.
std::string field(const std::string &text, const std::string &key) {
  // A plain substring search: a key that is the tail of another, as nonce is of cnonce, may find
  // the wrong one. The keys used below do not clash.
  size_t at = text.find(key + "=");
  if (at == std::string::npos) {
    return "<none>";
  }
  at += key.size() + 1;
  // A quoted value ends at the next quote, without regard to escapes. A bare one ends at the comma
  // or at the end of the text: from "nc=00000001, qop=auth" the key nc gives 00000001.
  if (text[at] == '"') {
    return text.substr(at + 1, text.find('"', at + 1) - at - 1);
  }
  return text.substr(at, text.find(',', at) - at);
}

// Builds one answer and returns it as a string, freeing the library's copy. Each call also moves
// the state's nonce count on, so two calls with the same arguments give different texts.
std::string respond(DigestState *st, const char *user, const char *pw, const char *method,
                    const char *uri) {
  char *out = nullptr;
  size_t len = 0;
  EXPECT_EQ(digest_create_response(nullptr, user, pw, method, uri, st, &out, &len), VORNE_OK);
  std::string s = out ? out : "";
  mem_free(out);
  return s;
}

// ---- Digest: published examples ----

struct DigestExample {
  const char *name;
  const char *challenge;
  // Fixed for the example; a real exchange uses a random one, and the published response could
  // then not be reproduced.
  const char *cnonce;
  const char *user;
  const char *password;
  const char *response;
};

// The password is spelled with "Of" in the first row and "of" in the others. It goes into the
// hash, so making the rows alike would break them.
const DigestExample kDigestExamples[] = {
    {"Rfc2617Md5",
     "realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
     "0a4f113b", "Mufasa", "Circle Of Life", "6629fae49393a05397450978507c4ef1"},
    {"Rfc7616Md5",
     "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
     "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
     "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
     // The RFC's printed value ends in "dec1"; its erratum gives this one.
     "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "Mufasa", "Circle of Life",
     "8ca523f5e9506fed4657c9700eebdbec"},
    {"Rfc7616Sha256",
     "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
     "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
     "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
     "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "Mufasa", "Circle of Life",
     "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
};

class DigestExampleTest : public testing::TestWithParam<DigestExample> {};
INSTANTIATE_TEST_SUITE_P(Table, DigestExampleTest, testing::ValuesIn(kDigestExamples),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(DigestExampleTest, Response) {
  const DigestExample &c = GetParam();
  State s;
  ASSERT_EQ(digest_decode_challenge(c.challenge, &s.st), VORNE_OK);
  // Setting the client nonce before the answer is built keeps the library from making its own. It
  // comes from mem_strdup because the state is released by the library.
  s.st.cnonce = mem_strdup(c.cnonce);
  std::string r = respond(&s.st, c.user, c.password, "GET", "/dir/index.html");
  EXPECT_EQ(field(r, "response"), c.response) << r;
  EXPECT_EQ(field(r, "nc"), "00000001");
  // The challenges offer both auth and auth-int; auth is the one answered.
  EXPECT_EQ(field(r, "qop"), "auth");
  EXPECT_EQ(field(r, "uri"), "/dir/index.html");
  EXPECT_NE(r.find("opaque=\""), std::string::npos);
}

// ---- Digest: challenge decoding ----

struct DecodeCase {
  const char *name;
  const char *challenge;
  // On a refusal the two fields below are not looked at.
  VornCode rc;
  const char *qop;    // expected on success, "" for none
  const char *realm;  // expected on success
};

// A qop list with nothing but auth-conf counts as no qop: plain MD5 goes on without one, while a
// -sess algorithm, which needs the client nonce, is refused. The literal in ControlByteQuoted is
// split after \x01 because a hex escape would take the following b as another digit.
const DecodeCase kDecodeCases[] = {
    {"NoNonce", "realm=\"r\"", VORNE_BAD_CONTENT_ENCODING, "", ""},
    {"UnknownAlgorithm", "nonce=\"n\", algorithm=MD6", VORNE_BAD_CONTENT_ENCODING, "", ""},
    // No SHA-512/256 here: such a challenge cannot be answered at all.
    {"Sha512_256", "nonce=\"n\", algorithm=SHA-512-256, qop=auth", VORNE_NOT_BUILT_IN, "", ""},
    {"Sha512_256Sess", "nonce=\"n\", algorithm=SHA-512-256-SESS, qop=auth", VORNE_NOT_BUILT_IN,
     "", ""},
    {"SessWithoutQop", "nonce=\"n\", algorithm=MD5-sess", VORNE_BAD_CONTENT_ENCODING, "", ""},
    {"SessWithAuthConfOnly", "nonce=\"n\", algorithm=MD5-sess, qop=\"auth-conf\"",
     VORNE_BAD_CONTENT_ENCODING, "", ""},
    {"AuthConfOnlyLeavesNoQop", "nonce=\"n\", qop=\"auth-conf\"", VORNE_OK, "", ""},
    {"AuthPreferredOverAuthInt", "nonce=\"n\", qop=\"auth-int, auth\"", VORNE_OK, "auth", ""},
    {"AuthIntAlone", "nonce=\"n\", qop=auth-int", VORNE_OK, "auth-int", ""},
    {"EscapedQuoteInRealm", "realm=\"a\\\"b\", nonce=\"n\"", VORNE_OK, "", "a\"b"},
    {"UnquotedKeepsBackslash", "realm=a\\b, nonce=n", VORNE_OK, "", "a\\b"},
    // The bad pair ends the decoding before the nonce is read.
    {"QuoteInUnquotedValue", "realm=a\"b, nonce=\"n\"", VORNE_BAD_CONTENT_ENCODING, "", ""},
    {"UnterminatedQuoteAccepted", "nonce=\"n", VORNE_OK, "", ""},
    // A control byte would reach the request line: the whole challenge goes.
    {"EscapedLineFeed", "nonce=\"n\", realm=\"a\\\nb\"", VORNE_BAD_CONTENT_ENCODING, "", ""},
    {"EscapedCarriageReturn", "realm=\"a\\\rb\", nonce=\"n\"", VORNE_BAD_CONTENT_ENCODING, "",
     ""},
    {"ControlByteQuoted", "nonce=\"n\", opaque=\"a\x01" "b\"", VORNE_BAD_CONTENT_ENCODING, "", ""},
    {"DeleteUnquoted", "nonce=n\x7f", VORNE_BAD_CONTENT_ENCODING, "", ""},
    {"TabKept", "nonce=\"n\", realm=\"a\tb\"", VORNE_OK, "", "a\tb"},
};

class DigestDecodeTest : public testing::TestWithParam<DecodeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, DigestDecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(DigestDecodeTest, Decode) {
  const DecodeCase &c = GetParam();
  State s;
  // An ASSERT, since the checks below depend on which outcome the row asked for.
  ASSERT_EQ(digest_decode_challenge(c.challenge, &s.st), c.rc);
  if (c.rc != VORNE_OK) {
    EXPECT_EQ(s.st.nonce, nullptr);  // a failed decode leaves the state alone
    return;
  }
  // A null pointer is read as "", so the table's "" means that the value was absent.
  EXPECT_STREQ(s.st.qop ? s.st.qop : "", c.qop);
  EXPECT_STREQ(s.st.realm ? s.st.realm : "", c.realm);
}

TEST(DigestDecode, LongKeyFailsThePair) {
  State s;
  // A key may have 255 characters. With 256 the pair is refused, and the good nonce behind it does
  // not rescue the challenge.
  std::string challenge = std::string(256, 'k') + "=v, nonce=\"n\"";
  EXPECT_EQ(digest_decode_challenge(challenge.c_str(), &s.st), VORNE_BAD_CONTENT_ENCODING);
  challenge = std::string(255, 'k') + "=v, nonce=\"n\"";
  // The same state can be used again because the failed decode stored no nonce; with one present,
  // this challenge would be refused for lacking stale.
  EXPECT_EQ(digest_decode_challenge(challenge.c_str(), &s.st), VORNE_OK);
}

// A value that does not fit is refused, never cut: a cut nonce would be
// answered, and the rest of the value read as pairs of its own.
TEST(DigestDecode, ValueTooLongIsRefused) {
  const std::string fits(1023, 'n');
  const std::string tail = ", realm=\"r\", algorithm=MD5";
  // Runs the longest value that fits, 1023 characters, once in quotes and once bare. The realm
  // after it shows that reading went on at the right place.
  for (const char *quote : {"\"", ""}) {
    State s;
    std::string challenge = std::string("nonce=") + quote + fits + quote + tail;
    ASSERT_EQ(digest_decode_challenge(challenge.c_str(), &s.st), VORNE_OK) << quote;
    EXPECT_EQ(s.st.nonce, fits);
    EXPECT_STREQ(s.st.realm, "r");
  }
  // An escape's backslash does not count towards the length.
  State escaped;
  // On the wire the value is 1022 letters and two backslashes, 1024 characters, but the pair
  // decodes to one backslash, which gives 1023.
  std::string challenge = "nonce=\"n\", opaque=\"" + std::string(1022, 'o') + "\\\\\"" + tail;
  ASSERT_EQ(digest_decode_challenge(challenge.c_str(), &escaped.st), VORNE_OK);
  EXPECT_EQ(std::strlen(escaped.st.opaque), 1023u);
  // One character over the limit. In the third case the nonce was fine and already read, yet it
  // must be null afterwards: a decode stores all or nothing.
  const std::string too_long = fits + "x";
  const std::string cases[] = {
      "nonce=\"" + too_long + "\"" + tail,               // the nonce itself
      "nonce=" + too_long + tail,                       // unquoted
      "nonce=\"n\", opaque=\"" + too_long + "\"" + tail,  // after the nonce was read
  };
  for (const std::string &c : cases) {
    State s;
    EXPECT_EQ(digest_decode_challenge(c.c_str(), &s.st), VORNE_BAD_CONTENT_ENCODING)
        << c.substr(0, 20);
    EXPECT_EQ(s.st.nonce, nullptr);
  }
}

TEST(DigestDecode, NewNonceWithoutStaleIsARefusal) {
  State s;
  ASSERT_EQ(digest_decode_challenge("nonce=\"one\", qop=auth", &s.st), VORNE_OK);
  // A state that already holds a nonce has been used for an answer, so a fresh challenge without
  // stale=TRUE means that the credentials were turned down. The old nonce stays in place.
  EXPECT_EQ(digest_decode_challenge("nonce=\"two\", qop=auth", &s.st), VORNE_LOGIN_DENIED);
  EXPECT_STREQ(s.st.nonce, "one");
  ASSERT_EQ(digest_decode_challenge("nonce=\"two\", qop=auth, stale=TRUE", &s.st), VORNE_OK);
  EXPECT_STREQ(s.st.nonce, "two");
  // nc is the count the next answer will carry, so a new nonce begins at 1.
  EXPECT_EQ(s.st.nc, 1u);
}

TEST(DigestResponse, NonceCountRisesAndCnonceStays) {
  State s;
  ASSERT_EQ(digest_decode_challenge("realm=\"r\", nonce=\"n\", qop=\"auth\"", &s.st), VORNE_OK);
  std::string first = respond(&s.st, "u", "p", "GET", "/");
  std::string second = respond(&s.st, "u", "p", "GET", "/");
  EXPECT_EQ(field(first, "nc"), "00000001");
  EXPECT_EQ(field(second, "nc"), "00000002");
  // The client nonce is made once and kept in the state. The two responses still differ, because
  // the nonce count is hashed too.
  EXPECT_EQ(field(first, "cnonce"), field(second, "cnonce"));
  // Base64 turns each started group of three bytes into four characters: 32 bytes make 11 groups,
  // so 44.
  EXPECT_EQ(field(first, "cnonce").size(), 44u);  // 32 hex digits, base64-encoded
  EXPECT_NE(field(first, "response"), field(second, "response"));
}

TEST(DigestResponse, WithoutQopAndEscaped) {
  State s;
  // The realm arrives escaped and is stored as a"b; the answer has to escape it again, and doubles
  // the backslash in the user name as well. Without qop neither nc nor cnonce may be sent.
  ASSERT_EQ(digest_decode_challenge("realm=\"a\\\"b\", nonce=\"n\"", &s.st), VORNE_OK);
  std::string r = respond(&s.st, "u\\ser", "p", "GET", "/");
  EXPECT_NE(r.find("username=\"u\\\\ser\", realm=\"a\\\"b\""), std::string::npos) << r;
  EXPECT_EQ(r.find("nc="), std::string::npos);
  EXPECT_EQ(r.find("cnonce="), std::string::npos);
}

TEST(DigestResponse, UserhashAndAlgorithmEchoed) {
  State s;
  // With userhash=true the user name travels as the hash of "u:r" in the challenge's algorithm.
  // That algorithm is recognised in small letters and echoed as the server spelled it.
  ASSERT_EQ(digest_decode_challenge(
                "realm=\"r\", nonce=\"n\", qop=auth, algorithm=sha-256, userhash=true", &s.st),
            VORNE_OK);
  std::string r = respond(&s.st, "u", "p", "GET", "/");
  EXPECT_EQ(field(r, "username"), "1d8a03a6e21a4ce775060ea57360329ac750dea5d847297b42f0d46539af8ab2");  // SHA-256 of "u:r"
  EXPECT_EQ(field(r, "username").size(), 64u);
  EXPECT_EQ(field(r, "response").size(), 64u);
  EXPECT_NE(r.find(", algorithm=sha-256, userhash=true"), std::string::npos) << r;
}

TEST(DigestResponse, AllocationFailures) {
  alloc_test::sweep([] {
    // The state is made anew in each run, so the n-th allocation is the same one from run to run,
    // and it is cleared whether or not the decode worked. out stays null until an answer exists.
    DigestState st{};
    VornCode rc = digest_decode_challenge("realm=\"r\", nonce=\"n\", qop=auth, opaque=\"o\"", &st);
    if (rc == VORNE_OK) {
      char *out = nullptr;
      size_t len = 0;
      rc = digest_create_response(nullptr, "u", "p", "GET", "/", &st, &out, &len);
      mem_free(out);
    }
    digest_state_clear(&st);
    return rc;
  });
}

// ---- SASL DIGEST-MD5 ----

TEST(SaslDigestMd5, Rfc2831Example) {
  BufferHolder out;
  bufholder_init(&out);
  // The third to sixth arguments are the realm, the nonce, the client nonce and the digest-uri, as
  // the expected text shows. Giving the client nonce makes the whole message predictable.
  ASSERT_EQ(sasl_digest_md5_message("chris", "secret", "elwood.innosoft.com", "OA6MG9tEQGm2hh",
                                    "OA6MHXh6VqTrRk", "imap/elwood.innosoft.com", &out),
            VORNE_OK);
  // Copied with its length before the holder is freed, as the bytes belong to the holder.
  std::string msg(reinterpret_cast<char *>(bufholder_ptr(&out)), bufholder_len(&out));
  bufholder_free(&out);
  EXPECT_EQ(msg,
            "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
            "cnonce=\"OA6MHXh6VqTrRk\",nc=\"00000001\",digest-uri=\"imap/elwood.innosoft.com\","
            "response=d388dad90d4bbd760a152321f2143af7,qop=auth");
}

struct SaslCase {
  const char *name;
  const char *challenge;
  VornCode rc;
};

// The algorithm must be md5-sess in small letters, unlike in the HTTP decoder, which accepts
// either case; quotes around it make no difference. A realm may be missing, but a nonce and a qop
// list that contains auth may not.
const SaslCase kSaslCases[] = {
    {"Good", "realm=\"r\",nonce=\"n\",qop=\"auth\",charset=utf-8,algorithm=md5-sess", VORNE_OK},
    {"NoRealm", "nonce=\"n\",qop=\"auth-int,auth\",algorithm=md5-sess", VORNE_OK},
    // The value as a quoted string, as some servers write it.
    {"QuotedAlgorithm", "realm=\"r\",nonce=\"n\",qop=\"auth\",algorithm=\"md5-sess\"", VORNE_OK},
    {"AlgorithmCase", "nonce=\"n\",qop=\"auth\",algorithm=MD5-sess", VORNE_BAD_CONTENT_ENCODING},
    {"NoNonce", "qop=\"auth\",algorithm=md5-sess", VORNE_BAD_CONTENT_ENCODING},
    {"NoAuthQop", "nonce=\"n\",qop=\"auth-conf\",algorithm=md5-sess", VORNE_BAD_CONTENT_ENCODING},
    {"Empty", "", VORNE_BAD_CONTENT_ENCODING},
};

class SaslDigestTest : public testing::TestWithParam<SaslCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SaslDigestTest, testing::ValuesIn(kSaslCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(SaslDigestTest, Challenge) {
  const SaslCase &c = GetParam();
  BufferHolder out;
  bufholder_init(&out);
  ASSERT_EQ(auth_sasl_digest_md5_response(nullptr, c.challenge, "u", "p", "smtp", "mail.test",
                                          &out),
            c.rc);
  // A refused challenge leaves the holder without a buffer, which becomes an empty string here.
  std::string msg = bufholder_ptr(&out) ? reinterpret_cast<char *>(bufholder_ptr(&out)) : "";
  bufholder_free(&out);
  if (c.rc == VORNE_OK) {
    EXPECT_NE(msg.find("digest-uri=\"smtp/mail.test\""), std::string::npos) << msg;
    // Compares two yes-or-no answers: the reply must name a realm exactly when the challenge did.
    // For NoRealm both sides are false.
    EXPECT_EQ(msg.find("realm=\"r\"") != std::string::npos,
              std::strstr(c.challenge, "realm") != nullptr)
        << msg;
  }
}

// A value longer than its room fails the challenge instead of being
// answered cut short.
TEST(SaslDigestMd5, ValueTooLongIsRefused) {
  struct Case {
    std::string nonce, realm, qop;
    VornCode rc;
  };
  // The first row fills every limit at once: 63 characters of nonce, 127 of realm and 63 of qop,
  // which is "auth," plus 58. Each other row goes one over in a single field, so a failure points
  // at that field.
  const Case cases[] = {
      {std::string(63, 'n'), std::string(127, 'r'), "auth," + std::string(58, 'q'), VORNE_OK},
      {std::string(64, 'n'), "r", "auth", VORNE_BAD_CONTENT_ENCODING},
      {"n", std::string(128, 'r'), "auth", VORNE_BAD_CONTENT_ENCODING},
      {"n", "r", "auth," + std::string(59, 'q'), VORNE_BAD_CONTENT_ENCODING},
  };
  for (const Case &c : cases) {
    std::string challenge = "realm=\"" + c.realm + "\",nonce=\"" + c.nonce + "\",qop=\"" + c.qop +
                            "\",algorithm=md5-sess";
    BufferHolder out;
    bufholder_init(&out);
    EXPECT_EQ(auth_sasl_digest_md5_response(nullptr, challenge.c_str(), "u", "p", "smtp",
                                            "mail.test", &out),
              c.rc)
        << c.nonce.size() << " " << c.realm.size() << " " << c.qop.size();
    bufholder_free(&out);
  }
}

// ---- NTLM: MS-NLMP's worked examples ----

const unsigned char kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const unsigned char kClientNonce[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

TEST(Ntlm, V1Hashes) {
  // A hash has 16 bytes, and the five zero bytes behind it fill it up to 21. These are split into
  // three 7-byte DES keys, each of which encrypts the 8-byte challenge, hence a response of 24
  // bytes. The same function serves the NT and the LM hash.
  unsigned char nt[21];
  unsigned char lm[21];
  unsigned char resp[24];
  ASSERT_EQ(ntlm_nt_hash_from_password("Password", nt), VORNE_OK);
  EXPECT_EQ(hex(nt, 21), "a4f49c406510bdcab6824ee7c30fd852" "0000000000");
  ntlm_lm_response_from_hash(nt, kChallenge, resp);
  EXPECT_EQ(hex(resp, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  ASSERT_EQ(ntlm_lm_hash_from_password("Password", lm), VORNE_OK);
  EXPECT_EQ(hex(lm, 16), "e52cac67419a9a224a3b108f3fa6cb6d");
  // Only the first 14 characters count, upper-cased.
  unsigned char long1[21];
  unsigned char long2[21];
  ntlm_lm_hash_from_password("abcdefghijklmnXYZ", long1);
  ntlm_lm_hash_from_password("ABCDEFGHIJKLMN", long2);
  EXPECT_EQ(hex(long1, 21), hex(long2, 21));
}

NtlmContext v2_context() {
  static const std::string kTargetInfo = unhex(
      "02000c0044006f006d00610069006e00"
      "01000c0053006500720076006500720000000000");
  NtlmContext ctx{};
  std::memcpy(ctx.challenge, kChallenge, 8);
  // Points into a static string, so the block outlives the call. The context does not own it and
  // must not be passed to auth_ntlm_reset_context or to the type 3 builder, which resets what it
  // was given.
  ctx.target_info = reinterpret_cast<unsigned char *>(const_cast<char *>(kTargetInfo.data()));
  ctx.target_info_len = static_cast<unsigned>(kTargetInfo.size());
  return ctx;
}

TEST(Ntlm, V2Responses) {
  unsigned char nt[21];
  unsigned char v2[16];
  ASSERT_EQ(ntlm_nt_hash_from_password("Password", nt), VORNE_OK);
  // The names are passed with their lengths, 4 and 6.
  ASSERT_EQ(ntlm_v2_hash("User", 4, "Domain", 6, nt, v2), VORNE_OK);
  EXPECT_EQ(hex(v2, 16), "0c868a403bfd7a93a3001ef22ef02e3f");
  unsigned char lmv2[24];
  ASSERT_EQ(ntlm_lmv2_response(v2, kClientNonce, kChallenge, lmv2), VORNE_OK);
  // The first 16 bytes are the keyed hash; the last 8 repeat the client nonce in the clear, since
  // the server needs it for its own calculation.
  EXPECT_EQ(hex(lmv2, 24), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  NtlmContext ctx = v2_context();
  unsigned char *block = nullptr;
  size_t len = 0;
  ASSERT_EQ(ntlm_v2_response(v2, kClientNonce, &ctx, 0, &block, &len), VORNE_OK);
  // The block is 16 bytes of hash, 28 of header, the target info and 4 zero bytes. The target info
  // here has 36 bytes, so the total is 84.
  ASSERT_EQ(len, ctx.target_info_len + 48u);
  EXPECT_EQ(hex(block, 16), "68cd0ab851e51c96aabc927bebef6a1c");
  // The header holds the version bytes, a time of zero, the client nonce and a reserved word. A
  // current time would change the hash checked above.
  EXPECT_EQ(hex(block + 16, 28), "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
  EXPECT_EQ(hex(block + len - 4, 4), "00000000");
  mem_free(block);
}

// Copies by length, as NTLM messages contain zero bytes, and frees the holder. Type1IsFixed fills
// the same holder again afterwards without another init.
std::string holder_text(BufferHolder *h) {
  std::string s(reinterpret_cast<char *>(bufholder_ptr(h)), bufholder_len(h));
  bufholder_free(h);
  return s;
}

TEST(Ntlm, Type1IsFixed) {
  NtlmContext ctx{};
  BufferHolder out;
  bufholder_init(&out);
  ASSERT_EQ(auth_ntlm_build_type1(nullptr, "u", "p", "HTTP", "h", &ctx, &out), VORNE_OK);
  std::string first = holder_text(&out);
  // Another user and password must give the same bytes: the first message says nothing about the
  // account.
  ASSERT_EQ(auth_ntlm_build_type1(nullptr, "other", "x", "HTTP", "h", &ctx, &out), VORNE_OK);
  EXPECT_EQ(holder_text(&out), first);
  EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(first.data()), first.size()),
            "4e544c4d5353500001000000068208000000000000000000000000000000000000000000000000"
            "00");
}

// Builds a server challenge with a 48-byte header, followed directly by the target info. ti_offset
// and declared_len let a test state a position or size that does not match the real block; by
// default both are true.
std::string type2(uint32_t flags, const std::string &target_info, size_t ti_offset = 48,
                  size_t declared_len = std::string::npos) {
  // The explicit length keeps the zero byte that ends the signature; a plain literal would lose it
  // and shift every later field by one.
  std::string m("NTLMSSP\0", 8);
  m += std::string("\x02\x00\x00\x00", 4);
  m += std::string(8, '\0');  // target name
  for (int i = 0; i < 4; ++i) {
    // Numbers are stored with the lowest byte first.
    m += static_cast<char>(flags >> (8 * i));
  }
  m += std::string(reinterpret_cast<const char *>(kChallenge), 8);
  m += std::string(8, '\0');  // reserved
  size_t len = declared_len == std::string::npos ? target_info.size() : declared_len;
  // The length is written twice, as used and as allocated size, in front of the 4-byte offset.
  m += static_cast<char>(len & 0xff);
  m += static_cast<char>(len >> 8);
  m += static_cast<char>(len & 0xff);
  m += static_cast<char>(len >> 8);
  for (int i = 0; i < 4; ++i) {
    m += static_cast<char>(ti_offset >> (8 * i));
  }
  m += target_info;
  return m;
}

VornCode read2(const std::string &msg, NtlmContext *ctx) {
  return auth_ntlm_read_type2(nullptr, reinterpret_cast<const unsigned char *>(msg.data()),
                              msg.size(), ctx);
}

struct Type2Case {
  const char *name;
  std::string msg;
  VornCode rc;
  // Also the number of leading characters of kTi that must come back: 10 for the whole block, 0
  // for none.
  unsigned target_len;
};

// Must stand above the table: objects of one source file are initialised in the order they are
// written, and the rows below read this string.
const std::string kTi = "TARGETINFO";

// A message cut to 32 bytes ends before the target info's descriptor and is accepted without a
// block even though the flag is set. OffsetInsideHeader points to byte 47, one before the header's
// end. EndsPastMessage claims 48 + 11 = 59 bytes of a message that has 58.
const Type2Case kType2Cases[] = {
    {"Short", std::string("NTLMSSP\0\x02\x00\x00\x00", 12), VORNE_BAD_CONTENT_ENCODING, 0},
    {"BadSignature", "NTLMSSQ" + type2(0, "").substr(7), VORNE_BAD_CONTENT_ENCODING, 0},
    {"WrongType", type2(0, "").replace(8, 1, "\x03"), VORNE_BAD_CONTENT_ENCODING, 0},
    {"Exactly32WithFlag", type2(NTLM_FLAG_TARGET_INFO, "").substr(0, 32), VORNE_OK, 0},
    {"WithTargetInfo", type2(NTLM_FLAG_TARGET_INFO, kTi), VORNE_OK, 10},
    {"FlagClearIgnoresBlock", type2(0, kTi), VORNE_OK, 0},
    {"OffsetInsideHeader", type2(NTLM_FLAG_TARGET_INFO, "x" + kTi, 47, 10),
     VORNE_BAD_CONTENT_ENCODING, 0},
    {"EndsPastMessage", type2(NTLM_FLAG_TARGET_INFO, kTi, 48, 11), VORNE_BAD_CONTENT_ENCODING, 0},
};

class NtlmType2Test : public testing::TestWithParam<Type2Case> {};
INSTANTIATE_TEST_SUITE_P(Table, NtlmType2Test, testing::ValuesIn(kType2Cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(NtlmType2Test, Decode) {
  const Type2Case &c = GetParam();
  NtlmContext ctx{};
  // An earlier block never survives a later challenge.
  ASSERT_EQ(read2(type2(NTLM_FLAG_TARGET_INFO, "old"), &ctx), VORNE_OK);
  // The context still holds "old" from the first read, so a row that expects length 0 also proves
  // that the earlier block was dropped.
  EXPECT_EQ(read2(c.msg, &ctx), c.rc);
  if (c.rc == VORNE_OK) {
    ASSERT_EQ(ctx.target_info_len, c.target_len);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx.target_info), ctx.target_info_len),
              kTi.substr(0, c.target_len));
    EXPECT_EQ(hex(ctx.challenge, 8), "0123456789abcdef");
  }
  auth_ntlm_reset_context(&ctx);
}

struct Type3 {
  std::string msg;
  uint32_t flags;
  // Each part of a type 3 message is described by a 2-byte length, 2 bytes skipped here, and a
  // 4-byte offset from the message's start. The tests read the LM response at 12, the NT response
  // at 20, the domain at 28, the user at 36 and the workstation at 44.
  std::string field(int offset) const {
    auto u16 = [&](size_t at) {
      return static_cast<unsigned char>(msg[at]) | static_cast<unsigned char>(msg[at + 1]) << 8;
    };
    size_t len = u16(offset);
    size_t off = u16(offset + 4) | (u16(offset + 6) << 16);
    return msg.substr(off, len);
  }
};

// Answers a challenge made on the spot, using the same password and server challenge as the hash
// tests, so their vectors apply here too. The target info flag is added when ti is not empty.
Type3 build3(uint32_t flags, const char *user, const std::string &ti = "") {
  NtlmContext ctx{};
  EXPECT_EQ(read2(type2(flags | (ti.empty() ? 0u : uint32_t{NTLM_FLAG_TARGET_INFO}), ti), &ctx), VORNE_OK);
  BufferHolder out;
  bufholder_init(&out);
  EXPECT_EQ(auth_ntlm_build_type3(nullptr, user, "Password", &ctx, &out), VORNE_OK);
  EXPECT_EQ(ctx.target_info, nullptr);  // reset after use
  Type3 t{holder_text(&out), 0};
  for (int i = 0; i < 4; ++i) {
    // The flags are the four bytes from 60 on, lowest first. The inner cast stops a byte of 0x80
    // or more from being extended with its sign.
    t.flags |= static_cast<uint32_t>(static_cast<unsigned char>(t.msg[60 + i])) << (8 * i);
  }
  return t;
}

TEST(Ntlm, Type3Names) {
  Type3 t = build3(NTLM_FLAG_OEM, "DOM\\alice");
  EXPECT_EQ(t.field(28), "DOM");
  EXPECT_EQ(t.field(36), "alice");
  EXPECT_EQ(t.field(44), "WORKSTATION");
  // With both separators present the backslash splits the name, so the slash stays in the domain.
  t = build3(NTLM_FLAG_OEM, "a/b\\c");
  EXPECT_EQ(t.field(28), "a/b");
  EXPECT_EQ(t.field(36), "c");
  t = build3(NTLM_FLAG_OEM, "dom/bob");
  EXPECT_EQ(t.field(28), "dom");
  t = build3(NTLM_FLAG_UNICODE, "bob");
  EXPECT_EQ(t.field(28), "");
  EXPECT_EQ(t.field(36), std::string("b\0o\0b\0", 6));
  // "WORKSTATION" has 11 letters of two bytes each.
  EXPECT_EQ(t.field(44).size(), 22u);
}

TEST(Ntlm, Type3V1SendsNoLmResponse) {
  Type3 t = build3(NTLM_FLAG_OEM | NTLM_FLAG_NTLM, "bob");
  EXPECT_EQ(t.flags, uint32_t{NTLM_FLAG_OEM | NTLM_FLAG_NTLM});
  // The vector from V1Hashes. The LM field repeats the NT response, so a hash of the weaker kind
  // is not sent.
  EXPECT_EQ(t.field(20), unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
  EXPECT_EQ(t.field(12), t.field(20));
}

TEST(Ntlm, Type3V2KeepsFlagsAndCarriesTargetInfo) {
  uint32_t flags = NTLM_FLAG_OEM | NTLM_FLAG_NTLM2_KEY | NTLM_FLAG_TARGET_INFO;
  Type3 t = build3(flags, "bob", kTi);
  EXPECT_EQ(t.flags, flags);
  std::string nt = t.field(20);
  ASSERT_EQ(nt.size(), kTi.size() + 48);
  // The target info starts after the 16-byte hash and the 28-byte header, at 44. The client nonce
  // sits at 32 within the same block; being random here, it can be compared just with the copy in
  // the LM response.
  EXPECT_EQ(nt.substr(44, kTi.size()), kTi);
  EXPECT_EQ(t.field(12).size(), 24u);
  EXPECT_EQ(t.field(12).substr(16), nt.substr(32, 8));  // the same client nonce
}

TEST(Ntlm, Type3SizeLimits) {
  // One byte decides which check answers. With 889 bytes the NT response, 48 bytes longer, is too
  // big by itself; with 888 it passes, but no room is left for the names. Both end in the memory
  // error code, so the message tells them apart.
  for (auto [ti_len, message] : {std::pair<size_t, const char *>{889, "incoming NTLM message too big"},
                                 {888, "user + domain + host name too big"}}) {
    NtlmContext ctx{};
    ASSERT_EQ(read2(type2(NTLM_FLAG_NTLM2_KEY | NTLM_FLAG_TARGET_INFO, std::string(ti_len, 'x')),
                    &ctx),
              VORNE_OK);
    // A real handle is needed because the text is delivered through its error buffer; other tests
    // pass null.
    TransferHandle *h = vorn_easy_init();
    char err[256] = "";
    vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, err);
    BufferHolder out;
    bufholder_init(&out);
    EXPECT_EQ(auth_ntlm_build_type3(h, "bob", "pw", &ctx, &out), VORNE_OUT_OF_MEMORY);
    EXPECT_STREQ(err, message);
    auth_ntlm_reset_context(&ctx);
    vorn_easy_cleanup(h);
  }
}

TEST(Ntlm, Type3AllocationFailures) {
  alloc_test::sweep([] {
    NtlmContext ctx{};
    // The std::string that holds the message does not allocate through the hooks, so the sweep
    // counts the library's allocations alone.
    VornCode rc = read2(type2(NTLM_FLAG_NTLM2_KEY | NTLM_FLAG_TARGET_INFO, kTi), &ctx);
    BufferHolder out;
    bufholder_init(&out);
    if (rc == VORNE_OK) {
      rc = auth_ntlm_build_type3(nullptr, "DOM\\bob", "pw", &ctx, &out);
    }
    bufholder_free(&out);
    // A build that fails may leave the target info in the context, and the sweep would then see a
    // lost block.
    auth_ntlm_reset_context(&ctx);
    return rc;
  });
}

// ---- AWS Signature Version 4 ----

struct Sig {
  std::vector<std::string> headers;
  StringList *list = nullptr;
  Sigv4Input in{};
  std::string payload = kSigv4EmptyHash;
  // Fills in the account and the time of the published AWS example. payload_ctx points at this
  // very object, so a Sig must not be copied or moved.
  Sig() {
    in.host_name = "iam.amazonaws.com";
    in.method = "GET";
    in.kind = REQUEST_GET;
    in.path = "/";
    in.user = "AKIDEXAMPLE";
    in.passwd = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    in.now = 1440938160;  // 2015-08-30T12:36:00Z
    in.payload_ctx = this;
    in.payload_hash = [](void *ctx, char out[65]) {
      // The buffer has room for 64 hex digits and the terminator, so payload may not be longer
      // than that.
      std::strcpy(out, static_cast<Sig *>(ctx)->payload.c_str());
      return VORNE_OK;
    };
  }
  ~Sig() { vorn_strlist_free_all(list); }
  VornCode sign(std::string *out, char *err = nullptr) {
    vorn_strlist_free_all(list);
    list = nullptr;
    for (const auto &h : headers) {
      list = vorn_strlist_append(list, h.c_str());
    }
    in.headers = list;
    TransferHandle *h = vorn_easy_init();
    if (err) {
      vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, err);
    }
    char *text = nullptr;
    VornCode rc = sigv4_build(h, &in, &text);
    vorn_easy_cleanup(h);
    *out = text ? text : "<none>";
    mem_free(text);
    return rc;
  }
};

TEST(Sigv4, AwsListUsersExample) {
  Sig s;
  s.in.provider = "aws:amz:us-east-1:iam";
  s.in.host_line = "Host: iam.amazonaws.com\r\n";
  s.in.query = "Action=ListUsers&Version=2010-05-08";
  s.headers = {"Content-Type: application/x-www-form-urlencoded; charset=utf-8",
               "X-Amz-Date: 20150830T123600Z"};
  std::string line;
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  EXPECT_EQ(line,
            "Authorization: AWS4-HMAC-SHA256 "
            "Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7\r\n");
  // The same request dated by the clock instead carries the date line.
  s.headers.pop_back();
  // in.now is the same moment as the removed header, so the signature must not change; what is new
  // is the date line after it, which now has to be sent along.
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  EXPECT_NE(line.find("Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"
                      "\r\nX-Amz-Date: 20150830T123600Z\r\n"),
            std::string::npos)
      << line;
}

TEST(Sigv4, HttpDateHeaderIsConverted) {
  Sig s;
  s.in.provider = "aws:amz:us-east-1:iam";
  // A clock of 0 would give a date in 1970, so the 20150830 below can come from the header alone.
  s.in.now = 0;
  s.headers = {"Date: Sun, 30 Aug 2015 12:36:00 GMT"};
  std::string line;
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  EXPECT_NE(line.find("Credential=AKIDEXAMPLE/20150830/"), std::string::npos) << line;
  EXPECT_NE(line.find("SignedHeaders=date;host,"), std::string::npos) << line;
  EXPECT_EQ(line.find("X-Amz-Date"), std::string::npos) << line;
}

TEST(Sigv4, ProviderAndHostWords) {
  Sig s;
  std::string line;
  s.in.provider = "aws";
  s.in.host_name = "svc.eu-west-1.example.com";
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  // With no region or service in the provider, the host supplies them: the first label is the
  // service, the second the region. The missing second word also makes the date header X-Aws-Date
  // instead of X-Amz-Date.
  EXPECT_NE(line.find("/20150830/eu-west-1/svc/aws4_request"), std::string::npos) << line;
  EXPECT_NE(line.find("X-Aws-Date: "), std::string::npos) << line;
  EXPECT_NE(line.find("SignedHeaders=host;x-aws-date"), std::string::npos) << line;
  // Given words need no dots in the host name.
  s.in.provider = "aws:amz:rg:svc";
  s.in.host_name = "localhost";
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  EXPECT_NE(line.find("/20150830/rg/svc/aws4_request"), std::string::npos) << line;
}

TEST(Sigv4, S3ContentHashLine) {
  Sig s;
  std::string line;
  s.in.provider = "aws:amz:us-east-1:s3";
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  // The service name s3 is what brings in this line; the signatures above have none. It is listed
  // among the signed headers too.
  EXPECT_NE(line.find(std::string("\r\nx-amz-content-sha256: ") + kSigv4EmptyHash + "\r\n"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date"), std::string::npos);
  s.in.method = "PUT";
  s.in.kind = REQUEST_PUT;
  // A PUT with a body of known size is marked as unsigned instead of carrying a hash.
  s.in.infilesize = 10;
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  EXPECT_NE(line.find("x-amz-content-sha256: UNSIGNED-PAYLOAD\r\n"), std::string::npos) << line;
  // The user's own content hash is signed as given, and no line is added.
  s.headers = {"x-amz-content-sha256:  abc  "};
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  // The colon and the blank belong to the search: the bare name still appears in SignedHeaders.
  EXPECT_EQ(line.find("x-amz-content-sha256: "), std::string::npos) << line;
}

TEST(Sigv4, UserAuthorizationSignsNothing) {
  Sig s;
  s.headers = {"Authorization: mine"};
  std::string line;
  ASSERT_EQ(s.sign(&line), VORNE_OK);
  // The call succeeds without producing a line, so the user's own header stands. No provider is
  // set, and none is missed.
  EXPECT_EQ(line, "<none>");
}

// The signature is checked against a second implementation in the
// end-to-end tests; here the canonical query is looked at through the
// headers that must not change it.
TEST(Sigv4, QueryOrderDoesNotMatter) {
  Sig a;
  Sig b;
  a.in.provider = b.in.provider = "aws:amz:r:s";
  // Pairs are sorted before they are hashed, and "c" counts as "c=". Both objects share one fixed
  // time, so equal queries give equal lines.
  a.in.query = "b=2&a=1&c";
  b.in.query = "c=&a=1&b=2";
  std::string la;
  std::string lb;
  ASSERT_EQ(a.sign(&la), VORNE_OK);
  ASSERT_EQ(b.sign(&lb), VORNE_OK);
  EXPECT_EQ(la, lb);
  // Escapes are brought to capital hex digits, so %2f and %2F sign alike.
  a.in.query = "a=%2f&b=x%20y";
  b.in.query = "b=x%20y&a=%2F";
  ASSERT_EQ(a.sign(&la), VORNE_OK);
  ASSERT_EQ(b.sign(&lb), VORNE_OK);
  EXPECT_EQ(la, lb);
}

struct Sigv4Error {
  const char *name;
  const char *provider;
  const char *host;
  const char *header;
  // Any text here just switches on the generated query of the test; the text itself is not used.
  const char *query;
  VornCode rc;
  const char *message;
};

// localhost has no dot, so not even a service can be taken from it; svc.local yields a service,
// but no region ends in a second dot.
const Sigv4Error kSigv4Errors[] = {
    {"EmptyProvider", ":amz", "a.b.c", nullptr, nullptr, VORNE_BAD_FUNCTION_ARGUMENT,
     "first aws-sigv4 provider can't be empty"},
    {"NoServiceInHost", "aws", "localhost", nullptr, nullptr, VORNE_BAD_URL,
     "aws-sigv4: service missing in parameters and hostname"},
    {"NoRegionInHost", "aws", "svc.local", nullptr, nullptr, VORNE_BAD_URL,
     "aws-sigv4: region missing in parameters and hostname"},
    {"LongService", "aws", "sssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss.r.c",
     nullptr, nullptr, VORNE_BAD_URL, "aws-sigv4: service too long in hostname"},
    {"DateWithoutColon", "aws:amz:r:s", "h", "X-Amz-Date;", nullptr, VORNE_BAD_FUNCTION_ARGUMENT,
     "aws-sigv4: the date header holds no date"},
    {"TooManyPairs", "aws:amz:r:s", "h", nullptr, "x", VORNE_BAD_URL,
     "aws-sigv4: too many query pairs in URL"},
};

class Sigv4ErrorTest : public testing::TestWithParam<Sigv4Error> {};
INSTANTIATE_TEST_SUITE_P(Table, Sigv4ErrorTest, testing::ValuesIn(kSigv4Errors),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(Sigv4ErrorTest, Refused) {
  const Sigv4Error &c = GetParam();
  Sig s;
  s.in.provider = c.provider;
  s.in.host_name = c.host;
  if (c.header) {
    s.headers = {c.header};
  }
  // Declared outside the if because in.query keeps a pointer into it until sign() has run.
  std::string query;
  if (c.query) {
    // Makes 64 pairs, k0=v to k63=v, one more than the next test shows to be accepted.
    for (int i = 0; i < 64; ++i) {
      query += (i ? "&k" : "k") + std::to_string(i) + "=v";
    }
    s.in.query = query.c_str();
  }
  char err[256] = "";
  std::string line;
  EXPECT_EQ(s.sign(&line, err), c.rc);
  EXPECT_STREQ(err, c.message);
  // A refusal must not leave part of a header line behind.
  EXPECT_EQ(line, "<none>");
}

TEST(Sigv4, SixtyThreePairsAreAccepted) {
  Sig s;
  s.in.provider = "aws:amz:r:s";
  std::string query;
  for (int i = 0; i < 63; ++i) {
    query += (i ? "&k" : "k") + std::to_string(i) + "=v";
  }
  s.in.query = query.c_str();
  std::string line;
  EXPECT_EQ(s.sign(&line), VORNE_OK);
}

}  // namespace
