// mail_parsers_test.cpp: the pure pieces of IMAP, POP3 and SMTP: which
// lines end a response, the FETCH literal, atoms, the IMAP URL path, the
// POP3 body writer and the SMTP dot-stuffing (every way a stream can be
// cut), the APOP time stamp and the address split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocols/imap.h"
#include "protocols/pop3.h"
#include "protocols/smtp.h"
#include "util/memory.h"

namespace {

// ---- IMAP ----

struct ImapLineCase {
  const char *name;
  ImapState state;
  // The tag the answer is expected to carry; the greeting rows use "*", as no command has been
  // sent yet.
  const char *tag;
  // The word of a custom request, or nullptr when the state alone decides which untagged lines
  // count.
  const char *custom;
  const char *line;
  bool ends;
  // Compared only in rows where ends is true.
  int code;
};

// Many rows sit just beside a match. "A0011 OK" begins with the tag A001 but has no blank after
// it, so it does not end the response, and "A003OK" inside literal data fails the same way. "A001
// OKAY" has the right tag, so it ends the response, but the status word is compared whole and the
// result is not OK. A custom STORE accepts FETCH lines, while a custom GETACL does not accept
// LIST.
const ImapLineCase kImapLines[] = {
    {"GreetingIsTaggedByStar", ImapState::GREETING, "*", nullptr, "* OK ready\r\n", true,
     IMAP_CODE_OK},
    {"Preauth", ImapState::GREETING, "*", nullptr, "* PREAUTH hi\r\n", true, IMAP_CODE_PREAUTH},
    {"TaggedNo", ImapState::LOGIN, "A001", nullptr, "A001 NO bad\r\n", true, IMAP_CODE_NOT_OK},
    {"OkayIsNotOk", ImapState::LOGIN, "A001", nullptr, "A001 OKAY\r\n", true, IMAP_CODE_NOT_OK},
    {"OtherTag", ImapState::LOGIN, "A001", nullptr, "A0011 OK\r\n", false, 0},
    {"Capability", ImapState::CAPABILITY, "A001", nullptr, "* CAPABILITY IMAP4rev1\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"FetchAfterNumber", ImapState::FETCH, "A003", nullptr, "* 12 FETCH (BODY[] {5}\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"FetchWordAlone", ImapState::FETCH, "A003", nullptr, "* 1 FETCH\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"FetchlikeWord", ImapState::FETCH, "A003", nullptr, "* 1 FETCHED x\r\n", false, 0},
    {"ExistsIgnoredInFetch", ImapState::FETCH, "A003", nullptr, "* 3 EXISTS\r\n", false, 0},
    {"SelectTakesAll", ImapState::SELECT, "A002", nullptr, "* 3 EXISTS\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"ListCaseless", ImapState::LIST, "A002", nullptr, "* list () \".\" INBOX\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"CustomName", ImapState::LIST, "A002", "EXAMINE", "* FLAGS ()\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"CustomStoreGivesFetch", ImapState::LIST, "A002", "STORE", "* 1 FETCH (FLAGS ())\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"CustomOwnWord", ImapState::LIST, "A002", "LSUBX", "* LSUBX x\r\n", true,
     IMAP_CODE_UNTAGGED},
    {"CustomOtherWord", ImapState::LIST, "A002", "GETACL", "* LIST x\r\n", false, 0},
    {"BarePlus", ImapState::AUTHENTICATE, "A002", nullptr, "+\r\n", true, IMAP_CODE_CONTINUE},
    {"PlusInAppend", ImapState::APPEND, "A002", nullptr, "+ go ahead\r\n", true,
     IMAP_CODE_CONTINUE},
    {"UnexpectedPlus", ImapState::LIST, "A002", nullptr, "+ what\r\n", true, IMAP_CODE_UNEXPECTED},
    {"PlusWithCustomIsData", ImapState::LIST, "A002", "X", "+ what\r\n", false, 0},
    {"LiteralData", ImapState::FETCH_FINAL, "A003", nullptr, "A003OK inside data\r\n", false, 0},
};

class ImapLineTest : public testing::TestWithParam<ImapLineCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ImapLineTest, testing::ValuesIn(kImapLines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ImapLineTest, Classifies) {
  const ImapLineCase &c = GetParam();
  int code = 0;
  ImapLineContext ctx{c.state, c.tag, c.custom};
  EXPECT_EQ(imap_classify_line(ctx, c.line, std::strlen(c.line), &code), c.ends);
  if (c.ends) {
    EXPECT_EQ(code, c.code);
  }
}

// The lines are passed with their CR but without the LF, and the closing brace must stand directly
// before that CR. A size of 0 is a valid literal, so success is told by the return value and not
// by the size.
TEST(ImapLiteral, SizeMustEndTheLine) {
  int64_t size = 0;
  EXPECT_TRUE(imap_parse_literal_size("* 1 FETCH (BODY[] {205}\r", &size));
  EXPECT_EQ(size, 205);
  EXPECT_TRUE(imap_parse_literal_size("* 1 FETCH (BODY[] {0}\r", &size));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(imap_parse_literal_size("* 1 FETCH (BODY[] {205} x\r", &size));  // text behind
  EXPECT_FALSE(imap_parse_literal_size("* 1 FETCH (BODY[] {205}", &size));      // no CR
  EXPECT_FALSE(imap_parse_literal_size("* 1 FETCH (BODY[] {}\r", &size));
  EXPECT_FALSE(imap_parse_literal_size("* 1 FETCH (BODY[] {-5}\r", &size));
  EXPECT_FALSE(imap_parse_literal_size("* 1 FETCH (BODY[] \"quoted\")\r", &size));
  // Twenty nines are more than the largest int64_t, 9223372036854775807, so the number has to be
  // refused instead of wrapping round.
  EXPECT_FALSE(imap_parse_literal_size("* 1 FETCH (BODY[] {99999999999999999999}\r", &size));
}

struct AtomCase {
  const char *name;
  const char *text;
  // When true, specials get their backslash but no quotes are put around the text, so a blank
  // alone changes nothing.
  bool escape_only;
  const char *want;
};

// With full quoting, a"b grows from three characters to six: a backslash before the inner quote
// and one quote at either end. The empty text needs quotes as well, since without them nothing
// would be left to stand as an argument.
const AtomCase kAtoms[] = {
    {"Plain", "INBOX", false, "INBOX"},
    {"Blank", "Sent Items", false, "\"Sent Items\""},
    {"BlankInList", "Sent Items", true, "Sent Items"},
    {"Quote", "a\"b", false, "\"a\\\"b\""},
    {"Backslash", "a\\b", true, "a\\\\b"},
    {"Empty", "", false, "\"\""},
    {"Wildcards", "a*%", false, "\"a*%\""},
};

class ImapAtomTest : public testing::TestWithParam<AtomCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ImapAtomTest, testing::ValuesIn(kAtoms),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ImapAtomTest, Quotes) {
  char *out = nullptr;
  ASSERT_EQ(imap_atom(GetParam().text, GetParam().escape_only, &out), VORNE_OK);
  EXPECT_STREQ(out, GetParam().want);
  mem_free(out);
}

// Escaping turns the 1999 quotes into 3998 bytes, and the enclosing pair makes 4000, which is
// refused with the output still null. The 5000 plain letters are longer yet pass, so the refusal
// depends on escaping and not on the length alone.
TEST(ImapAtom, TooLongIsRefusedNotEmptied) {
  std::string quoted(1999, '"');  // each needs a backslash
  char *out = nullptr;
  EXPECT_EQ(imap_atom(quoted.c_str(), false, &out), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  std::string plain(5000, 'a');  // no specials: as it stands
  ASSERT_EQ(imap_atom(plain.c_str(), false, &out), VORNE_OK);
  mem_free(out);
}

struct UrlCase {
  const char *name;
  const char *path;
  VornCode rc;
  // The parts default to nullptr, so rows for refused paths need to give only the result code.
  const char *mailbox = nullptr;
  const char *uid = nullptr;
  const char *section = nullptr;
  const char *partial = nullptr;
  const char *uidvalidity = nullptr;
  const char *mailindex = nullptr;
};

// Parameter names match in either case, and values are percent-decoded, so a%20b becomes "a b". A
// slash before a ';' is dropped, as in INBOX/ and UID=5/, while the one inside Archive/2024 stays.
// The line break rows matter because a decoded CR LF in a value would end the IMAP command early
// and make "A9 LOGOUT" a command of its own.
const UrlCase kUrls[] = {
    {"Empty", "", VORNE_OK, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Mailbox", "INBOX", VORNE_OK, "INBOX", nullptr, nullptr, nullptr, nullptr, nullptr},
    {"TrailingSlashes", "INBOX/;UID=5/;SECTION=TEXT", VORNE_OK, "INBOX", "5", "TEXT", nullptr,
     nullptr, nullptr},
    {"AllParts", "a%20b;UIDVALIDITY=7;uid=1;SECTION=1.2;PARTIAL=0.10", VORNE_OK, "a b", "1",
     "1.2", "0.10", "7", nullptr},
    {"MailIndex", "INBOX;MAILINDEX=3", VORNE_OK, "INBOX", nullptr, nullptr, nullptr, nullptr,
     "3"},
    {"Nested", "Archive/2024;UID=9", VORNE_OK, "Archive/2024", "9", nullptr, nullptr, nullptr,
     nullptr},
    {"Twice", "INBOX;UID=1;UID=2", VORNE_BAD_URL},
    {"Unknown", "INBOX;FOO=1", VORNE_BAD_URL},
    {"NoEquals", "INBOX;UID", VORNE_BAD_URL},
    {"LeftOver", "INBOX;UID=1 x", VORNE_BAD_URL},
    {"LineBreakInValue", "INBOX;UID=1%0d%0aA9 LOGOUT", VORNE_BAD_URL},
    {"LineBreakInMailbox", "IN%0ABOX", VORNE_BAD_URL},
};

class ImapUrlTest : public testing::TestWithParam<UrlCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ImapUrlTest, testing::ValuesIn(kUrls),
                         [](const auto &info) { return std::string(info.param.name); });

// ASSERT_NE returns from this helper only, so one missing part does not keep the caller from
// comparing the others.
void expect_part(const char *got, const char *want) {
  if (want) {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, want);
  } else {
    EXPECT_EQ(got, nullptr);
  }
}

TEST_P(ImapUrlTest, Parses) {
  const UrlCase &c = GetParam();
  ImapUrl u{};
  ASSERT_EQ(imap_parse_url_path(c.path, &u), c.rc);
  if (c.rc == VORNE_OK) {
    expect_part(u.mailbox, c.mailbox);
    expect_part(u.uid, c.uid);
    expect_part(u.section, c.section);
    expect_part(u.partial, c.partial);
    expect_part(u.uidvalidity, c.uidvalidity);
    expect_part(u.mailindex, c.mailindex);
  } else {
    // In a row such as INBOX;FOO=1 the mailbox stands before the bad parameter, so null here shows
    // that a failed parse hands out no partial result.
    EXPECT_EQ(u.mailbox, nullptr);
  }
  imap_url_free(&u);
}

// The CR ends the text and is not shown. The second call has room for 12 bytes, which gives 11
// characters and the closing NUL: "A001 NO a l".
TEST(ImapText, ControlBytesAreShownAsQuestionMarks) {
  char out[32];
  imap_printable_text("A001 NO \x01\x1b[31mbad\x7f\r", out, sizeof(out));
  EXPECT_STREQ(out, "A001 NO ??[31mbad?");
  imap_printable_text("A001 NO a long text that does not fit\r", out, 12);
  EXPECT_STREQ(out, "A001 NO a l");
}

// ---- POP3 ----

struct Pop3LineCase {
  const char *name;
  Pop3State state;
  const char *line;
  bool ends;
  int code;
};

// In the CAPA state each capability line counts as a response of its own with the code for more,
// and the lone dot closes the list as OK. The same kind of plain text in the COMMAND state ends
// nothing.
const Pop3LineCase kPop3Lines[] = {
    {"Ok", Pop3State::COMMAND, "+OK 5 octets\r\n", true, POP3_CODE_OK},
    {"Err", Pop3State::USER, "-ERR no\r\n", true, POP3_CODE_ERR},
    {"SaslContinuation", Pop3State::AUTH, "+ Zm9v\r\n", true, POP3_CODE_MORE},
    {"CapaLine", Pop3State::CAPA, "SASL PLAIN\r\n", true, POP3_CODE_MORE},
    {"CapaEnd", Pop3State::CAPA, ".\r\n", true, POP3_CODE_OK},
    {"CapaErr", Pop3State::CAPA, "-ERR unknown\r\n", true, POP3_CODE_ERR},
    {"OtherText", Pop3State::COMMAND, "hello\r\n", false, 0},
};

class Pop3LineTest : public testing::TestWithParam<Pop3LineCase> {};
INSTANTIATE_TEST_SUITE_P(Table, Pop3LineTest, testing::ValuesIn(kPop3Lines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(Pop3LineTest, Classifies) {
  const Pop3LineCase &c = GetParam();
  int code = 0;
  EXPECT_EQ(pop3_classify_line(c.state, c.line, std::strlen(c.line), &code), c.ends);
  if (c.ends) {
    EXPECT_EQ(code, c.code);
  }
}

// The sink handed to pop3_body_feed(); ctx is the string in which feed() gathers the delivered
// bytes.
VornCode append_to(void *ctx, const char *data, size_t len) {
  static_cast<std::string *>(ctx)->append(data, len);
  return VORNE_OK;
}

// Feeds the answer (what follows the status line) in pieces of `chunk`
// bytes (0: the split at `cut`); returns what was delivered and how much of
// the input was taken before the end.
std::string feed(const std::string &in, size_t chunk, size_t cut, bool *ended) {
  // One state serves all pieces, as an end line or a doubled dot may begin in one piece and finish
  // in the next.
  Pop3BodyState st{};
  pop3_body_start(&st);
  std::string out;
  *ended = false;
  size_t pos = 0;
  while (pos < in.size() && !*ended) {
    // For seven bytes with chunk 0 and cut 3, the pieces are 3 and then 4 bytes long. With a cut
    // of 0 everything goes in at once.
    size_t n = chunk ? chunk : (pos < cut ? cut - pos : in.size() - pos);
    // Keeps the last piece inside the input when the chunk size does not divide it evenly.
    n = std::min(n, in.size() - pos);
    EXPECT_EQ(pop3_body_feed(&st, in.data() + pos, n, append_to, &out, ended), VORNE_OK);
    pos += n;
  }
  return out;
}

struct BodyCase {
  const char *name;
  std::string wire;  // after the status line, up to and with the end line
  std::string want;
};

// The start of the body counts as the start of a line, so a dot there can already be stuffed or
// end the message. Of a doubled dot one is dropped: "..b" arrives as ".b" and "..." as "..". A
// single dot followed by other text, as in ".x", is delivered unchanged. The CR LF before the end
// line belongs to the message.
const BodyCase kBodies[] = {
    {"EmptyMessage", ".\r\n", ""},
    {"OneLine", "hello\r\n.\r\n", "hello\r\n"},
    {"EmptyFirstLine", "\r\nbody\r\n.\r\n", "\r\nbody\r\n"},
    {"StuffedDot", "..leading\r\n.\r\n", ".leading\r\n"},
    {"StuffedLaterLine", "a\r\n..b\r\n...\r\n.\r\n", "a\r\n.b\r\n..\r\n"},
    {"LoneStuffedDot", "a\r\n..\r\nb\r\n.\r\n", "a\r\n.\r\nb\r\n"},
    {"DotInsideLine", "a.b\r\n.x\r\n.\r\n", "a.b\r\n.x\r\n"},
    {"BareCrs", "a\r\r\n\rb\r\n.\r\n", "a\r\r\n\rb\r\n"},
    {"EndLikeButNot", "x\r\n.\rq\r\n.\r\n", "x\r\n.\rq\r\n"},
};

class Pop3BodyTest : public testing::TestWithParam<BodyCase> {};
INSTANTIATE_TEST_SUITE_P(Table, Pop3BodyTest, testing::ValuesIn(kBodies),
                         [](const auto &info) { return std::string(info.param.name); });

// Every cut of the stream delivers the same bytes and ends at the same place.
TEST_P(Pop3BodyTest, SameBytesHoweverCut) {
  const BodyCase &c = GetParam();
  const std::string wire = c.wire + "+OK next reply\r\n";  // pipelined: not taken
  bool ended = false;
  EXPECT_EQ(feed(wire, 1, 0, &ended), c.want);
  EXPECT_TRUE(ended);
  // The first and the last cut both feed the whole stream in one piece; those between split it in
  // two, including inside the CR LF dot CR LF of the end.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    EXPECT_EQ(feed(wire, 0, cut, &ended), c.want) << "cut at " << cut;
    EXPECT_TRUE(ended);
  }
}

TEST(Pop3Body, NoEndNoEnd) {
  // Starts as true, so the false expected below has to be written by feed().
  bool ended = true;
  // The pieces are "par" and "t", CR, LF, dot, so the held bytes follow data from the same piece.
  EXPECT_EQ(feed("part\r\n.", 0, 3, &ended), "part");
  EXPECT_FALSE(ended);  // the CR LF '.' is held until it proves to be data
}

// The stamp has to be the last thing on the line, which is why "<a@b> then text" gives nothing
// although it has an at sign. A stamp that is found is returned with its angle brackets, in memory
// the caller frees.
TEST(Pop3Apop, TimestampNeedsAnAtSign) {
  char *t = pop3_apop_timestamp("+OK ready <1896.697170952@dbc.mtview.ca.us>\r");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "<1896.697170952@dbc.mtview.ca.us>");
  mem_free(t);
  EXPECT_EQ(pop3_apop_timestamp("+OK ready <no-at-sign>\r"), nullptr);
  EXPECT_EQ(pop3_apop_timestamp("+OK <a@b> then text\r"), nullptr);
  EXPECT_EQ(pop3_apop_timestamp("+OK\r"), nullptr);
}

// ---- SMTP ----

struct SmtpLineCase {
  const char *name;
  SmtpState state;
  const char *line;
  bool ends;
  int code;
};

// A "250-" line is reported by itself only during EHLO, where every line names a capability;
// elsewhere it is passed over until the line with the final code. A code with nothing behind it,
// such as "354", is final too. The server's "001" ends the response but comes out as 0.
const SmtpLineCase kSmtpLines[] = {
    {"Final", SmtpState::MAIL, "250 OK\r\n", true, 250},
    {"BareCode", SmtpState::DATA, "354\r\n", true, 354},
    {"ContinuedInEhlo", SmtpState::EHLO, "250-SIZE 100\r\n", true, kSmtpCodeContinued},
    {"ContinuedElsewhere", SmtpState::MAIL, "250-more\r\n", false, 0},
    {"ServerOneIsZero", SmtpState::MAIL, "001 odd\r\n", true, 0},
    {"NoDigits", SmtpState::MAIL, "2x0 OK\r\n", false, 0},
    {"Short", SmtpState::MAIL, "25\r\n", false, 0},
};

class SmtpLineTest : public testing::TestWithParam<SmtpLineCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SmtpLineTest, testing::ValuesIn(kSmtpLines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(SmtpLineTest, Classifies) {
  const SmtpLineCase &c = GetParam();
  // No row expects -1, so the row that wants 0 passes only if the classifier has really stored it.
  int code = -1;
  EXPECT_EQ(smtp_classify_line(c.state, c.line, std::strlen(c.line), &code), c.ends);
  if (c.ends) {
    EXPECT_EQ(code, c.code);
  }
}

// Stuffs the body in blocks of `chunk` bytes (0: split at `cut`).
std::string stuff(const std::string &in, size_t chunk, size_t cut, bool *crlf) {
  SmtpStuffState st{};
  smtp_stuff_start(&st);
  std::string out;
  size_t pos = 0;
  // Runs once even for an empty body, so the stuffing is also tried with a block of no bytes.
  do {
    size_t n = chunk ? chunk : (pos < cut ? cut - pos : in.size() - pos);
    n = std::min(n, in.size() - pos);
    // Within a block at most every third byte is a dot after CR LF, which adds n / 3 bytes. One
    // more is needed when the block opens with a dot whose CR LF came earlier: a block of just "."
    // becomes two bytes.
    std::string buf(n + n / 3 + 2, '\0');
    buf.resize(smtp_dot_stuff(&st, in.data() + pos, n, buf.data()));
    out += buf;
    pos += n;
  } while (pos < in.size());
  *crlf = st.ends_in_crlf;
  return out;
}

struct StuffCase {
  const char *name;
  std::string body;
  std::string want;
  // The state's ends_in_crlf after the last block; an empty body counts as ending in CR LF.
  bool crlf;
};

// Only the first dot of a line is doubled, so a line of two dots becomes three. A bare LF does not
// start a new line for this purpose. In "CrCr" the second CR has to begin the match afresh, or the
// dot after its LF would be missed.
const StuffCase kStuffs[] = {
    {"Empty", "", "", true},
    {"LeadingDot", ".x\r\n", "..x\r\n", true},
    {"EndSequenceInside", "a\r\n.\r\nb", "a\r\n..\r\nb", false},
    {"DotsAfterDots", "\r\n..\r\n.", "\r\n...\r\n..", false},
    {"DotNotAtLineStart", "a.\r\nb.c", "a.\r\nb.c", false},
    {"BareLfIsNoLineEnd", "a\n.b", "a\n.b", false},
    {"EndsInCrlf", "a\r\n", "a\r\n", true},
    {"CrCr", "a\r\r\n.", "a\r\r\n..", false},
};

class SmtpStuffTest : public testing::TestWithParam<StuffCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SmtpStuffTest, testing::ValuesIn(kStuffs),
                         [](const auto &info) { return std::string(info.param.name); });

// One state spans the blocks here too, so a CR LF at the end of one block must still double a dot
// that opens the next.
TEST_P(SmtpStuffTest, SameBytesHoweverCut) {
  const StuffCase &c = GetParam();
  bool crlf = false;
  EXPECT_EQ(stuff(c.body, 1, 0, &crlf), c.want);
  EXPECT_EQ(crlf, c.crlf);
  for (size_t cut = 0; cut <= c.body.size(); ++cut) {
    EXPECT_EQ(stuff(c.body, 0, cut, &crlf), c.want) << "cut at " << cut;
    EXPECT_EQ(crlf, c.crlf);
  }
}

// The reader stage stuffs in place: input in the buffer's upper part, output
// from its start.
TEST(SmtpStuff, InPlaceNeverOverrunsTheInput) {
  std::string body;
  for (int i = 0; i < 300; ++i) {
    body += "\r\n.";  // the most growth there is
  }
  // The body is 900 bytes and is copied to offset 900 of an 1800 byte buffer. The output grows to
  // 1200 bytes and so runs over the first 300 bytes of the input, but those have been read by
  // then: after k lines the writer is at 4k and the reader at 900 + 3k.
  const size_t room = 2 * body.size();
  std::string buf(room, '\0');
  std::memcpy(buf.data() + room / 2, body.data(), body.size());
  SmtpStuffState st{};
  smtp_stuff_start(&st);
  const size_t n = smtp_dot_stuff(&st, buf.data() + room / 2, body.size(), buf.data());
  bool crlf = false;
  // The expected text comes from stuff(), which writes to a buffer apart from its input and so
  // cannot suffer from overlap.
  EXPECT_EQ(buf.substr(0, n), stuff(body, 0, 0, &crlf));
}

// Angle brackets are removed and the first at sign splits, so "a@b@c" has the host "b@c". Without
// an at sign the host stays null. The struct is reused, so each result is freed before the next
// call.
TEST(SmtpAddress, Splits) {
  SmtpAddress a{};
  ASSERT_EQ(smtp_parse_address("<user@example.com>", &a), VORNE_OK);
  EXPECT_STREQ(a.local, "user");
  EXPECT_STREQ(a.host, "example.com");
  smtp_address_free(&a);
  ASSERT_EQ(smtp_parse_address("postmaster", &a), VORNE_OK);
  EXPECT_STREQ(a.local, "postmaster");
  EXPECT_EQ(a.host, nullptr);
  smtp_address_free(&a);
  ASSERT_EQ(smtp_parse_address("a@b@c", &a), VORNE_OK);
  EXPECT_STREQ(a.host, "b@c");
  smtp_address_free(&a);
}

}  // namespace
