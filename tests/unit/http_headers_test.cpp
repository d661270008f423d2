// Header lists, the request record and the HTTP/1 head writer.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/growbuf.h"
#include "web/http_headers.h"

namespace {

std::string written(const HeaderList &list) {
  GrowBuffer buf;
  growbuf_init(&buf, 1 << 20);
  EXPECT_EQ(header_list_write_http1(&list, &buf), VORNE_OK);
  std::string out(buf.data ? buf.data : "", buf.length);
  growbuf_free(&buf);
  return out;
}

struct ListGuard {
  HeaderList list;
  ListGuard(size_t entries, size_t bytes) { header_list_init(&list, entries, bytes); }
  ~ListGuard() { header_list_free(&list); }
};

TEST(HeaderList, ByteLimitIsInclusive) {
  ListGuard g(0, 10);
  ASSERT_EQ(header_list_add(&g.list, "abc", 3, "defg", 4), VORNE_OK);      // 7 bytes
  ASSERT_EQ(header_list_add(&g.list, "h", 1, "ij", 2), VORNE_OK);          // exactly 10
  EXPECT_EQ(header_list_add(&g.list, "k", 1, "", 0), VORNE_OUT_OF_MEMORY);  // one more
  EXPECT_EQ(g.list.count, 2u);
  EXPECT_EQ(g.list.total_bytes, 10u);
}

TEST(HeaderList, EntryLimitAndGrowth) {
  ListGuard g(20, 1 << 20);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(header_list_add_text(&g.list, "N", std::to_string(i).c_str()), VORNE_OK) << i;
  }
  EXPECT_EQ(header_list_add_text(&g.list, "N", "x"), VORNE_OUT_OF_MEMORY);
  EXPECT_LE(g.list.allocated, 20u);  // growth never passes the entry limit
  EXPECT_EQ(std::string(g.list.entries[19]->value), "19");
}

struct LineCase {
  const char *line;
  VornCode want;
  const char *name;
  const char *value;
};

const LineCase kLineCases[] = {
    {"Proxy-Authorization: Basic x\r\n", VORNE_OK, "Proxy-Authorization", "Basic x"},
    {"Name:\t  value\n", VORNE_OK, "Name", "value"},        // LF only; blanks skipped
    {"Name:value", VORNE_OK, "Name", "value"},             // no line end at all
    {"Empty:\r\n", VORNE_OK, "Empty", ""},
    {"no colon here\r\n", VORNE_BAD_FUNCTION_ARGUMENT, nullptr, nullptr},
    {"  continuation\r\n", VORNE_BAD_FUNCTION_ARGUMENT, nullptr, nullptr},  // nothing to continue
};

class HeaderLineTest : public testing::TestWithParam<LineCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HeaderLineTest, testing::ValuesIn(kLineCases),
                         case_name::Field<&LineCase::line>{});

TEST_P(HeaderLineTest, Adds) {
  const LineCase &c = GetParam();
  ListGuard g(0, 1 << 20);
  ASSERT_EQ(header_list_add_http1_text(&g.list, c.line), c.want) << c.line;
  if (c.want == VORNE_OK) {
    ASSERT_EQ(g.list.count, 1u);
    EXPECT_STREQ(g.list.entries[0]->name, c.name);
    EXPECT_STREQ(g.list.entries[0]->value, c.value);
  } else {
    EXPECT_EQ(g.list.count, 0u);
  }
}

TEST(HeaderList, ContinuationJoinsWithOneSpace) {
  ListGuard g(0, 1 << 20);
  ASSERT_EQ(header_list_add_http1_text(&g.list, "X: a"), VORNE_OK);
  ASSERT_EQ(header_list_add_http1_text(&g.list, "  more"), VORNE_OK);
  ASSERT_EQ(g.list.count, 1u);
  EXPECT_STREQ(g.list.entries[0]->value, "a more");
  // A line of blanks alone continues nothing.
  EXPECT_EQ(header_list_add_http1_text(&g.list, " \t "), VORNE_BAD_FUNCTION_ARGUMENT);
}

TEST(HeaderList, ContinuationLineEndNeverReachesTheHead) {
  // A CR LF kept inside a value would end the request head early.
  ListGuard g(0, 1 << 20);
  ASSERT_EQ(header_list_add_http1_text(&g.list, "X: a\r\n"), VORNE_OK);
  ASSERT_EQ(header_list_add_http1_text(&g.list, " b\r\n"), VORNE_OK);
  EXPECT_EQ(written(g.list), "X: a b\r\n");
}

TEST(HeaderList, NullAndEmptyLinesAddNothing) {
  ListGuard g(0, 1 << 20);
  EXPECT_EQ(header_list_add_http1_text(&g.list, nullptr), VORNE_OK);
  EXPECT_EQ(header_list_add_http1_line(&g.list, "", 0), VORNE_OK);
  EXPECT_EQ(g.list.count, 0u);
}

TEST(HeaderList, ValuesMayHoldNulBytes) {
  ListGuard g(0, 1 << 20);
  ASSERT_EQ(header_list_add(&g.list, "A", 1, "x\0y", 3), VORNE_OK);
  EXPECT_EQ(written(g.list), std::string("A: x\0y\r\n", 8));
}

TEST(HttpRequest, MethodLength) {
  HttpRequest *req = nullptr;
  std::string m22(22, 'M');
  ASSERT_EQ(http_request_create(&req, m22.c_str(), m22.size(), nullptr, 0, nullptr, 0, nullptr, 0),
            VORNE_OK);
  EXPECT_EQ(std::string(req->method), m22);
  http_request_destroy(req);
  std::string m23(23, 'M');
  EXPECT_EQ(http_request_create(&req, m23.c_str(), m23.size(), nullptr, 0, nullptr, 0, nullptr, 0),
            VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(req, nullptr);
}

std::string head_of(const HttpRequest *req, int minor) {
  GrowBuffer buf;
  growbuf_init(&buf, 1 << 20);
  EXPECT_EQ(http1_head_write(req, minor, &buf), VORNE_OK);
  std::string out(buf.data ? buf.data : "", buf.length);
  growbuf_free(&buf);
  return out;
}

TEST(HttpRequest, ConnectHead) {
  HttpRequest *req = nullptr;
  ASSERT_EQ(http_request_create(&req, "CONNECT", 7, nullptr, 0, "host:443", 8, nullptr, 0),
            VORNE_OK);
  EXPECT_EQ(head_of(req, 1), "CONNECT host:443 HTTP/1.1\r\n\r\n");  // no headers: one empty line
  ASSERT_EQ(header_list_add_http1_text(&req->headers, "Host: host:443\r\n"), VORNE_OK);
  ASSERT_EQ(header_list_add_text(&req->headers, "Proxy-Connection", "Keep-Alive"), VORNE_OK);
  EXPECT_EQ(head_of(req, 0),
            "CONNECT host:443 HTTP/1.0\r\nHost: host:443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  http_request_destroy(req);
}

TEST(HttpRequest, SchemeAndPathCopiesAreBounded) {
  HttpRequest *req = nullptr;
  ASSERT_EQ(http_request_create(&req, "GET", 3, "https://x", 5, "h:1", 3, "/pathXYZ", 5),
            VORNE_OK);
  EXPECT_EQ(head_of(req, 1), "GET https://h:1/path HTTP/1.1\r\n\r\n");
  http_request_destroy(req);
}

TEST(HttpRequest, OutOfMemorySweep) {
  alloc_test::sweep([]() -> int {
    HttpRequest *req = nullptr;
    VornCode rc = http_request_create(&req, "CONNECT", 7, "s", 1, "a:1", 3, "/p", 2);
    if (rc == VORNE_OK) {
      for (int i = 0; i < 20 && rc == VORNE_OK; ++i) {
        rc = header_list_add_http1_text(&req->headers, "Name: value");
      }
      if (rc == VORNE_OK) {
        rc = header_list_add_http1_text(&req->headers, " more");
      }
    } else {
      EXPECT_EQ(req, nullptr);
    }
    http_request_destroy(req);
    return rc;
  });
}

}  // namespace
