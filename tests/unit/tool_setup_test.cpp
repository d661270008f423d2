// tool_setup_test.cpp: how the job set-up turns a section into jobs and
// library options, and the retry decision of the post-transfer step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "alloc_fail.h"
#include "case_name.h"
#include "engine/transfer.h"
#include "tool/cmdline.h"
#include "tool/help.h"
#include "tool/jobs.h"
#include "tool/operate.h"
#include "tool/params.h"
#include "tool/post.h"
#include "tool/setup.h"

namespace {

// A call of the set-up's option setter as record_option saw it. The tests compare pointer as an
// address, with null or a known buffer, and do not read through it later; what a text option said
// is read from text, copied during the callback.
struct Record {
  int option;
  long long number;
  const void *pointer;
  int result;
  std::string text;  // a copy of the text for the text options below
};

// Lists the options whose pointer may be read as a C string. Other options may pass something else
// through the same pointer, so an option missing here is recorded with an empty text: a test that
// compares the text of a further option needs it added first.
bool is_text_option(int option) {
  switch (option) {
    case VORNOPT_URL:
    case VORNOPT_COOKIE:
    case VORNOPT_COMPRESSED:
    case VORNOPT_PINNEDPUBKEY:
    case VORNOPT_PROXYPINNEDPUBKEY:
    case VORNOPT_CACERT:
    case VORNOPT_CERTTYPE:
      return true;
    default:
      return false;
  }
}

// The user pointer is the vector SetUp registered with setup_observer_set. A null pointer also
// leaves text empty, so text alone cannot tell "passed as NULL" from "passed as an empty string";
// pointer can.
void record_option(void *user, int option, long long number, const void *pointer, int result) {
  auto *records = static_cast<std::vector<Record> *>(user);
  Record r{option, number, pointer, result, {}};
  if (is_text_option(option) && pointer) {
    r.text = static_cast<const char *>(pointer);
  }
  records->push_back(r);
}

// A test calls parse(), then next() once per job it wants, and reads the outcome from two places:
// records_ for what was handed to the library, and g_jobs for the jobs themselves. No transfer is
// performed; TearDown finishes and frees whatever jobs are still listed.
class ToolSetup : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(library_info_probe(), 0);
    run_options_init(&run_);
    SectionOptions *first = section_append(&run_);
    ASSERT_NE(first, nullptr);
    setup_observer_set(record_option, &records_);
    // The memory of warnings already given lives outside the fixture. Without the reset, a warning
    // shown in an earlier test could stay silent in one that expects it, such as
    // MoreOutputsThanUrlsWarnsOnce.
    setup_reset_warnings();
    // TearDown compares against this count once jobs, sections and texts are freed, so a block
    // that a test leaves behind fails that test.
    blocks_before_ = alloc_test::live_blocks();
    char pattern[] = "/tmp/vorn-setup-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Names taken from URLs land in the test's own directory.
    ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Jobs go first: they hold a pointer to their section and finishing them takes run_, so both
    // must still be whole.
    finish_all();
    // records_ dies with the fixture; an observer left registered would write into a destroyed
    // vector on the next job set-up.
    setup_observer_set(nullptr, nullptr);
    section_free(run_.last);
    run_options_free_texts(&run_);
    EXPECT_EQ(alloc_test::live_blocks(), blocks_before_);
    // Leave the directory before removing it. A process standing in a deleted directory would make
    // the next test's getcwd fail.
    EXPECT_EQ(chdir(cwd_), 0);
    std::string rm = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }
  // The loop ends because transfer_job_free takes the job off the list, which moves g_jobs.head
  // on. The retry answer and its delay are dropped: each job is finished once and then freed.
  void finish_all() {
    while (g_jobs.head) {
      bool retry = false;
      long delay = 0;
      transfer_job_finish(&run_, g_jobs.head, 0, false, &retry, &delay);
      transfer_job_free(g_jobs.head);
    }
  }
  // Parses the arguments (after "vorn") and finishes the sections.
  void parse(std::vector<std::string> args) {
    // The program name fills the argv[0] place, so the tests list just the real arguments.
    args.insert(args.begin(), "vorn");
    tool_fixture::Argv argv(std::move(args));
    // A failing ASSERT here leaves parse() but not the test that called it. The test is marked as
    // failed and still runs on, so later failures in the same test may just follow from this one.
    ASSERT_EQ(cmdline_parse(&run_, argv.argc(), argv.argv()), OPTION_OK);
    size_t index = 0;
    for (SectionOptions *s = run_.first; s; s = s->next) {
      ASSERT_EQ(section_finish_args(s, index++), 0);
    }
    // next() takes its jobs from run_.current and moves it along the sections, ending at null, so
    // the walk has to be set to the first section after parsing.
    run_.current = run_.first;
  }
  // Makes the next job; the result of transfer_job_next.
  int next(bool *made) { return transfer_job_next(&run_, nullptr, made); }
  // Finds the nth record of an option, counting from 0. The order of the && matters: nth drops on
  // matching records alone. With nth 1, the first match compares 1 with 0 and lowers it, and the
  // second match is returned. The result points into records_, so a later next() may make it
  // dangle when the vector grows.
  const Record *find(int option, size_t nth = 0) const {
    for (const Record &r : records_) {
      if (r.option == option && nth-- == 0) {
        return &r;
      }
    }
    return nullptr;
  }
  // Compares just the first strlen(prefix) characters, so "If-None-Match" counts that header
  // whatever its value, while a prefix with the value counts that one value. An empty (null) list
  // gives 0.
  static int count_lines(const StringList *list, const char *prefix) {
    int n = 0;
    for (; list; list = list->next) {
      n += std::strncmp(list->data, prefix, std::strlen(prefix)) == 0;
    }
    return n;
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }

  RunOptions run_;
  std::vector<Record> records_;
  long blocks_before_ = 0;
  std::string dir_;
  char cwd_[4096] = {};
};

// One row: the arguments and one library option with the number it gets.
struct NumberCase {
  std::vector<std::string> args;
  int option;
  long long number;
};

// Each row checks one option of the first job, which is why -I and -k take two rows. Rows without
// a flag pin the default: 102400 for the buffer, against 1000 when the rate limit is 1000. Units
// change on the way: "-m 2.5" in seconds arrives as 2500 milliseconds, and the text "0640" is read
// as octal, 416 in decimal.
const NumberCase kNumberCases[] = {
    {{"http://h/"}, VORNOPT_BUFFERSIZE, 102400},
    {{"--limit-rate", "1000", "http://h/"}, VORNOPT_BUFFERSIZE, 1000},  // slow: small reads
    {{"http://h/"}, VORNOPT_NETRC, 0},
    {{"-n", "http://h/"}, VORNOPT_NETRC, 2},
    {{"--netrc-optional", "http://h/"}, VORNOPT_NETRC, 1},
    {{"--proxy-anyauth", "http://h/"}, VORNOPT_PROXYAUTH, 0xffffffef},
    {{"--proxy-digest", "--proxy-basic", "http://h/"}, VORNOPT_PROXYAUTH, 2},  // first one on
    {{"--no-keepalive", "http://h/"}, VORNOPT_KEEPALIVE, 0},
    {{"--keepalive-time", "7", "http://h/"}, VORNOPT_KEEPALIVE_IDLE, 7},
    {{"-I", "http://h/"}, VORNOPT_HEAD, 1},
    {{"-I", "http://h/"}, VORNOPT_REMOTETIME, 1},
    {{"--post301", "--post303", "http://h/"}, VORNOPT_POSTREDIR, 5},
    {{"--ssl-reqd", "http://h/"}, VORNOPT_USE_SSL, 3},
    {{"-k", "http://h/"}, VORNOPT_VERIFYPEER, 0},
    {{"-k", "http://h/"}, VORNOPT_VERIFYHOST, 0},
    {{"http://h/"}, VORNOPT_VERIFYPEER, 1},
    {{"-s", "http://h/"}, VORNOPT_NOPROGRESSMETER, 1},
    {{"-T", "/dev/null", "http://h/"}, VORNOPT_UPLOADFILE, 1},
    {{"-m", "2.5", "http://h/"}, VORNOPT_MAXTIME, 2500},
    {{"--fail", "http://h/"}, VORNOPT_FAIL, 1},
    {{"http://h/"}, VORNOPT_CRLF, 0},  // a flag passed whatever its value
    {{"--no-alpn", "http://h/"}, VORNOPT_ALPN, 0},  // a flag that turns the option off
    {{"--no-sessionid", "http://h/"}, VORNOPT_SESSIONID, 0},
    {{"--create-file-mode", "0640", "http://h/"}, VORNOPT_CREATEFILEMODE, 0640},
    {{"--path-as-is", "http://h/"}, VORNOPT_PATHASIS, 1},
};

// Options passed only when set are absent from a plain job.
TEST_F(ToolSetup, OptionsPassedOnlyWhenSetAreLeftOut) {
  parse({"http://h/"});
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  for (int option : {VORNOPT_CREATEFILEMODE, VORNOPT_PATHASIS, VORNOPT_ALPN, VORNOPT_SESSIONID,
                     VORNOPT_PREPROXY, VORNOPT_MAILRCPT, VORNOPT_EPSV, VORNOPT_TCPFASTOPEN}) {
    EXPECT_EQ(find(option), nullptr) << option;
  }
  // Two outcomes are told apart here: no record at all means the setter was not called, as for the
  // options above, while a record with a null pointer means it was called with nothing. The ASSERT
  // also guards the dereference that follows.
  ASSERT_NE(find(VORNOPT_USER), nullptr);  // passed as NULL
  EXPECT_EQ(find(VORNOPT_USER)->pointer, nullptr);
}

class ToolSetupNumbers : public ToolSetup, public testing::WithParamInterface<NumberCase> {};
// There is no name generator, so the tests are numbered by row. A row put in the middle shifts the
// numbers of those after it; adding at the end keeps them stable.
INSTANTIATE_TEST_SUITE_P(Table, ToolSetupNumbers, testing::ValuesIn(kNumberCases));

TEST_P(ToolSetupNumbers, SetsTheOption) {
  const NumberCase &c = GetParam();
  parse(c.args);
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  // A return of 0 does not prove that a job exists: next() also gives 0, with made false, when the
  // sections are used up.
  ASSERT_TRUE(made);
  const Record *r = find(c.option);
  ASSERT_NE(r, nullptr) << c.option;
  EXPECT_EQ(r->number, c.number) << c.option;
}

TEST_F(ToolSetup, PassesTextOptionsIncludingTheProxyPin) {
  parse({"--compressed", "--pinnedpubkey", "sha256//a", "--proxy-pinnedpubkey", "sha256//b",
         "--cert", "pkcs11:token", "http://h/p"});
  bool made = false;
  // Messages are captured so that they can be shown if the set-up fails, instead of being mixed
  // into the test output.
  testing::internal::CaptureStderr();
  int r = next(&made);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, 0) << err;
  ASSERT_NE(find(VORNOPT_URL), nullptr);
  EXPECT_EQ(find(VORNOPT_URL)->text, "http://h/p");
  ASSERT_NE(find(VORNOPT_COMPRESSED), nullptr);
  EXPECT_EQ(find(VORNOPT_COMPRESSED)->text, "");
  ASSERT_NE(find(VORNOPT_PINNEDPUBKEY), nullptr);
  EXPECT_EQ(find(VORNOPT_PINNEDPUBKEY)->text, "sha256//a");
  // The proxy pin reaches the library like the origin pin.
  ASSERT_NE(find(VORNOPT_PROXYPINNEDPUBKEY), nullptr);
  EXPECT_EQ(find(VORNOPT_PROXYPINNEDPUBKEY)->text, "sha256//b");
  // The observer records a call whatever became of it, so the text alone would not show that the
  // library accepted the pin.
  EXPECT_EQ(find(VORNOPT_PROXYPINNEDPUBKEY)->result, VORNE_OK);
  // The certificate type is checked just where the library reports SSL support.
  if (g_features.ssl) {
    ASSERT_NE(find(VORNOPT_CERTTYPE), nullptr);
    EXPECT_EQ(find(VORNOPT_CERTTYPE)->text, "ENG");  // a pkcs11 URI without a type
  }
}

// The job is already in g_jobs when its option is refused. So next() returns the library's code
// and yet leaves a job behind, which finish_all has to finish and free in TearDown.
TEST_F(ToolSetup, AnOptionTheLibraryLacksStopsTheTransferWithItsMessage) {
  parse({"--tcp-fastopen", "http://h/"});
  bool made = false;
  testing::internal::CaptureStderr();
  int r = next(&made);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, VORNE_NOT_BUILT_IN);
  EXPECT_NE(err.find("vorn: (4) --tcp-fastopen is not supported by this libvorn"),
            std::string::npos)
      << err;
  // The job stays listed for the run to finish; its message is already out.
  ASSERT_NE(g_jobs.head, nullptr);
  EXPECT_TRUE(g_jobs.head->synthetic_error);
}

// The test asks that the option was tried and that the job was still made. It does not look at the
// record's result, so it holds whether or not the library accepts the certificate request.
TEST_F(ToolSetup, TheWriteOutsCertificateRequestIsNoReasonToStop) {
  parse({"-w", "%{http_code}", "http://h/"});
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  EXPECT_TRUE(made);
  EXPECT_NE(find(VORNOPT_CERTINFO), nullptr);
}

TEST_F(ToolSetup, ACountedOptionThatFailsEndsTheJobMaking) {
  parse({"--unix-socket", "/tmp/sock", "http://h/"});
  bool made = false;
  testing::internal::CaptureStderr();
  int r = next(&made);
  std::string err = testing::internal::GetCapturedStderr();
  // The exact code is left open on purpose of the check: what counts is a non-zero result, no job
  // made, and a message that names the option.
  EXPECT_NE(r, 0);
  EXPECT_FALSE(made);
  EXPECT_NE(err.find("--unix-socket"), std::string::npos) << err;
}

TEST_F(ToolSetup, EtagCompareAddsExactlyOneLineToEveryJob) {
  std::string tags = path("tags");
  FILE *f = std::fopen(tags.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("\"abc\"\n", f);
  std::fclose(f);
  // Three jobs share one section, so a tag line added to a shared list would pile up and later
  // jobs would carry more than one. X-A is there to show that the user's own header still reaches
  // every job.
  parse({"-H", "X-A: 1", "--etag-compare", tags, "http://h/1", "http://h/2", "http://h/3"});
  for (int i = 0; i < 3; ++i) {
    bool made = false;
    ASSERT_EQ(next(&made), 0);
    ASSERT_TRUE(made);
  }
  int jobs = 0;
  for (TransferJob *job = g_jobs.head; job; job = job->next, ++jobs) {
    // The two counts work together: the first finds the right tag once, and the second, with the
    // shorter prefix, rules out a further If-None-Match line with some other value.
    EXPECT_EQ(count_lines(job->headers, "If-None-Match: \"abc\""), 1);
    EXPECT_EQ(count_lines(job->headers, "If-None-Match"), 1);
    EXPECT_EQ(count_lines(job->headers, "X-A: 1"), 1);
  }
  EXPECT_EQ(jobs, 3);
  // The section's own list is left as the user gave it.
  EXPECT_EQ(count_lines(run_.first->headers, "If-None-Match"), 0);
}

// With --etag-compare alone, a file that cannot be read ends the job making. The next test adds
// --etag-save, which turns the same missing file into a normal case.
TEST_F(ToolSetup, EtagCompareWithAMissingFile) {
  parse({"--etag-compare", path("missing"), "http://h/"});
  bool made = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(&made), VORNE_READ_ERROR);
  testing::internal::GetCapturedStderr();
}

// The header is still sent, with a pair of quotes and nothing between them, rather than being left
// out.
TEST_F(ToolSetup, EtagCompareWithAMissingFileAndSaveSendsAnEmptyTag) {
  parse({"--etag-compare", path("missing"), "--etag-save", path("saved"), "http://h/"});
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  ASSERT_TRUE(made);
  EXPECT_EQ(count_lines(g_jobs.head->headers, "If-None-Match: \"\""), 1);
}

// The parent directories do not exist and are not made on demand, so opening the save file fails
// while the job is being prepared, before any transfer.
TEST_F(ToolSetup, AnEtagSaveFileThatCannotBeCreatedIsAnError) {
  parse({"--etag-save", path("no/such/dir/x"), "http://h/"});
  bool made = false;
  testing::internal::CaptureStderr();
  int r = next(&made);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(r, 0);
  EXPECT_FALSE(made);
  EXPECT_NE(err.find("Failed creating file for saving etags"), std::string::npos) << err;
}

// The two -d texts are joined with '&' and put after a '?', giving "a=1&b=2" as the query. The
// missing POSTFIELDS record shows that the same data is not sent as a body as well.
TEST_F(ToolSetup, GetMovesTheDataIntoTheQuery) {
  parse({"-G", "-d", "a=1", "-d", "b=2", "http://h/p"});
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  ASSERT_TRUE(made);
  EXPECT_STREQ(g_jobs.head->url, "http://h/p?a=1&b=2");
  EXPECT_EQ(find(VORNOPT_POSTFIELDS), nullptr);
}

TEST_F(ToolSetup, OutputNamesPairWithUrlsInOrder) {
  std::string a = path("a");
  parse({"-o", a, "http://h/1", "http://h/2"});
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  ASSERT_EQ(next(&made), 0);
  ASSERT_TRUE(made);
  // Both jobs are kept alive and stand in the list in the order they were made. The single -o name
  // goes to the first URL; the second finds none left and gets standard output.
  TransferJob *first = g_jobs.head;
  TransferJob *second = first->next;
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(first->body.name, a.c_str());
  EXPECT_EQ(first->body.stream, nullptr);  // made at the first write
  EXPECT_EQ(second->body.name, nullptr);
  EXPECT_EQ(second->body.stream, stdout);
  // The file must not exist yet: the set-up has stored its name but opened nothing.
  EXPECT_EQ(access(a.c_str(), F_OK), -1);
}

TEST_F(ToolSetup, MoreOutputsThanUrlsWarnsOnce) {
  // The names follow the URL here and are still paired with it: "a" is used, "b" and "c" are left
  // over. Two surplus names give one warning, hence the search for a second occurrence below.
  parse({"http://h/1", "-o", path("a"), "-o", path("b"), "-o", path("c")});
  testing::internal::CaptureStderr();
  bool made = true;
  int jobs = 0;
  // The loop stops on an error or when next() succeeds without making a job, which is how the end
  // of the sections is reported.
  while (next(&made) == 0 && made) {
    ++jobs;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(jobs, 1);
  size_t at = err.find("Got more output options than URLs");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("Got more output options than URLs", at + 1), std::string::npos);
}

TEST_F(ToolSetup, ResumeFromTheFileIsWorkedOutPerJob) {
  std::string a = path("a");
  FILE *f = std::fopen(a.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(100, 'x').c_str(), f);
  std::fclose(f);
  // The file holds 100 bytes, so the first job resumes at 100. If that answer were stored in the
  // section instead of the job, the second job would wrongly start at 100 too.
  parse({"-C", "-", "-o", a, "http://h/1", "http://h/2"});
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  ASSERT_EQ(next(&made), 0);
  const Record *first = find(VORNOPT_RESUME_FROM, 0);
  const Record *second = find(VORNOPT_RESUME_FROM, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->number, 100);
  // The second URL goes to standard output: nothing to resume from.
  EXPECT_EQ(second->number, 0);
  EXPECT_EQ(g_jobs.head->body.start_size, 100);
}

// ---- Jobs made from the section's template ----

// What a handle's options make of it: every option text and blob by
// content, the rest of the option block byte for byte (its own copies'
// addresses left out), and the state besides the block that options set.
std::string option_fingerprint(TransferHandle *h) {
  std::string out;
  for (const char *t : h->set.str) {
    // The marker keeps an unset text apart from an empty one, and the \x01 after each keeps
    // neighbours apart: without it "ab","c" and "a","bc" would look the same.
    out += t ? std::string(t) : std::string("(none)");
    out += '\x01';
  }
  for (const OptionBlob *b : h->set.blobs) {
    // Blobs are taken by length because their bytes may include NULs.
    out += b ? std::string(static_cast<const char *>(b->data), b->length) : std::string("(none)");
    out += '\x01';
  }
  // Work on a copy, so that clearing addresses below leaves the handle itself untouched.
  OptionBlock block = h->set;
  // When postfields points at the handle's own copy, the address differs between two equal
  // handles, and the content was already added with the texts. When it points elsewhere it is
  // kept, and both handles must then name the same data.
  if (block.postfields && block.postfields == h->set.str[STRING_COPYPOSTFIELDS]) {
    block.postfields = nullptr;
  }
  std::memset(block.str, 0, sizeof(block.str));
  std::memset(block.blobs, 0, sizeof(block.blobs));
  out.append(reinterpret_cast<const char *>(&block), sizeof(block));
  out += h->url ? h->url : "(none)";
  out += h->referer ? h->referer : "(none)";
  // The resolve list is compared by address: both handles have to refer to the very same list.
  out += std::to_string(h->progress.flags) + "/" + std::to_string(h->auth_host.iestyle) +
         std::to_string(h->auth_proxy.iestyle) + "/" +
         std::to_string(reinterpret_cast<uintptr_t>(h->resolve));
  return out;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. template_used is checked right after the first job.
struct TemplateCase {
  const char *name;
  std::vector<std::string> args;
  bool template_used;  // the later jobs start from the template
};

class ToolSetupTemplate : public ToolSetup, public testing::WithParamInterface<TemplateCase> {};

// A row has to yield at least two jobs, since the later ones are those that can start from the
// template. A glob counts: "f[1-4]" makes four jobs from one argument.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolSetupTemplate,
    testing::Values(
        TemplateCase{"glob", {"-s", "-o", "/dev/null", "http://h/f[1-4]"}, true},
        TemplateCase{"list_with_names",
                     {"-A", "agent", "-H", "X-A: 1", "-u", "u:p", "-e", "http://r/", "-o",
                      "/dev/null", "http://h/1", "--remote-name-all", "http://h/d/2",
                      "http://h/d/3"},
                     true},
        TemplateCase{"post_data", {"-d", "a=1", "http://h/1", "http://h/2", "http://h/3"}, true},
        TemplateCase{"resume_from_the_file",
                     {"-C", "-", "-o", "/dev/null", "http://h/1", "-o", "/dev/null",
                      "http://h/2"},
                     true},
        TemplateCase{"uploads", {"-T", "/dev/null", "http://h/1", "-T", "/dev/null", "http://h/2"},
                     true},
        TemplateCase{"schemes_mixed", {"http://h/1", "ftp://h/2", "http://h/3"}, true},
        // A job with an upload of its own sets other options: it is made afresh.
        TemplateCase{"one_job_uploads",
                     {"http://h/1", "-T", "/dev/null", "http://h/2", "http://h/3"}, true},
        // The section's own handle reads the cookie files: the jobs only
        // switch the cookie engine on, which a copy carries.
        TemplateCase{"cookie_files", {"-b", "/dev/null", "http://h/1", "http://h/2"}, true},
        TemplateCase{"cookie_jar", {"-c", "/dev/null", "http://h/1", "http://h/2"}, true},
        // The SSH job sets options the template lacks, after its cookie
        // text: the copy is given up and the options so far set again.
        TemplateCase{"cookie_text_then_ssh",
                     {"-b", "a=1", "-k", "http://h/1", "sftp://h/2", "http://h/3"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A job made from the template has its handle's options exactly as a fresh
// handle given the job's options would have them.
TEST_P(ToolSetupTemplate, JobsGetWhatAFreshHandleWould) {
  const TemplateCase &c = GetParam();
  parse(c.args);
  bool made = false;
  int jobs = 0;
  // All jobs are made before any is compared, so a handle that a later copy had disturbed would
  // show up as well.
  while (next(&made) == 0 && made) {
    ++jobs;
    SectionOptions *sec = g_jobs.tail->section;
    if (jobs == 1) {
      EXPECT_EQ(sec->state_template != nullptr, c.template_used);
    }
  }
  ASSERT_GE(jobs, 2);
  for (TransferJob *job = g_jobs.head; job; job = job->next) {
    TransferHandle *made_handle = job->handle;
    std::string got = option_fingerprint(made_handle);
    TransferHandle *fresh = vorn_easy_init();
    ASSERT_NE(fresh, nullptr);
    vorn_easy_setopt(fresh, VORNOPT_SHARE, static_cast<ShareHandle *>(nullptr));
    // job_options_set works on job->handle, so the fresh handle takes its place for the
    // comparison. The job's own handle is put back before the fresh one is cleaned up; otherwise
    // TearDown would finish the job with a freed handle.
    job->handle = fresh;
    UrlHandle *u = vorn_url_new();
    char *scheme = nullptr;
    vorn_url_set(u, VORNUPART_URL, job->url, VORNU_GUESS_SCHEME);
    vorn_url_get(u, VORNUPART_SCHEME, &scheme, 0);
    // A job with an upload name is a PUT whatever the section asks for, so jobs of one section can
    // differ in kind.
    int32_t kind = job->upload_name ? TOOL_REQUEST_PUT : job->section->request_kind;
    testing::internal::CaptureStderr();
    // EXPECT and not ASSERT: returning here would leave the fresh handle in the job and lose the
    // real one.
    EXPECT_EQ(job_options_set(&run_, job, scheme, kind), 0);
    testing::internal::GetCapturedStderr();
    vorn_free(scheme);
    vorn_url_free(u);
    // Compared inside EXPECT_TRUE because the fingerprints hold raw bytes, which EXPECT_EQ would
    // print in full on a failure.
    EXPECT_TRUE(option_fingerprint(fresh) == got) << "job " << job->url;
    job->handle = made_handle;
    vorn_easy_cleanup(fresh);
  }
}

TEST_F(ToolSetup, CookieTextsStopBelowTheCap) {
  std::vector<std::string> args;
  std::string value(1000, 'v');
  for (int i = 0; i < 10; ++i) {
    args.push_back("-b");
    args.push_back("c" + std::to_string(i) + "=" + value);
  }
  args.push_back("http://h/");
  parse(args);
  bool made = false;
  testing::internal::CaptureStderr();
  ASSERT_EQ(next(&made), 0);
  std::string err = testing::internal::GetCapturedStderr();
  const Record *cookie = find(VORNOPT_COOKIE);
  ASSERT_NE(cookie, nullptr);
  EXPECT_LT(cookie->text.size(), 8200u);
  // One text is "c0=" plus 1000 bytes, 1003 in all. Eight of them with seven separators make 8031;
  // a ninth would bring it to 9035, over the cap, so the last two are skipped.
  EXPECT_EQ(cookie->text.size(), 8 * 1003u + 7);  // eight texts and seven ';'
  EXPECT_NE(err.find("skipped provided cookie, the cookie header would go over 8200 bytes"),
            std::string::npos)
      << err;
}

TEST_F(ToolSetup, ASerialJobUsesTheSharedErrorBuffer) {
  parse({"http://h/"});
  bool made = false;
  ASSERT_EQ(next(&made), 0);
  const Record *eb = find(VORNOPT_ERRORBUFFER);
  ASSERT_NE(eb, nullptr);
  // The addresses are compared, not the contents: the library and the job must name one and the
  // same buffer.
  EXPECT_EQ(eb->pointer, serial_error_buffer());
  EXPECT_EQ(g_jobs.head->error_buffer, serial_error_buffer());
}

TEST_F(ToolSetup, NoUrlIsAnError) {
  parse({"-v"});
  bool made = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(&made), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(2) no URL specified"), std::string::npos) << err;
}

TEST_F(ToolSetup, SectionsAreWalkedInTurn) {
  parse({"http://h/1", "http://h/2", "--next", "http://h/3"});
  std::vector<std::string> urls;
  bool made = true;
  // The newest job is at the tail, so reading it after each call gives the URLs in the order they
  // were made. The step over "--next" needs no extra call: the third call already returns the
  // second section's URL.
  while (next(&made) == 0 && made) {
    urls.push_back(g_jobs.tail->url);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://h/1", "http://h/2", "http://h/3"}));
  EXPECT_EQ(run_.current, nullptr);
  // Asking again after the end makes nothing and fails nothing.
  EXPECT_EQ(next(&made), 0);
  EXPECT_FALSE(made);
}

// ---- Retry decision ----

struct RetryCase {
  int result;
  const char *scheme;
  long code;
  long os_errno;
  bool connrefused, all_errors, fail;
  const char *reason;  // NULL: no retry
};

// The specific reasons come before the general one: a refused connection needs both its option and
// errno 111 (Linux numbering), and with 113 the row falls through to "retrying all errors" if that
// is on. A result of 0 is retried for a listed HTTP code alone, and result 22 needs the fail flag
// before its code is looked at.
const RetryCase kRetryCases[] = {
    {28, "http", 0, 0, false, false, false, ": timeout"},
    {6, "http", 0, 0, false, false, false, ": timeout"},
    {7, "http", 0, 111, true, false, false, ": connection refused"},
    {7, "http", 0, 111, false, false, false, nullptr},                // needs the option
    {7, "http", 0, 113, true, false, false, nullptr},                 // another system error
    {7, "http", 0, 113, true, true, false, "(retrying all errors)"},  // ... goes to the last row
    {0, "http", 503, 0, false, false, false, ": HTTP error"},
    {0, "HTTPS", 429, 0, false, false, false, ": HTTP error"},  // case ignored
    {0, "http", 404, 0, false, false, false, nullptr},          // success, code not listed
    {0, "http", 404, 0, false, true, false, nullptr},           // all errors: not for 0
    {22, "http", 503, 0, false, false, true, ": HTTP error"},
    {22, "http", 503, 0, false, false, false, nullptr},  // 22 without --fail
    {9, "ftp", 450, 0, false, false, false, ": FTP error"},
    {9, "ftp", 550, 0, false, false, false, nullptr},
    {56, "http", 0, 0, false, true, false, "(retrying all errors)"},
};

class RetryReasonTest : public testing::TestWithParam<RetryCase> {};
INSTANTIATE_TEST_SUITE_P(Table, RetryReasonTest, testing::ValuesIn(kRetryCases),
                         case_name::Field<&RetryCase::reason>{});

TEST_P(RetryReasonTest, ChoosesTheReason) {
  const RetryCase &c = GetParam();
  // Value-initialised, so everything but the three flags set below is zero and no other setting
  // can influence the decision.
  SectionOptions sec{};
  sec.retry_connrefused = c.connrefused;
  sec.retry_all_errors = c.all_errors;
  sec.fail_on_error = c.fail;
  const char *got = retry_reason(&sec, c.result, c.scheme, c.code, c.os_errno);
  if (!c.reason) {
    EXPECT_EQ(got, nullptr) << c.result << " " << c.code;
  } else {
    ASSERT_NE(got, nullptr) << c.result << " " << c.code;
    EXPECT_STREQ(got, c.reason);
  }
}

TEST(RetryAfter, PastDatesRetryAtOnceAndHugeValuesAreCapped) {
  // Seconds become milliseconds. 2147483 gives 2147483000, which still fits in 31 bits; 2147484
  // would give 2147484000, so it is held at 2147483647. The last value lies outside 32 bits and
  // must not wrap round into a positive delay.
  EXPECT_EQ(retry_after_delay_ms(5), 5000);
  EXPECT_EQ(retry_after_delay_ms(2147483), 2147483000L);
  EXPECT_EQ(retry_after_delay_ms(2147484), 2147483647L);
  EXPECT_EQ(retry_after_delay_ms(-1), 0);
  EXPECT_EQ(retry_after_delay_ms(-4000000000LL), 0);
}

TEST(ResultIsFatal, OnlyTheListedResults) {
  for (int r : {2, 27, 41, 43, 48}) {
    EXPECT_TRUE(result_is_fatal(r)) << r;
  }
  // 42 lies between the fatal 41 and 43, so a check written as a range instead of a list would
  // fail here.
  for (int r : {0, 1, 6, 7, 22, 23, 26, 28, 42}) {
    EXPECT_FALSE(result_is_fatal(r)) << r;
  }
}

}  // namespace
