// formdata_test.cpp: the legacy form list: vorn_form_add's codes and the
// nodes it makes, vorn_form_get's output and failures, and vorn_form_free.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "vorn/vorn.h"

namespace {

using namespace std::string_literals;

int list_length(const FormPost *p) {
  int n = 0;
  for (; p; p = p->next) {
    ++n;
  }
  return n;
}

size_t append_to_string(void *arg, const char *buf, size_t len) {
  static_cast<std::string *>(arg)->append(buf, len);
  return len;
}

std::string form_text(FormPost *list, VornCode *rc = nullptr) {
  std::string out;
  VornCode r = vorn_form_get(list, &out, append_to_string);
  if (rc) {
    *rc = r;
  } else {
    EXPECT_EQ(r, VORNE_OK);
  }
  return out;
}

struct AddCase {
  const char *label;
  std::function<VornFormCode(FormPost **, FormPost **)> add;
  VornFormCode want;
};

void PrintTo(const AddCase &c, std::ostream *os) { *os << c.label; }

const char kNameWithNul[] = "ab\0cd";
const FormAddItem kArray[] = {{FORMADD_NAME_COPY, "arr"}, {FORMADD_VALUE_COPY, "v"},
                              {FORMADD_END, nullptr}};
const FormAddItem kNested[] = {{FORMADD_OPTION_ARRAY, reinterpret_cast<const char *>(kArray)},
                               {FORMADD_END, nullptr}};
const FormAddItem kUnknownInArray[] = {{FORMADD_NAME_COPY, "x"},
                                       {static_cast<VornFormOption>(9), "v"},
                                       {FORMADD_END, nullptr}};

const AddCase kAddCases[] = {
    {"ok", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "n", FORMADD_VALUE_COPY, "v", FORMADD_END);
     }, FORMADD_OK},
    {"ok_array", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_OPTION_ARRAY, kArray, FORMADD_TYPE, "text/html",
                            FORMADD_END);
     }, FORMADD_OK},
    {"repeated_name", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_NAME_BORROW, "b",
                            FORMADD_VALUE_COPY, "v", FORMADD_END);
     }, FORMADD_REPEATED},
    {"repeated_value", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_VALUE_COPY, "v",
                            FORMADD_VALUE_BORROW, "w", FORMADD_END);
     }, FORMADD_REPEATED},
    // A second type belongs to a further file only.
    {"repeated_type", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_VALUE_COPY, "v", FORMADD_TYPE,
                            "a/b", FORMADD_TYPE, "c/d", FORMADD_END);
     }, FORMADD_REPEATED},
    {"file_after_value", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_VALUE_COPY, "v",
                            FORMADD_UPLOAD_FILE, "x", FORMADD_END);
     }, FORMADD_REPEATED},
    {"null_name", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, static_cast<char *>(nullptr),
                            FORMADD_VALUE_COPY, "v", FORMADD_END);
     }, FORMADD_NULL_VALUE},
    {"null_file", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_UPLOAD_FILE,
                            static_cast<char *>(nullptr), FORMADD_END);
     }, FORMADD_NULL_VALUE},
    {"nul_inside_name", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_BORROW, kNameWithNul, FORMADD_NAME_LENGTH, 5L,
                            FORMADD_VALUE_COPY, "v", FORMADD_END);
     }, FORMADD_NULL_VALUE},
    {"unknown_9", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", 9, "v", FORMADD_END);
     }, FORMADD_UNKNOWN_CODE},
    {"unknown_18", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, 18, "v", FORMADD_END);
     }, FORMADD_UNKNOWN_CODE},
    {"unknown_in_array", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_OPTION_ARRAY, kUnknownInArray, FORMADD_END);
     }, FORMADD_UNKNOWN_CODE},
    {"nested_array", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_OPTION_ARRAY, kNested, FORMADD_END);
     }, FORMADD_NESTED_ARRAY},
    {"no_value", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_END);
     }, FORMADD_INCOMPLETE},
    {"no_name", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_VALUE_COPY, "v", FORMADD_END);
     }, FORMADD_INCOMPLETE},
    {"file_with_length", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_UPLOAD_FILE, "x",
                            FORMADD_VALUE_LENGTH, 3L, FORMADD_END);
     }, FORMADD_INCOMPLETE},
    // A failure on the second file still leaves nothing of the first behind.
    {"second_file_null", [](FormPost **f, FormPost **l) {
       return vorn_form_add(f, l, FORMADD_NAME_COPY, "a", FORMADD_UPLOAD_FILE, "x",
                            FORMADD_UPLOAD_FILE, static_cast<char *>(nullptr), FORMADD_END);
     }, FORMADD_NULL_VALUE},
};

class FormAddTest : public testing::TestWithParam<AddCase> {};
INSTANTIATE_TEST_SUITE_P(Table, FormAddTest, testing::ValuesIn(kAddCases),
                         [](const testing::TestParamInfo<AddCase> &i) {
                           return std::string(i.param.label);
                         });

TEST_P(FormAddTest, AnswersAndLeavesTheListAloneOnFailure) {
  const AddCase &c = GetParam();
  FormPost *first = nullptr, *last = nullptr;
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "keep", FORMADD_VALUE_COPY, "1",
                          FORMADD_END),
            FORMADD_OK);
  FormPost *was_first = first, *was_last = last;
  long blocks = alloc_test::live_blocks();
  EXPECT_EQ(c.add(&first, &last), c.want);
  if (c.want != FORMADD_OK) {
    EXPECT_EQ(first, was_first);
    EXPECT_EQ(last, was_last);
    EXPECT_EQ(last->next, nullptr);
    EXPECT_EQ(alloc_test::live_blocks(), blocks);  // nothing copied stays
  } else {
    EXPECT_EQ(list_length(first), 2);
    EXPECT_EQ(last, first->next);
  }
  vorn_form_free(first);
}

TEST(FormAdd, NodesAndCopies) {
  FormPost *first = nullptr, *last = nullptr;
  char name[] = "borrowed";
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_BORROW, name, FORMADD_VALUE_COPY, "abcdef",
                          FORMADD_VALUE_LENGTH, 3L, FORMADD_END),
            FORMADD_OK);
  EXPECT_EQ(first->name, name);
  EXPECT_EQ(first->flags & FORM_NODE_NAME_BORROWED, FORM_NODE_NAME_BORROWED);
  EXPECT_EQ(std::string(first->contents), "abc");
  // Two files and one type: the type goes with the second, the first is
  // typed by its name.
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "files", FORMADD_UPLOAD_FILE,
                          "/x/a.png", FORMADD_UPLOAD_FILE, "/x/b.bin", FORMADD_TYPE, "text/html",
                          FORMADD_END),
            FORMADD_OK);
  ASSERT_NE(last->more, nullptr);
  EXPECT_STREQ(last->content_type, "image/png");
  EXPECT_STREQ(last->more->content_type, "text/html");
  EXPECT_STREQ(last->more->contents, "/x/b.bin");
  // A file without a known ending takes the type of the file before it.
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "f", FORMADD_UPLOAD_FILE, "a.gif",
                          FORMADD_UPLOAD_FILE, "b", FORMADD_END),
            FORMADD_OK);
  EXPECT_STREQ(last->more->content_type, "image/gif");
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "buf", FORMADD_BUFFER_DATA, "xy",
                          FORMADD_SHOWN_NAME_ALIAS, "data.bin", FORMADD_END),
            FORMADD_OK);
  EXPECT_STREQ(last->content_type, "application/octet-stream");
  EXPECT_STREQ(last->show_filename, "data.bin");
  EXPECT_EQ(list_length(first), 4);
  vorn_form_free(first);
}

TEST(FormGet, SerialisesLikeAPost) {
  char tmp[] = "/tmp/vorn-formget-XXXXXX";
  int fd = mkstemp(tmp);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "F1", 2), 2);
  close(fd);
  FormPost *first = nullptr, *last = nullptr;
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "v", FORMADD_VALUE_COPY, "abcdef",
                          FORMADD_VALUE_LENGTH, 3L, FORMADD_END),
            FORMADD_OK);
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "two", FORMADD_UPLOAD_FILE, tmp,
                          FORMADD_UPLOAD_FILE, tmp, FORMADD_SHOWN_NAME, "shown.txt", FORMADD_END),
            FORMADD_OK);
  const char bin[] = "a\0b";
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "bin", FORMADD_BUFFER_DATA, bin,
                          FORMADD_BUFFER_LENGTH, 3L, FORMADD_SHOWN_NAME, "b.dat", FORMADD_END),
            FORMADD_OK);
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "cut", FORMADD_BUFFER_DATA, bin,
                          FORMADD_END),
            FORMADD_OK);
  std::string text = form_text(first);
  size_t head_end = text.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = text.substr(0, head_end);
  ASSERT_EQ(head.rfind("Content-Type: multipart/form-data; boundary=", 0), 0u) << head;
  std::string bd = head.substr(head.find('=') + 1);
  EXPECT_EQ(text.substr(head_end + 4, bd.size() + 2), "--" + bd);
  EXPECT_NE(text.find("name=\"v\"\r\n\r\nabc\r\n"), std::string::npos) << text;
  // Several files: the name on the outer part, the files inside.
  size_t outer = text.find("Content-Disposition: form-data; name=\"two\"\r\nContent-Type: multipart/mixed");
  EXPECT_NE(outer, std::string::npos) << text;
  EXPECT_NE(text.find("Content-Disposition: attachment; filename=\"" +
                      std::string(tmp).substr(5) + "\"\r\nContent-Type: application/octet-stream\r\n\r\nF1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("filename=\"shown.txt\"\r\nContent-Type: application/octet-stream\r\n\r\nF1"),
            std::string::npos);
  EXPECT_NE(text.find("filename=\"b.dat\"\r\nContent-Type: application/octet-stream\r\n\r\na\0b\r\n"s),
            std::string::npos);
  // Without a length a buffer stops at its first NUL.
  EXPECT_NE(text.find("name=\"cut\"\r\nContent-Type: application/octet-stream\r\n\r\na\r\n--"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - bd.size() - 4), bd + "--\r\n");
  vorn_form_free(first);
  std::remove(tmp);
}

size_t take_less(void *, const char *, size_t len) { return len - 1; }

size_t count_pieces(void *arg, const char *, size_t len) {
  auto *pieces = static_cast<std::vector<size_t> *>(arg);
  pieces->push_back(len);
  return len;
}

TEST(FormGet, Failures) {
  FormPost *first = nullptr, *last = nullptr;
  std::string big(20000, 'x');
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "big", FORMADD_VALUE_BORROW,
                          big.c_str(), FORMADD_END),
            FORMADD_OK);
  std::vector<size_t> pieces;
  ASSERT_EQ(vorn_form_get(first, &pieces, count_pieces), VORNE_OK);
  ASSERT_GE(pieces.size(), 3u);
  for (size_t n : pieces) {
    EXPECT_LE(n, 8192u);
  }
  EXPECT_EQ(vorn_form_get(first, nullptr, take_less), VORNE_READ_ERROR);
  ASSERT_EQ(vorn_form_add(&first, &last, FORMADD_NAME_COPY, "f", FORMADD_UPLOAD_FILE,
                          "/nonexistent/file", FORMADD_END),
            FORMADD_OK);
  VornCode rc;
  form_text(first, &rc);
  EXPECT_EQ(rc, VORNE_READ_ERROR);
  vorn_form_free(first);
}

TEST(FormMemory, TwoFieldPostSurvivesEveryAllocationFailure) {
  alloc_test::sweep([] {
    FormPost *first = nullptr, *last = nullptr;
    VornFormCode a = vorn_form_add(&first, &last, FORMADD_NAME_COPY, "a", FORMADD_VALUE_COPY, "1",
                                   FORMADD_TYPE, "text/x", FORMADD_END);
    VornFormCode b = vorn_form_add(&first, &last, FORMADD_NAME_COPY, "b", FORMADD_BUFFER_DATA,
                                   "xyz", FORMADD_SHOWN_NAME, "b.txt", FORMADD_END);
    int rc = VORNE_OK;
    if (a != FORMADD_OK || b != FORMADD_OK) {
      EXPECT_TRUE(a == FORMADD_NO_MEMORY || b == FORMADD_NO_MEMORY);
      rc = VORNE_OUT_OF_MEMORY;
    } else {
      std::string out;
      rc = vorn_form_get(first, &out, append_to_string);
    }
    vorn_form_free(first);
    return rc;
  });
}

}  // namespace
