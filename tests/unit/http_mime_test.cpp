// http_mime_test.cpp: form and MIME posts through the HTTP request writer
// and the transfer loop against a scripted peer: the head and the body, a
// redirect that sends the body again, and allocation failures on the way.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "http_fixture.h"
#include "vorn/vorn.h"
#include "web/mime.h"

namespace {

using httpfix::run;
using httpfix::Scope;
using httpfix::script;

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// Served once the closing delimiter of a multipart body went out.
const char kAfterBody[] = "--\r\n";

std::string header_value(const std::string &head, const std::string &name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) {
    return "";
  }
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// The body of the n-th request (up to the next request).
std::string body_after_head(const std::string &sent, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    at = sent.find("POST ", at + 1);
  }
  at = sent.find("\r\n\r\n", at);
  if (at == std::string::npos) {
    return "";
  }
  at += 4;
  size_t next = sent.find("POST ", at);
  return sent.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// A tree of two fields; NULL when memory ran out on the way.
Mime *two_part_tree(TransferHandle *h) {
  Mime *tree = vorn_mime_create(h);
  MimePart *a = vorn_mime_add_part(tree);
  MimePart *b = vorn_mime_add_part(tree);
  if (!a || !b || vorn_mime_part_set_name(a, "a") != VORNE_OK ||
      vorn_mime_part_set_data(a, "abc", VORN_ZERO_TERMINATED) != VORNE_OK ||
      vorn_mime_part_set_name(b, "b") != VORNE_OK ||
      vorn_mime_part_set_filename(b, "b.txt") != VORNE_OK ||
      vorn_mime_part_set_data(b, "defgh", 5) != VORNE_OK) {
    vorn_mime_free(tree);
    return nullptr;
  }
  return tree;
}

TEST(HttpMime, HeadAndBody) {
  Scope s;
  script().responses = {{kOk, kAfterBody}};
  Mime *tree = nullptr;
  StringList *headers = vorn_strlist_append(nullptr, "Content-Type: multipart/related");
  auto r = run([&](TransferHandle *h) {
    tree = two_part_tree(h);
    vorn_easy_setopt(h, VORNOPT_MIMEPOST, tree);
    vorn_easy_setopt(h, VORNOPT_HEADER, headers);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = httpfix::request_heads(script().sent)[0];
  std::string body = body_after_head(script().sent, 0);
  std::string bd = tree->boundary;
  EXPECT_EQ(head.substr(0, 7), "POST / ");
  EXPECT_EQ(header_value(head, "Content-Type"), "multipart/related; boundary=" + bd);
  EXPECT_EQ(head.find("Content-Type: multipart/related\r\n"), std::string::npos);  // the user's line stays out
  EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(body.size()));
  // Under multipart/related the parts are attachments, not form-data.
  EXPECT_EQ(body, "--" + bd + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nabc\r\n--" + bd +
                      "\r\nContent-Disposition: attachment; name=\"b\"; filename=\"b.txt\"\r\n"
                      "Content-Type: text/plain\r\n\r\ndefgh\r\n--" + bd + "--\r\n");
  vorn_mime_free(tree);
  vorn_strlist_free_all(headers);
}

TEST(HttpMime, RedirectSendsTheSameBodyAgain) {
  Scope s;
  script().responses = {
      {"HTTP/1.1 307 Again\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", kAfterBody},
      {kOk, kAfterBody}};
  FormPost *first = nullptr, *last = nullptr;
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "f", FORMADD_VALUE_COPY, "value",
                          FORMADD_END),
            FORMADD_OK);
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_FORMPOST_LIST, first);
    vorn_easy_setopt(h, VORNOPT_LOCATION, 1L);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  size_t second = script().sent.find("POST /next HTTP/1.1\r\n");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(script().sent.find("POST ", 1), second);  // two requests
  std::string one = body_after_head(script().sent, 0);
  EXPECT_NE(one.find("name=\"f\"\r\n\r\nvalue\r\n"), std::string::npos) << one;
  EXPECT_EQ(body_after_head(script().sent, 1), one);
  vorn_form_free(first);
}

TEST(HttpMime, TwoPartPostSurvivesEveryAllocationFailure) {
  long points = alloc_test::sweep([]() -> int {
    Scope s;
    script().responses = {{kOk, kAfterBody}};
    Mime *tree = nullptr;
    bool set_up = false;
    auto r = run([&](TransferHandle *h) {
      tree = two_part_tree(h);
      set_up = tree && vorn_easy_setopt(h, VORNOPT_MIMEPOST, tree) == VORNE_OK;
      if (!set_up) {
        vorn_easy_setopt(h, VORNOPT_URL, "unknown://x/");  // no request to wait for
      }
    });
    vorn_mime_free(tree);
    if (!set_up) {
      return VORNE_OUT_OF_MEMORY;
    }
    if (r.rc == VORNE_OK) {
      EXPECT_NE(script().sent.find("defgh\r\n--"), std::string::npos);
    }
    return r.rc;
  });
  EXPECT_GT(points, 20);
}

}  // namespace
