// tool_callbacks_test.cpp: the tool's output, header and upload callbacks,
// the trace rows, the progress bar and the parallel meter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "tool/callbacks.h"
#include "tool/jobs.h"
#include "tool/progressbar.h"
#include "tool/settings.h"
#include "tool/tracecb.h"

namespace {

// Everything a callback reaches: a run, a section and a job, with a scratch
// directory for files.
class ToolCallbacks : public testing::Test {
 protected:
  // The -1 values stand for no upload file and an unknown size; 0 would mean a known empty upload.
  // Tests overwrite what they need.
  void SetUp() override {
    run_options_init(&run_);
    run_.silent = true;
    section_ = section_append(&run_);
    ASSERT_NE(section_, nullptr);
    job_ = TransferJob{};
    job_.section = section_;
    job_.header_context.run = &run_;
    job_.header_context.section = section_;
    job_.upload_fd = -1;
    job_.upload_size = -1;
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/vorn-cb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Trace output depends on what earlier calls wrote, such as a header line left open, so each
    // test starts from cleared state.
    trace_state_reset();
  }
  void TearDown() override {
    // A test that closes the stream itself must also set it to null, or it would be closed a
    // second time here.
    if (job_.body.opened_here && job_.body.stream) {
      output_stream_close(&job_.body);  // the stream, and the buffer the tool gave it
    }
    // The name may no longer be the one the test set, because creating the file can replace it
    // with a numbered or joined name. It is freed through the job for that reason.
    if (job_.body.name_owned) {
      std::free(job_.body.name);
    }
    section_free(run_.last);
    run_options_free_texts(&run_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) { return dir_ + "/" + name; }
  // The text "old" lets a test tell a kept file from a truncated one, which reads back empty.
  void touch(const std::string &name) {
    FILE *f = std::fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
  }
  // Flushing comes before rewinding so that buffered output is included. Reading ends at the end
  // of the file, so later writes append, and a second call returns the old text together with the
  // new.
  static std::string slurp(FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, n);
    }
    return out;
  }
  static std::string slurp(const std::string &name) {
    FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) {
      // The marker keeps a missing file distinct from an empty one.
      return "<missing>";
    }
    std::string s = slurp(f);
    std::fclose(f);
    return s;
  }
  void name_body(const std::string &name, bool cd = false) {
    // The copy is made with strdup because TearDown releases it with free. An earlier name has to
    // be freed by the test first, since the pointer is simply overwritten.
    job_.body.name = strdup(name.c_str());
    job_.body.name_owned = true;
    job_.body.regular_file = true;
    job_.body.content_disposition_name = cd;
  }
  RunOptions run_;
  SectionOptions *section_ = nullptr;
  TransferJob job_;
  std::string dir_;
};

// ---- Output files and clobber rules ----

TEST_F(ToolCallbacks, NoFileUntilTheFirstByte) {
  name_body(path("late"));
  struct stat st;
  EXPECT_NE(stat(path("late").c_str(), &st), 0);
  char data[] = "hello";
  // No stream is set, so the first write has to create the file itself.
  EXPECT_EQ(body_write_callback(data, 1, 5, &job_), 5u);
  EXPECT_TRUE(job_.body.opened_here);
  EXPECT_EQ(job_.body.bytes_written, 5);
  // slurp opens the file a second time by name and would miss bytes still sitting in the job's
  // buffer.
  std::fflush(job_.body.stream);
  EXPECT_EQ(slurp(path("late")), "hello");
}

TEST_F(ToolCallbacks, NoClobberNumbersTheName) {
  // Mode 1 never replaces a file. With f present the first call makes f.1; with f and f.1 present
  // the second makes f.2.
  section_->file_clobber_mode = 1;
  touch("f");
  name_body(path("f"));
  ASSERT_TRUE(output_file_create(&job_.body, section_));
  EXPECT_EQ(std::string(job_.body.name), path("f.1"));
  std::fclose(job_.body.stream);
  job_.body.stream = nullptr;
  std::free(job_.body.name);
  name_body(path("f"));
  ASSERT_TRUE(output_file_create(&job_.body, section_));
  EXPECT_EQ(std::string(job_.body.name), path("f.2"));
  EXPECT_EQ(slurp(path("f")), "old");
}

TEST_F(ToolCallbacks, NoClobberGivesUpAfterNinetyNine) {
  section_->file_clobber_mode = 1;
  touch("g");
  // Together with g this occupies all 100 candidate names, g and g.1 to g.99, so the search has to
  // stop without opening anything.
  for (int i = 1; i <= 99; ++i) {
    touch("g." + std::to_string(i));
  }
  name_body(path("g"));
  EXPECT_FALSE(output_file_create(&job_.body, section_));
  EXPECT_EQ(job_.body.stream, nullptr);
  EXPECT_EQ(std::string(job_.body.name), path("g.99"));  // the last name tried
  EXPECT_EQ(slurp(path("g.99")), "old");
}

TEST_F(ToolCallbacks, DefaultModeTruncatesUrlNamesButKeepsDispositionNames) {
  touch("u");
  name_body(path("u"));
  ASSERT_TRUE(output_file_create(&job_.body, section_));
  std::fclose(job_.body.stream);
  job_.body.stream = nullptr;
  // The file is empty although no body was written, so opening it is what truncates.
  EXPECT_EQ(slurp(path("u")), "");
  std::free(job_.body.name);

  touch("cd");
  name_body(path("cd"), true);
  // A name taken from the server's header may not replace a local file unless asked to. The
  // refusal leaves the target as it was, so the same job can try again below.
  EXPECT_FALSE(output_file_create(&job_.body, section_));
  EXPECT_EQ(slurp(path("cd")), "old");

  section_->file_clobber_mode = 2;  // "--clobber" replaces even those
  ASSERT_TRUE(output_file_create(&job_.body, section_));
  EXPECT_EQ(slurp(path("cd")), "");
}

TEST_F(ToolCallbacks, DispositionNameGoesIntoTheOutputDirectory) {
  // The relative name is joined to this directory when the file is created, and the joined path
  // replaces the name in the job.
  section_->output_dir = strdup(dir_.c_str());
  name_body("x", true);
  ASSERT_TRUE(output_file_create(&job_.body, section_));
  // The target names the file made, so removal and file times hit it.
  EXPECT_EQ(std::string(job_.body.name), path("x"));
  struct stat st;
  EXPECT_EQ(stat(path("x").c_str(), &st), 0);
}

TEST_F(ToolCallbacks, EmptyNameFails) {
  name_body("");
  EXPECT_FALSE(output_file_create(&job_.body, section_));
  char data[] = "x";
  // The write fails too, because it has to create the file first and an empty name cannot be
  // opened.
  EXPECT_EQ(body_write_callback(data, 1, 1, &job_), kCallbackFail);
}

// ---- The binary-output guard ----

TEST_F(ToolCallbacks, BinaryToTerminalIsRefusedPerJob) {
  std::string data(1500, 'a');
  // A single zero byte in 1500 letters is enough to make the data count as binary.
  data[700] = '\0';
  job_.body.stream = std::tmpfile();
  // Marking the temporary stream as opened here makes TearDown close it.
  job_.body.opened_here = true;
  job_.is_tty = true;
  EXPECT_EQ(body_write_callback(data.data(), 1, data.size(), &job_), kCallbackFail);
  EXPECT_TRUE(job_.synthetic_error);
  EXPECT_EQ(job_.body.bytes_written, 0);

  // "--output -" allows it.
  TransferJob other = job_;
  // The copy carries over the error flag of the refused write, so it is cleared to show what this
  // call does. All the copies share one stream, and only job_ closes it.
  other.synthetic_error = false;
  other.terminal_binary_ok = true;
  EXPECT_EQ(body_write_callback(data.data(), 1, data.size(), &other), data.size());
  EXPECT_FALSE(other.synthetic_error);

  // A job of the same section whose body is not on a terminal is not touched
  // by the first job's flags.
  TransferJob file_job = job_;
  file_job.synthetic_error = false;
  file_job.is_tty = false;
  // The count is put back to 0 so that the passed write is due to is_tty and not to the byte
  // limit.
  file_job.body.bytes_written = 0;
  EXPECT_EQ(body_write_callback(data.data(), 1, data.size(), &file_job), data.size());

  // After 2000 text bytes the check stops.
  TransferJob late = job_;
  late.synthetic_error = false;
  // The limit is exact: with 2000 bytes already written the data passes unchecked, with 1999 it is
  // still checked and refused.
  late.body.bytes_written = 2000;
  EXPECT_EQ(body_write_callback(data.data(), 1, data.size(), &late), data.size());
  late.body.bytes_written = 1999;
  EXPECT_EQ(body_write_callback(data.data(), 1, data.size(), &late), kCallbackFail);
}

// ---- Header callback ----

TEST_F(ToolCallbacks, HeaderDumpAndEtagSave) {
  // The names only request the two outputs; the lines go to the temporary streams set next, and
  // TearDown does not know those, so the test closes them.
  section_->header_file = strdup("dump");
  section_->etag_save_file = strdup("etag");
  job_.header_dump.stream = std::tmpfile();
  job_.etag.stream = std::tmpfile();
  const char *lines[] = {"HTTP/1.1 200 OK\r\n", "ETag:  \t\"abc def\" \t\r\n", "etag:\r\n",
                         "Content-Type: text/plain\r\n", "\r\n"};
  std::string all;
  for (const char *l : lines) {
    std::string s(l);
    all += s;
    EXPECT_EQ(header_callback(s.data(), 1, s.size(), &job_), s.size());
  }
  EXPECT_EQ(slurp(job_.header_dump.stream), all);
  // Blanks and tabs around the value are trimmed, its quotes stay, and a newline is added. The
  // second ETag line has no value and adds nothing.
  EXPECT_EQ(slurp(job_.etag.stream), "\"abc def\"\n");
  std::fclose(job_.header_dump.stream);
  std::fclose(job_.etag.stream);
}

TEST_F(ToolCallbacks, HeaderCountForTheWriteOut) {
  section_->write_out = strdup("%{num_headers}");
  // Status lines and the empty line are not counted. Location and A make 2, the next status line
  // starts again from 0, and B makes 1.
  const char *lines[] = {"HTTP/1.1 301 Moved\r\n", "Location: /x\r\n", "A: 1\r\n", "\r\n",
                         "HTTP/1.1 200 OK\r\n", "B: 2\r\n"};
  for (const char *l : lines) {
    std::string s(l);
    header_callback(s.data(), 1, s.size(), &job_);
  }
  EXPECT_EQ(job_.header_count, 1);  // the second block started a new count
}

TEST_F(ToolCallbacks, WithoutSectionTheHeaderFails) {
  // The callback finds its section through the header context; the job's own section pointer is
  // still set and does not help.
  job_.header_context.section = nullptr;
  char line[] = "A: b\r\n";
  EXPECT_EQ(header_callback(line, 1, 6, &job_), kCallbackFail);
}

// ---- Upload read and seek ----

TEST_F(ToolCallbacks, ReadFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // With the last write end closed, a drained pipe reports end of file instead of waiting for
  // more.
  close(fds[1]);
  job_.upload_fd = fds[0];
  char buf[16];
  EXPECT_EQ(upload_read_callback(buf, 1, sizeof buf, &job_), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(upload_read_callback(buf, 1, sizeof buf, &job_), 0u);  // the real end
  close(fds[0]);
}

TEST_F(ToolCallbacks, ReadWithoutDataPauses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // An empty non-blocking pipe whose write end is open fails with EAGAIN. That must become a
  // pause, because returning 0 would end the upload early.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  job_.upload_fd = fds[0];
  char buf[16];
  EXPECT_EQ(upload_read_callback(buf, 1, sizeof buf, &job_), static_cast<size_t>(VORN_READ_PAUSE));
  EXPECT_TRUE(job_.read_busy);
  // The unpause on the next progress call clears the flag.
  job_.no_progress = true;
  EXPECT_EQ(read_busy_callback(&job_, 0, 0, 0, 0), 0);
  EXPECT_FALSE(job_.read_busy);
  job_.no_progress = false;
  EXPECT_EQ(read_busy_callback(&job_, 0, 0, 0, 0), VORN_PROGRESS_CONTINUE);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ToolCallbacks, ReadErrorIsNeverTheEndOfData) {
  // A directory opens but cannot be read: EISDIR.
  job_.upload_fd = open(dir_.c_str(), O_RDONLY);
  ASSERT_GE(job_.upload_fd, 0);
  char buf[16];
  size_t r = upload_read_callback(buf, 1, sizeof buf, &job_);
  // Returning 0 would pass off a cut upload as a complete one. The pause and abort codes have
  // meanings of their own, so they are ruled out by name below.
  EXPECT_NE(r, 0u);
  EXPECT_GT(r, sizeof buf);  // more than the room: the library's read error
  EXPECT_NE(r, static_cast<size_t>(VORN_READ_PAUSE));
  EXPECT_NE(r, static_cast<size_t>(VORN_READ_ABORT));
  EXPECT_TRUE(job_.synthetic_error);
  close(job_.upload_fd);
}

TEST_F(ToolCallbacks, ReadIsCutToTheSizeTakenAtOpen) {
  std::string name = path("grown");
  FILE *f = std::fopen(name.c_str(), "w");
  std::fputs("0123456789", f);
  std::fclose(f);
  job_.upload_fd = open(name.c_str(), O_RDONLY);
  // The file holds 10 bytes but its size was taken as 6, as if it had grown since. Reads of 4
  // therefore return 4, 2 and 0, and the upload never exceeds the announced length.
  job_.upload_size = 6;
  char buf[4];
  EXPECT_EQ(upload_read_callback(buf, 1, 4, &job_), 4u);
  EXPECT_EQ(upload_read_callback(buf, 1, 4, &job_), 2u);  // 2 of 4 were beyond the size
  EXPECT_EQ(std::string(buf, 2), "45");
  EXPECT_EQ(upload_read_callback(buf, 1, 4, &job_), 0u);
  close(job_.upload_fd);
  // The descriptor is closed by now, so a real read would fail; getting 0 shows that the size
  // alone decides.
  job_.upload_size = 0;  // known empty: the end at once
  EXPECT_EQ(upload_read_callback(buf, 1, 4, &job_), 0u);
}

TEST_F(ToolCallbacks, ReadTimeLimitPausesInsteadOfEndingTheData) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  job_.upload_fd = fds[0];
  // Both pipe ends stay open and nothing is written, so only this limit can end the wait.
  section_->timeout_ms = 50;
  job_.start = tool_clock_now();
  char buf[8];
  EXPECT_EQ(upload_read_callback(buf, 1, sizeof buf, &job_), static_cast<size_t>(VORN_READ_PAUSE));
  // Asking for 40 of the 50 ms leaves room for clock rounding while still proving that the call
  // waited.
  EXPECT_GE(tool_clock_diff_ms(tool_clock_now(), job_.start), 40);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ToolCallbacks, Seek) {
  std::string name = path("seek");
  FILE *f = std::fopen(name.c_str(), "w");
  std::fputs("abcdef", f);
  std::fclose(f);
  job_.upload_fd = open(name.c_str(), O_RDONLY);
  // Offset 2 in "abcdef" is the letter c, which the plain read below confirms.
  EXPECT_EQ(upload_seek_callback(&job_, 2, SEEK_SET), VORN_SEEK_OK);
  char c = 0;
  ASSERT_EQ(read(job_.upload_fd, &c, 1), 1);
  EXPECT_EQ(c, 'c');
  // Beyond 32 bits: stepped from the start.
  const vorn_off_t far = 5000000000LL;
  EXPECT_EQ(upload_seek_callback(&job_, far, SEEK_SET), VORN_SEEK_OK);
  EXPECT_EQ(lseek(job_.upload_fd, 0, SEEK_CUR), far);
  // An origin of SEEK_CUR is a plain failure. A position that cannot be reached, such as a
  // negative one or any on a pipe, gives VORN_SEEK_CANTSEEK instead.
  EXPECT_EQ(upload_seek_callback(&job_, far, SEEK_CUR), VORN_SEEK_FAIL);
  EXPECT_EQ(upload_seek_callback(&job_, -100, SEEK_SET), VORN_SEEK_CANTSEEK);
  close(job_.upload_fd);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  job_.upload_fd = fds[0];
  EXPECT_EQ(upload_seek_callback(&job_, 1, SEEK_SET), VORN_SEEK_CANTSEEK);
  close(fds[0]);
  close(fds[1]);
}

// ---- Trace rows ----

class TraceRows : public ToolCallbacks {
 protected:
  void SetUp() override {
    ToolCallbacks::SetUp();
    out_ = std::tmpfile();
    run_.trace_stream = out_;
  }
  void TearDown() override {
    // The pointer is cleared before the stream is closed, so the base TearDown cannot reach a
    // closed FILE through the run.
    run_.trace_stream = nullptr;
    std::fclose(out_);
    ToolCallbacks::TearDown();
  }
  void call(VornInfoType kind, const std::string &data) {
    // The callback takes a writable pointer and a length, so each call works on its own copy,
    // which may hold control bytes.
    std::string copy = data;
    trace_callback(nullptr, kind, copy.data(), copy.size(), &job_);
  }
  std::string text() { return slurp(out_); }
  FILE *out_ = nullptr;
};

TEST_F(TraceRows, HexDump) {
  run_.trace_kind = TRACE_BINARY;
  // The hex escape ends at h because that is no hex digit; a letter from a to f there would be
  // read as part of the escape.
  call(VORN_DEBUG_DATA_IN, "0123456789abcdef\x01hij");
  // A row holds 16 bytes, so the second starts at 0x10 with 4. The 12 missing bytes are padded
  // with 3 spaces each to keep the text column aligned, and byte 01 shows as a dot.
  std::string want =
      "<= Recv data, 20 bytes (0x14)\n"
      "0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n"
      "0010: 01 68 69 6a " +
      std::string(12 * 3, ' ') + ".hij\n";
  EXPECT_EQ(text(), want);
}

TEST_F(TraceRows, TextDumpEndsRowsAtLineEnds) {
  run_.trace_kind = TRACE_ASCII;
  call(VORN_DEBUG_TEXT, "Connected\n");
  call(VORN_DEBUG_HEADER_OUT, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  call(VORN_DEBUG_HEADER_IN, "HTTP/1.1 200 OK\r\n");
  call(VORN_DEBUG_DATA_OUT, "x");
  call(VORN_DEBUG_TLS_DATA_IN, "y");
  call(VORN_DEBUG_TLS_DATA_OUT, "z");
  // Line ends are not printed but still count in the offsets: the request line takes 14 + 2 = 16
  // bytes, so Host starts at 0x10, and its 9 bytes put the empty line at 0x19.
  std::string want =
      "== Info: Connected\n"
      "=> Send header, 27 bytes (0x1b)\n"
      "0000: GET / HTTP/1.1\n"
      "0010: Host: a\n"
      "0019: \n"
      "<= Recv header, 17 bytes (0x11)\n"
      "0000: HTTP/1.1 200 OK\n"
      "=> Send data, 1 bytes (0x1)\n"
      "0000: x\n"
      "<= Recv SSL data, 1 bytes (0x1)\n"
      "0000: y\n"
      "=> Send SSL data, 1 bytes (0x1)\n"
      "0000: z\n";
  EXPECT_EQ(text(), want);
}

TEST_F(TraceRows, TextDumpRowsOfSixtyFour) {
  run_.trace_kind = TRACE_ASCII;
  // Text rows hold 64 bytes instead of the hex dump's 16, so 70 bytes make a full row and one of 6
  // at 0x40.
  call(VORN_DEBUG_DATA_IN, std::string(70, 'q'));
  EXPECT_EQ(text(), "<= Recv data, 70 bytes (0x46)\n0000: " + std::string(64, 'q') + "\n0040: " +
                        std::string(6, 'q') + "\n");
}

TEST_F(TraceRows, PlainVerbose) {
  run_.trace_kind = TRACE_PLAIN;
  call(VORN_DEBUG_TEXT, "Trying\n");
  call(VORN_DEBUG_HEADER_OUT, "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n");
  // The marker belongs to the start of a line, so the second half must not get one. That takes
  // state kept from one call to the next.
  call(VORN_DEBUG_HEADER_IN, "HTTP/1.1 200");  // split over two calls
  call(VORN_DEBUG_HEADER_IN, " OK\r\n");
  call(VORN_DEBUG_DATA_IN, "abc");
  call(VORN_DEBUG_DATA_IN, "defgh");  // same run of data: no second summary
  call(VORN_DEBUG_HEADER_IN, "X: y\r\n");
  call(VORN_DEBUG_DATA_OUT, "12");
  // Body data appears only as a summary, with the size of the first call of a run: 3 bytes, not 8.
  // A header line ends the run, so the data after it gets a summary again.
  std::string want =
      "* Trying\n"
      "> GET / HTTP/1.1\r\n"
      "> Host: a\r\n"
      "> Accept: */*\r\n"
      "< HTTP/1.1 200 OK\r\n"
      "{ [3 bytes data]\n"
      "< X: y\r\n"
      "} [2 bytes data]\n";
  EXPECT_EQ(text(), want);
}

TEST_F(TraceRows, PlainVerboseLeavesATerminalBodyAlone) {
  run_.trace_kind = TRACE_PLAIN;
  // Trace and body share the terminal here, and a data summary would land in the middle of the
  // body.
  run_.trace_stream = stdout;
  job_.is_tty = true;
  std::fflush(stdout);
  // Nothing may be written; a write would show on the test's output, so
  // only the state is checked: the next header still gets its marker.
  call(VORN_DEBUG_DATA_IN, "abc");
  run_.trace_stream = out_;
  call(VORN_DEBUG_HEADER_IN, "A: b\r\n");
  EXPECT_EQ(text(), "< A: b\r\n");
}

TEST_F(TraceRows, TimeStamps) {
  run_.trace_kind = TRACE_PLAIN;
  run_.trace_time = true;
  call(VORN_DEBUG_HEADER_OUT, "A\r\nB\r\n");
  std::regex row("\\d\\d:\\d\\d:\\d\\d\\.\\d{6} > (A|B)\r\n");
  std::string t = text();
  // A row is 21 bytes: 16 for the time and its space, 2 for the marker and 3 for the letter with
  // its line end. The size is asserted first because substr throws when the start lies beyond the
  // end.
  ASSERT_EQ(t.size(), 2 * 21u) << t;
  EXPECT_TRUE(std::regex_match(t.substr(0, 21), row)) << t;
  EXPECT_TRUE(std::regex_match(t.substr(21), row)) << t;
}

TEST_F(TraceRows, PrefixWrite) {
  trace_prefix_write(out_, "", "", 0);
  // Time text and transfer ids come first, then a marker chosen by the last argument: 0 gives *, 4
  // gives } and 5 gives {.
  trace_prefix_write(out_, "T ", "[1-x] ", 4);
  trace_prefix_write(out_, "", "[1-2] ", 5);
  EXPECT_EQ(text(), "* T [1-x] } [1-2] { ");
}

// ---- Progress bar and meter ----

class Bar : public ToolCallbacks {
 protected:
  void SetUp() override {
    ToolCallbacks::SetUp();
    // The variable would otherwise set the width and make the result depend on the shell running
    // the tests.
    unsetenv("COLUMNS");
    progress_bar_init(&job_.bar, section_);
    out_ = std::tmpfile();
    // Stream and width are set after the init call, which would overwrite them. The 40 columns are
    // 47 less the 7 characters of the percentage.
    job_.bar.stream = out_;
    job_.bar.width = 47;  // a bar of 40 columns
  }
  void TearDown() override {
    std::fclose(out_);
    // The tests move a clock that outlives them, so it is put back before the next one starts.
    plat_clock_reset();
    ToolCallbacks::TearDown();
  }
  FILE *out_ = nullptr;
};

TEST_F(Bar, DrawsHashesAndPercent) {
  progress_bar_callback(&job_, 1000, 0, 0, 0);
  plat_clock_advance_ms(200);
  progress_bar_callback(&job_, 1000, 500, 0, 0);
  plat_clock_advance_ms(10);
  progress_bar_callback(&job_, 1000, 600, 0, 0);  // within 100 ms: not drawn
  progress_bar_callback(&job_, 1000, 1000, 0, 0);  // 100% is always drawn
  // Half of 1000 fills 20 of the 40 columns. Each frame begins with a carriage return that
  // overwrites the one before, and no newline is written.
  EXPECT_EQ(slurp(out_), "\r" + std::string(20, '#') + std::string(20, ' ') + "  50.0%" + "\r" +
                             std::string(40, '#') + " 100.0%");
  // Four calls were made, three are counted and two frames were drawn, so this is not a count of
  // frames.
  EXPECT_EQ(job_.bar.calls, 3);
}

TEST_F(Bar, ResumedTransferStartsAtTheOffset) {
  section_->use_resume = true;
  section_->resume_from = 500;
  // The resume offset is picked up by the init call, so it has to run again, and stream and width
  // must be set anew after it.
  progress_bar_init(&job_.bar, section_);
  job_.bar.stream = out_;
  job_.bar.width = 47;
  // The 500 bytes on disk count on both sides: 500 + 0 of 500 + 500 is 50%.
  progress_bar_callback(&job_, 500, 0, 0, 0);
  EXPECT_EQ(slurp(out_), "\r" + std::string(20, '#') + std::string(20, ' ') + "  50.0%");
}

TEST_F(Bar, UnknownTotalAnimatesOnlyWithData) {
  progress_bar_callback(&job_, 0, 0, 0, 0);
  EXPECT_EQ(slurp(out_), "");
  plat_clock_advance_ms(150);
  progress_bar_callback(&job_, 0, 10, 0, 0);
  std::string frame = slurp(out_);
  // These are the 47 columns and a carriage return, which here ends the frame instead of starting
  // it.
  ASSERT_EQ(frame.size(), 48u);
  EXPECT_EQ(frame.back(), '\r');
  // The mark at column 0; the wave's four '#' may cover part of it.
  EXPECT_NE(frame.substr(0, 5).find("=-"), std::string::npos) << frame;
  EXPECT_EQ(job_.bar.mark_position, 1);  // data arrived: the mark moved
  plat_clock_advance_ms(150);
  progress_bar_callback(&job_, 0, 10, 0, 0);
  EXPECT_EQ(job_.bar.mark_position, 1);  // no new data: it stays
  // It bounces at width - 6.
  job_.bar.mark_position = 40;
  // The mark stands one step before the edge at 47 - 6 = 41. The byte count then rises from 10 to
  // 20, so it moves once, reaches the edge and turns round.
  job_.bar.mark_direction = 1;
  plat_clock_advance_ms(150);
  progress_bar_callback(&job_, 0, 20, 0, 0);
  EXPECT_EQ(job_.bar.mark_position, 41);
  EXPECT_EQ(job_.bar.mark_direction, -1);
}

TEST_F(Bar, Width) {
  struct Case {
    const char *columns;
    int want;  // 0: anything but the COLUMNS value
  };
  // Values above 256 are cut to 256. A value must be above 20 and consist of digits only, so 20
  // and 80x are ignored and the width comes from elsewhere.
  const Case cases[] = {{"300", 256}, {"21", 21}, {"9999", 256}, {"20", 0}, {"80x", 0}};
  for (const Case &c : cases) {
    setenv("COLUMNS", c.columns, 1);
    BarState bar;
    progress_bar_init(&bar, section_);
    if (c.want) {
      EXPECT_EQ(bar.width, c.want) << c.columns;
    } else {
      EXPECT_GT(bar.width, 20) << c.columns;
      EXPECT_NE(bar.width, std::atoi(c.columns)) << c.columns;
    }
    EXPECT_EQ(bar.tick, 150u);
    EXPECT_EQ(bar.mark_direction, 1);
  }
  unsetenv("COLUMNS");
}

struct SizeCase {
  int64_t bytes;
  const char *text;
};

TEST(SizeFormat, Table) {
  // Values are cut, not rounded: 100000 / 1024 is 97.66 and shows as 97k, and 10000k is 9.77M and
  // shows as 9.7M. Rounding would turn one byte under 10M into 10.0M.
  const SizeCase cases[] = {
      {0, "    0"},
      {99999, "99999"},
      {100000, "  97k"},
      {10000 * 1024 - 1, "9999k"},
      {10000 * 1024, " 9.7M"},
      {150LL << 20, " 150M"},
      {50LL << 30, "50.0G"},
      // Just below the next whole unit: the tenth stays a digit, the unit stays.
      {(10LL << 20) - 1, " 9.9M"},
      {(10LL << 30) - 1, " 9.9G"},
      {(100LL << 20) - 1, "99.9M"},
      {9999LL << 30, "9999G"},
      {9999LL << 40, "9999T"},
      {INT64_MAX, "8191P"},
  };
  for (const SizeCase &c : cases) {
    // The text is always five characters wide, plus the terminating zero.
    char buf[6];
    EXPECT_STREQ(size_format5(c.bytes, buf), c.text) << c.bytes;
    if (c.bytes >= 100000) {
      EXPECT_TRUE(std::strchr("kMGTP", buf[4])) << "no unit for " << c.bytes << ": " << buf;
    }
  }
  // Every size from 100000 up keeps its unit in the last place.
  for (int64_t b = 100000; b < (INT64_MAX >> 1); b += b / 2 + 7) {
    // Each step adds half of b plus 7. Stopping below half of INT64_MAX keeps that sum from
    // overflowing.
    char buf[6];
    size_format5(b, buf);
    // The length is asserted first, because strchr would also find a terminating zero in the last
    // place.
    ASSERT_EQ(std::strlen(buf), 5u) << b;
    ASSERT_TRUE(std::strchr("kMGTP", buf[4])) << b << ": " << buf;
  }
}

TEST(DurationFormat, Table) {
  // Zero and negative times show dashes. Hours run up to 99; 100 hours become 4 days and 4 hours,
  // and from 1000 days on the hours are dropped to stay within eight characters.
  const struct {
    int64_t s;
    const char *text;
  } cases[] = {
      {0, "--:--:--"},        {-5, "--:--:--"},          {1, " 0:00:01"},
      {3661, " 1:01:01"},     {99 * 3600 + 59, "99:00:59"}, {100 * 3600, "  4d 04h"},
      {999 * 86400, "999d 00h"}, {1000 * 86400, "   1000d"},
  };
  for (const auto &c : cases) {
    char buf[9];
    EXPECT_STREQ(duration_format(buf, c.s), c.text) << c.s;
  }
}

class Meter : public ToolCallbacks {
 protected:
  void TearDown() override {
    // New jobs enter a global list, and freeing the head unlinks it, which is what ends the loop.
    // Jobs, meter totals and clock are all shared between tests, so each is cleared.
    while (g_jobs.head) {
      transfer_job_free(g_jobs.head);
    }
    meter_reset();
    plat_clock_reset();
    ToolCallbacks::TearDown();
  }
};

TEST_F(Meter, UnknownSizeAndAbort) {
  meter_reset();
  // SetUp made the run silent, and these tests need the meter drawn.
  run_.silent = false;
  TransferJob *job = transfer_job_new();
  ASSERT_NE(job, nullptr);
  job->added = true;
  EXPECT_EQ(parallel_progress_callback(job, 0, 3000, 0, 0), 0);
  EXPECT_EQ(job->download_now, 3000);
  FILE *out = std::tmpfile();
  ToolTime start = tool_clock_now();
  EXPECT_FALSE(meter_draw_stream(out, &run_, start, false));  // the header only, so far
  plat_clock_advance_ms(300);
  EXPECT_FALSE(meter_draw_stream(out, &run_, start, false));  // within 500 ms
  plat_clock_advance_ms(300);
  // 600 ms have passed since the start, beyond the 500 ms interval, so a row is due; true means
  // one was drawn.
  EXPECT_TRUE(meter_draw_stream(out, &run_, start, false));
  std::string text = slurp(out);
  // Without a known size the percentages and the total and remaining times are dashes. The speed
  // is about 3000 bytes in 0.6 s, near 5000, and only its four digits are required since real time
  // may add a little.
  std::regex want(
      "DL% UL%  Dled  Uled  Xfers  Live Total     Current  Left    Speed\n"
      "\r--  --   3000     0 +\\d+     1  --:--:-- --:--:-- --:--:--  \\d{4}      ");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  EXPECT_TRUE(meter_draw_stream(out, &run_, start, true));  // final: always, with its newline
  EXPECT_EQ(slurp(out).back(), '\n');
  run_.no_progress = true;
  // The option to show no progress wins even over the final row.
  EXPECT_FALSE(meter_draw_stream(out, &run_, start, true));
  std::fclose(out);
  // An aborted job answers 1 where a running one answers 0, even when no bytes have moved.
  job->aborted = true;
  EXPECT_EQ(parallel_progress_callback(job, 0, 0, 0, 0), 1);
}

TEST_F(Meter, KnownTotalsShowPercentAndTimeLeft) {
  meter_reset();
  run_.silent = false;
  TransferJob *a = transfer_job_new();
  TransferJob *b = transfer_job_new();
  a->added = b->added = true;
  parallel_progress_callback(a, 1000, 500, 0, 0);
  parallel_progress_callback(b, 1000, 0, 0, 0);
  FILE *out = std::tmpfile();
  ToolTime start = tool_clock_now();
  plat_clock_advance_ms(1000);
  EXPECT_TRUE(meter_draw_stream(out, &run_, start, true));
  std::string line = slurp(out);
  // The header line is cut away by starting at the carriage return that opens the row.
  line = line.substr(line.find('\r'));
  // 500 of 2000 in one second: 25%, 4 s in all, 3 s left.
  std::regex want("\r 25 --    500     0 +\\d+     2   0:00:04  0:00:01  0:00:03   \\d{3}     \n");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
  // A finished job's bytes stay counted once, also while it waits for a retry.
  meter_job_done(a);
  // Bytes left in the job's own counter would be added again to those of the finished jobs at the
  // next drawing.
  EXPECT_EQ(a->download_now, 0);
  std::fclose(out);
}

}  // namespace
