// sasl_test.cpp: the SASL engine against a recording protocol record: the
// mechanism names, the login-option preferences, the pick order, initial
// responses and their length limit, whole exchanges, garbled challenges
// (no fallback without TLS), the OAuth error continuation, and the
// mechanism messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "auth/ntlm.h"
#include "line_rig.h"
#include "net/connect.h"
#include "protocols/sasl.h"
#include "util/base64.h"
#include "util/memory.h"

namespace {

using linerig::Rig;

// What the fake protocol sent, one entry per command: "AUTH mech [ir]",
// "CONT text" or "CANCEL".
std::vector<std::string> g_sent;
// fake_message hands out a pointer into this string, so the text holds only until the next reply()
// assigns it.
std::string g_challenge;  // the text get_message answers

VornCode fake_send_auth(TransferHandle *, const char *mech, const char *initial) {
  // A null initial adds nothing, not even a blank. An empty one would leave "AUTH PLAIN " with its
  // trailing blank, so the two can be told apart in g_sent.
  g_sent.push_back(std::string("AUTH ") + mech + (initial ? std::string(" ") + initial : ""));
  return VORNE_OK;
}
VornCode fake_continue(TransferHandle *, const char *, const char *response) {
  g_sent.push_back(std::string("CONT ") + response);
  return VORNE_OK;
}
VornCode fake_cancel(TransferHandle *, const char *) {
  g_sent.push_back("CANCEL");
  return VORNE_OK;
}
const char *fake_message(TransferHandle *) { return g_challenge.c_str(); }

// The fake server's two good reply codes: kMore asks for the next message and kDone accepts the
// login. The tests use other codes, such as 535, for a refusal.
constexpr int kMore = 334;
constexpr int kDone = 235;

// The base64 flag makes the engine encode its messages, which is why the tests compare with b64().
// max_initial is small enough for a long password to pass it, and EXTERNAL is not among the
// default mechanisms, so tests that want it must set prefmech.
const SaslProtocol kFake = {
    .service = "smtp",
    .send_auth = fake_send_auth,
    .continue_auth = fake_continue,
    .cancel_auth = fake_cancel,
    .get_message = fake_message,
    .max_initial = 504,
    .continuation_code = kMore,
    .final_code = kDone,
    .default_mechs = kSaslAllButExternal,
    .flags = SASL_FLAG_BASE64,
};

std::string b64(const std::string &text) {
  char *out = nullptr;
  size_t len = 0;
  EXPECT_EQ(base64_encode(text.data(), text.size(), &out, &len), VORNE_OK);
  std::string s(out, len);
  mem_free(out);
  return s;
}

// A rig whose connection carries credentials.
struct SaslRig {
  Rig rig;
  std::string user = "user";
  std::string passwd = "secret";
  std::string bearer;
  SaslContext ctx{};

  explicit SaslRig(bool with_user = true, bool with_passwd = true) {
    g_sent.clear();
    g_challenge.clear();
    Connection *c = rig.conn();
    // Leaving a credential out means a null pointer, not an empty string.
    c->user = with_user ? user.data() : nullptr;
    c->passwd = with_passwd ? passwd.data() : nullptr;
    rig.x()->req.user = c->user;
    sasl_init(&ctx, rig.x(), &kFake);
  }
  ~SaslRig() {
    Connection *c = rig.conn();
    ntlm_conn_release(c);
    // The rig is the first member and so is destroyed last, after the strings. The borrowed
    // pointers are cleared here, before either goes, so the rig's own teardown can't touch string
    // memory.
    c->user = c->passwd = c->oauth_bearer = nullptr;
    rig.x()->req.user = nullptr;
  }
  void set_bearer(const std::string &token) {
    bearer = token;
    rig.conn()->oauth_bearer = bearer.data();
  }
  VornCode start(SaslProgress *p, bool force = false) {
    return sasl_start(&ctx, rig.x(), force, p);
  }
  VornCode reply(int code, const std::string &challenge, SaslProgress *p) {
    // Must come before sasl_continue, which reads the challenge through get_message.
    g_challenge = challenge;
    return sasl_continue(&ctx, rig.x(), code, p);
  }
};

// ---- Names and preferences ----

struct MechCase {
  const char *name;
  const char *text;
  uint16_t bit;
  size_t len;
};

// A bit of 0 means no mechanism, and the length is then not compared. A name counts only if it
// ends where the text ends or a separator follows: "LOGINDISABLED" begins with LOGIN but gives 0,
// while "PLAIN LOGIN" gives PLAIN with length 5.
const MechCase kMechCases[] = {
    {"Login", "LOGIN", SASL_BIT_LOGIN, 5},
    {"LoginDisabledIsNoMechanism", "LOGINDISABLED", 0, 0},
    {"FollowedByBlank", "PLAIN LOGIN", SASL_BIT_PLAIN, 5},
    {"Digest", "DIGEST-MD5", SASL_BIT_DIGEST_MD5, 10},
    {"LongerScram", "SCRAM-SHA-256", SASL_BIT_SCRAM_SHA_256, 13},
    {"ShorterScram", "SCRAM-SHA-1", SASL_BIT_SCRAM_SHA_1, 11},
    {"ExtraLetter", "XOAUTH2X", 0, 0},
    {"LowerCase", "plain", 0, 0},
    {"Unknown", "KERBEROS_V4", 0, 0},
};

class MechanismTest : public testing::TestWithParam<MechCase> {};
INSTANTIATE_TEST_SUITE_P(Table, MechanismTest, testing::ValuesIn(kMechCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(MechanismTest, Decodes) {
  const MechCase &c = GetParam();
  size_t len = 0;
  EXPECT_EQ(sasl_decode_mechanism(c.text, std::strlen(c.text), &len), c.bit);
  if (c.bit) {
    EXPECT_EQ(len, c.len);
  }
}

TEST(SaslPreferences, UrlOptionsReplaceThenAdd) {
  SaslRig r;
  SaslContext &ctx = r.ctx;
  EXPECT_EQ(ctx.prefmech, kSaslAllButExternal);
  // The first option throws the default set away, and only later ones add to it; otherwise asking
  // for PLAIN would still allow everything else. "*" brings the default set back.
  ASSERT_EQ(sasl_parse_url_auth_option(&ctx, "PLAIN", 5), VORNE_OK);
  ASSERT_EQ(sasl_parse_url_auth_option(&ctx, "LOGIN", 5), VORNE_OK);
  EXPECT_EQ(ctx.prefmech, SASL_BIT_PLAIN | SASL_BIT_LOGIN);
  ASSERT_EQ(sasl_parse_url_auth_option(&ctx, "*", 1), VORNE_OK);
  EXPECT_EQ(ctx.prefmech, kSaslAllButExternal);
  EXPECT_EQ(sasl_parse_url_auth_option(&ctx, "PLAINX", 6), VORNE_BAD_URL);
  EXPECT_EQ(sasl_parse_url_auth_option(&ctx, "", 0), VORNE_BAD_URL);
}

TEST(SaslPreferences, AuthenticationChoiceNarrowsThem) {
  Rig rig;
  SaslContext ctx{};
  vorn_easy_setopt(rig.x(), VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_BASIC));
  sasl_init(&ctx, rig.x(), &kFake);
  EXPECT_EQ(ctx.prefmech, kSaslAllButExternal);  // basic alone is the default
  vorn_easy_setopt(rig.x(), VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_BEARER));
  // The choice is read by sasl_init, so each new setting needs another call before prefmech shows
  // it.
  sasl_init(&ctx, rig.x(), &kFake);
  EXPECT_EQ(ctx.prefmech, SASL_BIT_OAUTHBEARER | SASL_BIT_XOAUTH2);
  vorn_easy_setopt(rig.x(), VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_DIGEST | VORNAUTH_NTLM));
  sasl_init(&ctx, rig.x(), &kFake);
  EXPECT_EQ(ctx.prefmech, SASL_BIT_DIGEST_MD5 | SASL_BIT_NTLM);
}

// ---- The pick ----

struct PickCase {
  const char *name;
  uint16_t offered;
  bool user;
  bool passwd;
  bool bearer;
  const char *want;  // the first command, "" for none
};

// A row offers several mechanisms and names the one that must go first. The order is the engine's
// own: a mechanism whose credentials are missing is passed over, so OAUTHBEARER without a token
// gives way to LOGIN. SCRAM and GSSAPI have bits but are not picked even when they are all there
// is.
const PickCase kPickCases[] = {
    {"PlainOverLogin", SASL_BIT_PLAIN | SASL_BIT_LOGIN, true, true, false, "AUTH PLAIN"},
    {"DigestOverPlain", SASL_BIT_DIGEST_MD5 | SASL_BIT_PLAIN, true, true, false,
     "AUTH DIGEST-MD5"},
    {"CramOverNtlm", SASL_BIT_CRAM_MD5 | SASL_BIT_NTLM, true, true, false, "AUTH CRAM-MD5"},
    {"OauthNeedsToken", SASL_BIT_OAUTHBEARER | SASL_BIT_LOGIN, true, true, false, "AUTH LOGIN"},
    {"OauthWithToken", SASL_BIT_OAUTHBEARER | SASL_BIT_XOAUTH2 | SASL_BIT_PLAIN, true, true, true,
     "AUTH OAUTHBEARER"},
    {"NoUserNoPick", SASL_BIT_PLAIN, false, true, false, ""},
    {"ScramNeverPicked", SASL_BIT_SCRAM_SHA_256 | SASL_BIT_GSSAPI, true, true, false, ""},
};

class PickTest : public testing::TestWithParam<PickCase> {};
INSTANTIATE_TEST_SUITE_P(Table, PickTest, testing::ValuesIn(kPickCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(PickTest, FirstMatchWins) {
  const PickCase &c = GetParam();
  SaslRig r(c.user, c.passwd);
  if (c.bearer) {
    r.set_bearer("tok");
  }
  r.ctx.authmechs = c.offered;
  // Starts at a value neither outcome expects, so a start that leaves the progress unset fails the
  // checks below.
  SaslProgress p = SASL_PROGRESS_DONE;
  // No initial response is forced here, so the command holds the mechanism name alone.
  ASSERT_EQ(r.start(&p), VORNE_OK);
  if (!*c.want) {
    EXPECT_EQ(p, SASL_PROGRESS_IDLE);
    EXPECT_TRUE(g_sent.empty());
    return;
  }
  EXPECT_EQ(p, SASL_PROGRESS_RUNNING);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], c.want);
}

TEST(SaslPick, ExternalOnlyWithAnEmptyPasswordEvenWithoutUser) {
  SaslRig r(false, false);
  r.ctx.authmechs = SASL_BIT_EXTERNAL | SASL_BIT_PLAIN;
  // EXTERNAL is missing from the default preferences; offering it in authmechs alone would not be
  // enough.
  r.ctx.prefmech = SASL_BIT_EXTERNAL | SASL_BIT_PLAIN;
  EXPECT_TRUE(sasl_can_authenticate(&r.ctx, r.rig.x()));
  SaslProgress p;
  ASSERT_EQ(r.start(&p, true), VORNE_OK);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], "AUTH EXTERNAL =");  // an empty identity is a lone '='

  // Building this rig clears g_sent, so entry 0 below is the new rig's command and not the
  // EXTERNAL one.
  SaslRig with_password;
  with_password.ctx.authmechs = SASL_BIT_EXTERNAL | SASL_BIT_PLAIN;
  with_password.ctx.prefmech = SASL_BIT_EXTERNAL | SASL_BIT_PLAIN;
  ASSERT_EQ(with_password.start(&p), VORNE_OK);
  EXPECT_EQ(g_sent[0], "AUTH PLAIN");
}

TEST(SaslPick, InitialResponseAndItsLimit) {
  {
    SaslRig r;
    r.ctx.authmechs = SASL_BIT_PLAIN;
    SaslProgress p;
    ASSERT_EQ(r.start(&p, true), VORNE_OK);
    ASSERT_EQ(g_sent.size(), 1u);
    // The message is an empty authorization identity, a NUL, the user, a NUL and the password: 1 +
    // 4 + 1 + 6 = 12 bytes. The length is given because the text starts with a NUL.
    EXPECT_EQ(g_sent[0], "AUTH PLAIN " + b64(std::string("\0user\0secret", 12)));
    // The credentials have already gone out, so the only thing left to wait for is the verdict.
    EXPECT_EQ(r.ctx.state, SASL_ST_FINAL);
  }
  {
    // "PLAIN" and the encoded response would pass 504 characters: the
    // response waits for the continuation.
    SaslRig r;
    // The message becomes 1 + 4 + 1 + 400 = 406 bytes, which base64 turns into 136 groups of four,
    // 544 characters. That is past 504 even before the mechanism name is counted.
    r.passwd.assign(400, 'p');
    r.rig.conn()->passwd = r.passwd.data();
    r.ctx.authmechs = SASL_BIT_PLAIN;
    SaslProgress p;
    ASSERT_EQ(r.start(&p, true), VORNE_OK);
    EXPECT_EQ(g_sent[0], "AUTH PLAIN");
    ASSERT_EQ(r.reply(kMore, "", &p), VORNE_OK);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1], "CONT " + b64(std::string("\0user\0", 6) + r.passwd));
  }
}

// ---- Exchanges ----

TEST(SaslExchange, LoginAsksForUserThenPassword) {
  SaslRig r;
  r.ctx.authmechs = SASL_BIT_LOGIN;
  SaslProgress p;
  ASSERT_EQ(r.start(&p), VORNE_OK);
  // Each continuation moves the exchange one step: the first is answered with the user, the second
  // with the password. Progress stays RUNNING after the password, until the final code arrives.
  ASSERT_EQ(r.reply(kMore, "VXNlcm5hbWU6", &p), VORNE_OK);
  ASSERT_EQ(r.reply(kMore, "UGFzc3dvcmQ6", &p), VORNE_OK);
  EXPECT_EQ(p, SASL_PROGRESS_RUNNING);
  ASSERT_EQ(r.reply(kDone, "", &p), VORNE_OK);
  EXPECT_EQ(p, SASL_PROGRESS_DONE);
  EXPECT_EQ(g_sent, (std::vector<std::string>{"AUTH LOGIN", "CONT " + b64("user"),
                                              "CONT " + b64("secret")}));
}

TEST(SaslExchange, CramMd5AnswersTheChallenge) {
  // RFC 2195's example.
  SaslRig r;
  r.user = "tim";
  r.passwd = "tanstaaftanstaaf";
  // The new strings may sit in other buffers than those the constructor stored, so all three
  // pointers are set again.
  r.rig.conn()->user = r.user.data();
  r.rig.conn()->passwd = r.passwd.data();
  r.rig.x()->req.user = r.user.data();
  r.ctx.authmechs = SASL_BIT_CRAM_MD5;
  SaslProgress p;
  ASSERT_EQ(r.start(&p), VORNE_OK);
  ASSERT_EQ(r.reply(kMore, b64("<1896.697170952@postoffice.reston.mci.net>"), &p), VORNE_OK);
  ASSERT_EQ(g_sent.size(), 2u);
  // The answer is the user, a blank and the HMAC-MD5 of the decoded challenge, keyed with the
  // password, as 32 lower-case hex digits.
  EXPECT_EQ(g_sent[1], "CONT " + b64("tim b913a602c7eda7a495b4e6e7334d3890"));
}

TEST(SaslExchange, RefusalEndsTheExchange) {
  SaslRig r;
  r.ctx.authmechs = SASL_BIT_PLAIN;
  SaslProgress p;
  ASSERT_EQ(r.start(&p), VORNE_OK);
  EXPECT_EQ(r.reply(535, "", &p), VORNE_LOGIN_DENIED);
  // DONE says the exchange is over, not that it succeeded; the result code tells the two apart.
  EXPECT_EQ(p, SASL_PROGRESS_DONE);
  EXPECT_EQ(g_sent.size(), 1u);
}

// A garbled challenge on a connection without TLS ends the login: no
// fallback to a mechanism that would send the password as it is.
struct GarbleCase {
  const char *name;
  uint16_t mech;
};

class GarbledChallengeTest : public testing::TestWithParam<GarbleCase> {};
INSTANTIATE_TEST_SUITE_P(Table, GarbledChallengeTest,
                         testing::Values(GarbleCase{"CramMd5", SASL_BIT_CRAM_MD5},
                                         GarbleCase{"DigestMd5", SASL_BIT_DIGEST_MD5},
                                         GarbleCase{"Ntlm", SASL_BIT_NTLM}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(GarbledChallengeTest, NoFallbackWithoutTls) {
  SaslRig r;
  // PLAIN and LOGIN are offered as well, so a fallback would have somewhere to go and would show
  // up in g_sent.
  r.ctx.authmechs = GetParam().mech | SASL_BIT_PLAIN | SASL_BIT_LOGIN;
  SaslProgress p;
  ASSERT_EQ(r.start(&p), VORNE_OK);
  const size_t sent = g_sent.size();
  if (GetParam().mech == SASL_BIT_NTLM) {
    ASSERT_EQ(r.reply(kMore, "", &p), VORNE_OK);  // the type-1 message goes out
  }
  EXPECT_EQ(r.reply(kMore, "!!not base64!!", &p), VORNE_LOGIN_DENIED);
  EXPECT_EQ(p, SASL_PROGRESS_DONE);
  // Counted from just after the start: NTLM adds its one type-1 message, and the garbled reply
  // itself must add nothing, neither a cancel nor another AUTH.
  EXPECT_EQ(g_sent.size(), sent + (GetParam().mech == SASL_BIT_NTLM ? 1 : 0));
  for (const std::string &cmd : g_sent) {
    EXPECT_EQ(cmd.find("PLAIN"), std::string::npos) << cmd;
    EXPECT_NE(cmd, "CANCEL");
  }
}

TEST(SaslExchange, WellFormedButWrongDigestChallengeIsRefusedToo) {
  SaslRig r;
  r.ctx.authmechs = SASL_BIT_DIGEST_MD5 | SASL_BIT_PLAIN;
  SaslProgress p;
  ASSERT_EQ(r.start(&p), VORNE_OK);
  // This challenge is valid base64 and parses, but DIGEST-MD5 can't use the algorithm it names.
  // PLAIN is on offer and still must not be tried.
  EXPECT_EQ(r.reply(kMore, b64("nonce=\"n\",qop=\"auth\",algorithm=sha-1"), &p),
            VORNE_LOGIN_DENIED);
}

TEST(SaslExchange, OauthBearerErrorContinuationGetsOneByte) {
  SaslRig r;
  r.set_bearer("tok");
  r.ctx.authmechs = SASL_BIT_OAUTHBEARER;
  SaslProgress p;
  ASSERT_EQ(r.start(&p, true), VORNE_OK);
  // Although the token has been sent, the state is not yet FINAL: the server may answer with an
  // error text that needs a reply first.
  EXPECT_EQ(r.ctx.state, SASL_ST_OAUTH2_RESP);
  // The server's error comes as a continuation; a lone 0x01 ends it.
  ASSERT_EQ(r.reply(kMore, b64("{\"status\":\"invalid_token\"}"), &p), VORNE_OK);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[1], "CONT AQ==");
  EXPECT_EQ(r.reply(535, "", &p), VORNE_LOGIN_DENIED);
}

TEST(SaslExchange, Xoauth2ErrorContinuationIsARefusal) {
  SaslRig r;
  r.set_bearer("tok");
  r.ctx.authmechs = SASL_BIT_XOAUTH2;
  SaslProgress p;
  ASSERT_EQ(r.start(&p, true), VORNE_OK);
  EXPECT_EQ(g_sent[0], "AUTH XOAUTH2 " + b64("user=user\1auth=Bearer tok\1\1"));
  // Unlike OAUTHBEARER, the error continuation is refused at once, without another reply code.
  EXPECT_EQ(r.reply(kMore, b64("{\"status\":\"401\"}"), &p), VORNE_LOGIN_DENIED);
}

TEST(SaslExchange, CancelStartsTheNextMechanism) {
  // What the server's answer to a cancel does (over TLS the engine cancels).
  SaslRig r;
  r.ctx.authmechs = SASL_BIT_CRAM_MD5 | SASL_BIT_PLAIN;
  SaslProgress p;
  ASSERT_EQ(r.start(&p), VORNE_OK);
  // Set by hand because this rig has no TLS, where the engine gives up instead of cancelling.
  r.ctx.state = SASL_ST_CANCEL;
  ASSERT_EQ(r.reply(501, "", &p), VORNE_OK);
  EXPECT_EQ(p, SASL_PROGRESS_RUNNING);
  EXPECT_EQ(g_sent.back(), "AUTH PLAIN");
  // The cancelled mechanism loses its bit before the next pick. If CRAM-MD5 stayed, it would be
  // chosen again, as it ranks above PLAIN.
  EXPECT_EQ(r.ctx.authmechs, SASL_BIT_PLAIN);
}

TEST(SaslExchange, NtlmRunsTypeOneToThree) {
  SaslRig r;
  r.ctx.authmechs = SASL_BIT_NTLM;
  SaslProgress p;
  ASSERT_EQ(r.start(&p), VORNE_OK);
  ASSERT_EQ(r.reply(kMore, "", &p), VORNE_OK);
  // A minimal type-2 message: signature, type 2, no target, flags, challenge.
  std::string type2("NTLMSSP\0", 8);
  // All numbers are little-endian: type 2, eight zero bytes for the absent target, flags
  // 0x00000201, the eight-byte challenge and eight more zero bytes. With the signature that makes
  // 40 bytes.
  type2 += std::string("\2\0\0\0", 4) + std::string(8, '\0') + std::string("\1\2\0\0", 4) +
           "01234567" + std::string(8, '\0');
  ASSERT_EQ(r.reply(kMore, b64(type2), &p), VORNE_OK);
  ASSERT_EQ(g_sent.size(), 3u);
  // Only the start is compared: 16 base64 characters stand for 12 bytes, the signature and the
  // message type. The rest depends on values the test does not fix.
  EXPECT_EQ(g_sent[2].rfind("CONT TlRMTVNTUAADAAAA", 0), 0u) << g_sent[2];
  ASSERT_EQ(r.reply(kDone, "", &p), VORNE_OK);
  EXPECT_EQ(p, SASL_PROGRESS_DONE);
  sasl_cleanup(r.rig.conn(), r.ctx.authused);
}

TEST(SaslExchange, EveryAllocationFailureIsReported) {
  SaslRig r;  // made once: the sweep covers the exchange
  r.set_bearer("tok");
  const std::string challenge = b64("<1@x>");
  long points = alloc_test::sweep([&r, &challenge] {
    // The body may run many times on the same rig, so each run first clears the log and sets the
    // context up again; a state left by a failed run would change the next one.
    g_sent.clear();
    sasl_init(&r.ctx, r.rig.x(), &kFake);
    r.ctx.authmechs = SASL_BIT_CRAM_MD5;
    SaslProgress p;
    VornCode rc = r.start(&p, true);
    if (rc == VORNE_OK) {
      rc = r.reply(kMore, challenge, &p);
    }
    if (rc == VORNE_OK) {
      rc = r.reply(kDone, "", &p);
    }
    return static_cast<int>(rc);
  });
  EXPECT_GT(points, 2);
}

// ---- Messages ----

TEST(SaslMessages, Builders) {
  BufferHolder h;
  bufholder_init(&h);
  // Copies by length, since a PLAIN message contains NULs, then frees the holder so that the next
  // builder starts with an empty one.
  auto text = [&] {
    std::string s(reinterpret_cast<const char *>(bufholder_ptr(&h)), bufholder_len(&h));
    bufholder_free(&h);
    return s;
  };
  ASSERT_EQ(sasl_build_plain("admin", "u", "p", &h), VORNE_OK);
  EXPECT_EQ(text(), std::string("admin\0u\0p", 9));
  // Port 587 appears in the message, while the call below with port 80 leaves the port field out.
  ASSERT_EQ(sasl_build_oauthbearer("u", "mail.test", 587, "t", &h), VORNE_OK);
  EXPECT_EQ(text(), "n,a=u,\1host=mail.test\1port=587\1auth=Bearer t\1\1");
  ASSERT_EQ(sasl_build_oauthbearer("u", "mail.test", 80, "t", &h), VORNE_OK);
  EXPECT_EQ(text(), "n,a=u,\1host=mail.test\1auth=Bearer t\1\1");
  ASSERT_EQ(sasl_build_xoauth2("u", "t", &h), VORNE_OK);
  EXPECT_EQ(text(), "user=u\1auth=Bearer t\1\1");
}

TEST(SaslMessages, WireForms) {
  BufferHolder h;
  bufholder_init(&h);
  char *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(sasl_encode_message(&kFake, &h, &out, &len), VORNE_OK);
  EXPECT_STREQ(out, "");  // absent: an empty line
  mem_free(out);
  // Copying zero bytes makes the holder present but empty, which is not the same as never filled:
  // the first is sent as "=", the second as an empty line.
  ASSERT_EQ(bufholder_copy(&h, "", 0), VORNE_OK);
  ASSERT_EQ(sasl_encode_message(&kFake, &h, &out, &len), VORNE_OK);
  EXPECT_STREQ(out, "=");  // explicitly empty
  mem_free(out);
  bufholder_free(&h);

  ASSERT_EQ(sasl_decode_challenge(&kFake, "", &h), VORNE_OK);
  EXPECT_EQ(bufholder_ptr(&h), nullptr);
  // Decoding does not keep that difference: both "" and "=" leave the holder without data.
  ASSERT_EQ(sasl_decode_challenge(&kFake, "=", &h), VORNE_OK);
  EXPECT_EQ(bufholder_ptr(&h), nullptr);
  // Three characters are no whole base64 group. The holder can be used again after the failure, as
  // the next call shows.
  EXPECT_EQ(sasl_decode_challenge(&kFake, "abc", &h), VORNE_BAD_CONTENT_ENCODING);
  ASSERT_EQ(sasl_decode_challenge(&kFake, "aGk=", &h), VORNE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bufholder_ptr(&h)), bufholder_len(&h)), "hi");
  bufholder_free(&h);
}

TEST(SaslMessages, ReplyText) {
  // The second argument is the length of the reply prefix. Skipping 2 leaves "abc= \t\r", and
  // trimming gives "abc=". In the last case the prefix is as long as the line "+\r", so the answer
  // is empty.
  char a[] = "+ abc= \t\r";
  EXPECT_STREQ(sasl_reply_text(a, 2), "abc=");
  char b[] = "334 \tZm9v\r";
  EXPECT_STREQ(sasl_reply_text(b, 4), "Zm9v");
  char c[] = "+\r";
  EXPECT_STREQ(sasl_reply_text(c, 2), "");
}

}  // namespace
