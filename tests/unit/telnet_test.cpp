// telnet_test.cpp: the TELNET state machine without a connection: what it
// answers to the server's negotiation, the sub-options it sends, how it
// takes received data apart, how it escapes the user's data, and how it
// reads its options.
#include "protocols/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "vorn/vorn.h"

namespace {

using Bytes = std::string;

constexpr char IAC = '\xff', DONT = '\xfe', DO = '\xfd', WONT = '\xfc', WILL = '\xfb', SB = '\xfa',
               SE = '\xf0';

// Stands in for the client's output and the connection. The callbacks append here and return the
// result that the test has set, so a test can make either direction fail.
struct Recorder {
  Bytes delivered;
  Bytes sent;
  std::vector<size_t> deliveries;  // the length of each delivery
  VornCode deliver_result = VORNE_OK;
  VornCode send_result = VORNE_OK;
};

// Records before it returns the result, so the bytes of a delivery that is told to fail are still
// in the record.
VornCode record_deliver(void *ctx, const char *data, size_t len) {
  auto *r = static_cast<Recorder *>(ctx);
  r->delivered.append(data, len);
  r->deliveries.push_back(len);
  return r->deliver_result;
}

VornCode record_send(void *ctx, const unsigned char *data, size_t len) {
  auto *r = static_cast<Recorder *>(ctx);
  r->sent.append(reinterpret_cast<const char *>(data), len);
  return r->send_result;
}

class Telnet : public testing::Test {
 protected:
  // Without a transfer handle there is no error buffer, so tests that look at messages make a
  // handle of their own. The address of rec_ is handed to both callbacks as their context.
  void SetUp() override { telnet_state_init(&tn_, nullptr, TelnetIo{record_deliver, record_send, &rec_}); }
  void TearDown() override { telnet_state_release(&tn_); }

  void options(std::vector<const char *> list, const char *user = nullptr) {
    StringList *sl = nullptr;
    for (const char *o : list) {
      sl = vorn_strlist_append(sl, o);
    }
    ASSERT_EQ(telnet_apply_options(&tn_, user, sl), VORNE_OK);
    // Freed right after the options are applied, while the answers that use them go out later. The
    // state therefore cannot rely on the list staying alive.
    vorn_strlist_free_all(sl);
  }
  // What the session loop does with one block from the server.
  VornCode receive(const Bytes &bytes) {
    VornCode rc = telnet_receive(&tn_, reinterpret_cast<const unsigned char *>(bytes.data()),
                                 bytes.size());
    // Runs after the block was taken, even if that failed. Replies to the server's commands thus
    // come before the client's own requests.
    telnet_negotiate(&tn_);
    return rc;
  }

  TelnetState tn_;
  Recorder rec_;
};

// Takes ints so that char constants, plain numbers and option codes can be mixed. The cast brings
// a negative char such as IAC back to the same byte.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// A three-byte command: cmd(DO, 200) gives ff fd c8.
Bytes cmd(char command, unsigned char option) { return bytes({IAC, command, static_cast<char>(option)}); }

// The client's own requests after the server's first command, in order.
const Bytes kOwnRequests = cmd(WILL, TELOPT_BINARY) + cmd(DO, TELOPT_BINARY) + cmd(DO, TELOPT_ECHO) +
                           cmd(WILL, TELOPT_SGA) + cmd(DO, TELOPT_SGA);

// The client waits for the server to show that it speaks the protocol. Plain text passes through
// and does not start a negotiation.
TEST_F(Telnet, AServerThatNeverNegotiatesGetsNoRequest) {
  ASSERT_EQ(receive("login: \r\nplain text"), VORNE_OK);
  EXPECT_EQ(rec_.sent, "");
  EXPECT_EQ(rec_.delivered, "login: \r\nplain text");
}

TEST_F(Telnet, FirstServerCommandBringsTheClientsRequestsOnce) {
  ASSERT_EQ(receive(cmd(DO, TELOPT_TTYPE)), VORNE_OK);
  // No terminal type set: refused, then the client's own wishes.
  EXPECT_EQ(rec_.sent, cmd(WONT, TELOPT_TTYPE) + kOwnRequests);
  rec_.sent.clear();
  // The server agreeing answers the requests: nothing more goes out.
  ASSERT_EQ(receive(cmd(DO, TELOPT_BINARY) + cmd(WILL, TELOPT_BINARY) + cmd(WILL, TELOPT_ECHO) +
                    cmd(DO, TELOPT_SGA) + cmd(WILL, TELOPT_SGA)),
            VORNE_OK);
  EXPECT_EQ(rec_.sent, "");
  // "us" is the client's side of an option and "him" the server's. Both end as agreed without
  // another message.
  EXPECT_EQ(tn_.us[TELOPT_BINARY], TELNET_YES);
  EXPECT_EQ(tn_.him[TELOPT_ECHO], TELNET_YES);
}

TEST_F(Telnet, ConfiguredOptionsAreOfferedAndAnswered) {
  options({"TTYPE=xterm-vorn", "XDISPLOC=vornhost:0", "NEW_ENV=VORNVAR,v42", "NEW_ENV=BARE"},
          "joe");
  ASSERT_EQ(receive(cmd(DO, TELOPT_TTYPE)), VORNE_OK);
  // The terminal type was just accepted in the reply, so it is not offered again among the
  // requests. Options that were given a value are added to the usual ones, in order of option
  // number.
  EXPECT_EQ(rec_.sent, cmd(WILL, TELOPT_TTYPE) + cmd(WILL, TELOPT_BINARY) + cmd(DO, TELOPT_BINARY) +
                           cmd(DO, TELOPT_ECHO) + cmd(WILL, TELOPT_SGA) + cmd(DO, TELOPT_SGA) +
                           cmd(WILL, TELOPT_XDISPLOC) + cmd(WILL, TELOPT_NEW_ENVIRON));
  rec_.sent.clear();
  ASSERT_EQ(receive(bytes({IAC, SB, TELOPT_TTYPE, TELQUAL_SEND, IAC, SE}) +
                    bytes({IAC, SB, TELOPT_XDISPLOC, TELQUAL_SEND, IAC, SE}) +
                    bytes({IAC, SB, TELOPT_NEW_ENVIRON, TELQUAL_SEND, IAC, SE})),
            VORNE_OK);
  // Built by count and not from a literal, because a marker byte of zero would end a C string.
  Bytes var(1, NEW_ENV_VAR), value(1, NEW_ENV_VALUE);
  // The user name comes first as USER, then the variables in the order given. The comma in the
  // option turns into the value marker, and BARE, which has no comma, goes out without one.
  EXPECT_EQ(rec_.sent, bytes({IAC, SB, TELOPT_TTYPE, TELQUAL_IS}) + "xterm-vorn" + bytes({IAC, SE}) +
                           bytes({IAC, SB, TELOPT_XDISPLOC, TELQUAL_IS}) + "vornhost:0" +
                           bytes({IAC, SE}) + bytes({IAC, SB, TELOPT_NEW_ENVIRON, TELQUAL_IS}) + var +
                           "USER" + value + "joe" + var + "VORNVAR" + value + "v42" + var +
                           "BARE" + bytes({IAC, SE}));
}

// The option is refused in both directions, and the two requests for it also disappear from the
// client's own list. Echo and SGA are still asked for.
TEST_F(Telnet, BinaryZeroKeepsBinaryOffBothWays) {
  options({"BINARY=0"});
  ASSERT_EQ(receive(cmd(DO, TELOPT_BINARY) + cmd(WILL, TELOPT_BINARY)), VORNE_OK);
  EXPECT_EQ(rec_.sent, cmd(WONT, TELOPT_BINARY) + cmd(DONT, TELOPT_BINARY) + cmd(DO, TELOPT_ECHO) +
                           cmd(WILL, TELOPT_SGA) + cmd(DO, TELOPT_SGA));
}

struct NawsCase {
  const char *name;
  const char *ws;  // NULL: no WS option
  Bytes sizes;     // as sent, 255 doubled
};

// Width and height take two bytes each, high byte first. 511 is 1 * 256 + 255, so it is sent as 1
// and 255, and a 255 inside a sub-negotiation must be doubled or it would read as a command.
const NawsCase kNaws[] = {
    {"Configured", "WS=80x25", bytes({0, 80, 0, 25})},
    {"NotConfigured", nullptr, bytes({0, 0, 0, 0})},  // still accepted
    {"IacDoubled", "WS=255x511", bytes({0, IAC, IAC, 1, IAC, IAC})},
};

// The Telnet fixture has no parameter of its own, so the parameter interface is mixed in beside
// it.
class TelnetNaws : public Telnet, public testing::WithParamInterface<NawsCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TelnetNaws, testing::ValuesIn(kNaws),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TelnetNaws, DoNawsIsAnsweredWithTheSizes) {
  if (GetParam().ws) {
    options({GetParam().ws});
  }
  tn_.already_negotiated = true;  // only the answer to DO NAWS is looked at
  ASSERT_EQ(receive(cmd(DO, TELOPT_NAWS)), VORNE_OK);
  // A single DO brings two messages at once: the agreement, then the sizes, without a further
  // request from the server.
  EXPECT_EQ(rec_.sent, cmd(WILL, TELOPT_NAWS) + bytes({IAC, SB, TELOPT_NAWS}) + GetParam().sizes +
                           bytes({IAC, SE}));
}

TEST_F(Telnet, UnknownOptionsAreRefused) {
  tn_.already_negotiated = true;
  // DO is answered with WONT and WILL with DONT, so options that the client does not know are
  // turned down in either direction.
  ASSERT_EQ(receive(cmd(DO, 200) + cmd(WILL, 201) + cmd(DONT, 202) + cmd(WONT, 203)), VORNE_OK);
  // DONT and WONT for options that are off need no answer.
  EXPECT_EQ(rec_.sent, cmd(WONT, 200) + cmd(DONT, 201));
}

TEST_F(Telnet, QueueMethodSettlesWithoutLoops) {
  // Also sets off the client's own requests, which leaves those for BINARY and ECHO waiting for an
  // answer in the steps below.
  ASSERT_EQ(receive(cmd(WILL, TELOPT_SGA)), VORNE_OK);  // accepted at once: DO SGA
  rec_.sent.clear();
  // Our WILL BINARY is pending; the server refuses it: no new request.
  ASSERT_EQ(receive(cmd(DONT, TELOPT_BINARY) + cmd(WONT, TELOPT_BINARY)), VORNE_OK);
  EXPECT_EQ(rec_.sent, "");
  EXPECT_EQ(tn_.us[TELOPT_BINARY], TELNET_NO);
  EXPECT_EQ(tn_.him[TELOPT_BINARY], TELNET_NO);
  // The server turns echo off after agreeing: confirmed once.
  ASSERT_EQ(receive(cmd(WILL, TELOPT_ECHO) + cmd(WONT, TELOPT_ECHO) + cmd(WONT, TELOPT_ECHO)),
            VORNE_OK);
  // WILL answers the pending DO ECHO silently. The first WONT turns the option off and is
  // confirmed, and the second finds it off already and gets no reply, which is what prevents
  // endless confirmations.
  EXPECT_EQ(rec_.sent, cmd(DONT, TELOPT_ECHO));
}

struct DataCase {
  const char *name;
  Bytes in;
  Bytes out;
};

// The input with a NUL is given with its length, since a plain literal would end there. An IAC
// doubled inside a sub-negotiation is part of its data and does not end it.
const DataCase kData[] = {
    {"CrNulIsABareCr", Bytes("a\r\0b", 4), "a\rb"},
    {"CrLfStays", "a\r\nb", "a\r\nb"},
    {"IacIacIsOneByte", bytes({'x', IAC, IAC, 'y'}), bytes({'x', IAC, 'y'})},
    {"OtherCommandsVanish", bytes({'x', IAC, '\xf1', 'y'}), "xy"},  // NOP
    // A command right after CR is still a command.
    {"CommandAfterCr", bytes({'\r', IAC, IAC, 'z'}), bytes({'\r', IAC, 'z'})},
    {"SubnegotiationInside", bytes({'a', IAC, SB, 5, 1, IAC, IAC, 2, IAC, SE, 'b'}), "ab"},
    // A command in a sub-negotiation ends it and counts.
    {"SubnegotiationCutByCommand", bytes({'a', IAC, SB, 5, 1, IAC, WONT, TELOPT_ECHO, 'b'}), "ab"},
};

class TelnetData : public Telnet, public testing::WithParamInterface<DataCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TelnetData, testing::ValuesIn(kData),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TelnetData, DeliversTheSessionBytes) {
  ASSERT_EQ(telnet_receive(&tn_, reinterpret_cast<const unsigned char *>(GetParam().in.data()),
                           GetParam().in.size()),
            VORNE_OK);
  EXPECT_EQ(rec_.delivered, GetParam().out);
}

// One byte per call puts a block boundary at every position, including right after CR, IAC and SB.
// The position in a sequence must therefore be kept in the state between calls.
TEST_P(TelnetData, SplitReadsGiveTheSameResult) {
  const Bytes &in = GetParam().in;
  for (char c : in) {
    ASSERT_EQ(telnet_receive(&tn_, reinterpret_cast<const unsigned char *>(&c), 1), VORNE_OK);
  }
  EXPECT_EQ(rec_.delivered, GetParam().out);
}

TEST_F(Telnet, DataRunsAreDeliveredWhole) {
  ASSERT_EQ(receive(Bytes("hello ") + cmd(WILL, TELOPT_ECHO) + "world"), VORNE_OK);
  // Bytes between commands arrive in one delivery: 6 for "hello " and 5 for "world", not one per
  // byte.
  EXPECT_EQ(rec_.deliveries, (std::vector<size_t>{6, 5}));
}

TEST_F(Telnet, LongSubnegotiationIsCutButAnswered) {
  options({"TTYPE=vt100"});
  Bytes junk(600, 'j');
  ASSERT_EQ(receive(bytes({IAC, SB, TELOPT_TTYPE, TELQUAL_SEND}) + junk + bytes({IAC, SE}) + "after"),
            VORNE_OK);
  // Storing stops at the end of the buffer and the rest of the junk is dropped. The closing IAC SE
  // is still recognised, so the request is answered and the text after it is delivered.
  EXPECT_EQ(tn_.subend, kTelnetSubBufferSize);
  EXPECT_EQ(rec_.sent, bytes({IAC, SB, TELOPT_TTYPE, TELQUAL_IS}) + "vt100" + bytes({IAC, SE}));
  EXPECT_EQ(rec_.delivered, "after");
}

TEST_F(Telnet, DeliveryFailureStopsTheBlock) {
  rec_.deliver_result = VORNE_WRITE_ERROR;
  // The text before the command is delivered first, and its failure ends the block. As no command
  // was taken, the negotiation that follows in receive() has nothing to send either.
  EXPECT_EQ(receive(Bytes("abc") + cmd(DO, TELOPT_TTYPE)), VORNE_WRITE_ERROR);
  EXPECT_EQ(rec_.sent, "");  // the command after the failed data was not taken
}

TEST_F(Telnet, UserDataDoublesEveryIac) {
  Bytes data{'a', IAC, 'b', IAC, IAC};
  ASSERT_EQ(telnet_send_data(&tn_, data.data(), data.size()), VORNE_OK);
  EXPECT_EQ(rec_.sent, (bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC})));
  // Data longer than the escape buffer comes out whole and in order.
  rec_.sent.clear();
  // The worst case for escaping, as every byte doubles: 10000 bytes in, 20000 out.
  Bytes big(10000, IAC);
  ASSERT_EQ(telnet_send_data(&tn_, big.data(), big.size()), VORNE_OK);
  EXPECT_EQ(rec_.sent, Bytes(20000, IAC));
  rec_.send_result = VORNE_SEND_ERROR;
  EXPECT_EQ(telnet_send_data(&tn_, "x", 1), VORNE_SEND_ERROR);
}

struct OptionCase {
  const char *name;
  std::vector<const char *> options;
  VornCode want;
  // Searched for as a substring, so a row may give just the part that matters.
  const char *message;  // in the error buffer
};

// A width of 65536 is one more than 16 bits hold and is a syntax error, while a height that is too
// large is passed over without one. In the row with the non-ASCII value, the error comes from the
// second entry, which proves that the first was skipped and the list read on.
const OptionCase kOptions[] = {
    {"NoEquals", {"TTYPE"}, VORNE_OPTION_SYNTAX, "Syntax error in telnet option: TTYPE"},
    {"UnknownName", {"FOO=1"}, VORNE_UNKNOWN_OPTION, "Unknown telnet option FOO=1"},
    {"UnknownNameOfAKnownLength", {"WX=1"}, VORNE_UNKNOWN_OPTION, "Unknown telnet option WX=1"},
    {"NameCaseIgnored", {"ttype=vt100", "ws=80X25"}, VORNE_OK, ""},
    {"WidthZero", {"WS=0x25"}, VORNE_OPTION_SYNTAX, "Syntax error in telnet option: WS=0x25"},
    {"WidthTooLarge", {"WS=65536x25"}, VORNE_OPTION_SYNTAX, "Syntax error"},
    {"NoX", {"WS=80y25"}, VORNE_OPTION_SYNTAX, "Syntax error"},
    {"HeightZero", {"WS=80x0"}, VORNE_OPTION_SYNTAX, "Syntax error"},
    {"HeightTooLargeIsIgnored", {"WS=80x70000"}, VORNE_OK, ""},
    {"NonAsciiValueIsSkipped", {"TTYPE=\xc3\xa9", "FOO"}, VORNE_OPTION_SYNTAX, "FOO"},
    {"FirstFailureStops", {"BAD", "FOO=1"}, VORNE_OPTION_SYNTAX, "BAD"},
};

class TelnetOptions : public testing::TestWithParam<OptionCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TelnetOptions, testing::ValuesIn(kOptions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(TelnetOptions, AreCheckedInOrder) {
  const OptionCase &c = GetParam();
  TransferHandle *h = vorn_easy_init();
  char errbuf[256] = "";
  // Set before the options are applied, so that the message about a bad one lands in this buffer.
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  Recorder rec;
  TelnetState tn;
  telnet_state_init(&tn, h, TelnetIo{record_deliver, record_send, &rec});
  StringList *sl = nullptr;
  for (const char *o : c.options) {
    sl = vorn_strlist_append(sl, o);
  }
  EXPECT_EQ(telnet_apply_options(&tn, nullptr, sl), c.want);
  EXPECT_NE(std::string(errbuf).find(c.message), std::string::npos) << errbuf;
  if (c.want != VORNE_OK) {
    // Variables must not stay behind after a failure, so a failed call leaves no half-filled list.
    EXPECT_EQ(tn.telnet_vars, nullptr);
  }
  // The state refers to the handle, so it is released before the handle is cleaned up.
  telnet_state_release(&tn);
  vorn_strlist_free_all(sl);
  vorn_easy_cleanup(h);
}

TEST_F(Telnet, OptionValuesAreKeptWithinTheirFields) {
  std::string ttype = "TTYPE=" + std::string(40, 't');
  options({ttype.c_str(), "WS=80x70000"});
  // 31 of the 40 characters are kept, with the terminating NUL after them.
  EXPECT_EQ(std::string(tn_.subopt_ttype), std::string(31, 't'));
  EXPECT_FALSE(tn_.us_preferred[TELOPT_NAWS]);  // the height was out of range
}

// Stricter than for option values: a non-ASCII value is skipped, but a user name like this fails
// the whole call.
TEST_F(Telnet, NonAsciiUserNameIsRefused) {
  EXPECT_EQ(telnet_apply_options(&tn_, "j\xc3\xb6rg", nullptr), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(tn_.telnet_vars, nullptr);
}

TEST(TelnetMemory, OptionsLeakNothingWhenMemoryRunsOut) {
  long points = alloc_test::sweep([] {
    Recorder rec;
    TelnetState tn;
    telnet_state_init(&tn, nullptr, TelnetIo{record_deliver, record_send, &rec});
    StringList *sl = vorn_strlist_append(nullptr, "NEW_ENV=A,1");
    // If this append fails, sl still holds the first entry and has to be freed. If it succeeds,
    // more is the list to free, so the release below picks one of the two and never both.
    StringList *more = sl ? vorn_strlist_append(sl, "NEW_ENV=B") : nullptr;
    VornCode rc = more ? telnet_apply_options(&tn, "joe", more) : VORNE_OUT_OF_MEMORY;
    // Runs on every path, including those where the options were never applied, so the state must
    // be releasable straight after its init.
    telnet_state_release(&tn);
    vorn_strlist_free_all(more ? more : sl);
    return static_cast<int>(rc);
  });
  // Guards against a sweep that passes because it hardly reached any allocation.
  EXPECT_GT(points, 3);
}

}  // namespace
