// mime_test.cpp: MIME parts and trees: the encoders and their sizes, the
// header lines, the reader with pause, abort and rewind, and the tree rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "engine/transfer.h"
#include "util/memory.h"
#include "vorn/vorn.h"
#include "web/mime.h"

namespace {

// A part outside any tree, released at the end of the test.
struct LoosePart {
  // The constructor resets the part before anything else touches it, and the destructor releases
  // what a test left in it. Fields are reached with ->, and get() passes the part to the
  // functions.
  MimePart part;
  LoosePart() { mime_part_reset(&part); }
  ~LoosePart() { mime_part_release(&part); }
  MimePart *operator->() { return &part; }
  MimePart *get() { return &part; }
};

// Tests that also hang the tree on a LoosePart declare the holder first. Destructors run in
// reverse order, so the part lets go of the tree before the tree is freed here.
struct TreeHolder {
  Mime *tree = vorn_mime_create(nullptr);
  ~TreeHolder() { vorn_mime_free(tree); }
};

// bytes keeps what arrived before the stop, so a test can check the good data and the error that
// followed it together.
struct ReadResult {
  std::string bytes;
  size_t end;  // 0, or the special answer that stopped the reading
};

// Reads from wherever the part stands now and does not rewind, so a second call on the same part
// goes on from the state the first one left.
ReadResult read_all(MimePart *part, size_t buffer_size) {
  ReadResult r{{}, 0};
  std::vector<char> buf(buffer_size);
  // The bound turns a reader that keeps handing out bytes into a failed test instead of a hang.
  for (int guard = 0; guard < 10000000; ++guard) {
    size_t n = mime_read(buf.data(), 1, buffer_size, part);
    if (n == 0) {
      return r;
    }
    // The special answers share the return type with byte counts. They are told apart by being
    // larger than any buffer used here, so a count above buffer_size must not be used as a length
    // for buf.
    if (n > buffer_size) {
      r.end = n;
      return r;
    }
    r.bytes.append(buf.data(), n);
  }
  ADD_FAILURE() << "the reader does not end";
  return r;
}

// The encoded body of data alone (no header lines).
std::string encode(const std::string &data, const char *encoder, size_t buffer_size,
                   int64_t *size = nullptr) {
  // The size is asked before the first read, as a sender would need it. The length is passed
  // explicitly, so zero bytes inside data are kept.
  LoosePart p;
  EXPECT_EQ(vorn_mime_part_set_data(p.get(), data.data(), data.size()), VORNE_OK);
  EXPECT_EQ(vorn_mime_part_set_encoder(p.get(), encoder), VORNE_OK);
  // Leaves the header lines out of both the size and the bytes read, so the two can be compared
  // with the encoder's output alone.
  p->flags |= MIME_PART_BODY_ONLY;
  if (size) {
    *size = mime_part_encoded_size(p.get());
  }
  ReadResult r = read_all(p.get(), buffer_size);
  EXPECT_EQ(r.end, 0u);
  return r.bytes;
}

// Four is the least that holds one base64 group. 5 and 7 make groups and escapes straddle the
// buffer's end, 64 is shorter than a 76 character line, and 16384 takes each output in these
// tables in one piece.
const size_t kBufferSizes[] = {4, 5, 7, 64, 16384};

// ---- Encoders ----

struct EncoderCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char *label;
  const char *encoder;
  // A std::string with its own length, because some inputs contain zero bytes.
  std::string in;
  std::string out;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of a dump of
// the object's bytes.
void PrintTo(const EncoderCase &c, std::ostream *os) { *os << c.label; }

// These must stay above the table: both are set up at run time in the order they are written, and
// the table joins these strings. The lengths matter: 73 plus a three character escape is 76, and
// 75 plus the "=" of a soft break is 76.
const std::string kX73(73, 'x');
const std::string kX75(75, 'x');
const std::string kX76(76, 'x');

// An escape is never split across lines. After 73 x's, "=3D" ends exactly at 76 and may stay if
// the text ends there. With a "y" still to come, the soft break has to go before the escape, which
// leaves a line of 74 characters and "=3Dy" on the next.
const EncoderCase kEncoderCases[] = {
    {"binary", "binary", std::string("a\0\xff\r\n", 5), std::string("a\0\xff\r\n", 5)},
    {"eightbit", "8bit", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"sevenbit", "7bit", "plain\r\ntext", "plain\r\ntext"},
    {"b64_empty", "base64", "", ""},
    {"b64_one", "base64", "f", "Zg=="},
    {"b64_two", "base64", "fo", "Zm8="},
    {"b64_three", "base64", "foo", "Zm9v"},
    // 57 bytes fill one line of 76 exactly, with no line end after it.
    {"b64_57", "base64", std::string(57, '\0'), std::string(76, 'A')},
    // One byte more starts a second line with one padded group.
    {"b64_58", "base64", std::string(58, '\0'), std::string(76, 'A') + "\r\nAA=="},
    {"b64_114", "base64", std::string(114, '\0'), std::string(76, 'A') + "\r\n" + std::string(76, 'A')},
    {"qp_plain", "quoted-printable", "Hello, world", "Hello, world"},
    {"qp_escapes", "quoted-printable", "a=b\xff\x7f", "a=3Db=FF=7F"},
    {"qp_lone_cr_lf", "quoted-printable", "a\rb\nc", "a=0Db=0Ac"},
    {"qp_line_end", "quoted-printable", "one\r\ntwo", "one\r\ntwo"},
    // Blanks before a line end and at the very end would be lost as padding.
    {"qp_space_before_crlf", "quoted-printable", "a \r\nb\t\r\n", "a=20\r\nb=09\r\n"},
    {"qp_space_at_end", "quoted-printable", "end ", "end=20"},
    {"qp_space_inside", "quoted-printable", "a b", "a b"},
    // 76 characters stay one line when a line end or the end follows...
    {"qp_76_then_crlf", "quoted-printable", kX76 + "\r\ny", kX76 + "\r\ny"},
    {"qp_76_then_end", "quoted-printable", kX76, kX76},
    // ...and get a soft break before the last one otherwise.
    {"qp_76_then_more", "quoted-printable", kX76 + "y", kX75 + "=\r\nxy"},
    {"qp_escape_at_76_end", "quoted-printable", kX73 + "=", kX73 + "=3D"},
    {"qp_escape_at_76_more", "quoted-printable", kX73 + "=y", kX73 + "=\r\n=3Dy"},
    {"qp_escape_past_76", "quoted-printable", kX75 + "=", kX75 + "=\r\n=3D"},
    // From RFC 2045 6.7: trailing white space is encoded.
    {"qp_rfc2045", "quoted-printable", "Now's the time \r\nfor all folk",
     "Now's the time=20\r\nfor all folk"},
};

class EncoderTest : public testing::TestWithParam<EncoderCase> {};
INSTANTIATE_TEST_SUITE_P(Table, EncoderTest, testing::ValuesIn(kEncoderCases),
                         [](const testing::TestParamInfo<EncoderCase> &i) {
                           // Names each case by its label rather than its index, so a failing row
                           // can be found and filtered by name.
                           return std::string(i.param.label);
                         });

// Runs the row once for each buffer size; the output must not depend on where the buffer happens
// to end.
TEST_P(EncoderTest, EncodesWithAnyBufferSize) {
  const EncoderCase &c = GetParam();
  for (size_t size : kBufferSizes) {
    int64_t claimed = 0;
    EXPECT_EQ(encode(c.in, c.encoder, size, &claimed), c.out) << "buffer " << size;
    // A negative size promises nothing, so then only the bytes are checked. A size that is given
    // has to be exact.
    if (claimed >= 0) {
      EXPECT_EQ(claimed, static_cast<int64_t>(c.out.size()));
    }
  }
}

TEST(MimeEncoder, Base64SizeMatchesAtEveryLength) {
  // 57 input bytes make one full line, so this range passes four line ends (at 57, 114, 171 and
  // 228) and meets every padding case on both sides of them.
  for (size_t n = 0; n <= 240; ++n) {
    std::string data(n, '\x5a');
    // A start value that can't equal a length, so the check below fails if the size is never
    // filled in.
    int64_t claimed = -2;
    std::string out = encode(data, "base64", 4096, &claimed);
    ASSERT_EQ(claimed, static_cast<int64_t>(out.size())) << n << " bytes";
    // No line is longer than 76 and only full lines end in CR LF.
    size_t start = 0;
    // Each CR LF must come exactly 76 characters after the previous line's start. For 58 bytes it
    // is found at 76, start moves to 78, and the last line "Wg==" is what remains.
    for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", start)) {
      EXPECT_EQ(at - start, 76u) << n << " bytes";
      start = at + 2;
    }
    EXPECT_LE(out.size() - start, 76u);
  }
}

// A small decoder separate from the code under test, so that an encoder fault can't cancel itself
// out. Bytes other than "=" are copied as they are, line ends included.
std::string qp_decode(const std::string &in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (in.compare(i + 1, 2, "\r\n") == 0) {
      // A soft break stands for nothing. Two characters are skipped here and the loop's own step
      // passes the "=".
      i += 2;
    } else {
      // Two hex digits give one byte: "=3D" becomes 0x3D, which is "=" again. std::stoi throws
      // when no hex digit follows, so a malformed escape fails the test too.
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(MimeEncoder, QuotedPrintableLinesAndRoundTrip) {
  // Lines of every length around the limit, ending in each byte class.
  const char kEndings[] = {'x', ' ', '=', '\t', '\r', '\n', '\xe9'};
  // The limit is 76, so these lengths put the special byte, and the escape it may need, before, on
  // and after the last allowed column.
  for (size_t len = 70; len <= 80; ++len) {
    for (char end : kEndings) {
      // The four tails place that byte at the very end, before a line end, before a line end with
      // more text, and in the middle of a line. Blanks and escapes at the limit are treated
      // differently in each.
      for (const char *after : {"", "\r\n", "\r\nz", "zz"}) {
        std::string data = std::string(len, 'a') + end + after;
        std::string out = encode(data, "quoted-printable", 16384);
        // Checked first: the line rules below mean little if the data itself was changed.
        ASSERT_EQ(qp_decode(out), data) << len;
        size_t start = 0;
        // With <= the empty piece after a final CR LF is looked at as well. The loop leaves
        // through the break once no further line end is found.
        while (start <= out.size()) {
          size_t at = out.find("\r\n", start);
          std::string line = out.substr(start, at == std::string::npos ? std::string::npos
                                                                       : at - start);
          EXPECT_LE(line.size(), 76u) << len;
          // An empty line has no last character, and back() must not be called on it.
          if (!line.empty()) {
            // A blank may stand last in the source line, but in the output it has to be an escape
            // or be followed by the "=" of a soft break.
            EXPECT_NE(line.back(), ' ') << len;
            EXPECT_NE(line.back(), '\t') << len;
          }
          if (at == std::string::npos) {
            break;
          }
          start = at + 2;
        }
        // The same text through a five byte buffer, which cuts the output inside escapes and soft
        // breaks.
        EXPECT_EQ(encode(data, "quoted-printable", 5), out);
      }
    }
  }
}

TEST(MimeEncoder, SevenBitStopsAtAnEightBitByte) {
  LoosePart p;
  ASSERT_EQ(vorn_mime_part_set_data(p.get(), "abc\x80z", 5), VORNE_OK);
  // Upper case on purpose: encoder names match without regard to case.
  ASSERT_EQ(vorn_mime_part_set_encoder(p.get(), "7BIT"), VORNE_OK);
  p->flags |= MIME_PART_BODY_ONLY;
  ReadResult r = read_all(p.get(), 64);
  // The bytes before the bad one are still handed out; the error comes with a later read, not in
  // place of them.
  EXPECT_EQ(r.bytes, "abc");
  EXPECT_EQ(r.end, MIME_READ_ERROR);
}

TEST(MimeEncoder, UnknownNameLeavesNone) {
  LoosePart p;
  ASSERT_EQ(vorn_mime_part_set_encoder(p.get(), "base64"), VORNE_OK);
  // A refused name also clears the encoder set before it. A caller that ignores the error is left
  // with no encoding, not with base64.
  EXPECT_EQ(vorn_mime_part_set_encoder(p.get(), "base65"), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(p->encoder, nullptr);
  EXPECT_EQ(vorn_mime_part_set_encoder(nullptr, "base64"), VORNE_BAD_FUNCTION_ARGUMENT);
}

TEST(MimeEncoder, BufferTooSmallIsAnErrorNotASpin) {
  LoosePart p;
  ASSERT_EQ(vorn_mime_part_set_data(p.get(), "abc", 3), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_encoder(p.get(), "base64"), VORNE_OK);
  p->flags |= MIME_PART_BODY_ONLY;
  // One byte less than a base64 group needs. Answering 0 would look like the end of the data, so
  // the reader has to report an error.
  char buf[3];
  EXPECT_EQ(mime_read(buf, 1, sizeof(buf), p.get()), MIME_READ_ERROR);
}

// ---- Header lines ----

std::vector<std::string> lines(const StringList *list) {
  std::vector<std::string> out;
  // Copies the texts in list order, so the comparisons check the order of the lines too. A null
  // list gives an empty vector.
  for (; list; list = list->next) {
    out.emplace_back(list->data);
  }
  return out;
}

// A null name, filename or type means that the part has none. want is the complete list, so an
// extra line fails the case as well as a missing one.
struct HeaderCase {
  const char *label;
  const char *name;
  const char *filename;
  const char *type;
  MimeStrategy strategy;
  bool escape;
  std::vector<std::string> want;
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.label; }

// A quote turns into %22 in a form, and into a backslash and quote in mail or when the escape
// option is set. CR and LF turn into %0D and %0A in all three. Names such as c"d have no known
// ending, and for a part made from memory that means no Content-Type line at all.
const HeaderCase kHeaderCases[] = {
    // A plain field: its text/plain type goes without saying.
    {"field", "user", nullptr, nullptr, MIME_STRATEGY_FORM, false,
     {"Content-Disposition: form-data; name=\"user\""}},
    {"field_text_plain", "user", nullptr, "text/plain", MIME_STRATEGY_FORM, false,
     {"Content-Disposition: form-data; name=\"user\""}},
    {"file_txt", "doc", "notes.txt", nullptr, MIME_STRATEGY_FORM, false,
     {"Content-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"",
      "Content-Type: text/plain"}},
    {"own_type", "img", "x", "image/png", MIME_STRATEGY_FORM, false,
     {"Content-Disposition: form-data; name=\"img\"; filename=\"x\"", "Content-Type: image/png"}},
    {"quote_form", "a\"b", "c\"d", nullptr, MIME_STRATEGY_FORM, false,
     {"Content-Disposition: form-data; name=\"a%22b\"; filename=\"c%22d\""}},
    {"quote_escaped", "a\"b\\", nullptr, nullptr, MIME_STRATEGY_FORM, true,
     {"Content-Disposition: form-data; name=\"a\\\"b\\\\\""}},
    {"quote_mail", "a\"b", nullptr, nullptr, MIME_STRATEGY_MAIL, false,
     {"Content-Disposition: form-data; name=\"a\\\"b\""}},
    // No name can end the line, in any mode.
    {"crlf_form", "a\r\nX-Evil: 1", "f\r\n", nullptr, MIME_STRATEGY_FORM, false,
     {"Content-Disposition: form-data; name=\"a%0D%0AX-Evil: 1\"; filename=\"f%0D%0A\""}},
    {"crlf_escaped", "a\r\nb", nullptr, nullptr, MIME_STRATEGY_FORM, true,
     {"Content-Disposition: form-data; name=\"a%0D%0Ab\""}},
    {"crlf_mail", "a\nb", nullptr, nullptr, MIME_STRATEGY_MAIL, false,
     {"Content-Disposition: form-data; name=\"a%0Ab\""}},
    // Mail parts with a type say 8bit.
    {"mail_type", nullptr, "a.html", nullptr, MIME_STRATEGY_MAIL, false,
     {"Content-Disposition: form-data; filename=\"a.html\"", "Content-Type: text/html",
      "Content-Transfer-Encoding: 8bit"}},
};

class HeaderTest : public testing::TestWithParam<HeaderCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HeaderTest, testing::ValuesIn(kHeaderCases),
                         [](const testing::TestParamInfo<HeaderCase> &i) {
                           return std::string(i.param.label);
                         });

TEST_P(HeaderTest, PreparesTheLines) {
  const HeaderCase &c = GetParam();
  // This test needs a real handle because the escape option is stored on it; other tests here pass
  // null to the same function.
  TransferHandle *x = vorn_easy_init();
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(vorn_easy_setopt(x, VORNOPT_FORMESCAPE, c.escape ? 1L : 0L), VORNE_OK);
  TreeHolder t;
  MimePart *p = vorn_mime_add_part(t.tree);
  ASSERT_EQ(vorn_mime_part_set_data(p, "v", 1), VORNE_OK);
  // Null must be accepted by these three setters, as many rows leave one or more of them out.
  ASSERT_EQ(vorn_mime_part_set_name(p, c.name), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_filename(p, c.filename), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_type(p, c.type), VORNE_OK);
  LoosePart top;
  // The last argument, false, leaves the tree with its holder; top only refers to it.
  ASSERT_EQ(mime_part_attach_subparts(top.get(), t.tree, false), VORNE_OK);
  // The call is made on the outer part, yet the lines checked are those of the part inside:
  // building the headers works its way down the tree.
  ASSERT_EQ(mime_part_build_headers(x, top.get(), "multipart/form-data", nullptr, c.strategy),
            VORNE_OK);
  EXPECT_EQ(lines(p->prepared_headers), c.want);
  vorn_easy_cleanup(x);
}

TEST(MimeHeaders, LineBreaksInTypesAndHeadersAreRefused) {
  LoosePart p;
  EXPECT_EQ(vorn_mime_part_set_type(p.get(), "text/plain\r\nX-Evil: 1"),
            VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(p->type, nullptr);
  StringList *bad = vorn_strlist_append(nullptr, "X-Ok: 1");
  // The bad entry comes second, so a check of the first entry alone would miss it.
  bad = vorn_strlist_append(bad, "X-Bad: 1\nX-Evil: 2");
  // The 1 offers the list to the part, but a refused list stays with the caller. That is why it is
  // freed below.
  EXPECT_EQ(vorn_mime_part_set_headers(p.get(), bad, 1), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(p->user_headers, nullptr);
  // A list changed after it was set is checked again when the lines are made.
  StringList *good = vorn_strlist_append(nullptr, "X-Ok: 1");
  // With 0 the part only borrows the list, which lets the test change the text behind its back.
  ASSERT_EQ(vorn_mime_part_set_headers(p.get(), good, 0), VORNE_OK);
  // The text is replaced in place with the library's own free and duplicate functions, because
  // vorn_strlist_free_all later frees it.
  vorn_free(good->data);
  good->data = mem_strdup("X-Ok: 1\r\nX-Evil: 2");
  EXPECT_EQ(mime_part_build_headers(nullptr, p.get(), nullptr, nullptr, MIME_STRATEGY_FORM),
            VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(mime_part_build_headers(nullptr, p.get(), "a/b\n", nullptr, MIME_STRATEGY_FORM),
            VORNE_BAD_FUNCTION_ARGUMENT);
  vorn_strlist_free_all(bad);
  // Takes the borrowed list off the part before it is freed; otherwise the part would keep a
  // pointer to freed memory.
  ASSERT_EQ(vorn_mime_part_set_headers(p.get(), nullptr, 0), VORNE_OK);
  vorn_strlist_free_all(good);
}

TEST(MimeHeaders, CustomHeadersTakePrecedenceAndAreSent) {
  LoosePart p;
  ASSERT_EQ(vorn_mime_part_set_data(p.get(), "x", 1), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_name(p.get(), "n"), VORNE_OK);
  StringList *h = vorn_strlist_append(nullptr, "Content-Type: text/csv");
  h = vorn_strlist_append(h, "X-Extra: yes");
  h = vorn_strlist_append(h, "");  // an empty line would end the headers early
  h = vorn_strlist_append(h, "Content-Disposition: inline");
  // The part now owns the list and frees it when it is released, so there is no free in this test.
  ASSERT_EQ(vorn_mime_part_set_headers(p.get(), h, 1), VORNE_OK);
  // Asks for a form-data disposition, but the list already has a Content-Disposition, so none is
  // made and the name "n" is not sent.
  ASSERT_EQ(mime_part_build_headers(nullptr, p.get(), nullptr, "form-data", MIME_STRATEGY_FORM),
            VORNE_OK);
  // The custom type is taken over as the part's own type and stands among the prepared lines. The
  // read below shows that it is sent once, not again with the rest of the list.
  EXPECT_EQ(lines(p->prepared_headers), std::vector<std::string>{"Content-Type: text/csv"});
  int64_t size = mime_part_encoded_size(p.get());
  // Seven bytes is shorter than each of the lines, so every header is read in pieces.
  ReadResult r = read_all(p.get(), 7);
  EXPECT_EQ(r.bytes,
            "Content-Type: text/csv\r\nX-Extra: yes\r\nContent-Disposition: inline\r\n\r\nx");
  EXPECT_EQ(size, static_cast<int64_t>(r.bytes.size()));
}

// ---- Files ----

struct TempFile {
  std::string path;
  // The ending of the name matters, since the content type is derived from it. Each file gets a
  // new folder of its own, so the name can be fixed without clashing.
  explicit TempFile(const std::string &content, const char *name = "mime-test.png") {
    // Has to be a writable array: mkdtemp puts the generated name over the X's.
    char dir[] = "/tmp/mimetestXXXXXX";
    path = std::string(mkdtemp(dir)) + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  ~TempFile() {
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

TEST(MimeFile, NameTypeSizeAndContent) {
  // The escape ends at the "P", which is no hex digit, so the content is 1 + 8 = 9 bytes. The
  // upper case ending checks that the type is looked up without regard to case.
  TempFile f("\x89PNG data", "pic.PNG");
  LoosePart p;
  ASSERT_EQ(vorn_mime_part_set_file(p.get(), f.path.c_str()), VORNE_OK);
  EXPECT_STREQ(p->filename, "pic.PNG");  // the folders stay at home
  EXPECT_EQ(p->datasize, 9);
  ASSERT_EQ(vorn_mime_part_set_name(p.get(), "f"), VORNE_OK);
  ASSERT_EQ(mime_part_build_headers(nullptr, p.get(), nullptr, "form-data", MIME_STRATEGY_FORM),
            VORNE_OK);
  EXPECT_EQ(lines(p->prepared_headers),
            (std::vector<std::string>{"Content-Disposition: form-data; name=\"f\"; filename=\"pic.PNG\"",
                                      "Content-Type: image/png"}));
  // Set only after the header lines have been checked, so that the reads below give the file's
  // bytes alone.
  p->flags |= MIME_PART_BODY_ONLY;
  EXPECT_EQ(read_all(p.get(), 4).bytes, "\x89PNG data");
  // The first read reached the end of the file. Rewinding must make the whole content available
  // again.
  ASSERT_EQ(mime_part_rewind(p.get()), VORNE_OK);
  EXPECT_EQ(read_all(p.get(), 64).bytes, "\x89PNG data");
}

TEST(MimeFile, UnknownEndingIsOctetStream) {
  TempFile f("x", "blob.bin");
  LoosePart p;
  ASSERT_EQ(vorn_mime_part_set_file(p.get(), f.path.c_str()), VORNE_OK);
  ASSERT_EQ(mime_part_build_headers(nullptr, p.get(), nullptr, nullptr, MIME_STRATEGY_FORM),
            VORNE_OK);
  EXPECT_EQ(lines(p->prepared_headers)[1], "Content-Type: application/octet-stream");
}

TEST(MimeFile, UnreadableFileFailsWhenSetAndWhenRead) {
  LoosePart p;
  EXPECT_EQ(vorn_mime_part_set_file(p.get(), "/nonexistent/dir/x.txt"), VORNE_READ_ERROR);
  // The failed call still leaves a file part with its name. Reading it must then fail as well,
  // rather than send an empty body as if all were well.
  EXPECT_EQ(p->kind, MIME_PART_FILE);
  EXPECT_STREQ(p->filename, "x.txt");
  p->flags |= MIME_PART_BODY_ONLY;
  EXPECT_EQ(read_all(p.get(), 64).end, MIME_READ_ERROR);
}

TEST(MimeFile, FileShorterThanItsSizeIsAnError) {
  TempFile f("0123456789");
  LoosePart p;
  ASSERT_EQ(vorn_mime_part_set_file(p.get(), f.path.c_str()), VORNE_OK);
  // The size of 10 was noted when the file was set. Cutting the file afterwards makes it end
  // early, which has to be an error because the promised length can no longer be met.
  ASSERT_EQ(truncate(f.path.c_str(), 4), 0);
  p->flags |= MIME_PART_BODY_ONLY;
  ReadResult r = read_all(p.get(), 64);
  EXPECT_EQ(r.bytes, "0123");
  EXPECT_EQ(r.end, MIME_READ_ERROR);
}

// ---- Trees ----

std::string boundary_of(const Mime *tree) { return std::string(tree->boundary); }

TEST(MimeTree, BoundaryHasItsShape) {
  TreeHolder a, b;
  std::string ba = boundary_of(a.tree);
  ASSERT_EQ(ba.size(), kMimeBoundaryLen);
  // The boundary is 24 dashes followed by letters and digits that differ from tree to tree.
  EXPECT_EQ(ba.substr(0, 24), std::string(24, '-'));
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // have.
  for (char c : ba.substr(24)) {
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << ba;
  }
  EXPECT_NE(ba, boundary_of(b.tree));
}

TEST(MimeTree, TwoPartSizeIsWhatIsRead) {
  TreeHolder t;
  MimePart *a = vorn_mime_add_part(t.tree);
  MimePart *b = vorn_mime_add_part(t.tree);
  // One length is left to be found from the terminator and the other is given, so both ways of
  // setting data count towards the size.
  ASSERT_EQ(vorn_mime_part_set_data(a, "abc", VORN_ZERO_TERMINATED), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_data(b, "defgh", 5), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_name(a, "a"), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_name(b, "b"), VORNE_OK);
  LoosePart top;
  ASSERT_EQ(mime_part_attach_subparts(top.get(), t.tree, false), VORNE_OK);
  // Applies to top alone: its own Content-Type line stays out of the bytes, while the parts inside
  // still send theirs.
  top->flags |= MIME_PART_BODY_ONLY;
  ASSERT_EQ(mime_part_build_headers(nullptr, top.get(), "multipart/form-data", nullptr,
                                    MIME_STRATEGY_FORM),
            VORNE_OK);
  // Each part's lines: "Content-Disposition: form-data; name="x"" + CR LF,
  // then the blank line.
  int64_t h = static_cast<int64_t>(std::string("Content-Disposition: form-data; name=\"a\"").size()) + 4;
  int64_t size = mime_part_encoded_size(top.get());
  // The boundary is 46 long. The closing line takes 2 + 46 + 2 + 2 = 52; each part takes 2 + 46 +
  // 2 before it and a CR LF after it, again 52. With h = 40 + 4 = 44 the sum is 52 + 99 + 101 =
  // 252.
  EXPECT_EQ(size, 52 + (52 + 3 + h) + (52 + 5 + h));
  std::string bd = boundary_of(t.tree);
  std::string want = "--" + bd + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--" +
                     bd + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ndefgh\r\n--" + bd +
                     "--\r\n";
  for (size_t bufsize : kBufferSizes) {
    // Needed before each round, as the previous one read to the end. It must also succeed the
    // first time, when nothing has been read.
    ASSERT_EQ(mime_part_rewind(top.get()), VORNE_OK);
    EXPECT_EQ(read_all(top.get(), bufsize).bytes, want) << bufsize;
  }
  EXPECT_EQ(static_cast<int64_t>(want.size()), size);
  EXPECT_EQ(lines(top->prepared_headers),
            std::vector<std::string>{"Content-Type: multipart/form-data; boundary=" + bd});
}

TEST(MimeTree, EmptyTreeAndNesting) {
  TreeHolder t;
  LoosePart top;
  ASSERT_EQ(mime_part_attach_subparts(top.get(), t.tree, false), VORNE_OK);
  top->flags |= MIME_PART_BODY_ONLY;
  // With no parts, only the closing line is left: two dashes, the boundary, two dashes and CR LF.
  EXPECT_EQ(mime_part_encoded_size(top.get()), 52);
  EXPECT_EQ(read_all(top.get(), 16).bytes, "--" + boundary_of(t.tree) + "--\r\n");

  // A part holding two files: multipart/mixed inside multipart/form-data.
  MimePart *field = vorn_mime_add_part(t.tree);
  ASSERT_EQ(vorn_mime_part_set_name(field, "files"), VORNE_OK);
  // Has no holder, because vorn_mime_part_set_subparts hands it to the field; it is then freed
  // together with the outer tree.
  Mime *inner = vorn_mime_create(nullptr);
  ASSERT_EQ(vorn_mime_part_set_subparts(field, inner), VORNE_OK);
  MimePart *f1 = vorn_mime_add_part(inner);
  ASSERT_EQ(vorn_mime_part_set_data(f1, "1", 1), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_filename(f1, "one.txt"), VORNE_OK);
  // The tree was already read to its end while empty, so the reader must go back to the start for
  // the new part to be sent.
  ASSERT_EQ(mime_part_rewind(top.get()), VORNE_OK);
  ASSERT_EQ(mime_part_build_headers(nullptr, top.get(), "multipart/form-data", nullptr,
                                    MIME_STRATEGY_FORM),
            VORNE_OK);
  EXPECT_EQ(lines(field->prepared_headers),
            (std::vector<std::string>{"Content-Disposition: form-data; name=\"files\"",
                                      "Content-Type: multipart/mixed; boundary=" +
                                          boundary_of(inner)}));
  // Inside multipart/mixed the file is an attachment; the form-data disposition and the field's
  // name stay on the part that holds it.
  EXPECT_EQ(lines(f1->prepared_headers),
            (std::vector<std::string>{"Content-Disposition: attachment; filename=\"one.txt\"",
                                      "Content-Type: text/plain"}));
  int64_t size = mime_part_encoded_size(top.get());
  EXPECT_EQ(size, static_cast<int64_t>(read_all(top.get(), 5).bytes.size()));
}

TEST(MimeTree, AttachRules) {
  TreeHolder t;
  MimePart *p = vorn_mime_add_part(t.tree);
  // A tree inside one of its own parts.
  EXPECT_EQ(vorn_mime_part_set_subparts(p, t.tree), VORNE_BAD_FUNCTION_ARGUMENT);
  // Builds a chain of outer tree, p, sub and deep. Hanging the outer tree on deep would close a
  // loop, so the check has to follow all the parents and not just the nearest.
  Mime *sub = vorn_mime_create(nullptr);
  ASSERT_EQ(vorn_mime_part_set_subparts(p, sub), VORNE_OK);
  MimePart *deep = vorn_mime_add_part(sub);
  EXPECT_EQ(vorn_mime_part_set_subparts(deep, t.tree), VORNE_BAD_FUNCTION_ARGUMENT);
  // The same tree again changes nothing; a tree with a parent goes nowhere else.
  EXPECT_EQ(vorn_mime_part_set_subparts(p, sub), VORNE_OK);
  LoosePart other;
  ASSERT_EQ(vorn_mime_part_set_data(other.get(), "keep", 4), VORNE_OK);
  EXPECT_EQ(vorn_mime_part_set_subparts(other.get(), sub), VORNE_BAD_FUNCTION_ARGUMENT);
  // The refusal must come before the old content is dropped, so the part still holds its data.
  EXPECT_EQ(other->kind, MIME_PART_MEMORY);
  // Freeing a tree detaches it from the part that holds it.
  vorn_mime_free(sub);
  // The part ends up empty with no pointer left, so releasing the outer tree later does not free
  // sub a second time.
  EXPECT_EQ(p->kind, MIME_PART_EMPTY);
  EXPECT_EQ(p->arg, nullptr);
  EXPECT_EQ(vorn_mime_part_set_data(nullptr, "x", 1), VORNE_BAD_FUNCTION_ARGUMENT);
}

TEST(MimeTree, UnownedTreeOutlivesThePart) {
  Mime *tree = vorn_mime_create(nullptr);
  ASSERT_EQ(vorn_mime_part_set_data(vorn_mime_add_part(tree), "x", 1), VORNE_OK);
  {
    // The inner block ends the holder's life before the tree's, the reverse of the order in the
    // other tests.
    LoosePart holder;
    ASSERT_EQ(mime_part_attach_subparts(holder.get(), tree, false), VORNE_OK);
  }
  // The tree must forget the dead part, or it would point at a local that no longer exists. It
  // still belongs to the test, which frees it.
  EXPECT_EQ(tree->parent, nullptr);
  vorn_mime_free(tree);
}

// ---- Callbacks: pause, abort, rewind ----

struct Source {
  std::string data;
  size_t pos = 0;
  int pause_at = -1;  // the call that answers pause (once)
  // Counted from 0 like pause_at, so -1 matches no call.
  int abort_at = -1;
  int calls = 0;
  int seek_answer = VORN_SEEK_OK;
  int frees = 0;
};

size_t source_read(char *buf, size_t size, size_t count, void *arg) {
  auto *s = static_cast<Source *>(arg);
  // Calls that pause or abort are counted as well, so the next call has a new number and the
  // source carries on by itself.
  int call = s->calls++;
  if (call == s->pause_at) {
    return VORN_READ_PAUSE;
  }
  if (call == s->abort_at) {
    return VORN_READ_ABORT;
  }
  // Hands out at most three bytes a time, so the reader has to come back: "abcdefgh" arrives as
  // "abc", "def", "gh" and then 0 for the end.
  size_t n = std::min(size * count, std::min<size_t>(3, s->data.size() - s->pos));
  s->data.copy(buf, n, s->pos);
  s->pos += n;
  return n;
}

int source_seek(void *arg, vorn_off_t offset, int origin) {
  auto *s = static_cast<Source *>(arg);
  // Only a request for the very start moves the position. If the reader asked for anything else,
  // the data read afterwards would come out wrong and the test would notice.
  if (s->seek_answer == VORN_SEEK_OK && offset == 0 && origin == SEEK_SET) {
    s->pos = 0;
  }
  return s->seek_answer;
}

void source_free(void *arg) { static_cast<Source *>(arg)->frees++; }

TEST(MimeCallback, PauseIsKeptUntilResumed) {
  // Declared before the part, so it is still alive when the part's release might call source_free
  // on it.
  Source src{"abcdefgh"};
  src.pause_at = 1;
  LoosePart p;
  // A size of -1 says that the length is not known, so the source's own 0 marks the end.
  ASSERT_EQ(vorn_mime_part_set_callbacks(p.get(), -1, source_read, source_seek, source_free, &src),
            VORNE_OK);
  p->flags |= MIME_PART_BODY_ONLY;
  char buf[64];
  // The first piece is returned at once, although the buffer has room for more.
  EXPECT_EQ(mime_read(buf, 1, sizeof(buf), p.get()), 3u);
  EXPECT_EQ(mime_read(buf, 1, sizeof(buf), p.get()), static_cast<size_t>(VORN_READ_PAUSE));
  EXPECT_EQ(mime_read(buf, 1, sizeof(buf), p.get()), static_cast<size_t>(VORN_READ_PAUSE));
  EXPECT_EQ(src.calls, 2);  // the paused source is not asked again
  mime_part_resume_paused(p.get());
  // Nothing was lost to the pause: the rest follows directly on the three bytes already read.
  EXPECT_EQ(read_all(p.get(), 64).bytes, "defgh");
  // Setting null data empties the part, which gives up the source and so must call its free
  // function exactly once.
  vorn_mime_part_set_data(p.get(), nullptr, 0);
  EXPECT_EQ(src.frees, 1);
}

TEST(MimeCallback, AbortEndsTheReadUntilRewound) {
  Source src{"abcdef"};
  src.abort_at = 1;
  TreeHolder t;
  MimePart *cb = vorn_mime_add_part(t.tree);
  ASSERT_EQ(vorn_mime_part_set_callbacks(cb, 6, source_read, source_seek, nullptr, &src),
            VORNE_OK);
  LoosePart top;
  ASSERT_EQ(mime_part_attach_subparts(top.get(), t.tree, false), VORNE_OK);
  top->flags |= MIME_PART_BODY_ONLY;
  ReadResult r = read_all(top.get(), 4096);
  EXPECT_EQ(r.end, static_cast<size_t>(VORN_READ_ABORT));
  // The source would hand out "def" if it were asked again, so this answer can only come from the
  // state kept in the reader.
  EXPECT_EQ(read_all(top.get(), 4096).end, static_cast<size_t>(VORN_READ_ABORT));
  // Rewinding clears the kept abort and seeks the source to its start. The call count goes on from
  // there, so the abort does not come a second time.
  ASSERT_EQ(mime_part_rewind(top.get()), VORNE_OK);
  r = read_all(top.get(), 4096);
  EXPECT_EQ(r.end, 0u);
  // No header lines were built, so the blank line follows the boundary line directly. The search
  // covers it, the whole body and the start of the next delimiter.
  EXPECT_NE(r.bytes.find("\r\n\r\nabcdef\r\n--"), std::string::npos);
}

// Every answer but VORN_SEEK_OK counts as a failed rewind, an unknown one such as -1 included, and
// so does having no seek function.
TEST(MimeCallback, RewindAnswers) {
  struct Case {
    bool has_seek;
    int answer;
    VornCode want;
  } cases[] = {
      {true, VORN_SEEK_OK, VORNE_OK},
      {true, VORN_SEEK_FAIL, VORNE_REWIND_FAILED},
      {true, VORN_SEEK_CANTSEEK, VORNE_REWIND_FAILED},
      {true, -1, VORNE_REWIND_FAILED},
      {false, 0, VORNE_REWIND_FAILED},
  };
  for (const Case &c : cases) {
    Source src{"abcdef"};
    src.seek_answer = c.answer;
    LoosePart p;
    ASSERT_EQ(vorn_mime_part_set_callbacks(p.get(), 6, source_read,
                                           c.has_seek ? source_seek : nullptr, nullptr, &src),
              VORNE_OK);
    p->flags |= MIME_PART_BODY_ONLY;
    // Nothing read yet: nothing to seek.
    EXPECT_EQ(mime_part_rewind(p.get()), VORNE_OK);
    // Moves the source off its start, so from here a rewind can't succeed without a seek.
    read_all(p.get(), 4);
    EXPECT_EQ(mime_part_rewind(p.get()), c.want) << c.answer;
    if (c.want == VORNE_OK) {
      EXPECT_EQ(read_all(p.get(), 5).bytes, "abcdef");
    }
  }
}

TEST(MimeCallback, SourceShorterThanItsSizeIsAnError) {
  Source src{"abc"};
  LoosePart p;
  // Ten bytes are promised and three come. Ending quietly would leave the receiver waiting for the
  // other seven.
  ASSERT_EQ(vorn_mime_part_set_callbacks(p.get(), 10, source_read, nullptr, nullptr, &src),
            VORNE_OK);
  p->flags |= MIME_PART_BODY_ONLY;
  EXPECT_EQ(read_all(p.get(), 64).end, MIME_READ_ERROR);
}

TEST(MimeCallback, SourceLongerThanItsSizeIsCut) {
  Source src{"abcdefgh"};
  LoosePart p;
  // The limit falls inside the source's second piece of three, so only its first byte may be
  // passed on.
  ASSERT_EQ(vorn_mime_part_set_callbacks(p.get(), 4, source_read, nullptr, nullptr, &src),
            VORNE_OK);
  p->flags |= MIME_PART_BODY_ONLY;
  EXPECT_EQ(read_all(p.get(), 64).bytes, "abcd");
}

// ---- Copy ----

TEST(MimeCopy, DeepCopyReadsTheSame) {
  TempFile f("file bytes", "f.txt");
  Source src{"callback"};
  TreeHolder t;
  MimePart *a = vorn_mime_add_part(t.tree);
  ASSERT_EQ(vorn_mime_part_set_data(a, "memory", 6), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_name(a, "a"), VORNE_OK);
  ASSERT_EQ(vorn_mime_part_set_encoder(a, "base64"), VORNE_OK);
  StringList *h = vorn_strlist_append(nullptr, "X-A: 1");
  ASSERT_EQ(vorn_mime_part_set_headers(a, h, 1), VORNE_OK);
  MimePart *b = vorn_mime_add_part(t.tree);
  ASSERT_EQ(vorn_mime_part_set_file(b, f.path.c_str()), VORNE_OK);
  // Set after the file, so it replaces the name taken from the path. A copy that set the file anew
  // and forgot this would show "f.txt".
  ASSERT_EQ(vorn_mime_part_set_filename(b, "shown.txt"), VORNE_OK);
  MimePart *c = vorn_mime_add_part(t.tree);
  ASSERT_EQ(vorn_mime_part_set_callbacks(c, 8, source_read, source_seek, nullptr, &src),
            VORNE_OK);
  LoosePart top, copy;
  ASSERT_EQ(mime_part_attach_subparts(top.get(), t.tree, false), VORNE_OK);
  ASSERT_EQ(mime_part_copy(nullptr, copy.get(), top.get()), VORNE_OK);
  // Writes a part out as text that can be compared. The two trees have boundaries of their own, so
  // each is replaced by the same word; the loop ends because that word does not contain the
  // boundary.
  auto serialise = [](MimePart *p) {
    EXPECT_EQ(mime_part_build_headers(nullptr, p, "multipart/form-data", nullptr,
                                      MIME_STRATEGY_FORM),
              VORNE_OK);
    EXPECT_EQ(mime_part_rewind(p), VORNE_OK);
    std::string s = read_all(p, 100).bytes;
    std::string bd = static_cast<Mime *>(p->arg)->boundary;
    for (size_t at = s.find(bd); at != std::string::npos; at = s.find(bd)) {
      s.replace(at, bd.size(), "BOUNDARY");
    }
    return s;
  };
  std::string original = serialise(top.get());
  // Both callback parts share this one source, and the original has read it to the end. The copy
  // has read nothing yet, so its rewind doesn't seek, and the position is put back by hand.
  src.pos = 0;
  EXPECT_EQ(serialise(copy.get()), original);
  // Guards against the original and the copy both lacking the same thing, which the comparison
  // alone would not show.
  EXPECT_NE(original.find("filename=\"shown.txt\""), std::string::npos);
  EXPECT_NE(original.find("X-A: 1\r\n"), std::string::npos);
  // The copy must have a tree of its own; sharing one would tie it to the life of the original.
  EXPECT_NE(static_cast<Mime *>(copy->arg), t.tree);
}

// ---- Memory ----

TEST(MimeMemory, TwoPartPostSurvivesEveryAllocationFailure) {
  TempFile f("file content", "f.txt");
  // The file is made outside and shared by reference, so the body works on the same file however
  // often it is run.
  alloc_test::sweep([&f] {
    Mime *tree = vorn_mime_create(nullptr);
    if (!tree) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    MimePart top;
    mime_part_reset(&top);
    // True makes top the owner of the tree, so releasing top is enough to free everything below
    // it.
    VornCode rc = mime_part_attach_subparts(&top, tree, true);
    MimePart *a = vorn_mime_add_part(tree);
    MimePart *b = vorn_mime_add_part(tree);
    // Adding a part reports a failure only by returning null, so it is turned into a code here
    // before either pointer is used.
    if (!a || !b) {
      rc = VORNE_OUT_OF_MEMORY;
    }
    // Each step runs only while the ones before it succeeded, so the first failure is the code
    // that is returned.
    if (rc == VORNE_OK) {
      rc = vorn_mime_part_set_data(a, "value", VORN_ZERO_TERMINATED);
    }
    if (rc == VORNE_OK) {
      // The quote has to be escaped when the header line is made, which brings that path into the
      // test as well.
      rc = vorn_mime_part_set_name(a, "a\"b");
    }
    if (rc == VORNE_OK) {
      rc = vorn_mime_part_set_file(b, f.path.c_str());
    }
    // Created only when it can be handed on at once. A null list at the next step therefore means
    // that its allocation failed.
    StringList *h = rc == VORNE_OK ? vorn_strlist_append(nullptr, "X-Y: z") : nullptr;
    if (rc == VORNE_OK) {
      rc = h ? vorn_mime_part_set_headers(b, h, 1) : VORNE_OUT_OF_MEMORY;
    }
    if (rc == VORNE_OK) {
      rc = mime_part_build_headers(nullptr, &top, "multipart/form-data", nullptr,
                                   MIME_STRATEGY_FORM);
    }
    // The size and the bytes are compared only when the whole post was built.
    if (rc == VORNE_OK) {
      int64_t size = mime_part_encoded_size(&top);
      ReadResult r = read_all(&top, 64);
      EXPECT_EQ(size, static_cast<int64_t>(r.bytes.size()));
    }
    // Reached after failures too, so a half-built tree has to be released as well as a complete
    // one.
    mime_part_release(&top);
    return static_cast<int>(rc);
  });
}

}  // namespace
