// getinfo_test.cpp: information queries by class and the received-header
// store behind vorn_easy_header and vorn_easy_nextheader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "engine/getinfo.h"
#include "engine/transfer.h"

namespace {

// No transfer runs here: the tests put state into a handle, by options or by writing its info,
// progress and req fields directly, and check what the queries answer. The header tests send raw
// lines through push into the handle's store and read them back by name with vorn_easy_header or
// in order with vorn_easy_nextheader. Each line is filed under the request number the handle holds
// at that moment, which is why some tests change req.requests between pushes. Handle cleans up its
// transfer handle on every way out of a test, a failed ASSERT included.
struct Handle {
  Handle() : h(vorn_easy_init()) {}
  ~Handle() { vorn_easy_cleanup(h); }
  TransferHandle *h;
};

TEST(Getinfo, EachClassAnswersItsType) {
  Handle h;
  const char *text = nullptr;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_URL_EFFECTIVE, &text), VORNE_OK);
  EXPECT_STREQ(text, "");  // no URL yet
  vorn_easy_setopt(h.h, VORNOPT_URL, "http://example.test/x");
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_URL_EFFECTIVE, &text), VORNE_OK);
  EXPECT_STREQ(text, "http://example.test/x");
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_CAINFO_DEFAULT, &text), VORNE_OK);
  EXPECT_STREQ(text, "/etc/ssl/certs/ca-certificates.crt");

  // Starts at a value that is not expected, so a query that wrote nothing would be noticed.
  long code = 7;
  h.h->info.httpcode = 404;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_RESPONSE_CODE, &code), VORNE_OK);
  EXPECT_EQ(code, 404);

  // One field in microseconds feeds both time queries: 1500000 reads as 1.5 in the double form and
  // unchanged in the integer form.
  h.h->progress.time_spent_us = 1500000;
  double secs = 0;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_TIME_TOTAL_SECS, &secs), VORNE_OK);
  EXPECT_DOUBLE_EQ(secs, 1.5);
  vorn_off_t us = 0;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_TIME_TOTAL, &us), VORNE_OK);
  EXPECT_EQ(us, 1500000);

  // The pointer starts out non-null, which proves that the NULL was written by the query.
  StringList sentinel{};
  StringList *engines = &sentinel;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_SSL_ENGINES, &engines), VORNE_OK);
  EXPECT_EQ(engines, nullptr);
  // The TLS and certificate queries hand out a structure even before any connection; it is the
  // contents that say there is nothing yet, with NULL internals and a count of zero.
  VornTlsSessionInfo *tls = nullptr;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_TLS_SSL_PTR, &tls), VORNE_OK);
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->backend, VORNSSLBACKEND_MBEDTLS);
  EXPECT_EQ(tls->internals, nullptr);
  VornCertInfo *certs = nullptr;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_CERTINFO, &certs), VORNE_OK);
  ASSERT_NE(certs, nullptr);
  EXPECT_EQ(certs->num_of_certs, 0);

  // Zero is a valid descriptor, so "no socket" has to be answered as -1.
  int sock = 0;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_ACTIVESOCKET, &sock), VORNE_OK);
  EXPECT_EQ(sock, -1);

  // On a handle that has not run, -1 stands for "not known" in each of these, which keeps it apart
  // from a real zero such as an empty download.
  vorn_off_t v = 0;
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_XFER_ID, &v), VORNE_OK);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_FILETIME, &v), VORNE_OK);
  EXPECT_EQ(v, -1);  // unknown
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_CONTENT_LENGTH_DOWNLOAD, &v), VORNE_OK);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_CONN_ID, &v), VORNE_OK);
  EXPECT_EQ(v, -1);
}

TEST(Getinfo, Refusals) {
  Handle h;
  long l = 0;
  // A code that is not known gives VORNE_UNKNOWN_OPTION, even with a good place for the result; a
  // missing result pointer or handle gives VORNE_BAD_FUNCTION_ARGUMENT.
  EXPECT_EQ(vorn_easy_getinfo(h.h, static_cast<VornInfo>(0x700000), &l), VORNE_UNKNOWN_OPTION);
  EXPECT_EQ(vorn_easy_getinfo(h.h, static_cast<VornInfo>(0x700001), &l), VORNE_UNKNOWN_OPTION);
  EXPECT_EQ(vorn_easy_getinfo(h.h, static_cast<VornInfo>(0x200099), &l), VORNE_UNKNOWN_OPTION);
  EXPECT_EQ(vorn_easy_getinfo(h.h, static_cast<VornInfo>(0x50002d), &l), VORNE_UNKNOWN_OPTION);
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_NONE, &l), VORNE_UNKNOWN_OPTION);
  EXPECT_EQ(vorn_easy_getinfo(h.h, VORNINFO_RESPONSE_CODE, static_cast<long *>(nullptr)),
            VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(vorn_easy_getinfo(nullptr, VORNINFO_RESPONSE_CODE, &l), VORNE_BAD_FUNCTION_ARGUMENT);
}

TEST(Getinfo, MethodFollowsTheRequestKind) {
  const struct {
    VornOption opt;
    long value;
    const char *method;
  } cases[] = {
      {VORNOPT_GET, 1, "GET"},     {VORNOPT_POST, 1, "POST"}, {VORNOPT_PUT, 1, "PUT"},
      {VORNOPT_HEAD, 1, "HEAD"},
  };
  for (const auto &c : cases) {
    // A fresh handle for each case, so that the method set by the one before cannot show through.
    Handle h;
    vorn_easy_setopt(h.h, c.opt, c.value);
    const char *m = nullptr;
    ASSERT_EQ(vorn_easy_getinfo(h.h, VORNINFO_METHOD, &m), VORNE_OK);
    EXPECT_STREQ(m, c.method);
  }
  Handle h;
  // Even a NULL form makes the request a POST.
  vorn_easy_setopt(h.h, VORNOPT_MIMEPOST, static_cast<void *>(nullptr));
  const char *m = nullptr;
  vorn_easy_getinfo(h.h, VORNINFO_METHOD, &m);
  EXPECT_STREQ(m, "POST");
  // The handle is still a POST from the step above, so this shows the custom text taking
  // precedence over the kind of request.
  vorn_easy_setopt(h.h, VORNOPT_REQUEST, "PATCH");
  vorn_easy_getinfo(h.h, VORNINFO_METHOD, &m);
  EXPECT_STREQ(m, "PATCH");  // a custom method wins
}

TEST(Getinfo, HttpVersionCodes) {
  const struct {
    int stored;
    // The stored form is ten times the major version plus the minor, so 11 is HTTP/1.1 and answers
    // 2. Version 3 answers 30, out of step with the others, and a version without a code of its
    // own, like 9, answers 0.
    long answer;
  } cases[] = {{10, 1}, {11, 2}, {20, 3}, {30, 30}, {9, 0}, {0, 0}};
  Handle h;
  for (const auto &c : cases) {
    h.h->info.httpversion = c.stored;
    // Reset to -1 each turn, so that an answer of 0 is known to have been written.
    long v = -1;
    ASSERT_EQ(vorn_easy_getinfo(h.h, VORNINFO_HTTP_VERSION, &v), VORNE_OK);
    EXPECT_EQ(v, c.answer) << c.stored;
  }
}

TEST(Getinfo, PrivatePointerComesBack) {
  Handle h;
  int mine = 0;
  vorn_easy_setopt(h.h, VORNOPT_PRIVATE, &mine);
  void *back = nullptr;
  ASSERT_EQ(vorn_easy_getinfo(h.h, VORNINFO_PRIVATE, &back), VORNE_OK);
  // The address itself comes back; what it points at plays no part.
  EXPECT_EQ(back, &mine);
}

// ---- Header store ----

VornCode push(TransferHandle *h, const std::string &line, unsigned origin = VORNH_HEADER) {
  // Takes the transfer's way into the store, which turns a refused line into
  // VORNE_BAD_SERVER_REPLY. The length is passed on its own, so a line may hold a NUL byte.
  return transfer_header_push(h, line.data(), line.size(), origin);
}

TEST(HeaderStore, FoldsContinuationLines) {
  Handle h;
  ASSERT_EQ(push(h.h, "X-Long: a\r\n"), VORNE_OK);
  // The blanks around the continuation are dropped and one space joins it on: "a" and " \t b  "
  // give "a b".
  ASSERT_EQ(push(h.h, " \t b  \r\n"), VORNE_OK);
  VornHeader *hdr = nullptr;
  // Lookup ignores case, while the name comes back as it was sent.
  ASSERT_EQ(vorn_easy_header(h.h, "x-long", 0, VORNH_HEADER, -1, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->name, "X-Long");
  EXPECT_STREQ(hdr->value, "a b");
  // A folded line extends the header before it and does not count as another one.
  EXPECT_EQ(hdr->amount, 1u);
  // Folding never leaves a blank at either end of the value.
  ASSERT_EQ(push(h.h, "   \r\n"), VORNE_OK);
  ASSERT_EQ(push(h.h, "X-Empty:\r\n"), VORNE_OK);
  // With an empty value before it there is nothing to join to, so the result is "c" without a
  // leading space.
  ASSERT_EQ(push(h.h, " c\r\n"), VORNE_OK);
  ASSERT_EQ(vorn_easy_header(h.h, "x-long", 0, VORNH_HEADER, -1, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->value, "a b");
  ASSERT_EQ(vorn_easy_header(h.h, "X-Empty", 0, VORNH_HEADER, -1, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->value, "c");
}

TEST(HeaderStore, LineRules) {
  Handle h;
  EXPECT_EQ(push(h.h, " orphan continuation\r\n"), VORNE_OK);  // nothing before it
  EXPECT_EQ(push(h.h, "\r\n"), VORNE_OK);                       // end of the block
  VornHeader *hdr = nullptr;
  // VORNHE_NO_HEADERS and not VORNHE_MISSING: neither line above left anything in the store.
  EXPECT_EQ(vorn_easy_header(h.h, "orphan", 0, VORNH_HEADER, -1, &hdr), VORNHE_NO_HEADERS);
  // The store refuses what is no header line; for a transfer the line came
  // from a peer, so that is a bad reply with its message.
  for (const std::string &bad : {std::string("NoColon\r\n"), std::string("Name: no line end"),
                                 std::string("Nul: a\0b\r\n", 10)}) {
    // The explicit length of 10 in the last case keeps the NUL inside the string; without it the
    // literal would end at "a".
    EXPECT_EQ(header_store_push(&h.h->header_store, bad.data(), bad.size(), VORNH_HEADER, 0),
              VORNE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(push(h.h, bad), VORNE_BAD_SERVER_REPLY);
  }
  // A bare line feed is enough to end a line, and an empty value is allowed.
  EXPECT_EQ(push(h.h, "Empty:\n"), VORNE_OK);
  // A leading colon belongs to the name and makes this a pseudo header, although it was pushed
  // with VORNH_HEADER.
  EXPECT_EQ(push(h.h, ":status: 200\r\n", VORNH_HEADER), VORNE_OK);
  ASSERT_EQ(vorn_easy_header(h.h, "Empty", 0, VORNH_HEADER, -1, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->value, "");
  ASSERT_EQ(vorn_easy_header(h.h, ":status", 0, VORNH_PSEUDO, -1, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->value, "200");
  // The origin reads back with bit 27 set as well, so comparing it with VORNH_PSEUDO alone would
  // fail.
  EXPECT_EQ(hdr->origin, VORNH_PSEUDO | (1u << 27));
}

TEST(HeaderStore, LookupsByIndexOriginAndRequest) {
  Handle h;
  // Set by hand in place of a running transfer; the headers pushed next belong to request 0.
  h.h->req.requests = 0;
  push(h.h, "Location: /a\r\n");
  push(h.h, "Set-Cookie: one\r\n");
  h.h->req.requests = 1;  // a redirect was followed
  push(h.h, "Set-Cookie: two\r\n");
  push(h.h, "set-cookie: three\r\n");
  push(h.h, "Trailer-X: t\r\n", VORNH_TRAILER);

  VornHeader *hdr = nullptr;
  // Asking for request 0 by number finds its one cookie and does not count the two of request 1.
  ASSERT_EQ(vorn_easy_header(h.h, "Set-Cookie", 0, VORNH_HEADER, 0, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->value, "one");
  EXPECT_EQ(hdr->amount, 1u);
  // -1 means the latest request, here 1. It holds "two" and "three", so index 1 of 2 is "three",
  // and the spelling of the name makes no difference.
  ASSERT_EQ(vorn_easy_header(h.h, "SET-COOKIE", 1, VORNH_HEADER, -1, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->value, "three");
  EXPECT_EQ(hdr->amount, 2u);
  EXPECT_EQ(hdr->index, 1u);
  // The index counts from zero, so 2 is one past the end.
  EXPECT_EQ(vorn_easy_header(h.h, "Set-Cookie", 2, VORNH_HEADER, -1, &hdr), VORNHE_BAD_INDEX);
  // Location came with request 0, and the latest request has none; earlier requests are not
  // searched.
  EXPECT_EQ(vorn_easy_header(h.h, "Location", 0, VORNH_HEADER, -1, &hdr), VORNHE_MISSING);
  EXPECT_EQ(vorn_easy_header(h.h, "Trailer-X", 0, VORNH_HEADER, -1, &hdr), VORNHE_MISSING);
  // Origins can be combined, and a trailer is found only when its bit is in the mask.
  EXPECT_EQ(vorn_easy_header(h.h, "Trailer-X", 0, VORNH_HEADER | VORNH_TRAILER, -1, &hdr),
            VORNHE_OK);
  // Request 2 has not happened, which is a different answer from a header that is missing.
  EXPECT_EQ(vorn_easy_header(h.h, "Location", 0, VORNH_HEADER, 2, &hdr), VORNHE_NO_REQUEST);
  // An empty mask, a mask of 32, a request below -1 and a NULL name or handle are all wrong calls,
  // not failed lookups.
  EXPECT_EQ(vorn_easy_header(h.h, "Location", 0, 0, -1, &hdr), VORNHE_BAD_ARGUMENT);
  EXPECT_EQ(vorn_easy_header(h.h, "Location", 0, 32, -1, &hdr), VORNHE_BAD_ARGUMENT);
  EXPECT_EQ(vorn_easy_header(h.h, "Location", 0, VORNH_HEADER, -2, &hdr), VORNHE_BAD_ARGUMENT);
  EXPECT_EQ(vorn_easy_header(h.h, nullptr, 0, VORNH_HEADER, -1, &hdr), VORNHE_BAD_ARGUMENT);
  EXPECT_EQ(vorn_easy_header(nullptr, "Location", 0, VORNH_HEADER, -1, &hdr),
            VORNHE_BAD_ARGUMENT);
}

TEST(HeaderStore, IterationCountsPerName) {
  Handle h;
  push(h.h, "A: 1\r\n");
  push(h.h, "B: 2\r\n");
  push(h.h, "a: 3\r\n");
  push(h.h, "C: 4\r\n", VORNH_1XX);
  std::vector<std::string> seen;
  VornHeader *prev = nullptr;
  // Each record is handed back to get the one after it; NULL starts the walk and also ends it.
  while ((prev = vorn_easy_nextheader(h.h, VORNH_HEADER, -1, prev)) != nullptr) {
    seen.push_back(std::string(prev->name) + "=" + prev->value + " " +
                   std::to_string(prev->index) + "/" + std::to_string(prev->amount));
  }
  // Index and amount count headers of the same name, whatever its case: "a" is the second of two,
  // so 1/2. C has another origin and is left out.
  const std::vector<std::string> want = {"A=1 0/2", "B=2 0/1", "a=3 1/2"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(vorn_easy_nextheader(h.h, VORNH_HEADER, 1, nullptr), nullptr);  // no such request
}

TEST(HeaderStore, StaleIterationRecordEndsTheWalk) {
  Handle h;
  push(h.h, "A: 1\r\n");
  push(h.h, "B: 2\r\n");
  VornHeader *first = vorn_easy_nextheader(h.h, VORNH_HEADER, -1, nullptr);
  ASSERT_NE(first, nullptr);
  // A copy of the record, because the clear below frees the header it refers to.
  VornHeader saved = *first;
  header_store_clear(&h.h->header_store);
  // The store must not be empty here, or the NULL below would prove nothing about the stale
  // record.
  push(h.h, "C: 3\r\n");
  // The anchor points at a freed header; it is not followed.
  EXPECT_EQ(vorn_easy_nextheader(h.h, VORNH_HEADER, -1, &saved), nullptr);
}

// Headers live in blocks of the store: many or long ones take more blocks,
// and a reset for the next transfer keeps one of them for its headers.
TEST(HeaderStore, ManyAndLongHeadersAcrossBlocksAndAReset) {
  Handle h;
  const std::string long_value(10000, 'v');
  // The second round fills the store that the first one reset, so the kept block is used again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(push(h.h, "X-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n"),
                VORNE_OK);
    }
    ASSERT_EQ(push(h.h, "X-Long: " + long_value + "\r\n"), VORNE_OK);
    VornHeader *hdr = nullptr;
    for (int i : {0, 99, 199}) {
      ASSERT_EQ(vorn_easy_header(h.h, ("x-" + std::to_string(i)).c_str(), 0, VORNH_HEADER, -1,
                                 &hdr),
                VORNHE_OK);
      EXPECT_EQ(std::string(hdr->value), "value " + std::to_string(i));
    }
    ASSERT_EQ(vorn_easy_header(h.h, "X-Long", 0, VORNH_HEADER, -1, &hdr), VORNHE_OK);
    EXPECT_EQ(hdr->value, long_value);
    // The 200 headers and the long one take more than one block, so a reset that keeps one must
    // lower the count.
    long before = alloc_test::live_blocks();
    header_store_reset(&h.h->header_store);
    EXPECT_LT(alloc_test::live_blocks(), before);
    // The kept block holds no visible headers: the store answers as if it were new.
    EXPECT_EQ(vorn_easy_header(h.h, "X-Long", 0, VORNH_HEADER, -1, &hdr), VORNHE_NO_HEADERS);
  }
  long kept = alloc_test::live_blocks();
  header_store_clear(&h.h->header_store);
  // Exactly one block remained after the reset, and the clear gives that one back too.
  EXPECT_EQ(alloc_test::live_blocks(), kept - 1);
}

// A header folded over many short lines (what a hostile server may send
// within the size limit of a response) grows where it lies: it takes a few
// blocks, not one copy of itself per line.
TEST(HeaderStore, ManyFoldedLinesTakeFewBlocks) {
  Handle h;
  ASSERT_EQ(push(h.h, "X-Folded: a\r\n"), VORNE_OK);
  long before = alloc_test::live_blocks();
  std::string want = "a";
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(push(h.h, " bc\r\n"), VORNE_OK);
    want += " bc";
  }
  // A header pushed after the grown one must start cleanly and still fold, which would fail if
  // growing had left the store's position wrong.
  ASSERT_EQ(push(h.h, "X-After: z\r\n"), VORNE_OK);
  ASSERT_EQ(push(h.h, " y\r\n"), VORNE_OK);
  // The value reaches 15001 bytes over 5000 lines; one copy per line would go far past this limit.
  EXPECT_LT(alloc_test::live_blocks() - before, 16);
  VornHeader *hdr = nullptr;
  ASSERT_EQ(vorn_easy_header(h.h, "X-Folded", 0, VORNH_HEADER, -1, &hdr), VORNHE_OK);
  EXPECT_EQ(hdr->value, want);
  EXPECT_EQ(hdr->amount, 1u);
  ASSERT_EQ(vorn_easy_header(h.h, "X-After", 0, VORNH_HEADER, -1, &hdr), VORNHE_OK);
  EXPECT_STREQ(hdr->value, "z y");
}

TEST(HeaderStore, AllocationFailuresLeakNothing) {
  Handle h;
  alloc_test::sweep([&]() -> int {
    VornCode r = push(h.h, "Content-Type: text/plain\r\n");
    // The continuation is pushed only if its header was stored, so the result is that of the first
    // failure.
    if (r == VORNE_OK) {
      r = push(h.h, "  ; charset=utf-8\r\n");
    }
    // Runs after a failure as well, so each round starts from an empty store and whatever is still
    // allocated is a leak.
    header_store_clear(&h.h->header_store);
    return r;
  });
}

}  // namespace
