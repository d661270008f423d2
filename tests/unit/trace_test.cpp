// trace_test.cpp: the error reporter, the trace writer and the secret mask.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

struct Traced {
  int kind;
  std::string data;
};

int record(TransferHandle *, int kind, char *data, size_t size, void *user) {
  static_cast<std::vector<Traced> *>(user)->push_back({kind, std::string(data, size)});
  return 0;
}

struct Handle {
  Handle() : h(vorn_easy_init()) {}
  ~Handle() { vorn_easy_cleanup(h); }
  void verbose_to(std::vector<Traced> *out) {
    vorn_easy_setopt(h, VORNOPT_VERBOSE, 1L);
    vorn_easy_setopt(h, VORNOPT_DEBUGFUNCTION, record);
    vorn_easy_setopt(h, VORNOPT_DEBUGDATA, out);
  }
  TransferHandle *h;
};

// Everything written to a stream, read back.
std::string contents(FILE *f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    s.push_back(static_cast<char>(c));
  }
  return s;
}

TEST(ErrorReport, FirstMessageWinsTheTraceShowsBoth) {
  Handle h;
  std::vector<Traced> trace;
  h.verbose_to(&trace);
  char buf[kErrorBufferSize] = "stale";
  vorn_easy_setopt(h.h, VORNOPT_ERRORBUFFER, buf);
  error_report(h.h, "first %d", 1);
  error_report(h.h, "second");
  EXPECT_STREQ(buf, "first 1");
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].kind, VORN_DEBUG_TEXT);
  EXPECT_EQ(trace[0].data, "first 1\n");
  EXPECT_EQ(trace[1].data, "second\n");
  // A new attempt may write the buffer again.
  error_report_rearm(h.h);
  error_report(h.h, "third");
  EXPECT_STREQ(buf, "third");
}

TEST(ErrorReport, LongMessageIsCutTo255) {
  Handle h;
  std::vector<Traced> trace;
  h.verbose_to(&trace);
  char buf[kErrorBufferSize];
  vorn_easy_setopt(h.h, VORNOPT_ERRORBUFFER, buf);
  std::string long_text(400, 'm');
  error_report(h.h, "%s", long_text.c_str());
  EXPECT_EQ(std::string(buf), std::string(255, 'm'));
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].data, std::string(255, 'm') + "\n");
}

TEST(ErrorReport, QuietHandleStillFillsTheBuffer) {
  Handle h;
  std::vector<Traced> trace;
  vorn_easy_setopt(h.h, VORNOPT_DEBUGFUNCTION, record);
  vorn_easy_setopt(h.h, VORNOPT_DEBUGDATA, &trace);
  char buf[kErrorBufferSize] = "";
  vorn_easy_setopt(h.h, VORNOPT_ERRORBUFFER, buf);
  error_report(h.h, "quiet");
  EXPECT_STREQ(buf, "quiet");
  EXPECT_TRUE(trace.empty());  // verbose is off
}

TEST(DebugOutput, WithoutCallbackTextAndHeadersGoToTheErrorStream) {
  Handle h;
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  vorn_easy_setopt(h.h, VORNOPT_STDERR, f);
  vorn_easy_setopt(h.h, VORNOPT_VERBOSE, 1L);
  debug_output(h.h, VORN_DEBUG_TEXT, "info\n", 5);
  debug_output(h.h, VORN_DEBUG_HEADER_IN, "HTTP/1.1 200 OK\r\n", 17);
  debug_output(h.h, VORN_DEBUG_HEADER_OUT, "GET / HTTP/1.1\r\n", 16);
  debug_output(h.h, VORN_DEBUG_DATA_IN, "body", 4);
  debug_output(h.h, VORN_DEBUG_DATA_OUT, "upload", 6);
  debug_output(h.h, VORN_DEBUG_TLS_DATA_IN, "\x16\x03", 2);
  EXPECT_EQ(contents(f), "* info\n< HTTP/1.1 200 OK\r\n> GET / HTTP/1.1\r\n");
  std::fclose(f);
}

TEST(DebugOutput, NothingWhenVerboseIsOff) {
  Handle h;
  FILE *f = std::tmpfile();
  vorn_easy_setopt(h.h, VORNOPT_STDERR, f);
  debug_output(h.h, VORN_DEBUG_TEXT, "x\n", 2);
  EXPECT_EQ(contents(f), "");
  std::fclose(f);
}

TEST(DebugStateChange, OneLinePerChangeAndOnlyWhenVerbose) {
  Handle h;
  std::vector<Traced> trace;
  h.verbose_to(&trace);
  vorn_easy_setopt(h.h, VORNOPT_VERBOSE, 0L);
  debug_state_change(h.h, "FTP", "USER", "PASS");
  EXPECT_TRUE(trace.empty());
  vorn_easy_setopt(h.h, VORNOPT_VERBOSE, 1L);
  debug_state_change(h.h, "FTP", "USER", "PASS");
  debug_state_change(h.h, "FTP", "PASS", "PASS");  // no change, no line
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].kind, VORN_DEBUG_TEXT);
  EXPECT_EQ(trace[0].data, "FTP state USER to PASS\n");
}

TEST(DebugOutput, CallbackGetsEveryKind) {
  Handle h;
  std::vector<Traced> trace;
  h.verbose_to(&trace);
  for (int k = VORN_DEBUG_TEXT; k <= VORN_DEBUG_TLS_DATA_OUT; ++k) {
    debug_output(h.h, static_cast<VornInfoType>(k), "d", 1);
  }
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(trace[6].kind, VORN_DEBUG_TLS_DATA_OUT);
}

struct MaskCase {
  const char *in;
  const char *out;
};

const MaskCase kMaskCases[] = {
    {"GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic [redacted]\r\nAccept: */*\r\n\r\n"},
    {"CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: Digest username=\"u\", response=\"x\"\r\n",
     "CONNECT a:443 HTTP/1.1\r\nProxy-Authorization: Digest [redacted]\r\n"},
    // The name matches in any case; blanks around the scheme word stay.
    {"authorization:   Bearer  tok.en\r\n", "authorization:   Bearer  [redacted]\r\n"},
    {"AUTHORIZATION: AWS4-HMAC-SHA256 Credential=k/20240101\r\n",
     "AUTHORIZATION: AWS4-HMAC-SHA256 [redacted]\r\n"},
    // A value without a scheme word is all secret.
    {"Authorization: c2VjcmV0\r\n", "Authorization: [redacted]\r\n"},
    {"Authorization: a+b/c=\r\n", "Authorization: [redacted]\r\n"},
    {"Authorization: averyveryverylongtokenvalue dXNl\r\n", "Authorization: [redacted]\r\n"},
    // Only these two names, and only at the start of a line.
    {"X-Authorization: keep\r\nAuthorizations: keep\r\n",
     "X-Authorization: keep\r\nAuthorizations: keep\r\n"},
    {"Authorization:\r\nA: b\r\n", "Authorization:\r\nA: b\r\n"},  // nothing to hide
    {"Authorization: NTLM TlRMTVNTUAAB\nAuthorization: Basic eA==\n",
     "Authorization: NTLM [redacted]\nAuthorization: Basic [redacted]\n"},
};

std::string mask_whole(const std::string &in) {
  TraceMaskState st{};
  std::string out(trace_mask_bound(in.size()), '\0');
  out.resize(trace_mask_headers(&st, in.data(), in.size(), out.data()));
  return out;
}

TEST(TraceMask, HidesCredentialValues) {
  for (const MaskCase &c : kMaskCases) {
    EXPECT_EQ(mask_whole(c.in), c.out) << c.in;
  }
}

TEST(TraceMask, PiecesCutAnywhereGiveTheSameTrace) {
  // A partial send traces a head in pieces; a cut inside the name or the
  // secret must not let the secret through.
  for (const MaskCase &c : kMaskCases) {
    std::string in = c.in;
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      TraceMaskState st{};
      std::string out(trace_mask_bound(in.size()), '\0');
      size_t n = trace_mask_headers(&st, in.data(), cut, out.data());
      n += trace_mask_headers(&st, in.data() + cut, in.size() - cut, out.data() + n);
      out.resize(n);
      EXPECT_EQ(out, c.out) << c.in << " cut at " << cut;
    }
    TraceMaskState st{};
    std::string bytewise;
    for (char ch : in) {
      char buf[64];
      bytewise.append(buf, trace_mask_headers(&st, &ch, 1, buf));
    }
    EXPECT_EQ(bytewise, c.out) << c.in;
  }
}

TEST(TraceMask, AppliesToCallbacksAndTheErrorStream) {
  const char head[] = "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\n\r\n";
  const char shown[] = "GET / HTTP/1.1\r\nAuthorization: Basic [redacted]\r\n\r\n";
  {
    Handle h;
    std::vector<Traced> trace;
    h.verbose_to(&trace);
    debug_output(h.h, VORN_DEBUG_HEADER_OUT, head, sizeof(head) - 1);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].data, shown);
  }
  {
    Handle h;
    FILE *f = std::tmpfile();
    vorn_easy_setopt(h.h, VORNOPT_STDERR, f);
    vorn_easy_setopt(h.h, VORNOPT_VERBOSE, 1L);
    debug_output(h.h, VORN_DEBUG_HEADER_OUT, head, sizeof(head) - 1);
    EXPECT_EQ(contents(f), std::string("> ") + shown);
    std::fclose(f);
  }
}

TEST(TraceMask, LargeHeadIsMaskedToo) {
  Handle h;
  std::vector<Traced> trace;
  h.verbose_to(&trace);
  std::string head = "POST / HTTP/1.1\r\n" + std::string(5000, 'x') +
                     ": y\r\nAuthorization: Basic c2VjcmV0\r\n\r\n";
  debug_output(h.h, VORN_DEBUG_HEADER_OUT, head.data(), head.size());
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].data.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(trace[0].data.find("Basic [redacted]\r\n"), std::string::npos);
}

TEST(TraceMask, LineCommandArgument) {
  Handle h;
  std::vector<Traced> trace;
  h.verbose_to(&trace);
  debug_output_secret(h.h, VORN_DEBUG_HEADER_OUT, "PASS hunter2\r\n", 14, 5);
  debug_output_secret(h.h, VORN_DEBUG_HEADER_OUT, "A1 LOGIN u p\r\n", 14, 11);
  debug_output_secret(h.h, VORN_DEBUG_HEADER_OUT, "PASS \r\n", 7, 5);  // nothing to hide
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].data, "PASS [redacted]\r\n");
  EXPECT_EQ(trace[1].data, "A1 LOGIN u [redacted]\r\n");
  EXPECT_EQ(trace[2].data, "PASS \r\n");
}

}  // namespace
