// tool_forms_test.cpp: the "--form" syntax into the form tree, its warnings,
// and the MIME tree a job makes from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "temp_files.h"
#include "tool_fixture.h"
#include "tool/forms.h"
#include "tool/help.h"
#include "tool/settings.h"
#include "web/mime.h"

namespace {

const char *kind_name(FormNodeKind k) {
  switch (k) {
    case FORM_PARTS:
      return "parts";
    case FORM_DATA:
      return "data";
    case FORM_FILE:
      return "file";
    case FORM_FILE_CONTENT:
      return "content";
    case FORM_STDIN:
      return "stdin";
    case FORM_STDIN_CONTENT:
      return "stdin-content";
  }
  return "?";
}

std::string describe(const FormNode *n);

// Children oldest first, separated by blanks.
std::string describe_children(const FormNode *parent) {
  std::vector<const FormNode *> kids;
  for (const FormNode *c = parent->last_child; c; c = c->prev) {
    kids.insert(kids.begin(), c);
  }
  std::string out;
  for (const FormNode *c : kids) {
    out += (out.empty() ? "" : " ") + describe(c);
  }
  return out;
}

// kind(field=value,...) with the set fields, children after a '|'.
std::string describe(const FormNode *n) {
  std::string out = std::string(kind_name(n->kind)) + "(";
  auto add = [&out](const char *key, const char *value) {
    if (value) {
      out += std::string(out.back() == '(' ? "" : ",") + key + "=" + value;
    }
  };
  add("name", n->name);
  if (n->kind != FORM_PARTS) {
    add("data", n->data);
  }
  add("type", n->type);
  add("filename", n->filename);
  add("encoder", n->encoder);
  for (const StringList *h = n->headers; h; h = h->next) {
    add("header", h->data);
  }
  if (n->kind == FORM_PARTS) {
    out += "|" + describe_children(n);
  }
  return out + ")";
}

class ToolForms : public tool_fixture::SectionTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(library_info_probe(), 0);
    SectionTest::SetUp();
  }
  void TearDown() override {
    SectionTest::TearDown();
    for (const std::string &f : files_) {
      std::remove(f.c_str());
    }
  }
  // Parses each argument in turn (a leading '!' marks "--form-string");
  // the first failure stops. Warnings are kept in warnings_.
  int parse(const std::vector<std::string> &args) {
    testing::internal::CaptureStderr();
    int r = 0;
    for (const std::string &a : args) {
      bool literal = !a.empty() && a[0] == '!';
      r = form_option_parse(section_, a.c_str() + (literal ? 1 : 0), &section_->form_root,
                            &section_->form_current, literal);
      if (r != 0) {
        break;
      }
    }
    warnings_ = testing::internal::GetCapturedStderr();
    return r;
  }
  std::string tree() {
    return section_->form_root ? describe_children(section_->form_root) : "";
  }
  std::string temp_file(const std::string &content) {
    files_.push_back(temp_files::write_new(content));
    return files_.back();
  }
  std::string warnings_;
  std::vector<std::string> files_;
};

struct FormCase {
  const char *label;
  std::vector<std::string> args;
  const char *tree;     // the root's children; NULL: the parse fails
  const char *warning;  // a text the messages hold, or ""
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << c.label; }

const FormCase kFormCases[] = {
    {"value", {"name=value"}, "data(name=name,data=value)", ""},
    {"no_name", {"=value"}, "data(data=value)", ""},
    {"file", {"f=@dir/a.txt"}, "file(name=f,data=dir/a.txt)", ""},
    {"file_content", {"f=<a.txt"}, "content(name=f,data=a.txt)", ""},
    {"several_files", {"f=@a.txt,b.txt;type=text/html"},
     "parts(name=f|file(data=a.txt) file(data=b.txt,type=text/html))", ""},
    {"file_params", {"f=@a;type=text/html;filename=x.html;encoder=base64"},
     "file(name=f,data=a,type=text/html,filename=x.html,encoder=base64)", ""},
    // A parameter that is none of the three known ones stays in the type.
    {"type_charset", {"f=@a;type=text/plain; charset=utf-8 ;filename=z"},
     "file(name=f,data=a,type=text/plain; charset=utf-8,filename=z)", ""},
    {"bad_type", {"name=value;type=bad"}, nullptr, "Illegally formatted content-type field"},
    {"nested",
     {"outer=(;type=multipart/alternative", "a=1", "=)", "b=2"},
     "parts(name=outer,type=multipart/alternative|data(name=a,data=1)) data(name=b,data=2)", ""},
    {"close_too_often", {"a=(", "=)", "=)"}, nullptr, "no multipart to terminate"},
    {"literal", {"!name=@file;type=x/y"}, "data(name=name,data=@file;type=x/y)", ""},
    {"literal_paren", {"!n=(", "!=)"}, "data(name=n,data=() data(data=))", ""},
    {"no_equals", {"nothing"}, nullptr, "Illegally formatted input field"},
    {"quoted", {"n=\"a;b\\\"c\\\\d\\e\";type=text/x"}, "data(name=n,data=a;b\"c\\d\\e,type=text/x)", ""},
    {"quoted_file_with_comma", {"f=@\"a,b.txt\""}, "file(name=f,data=a,b.txt)", ""},
    {"quoted_trailing", {"n=\"x\" y"}, "data(name=n,data=x)",
     "Trailing data after quoted form parameter"},
    {"unclosed_quote", {"n=\"x;y"}, "data(name=n,data=\"x)", "skip unknown form field: y"},
    {"trailing_blanks", {"n= v  ;filename= f  "}, "data(name=n,data=v,filename=f)", ""},
    {"header_inline", {"n=v;headers=X-A: 1;headers=\"X-B: 2;3\""},
     "data(name=n,data=v,header=X-A: 1,header=X-B: 2;3)", ""},
    {"header_file_missing", {"n=v;headers=@/nonexistent/h"}, "data(name=n,data=v)",
     "Cannot read from /nonexistent/h"},
    {"unknown_param", {"n=v;foo=bar"}, "data(name=n,data=v)", "skip unknown form field: foo=bar"},
    {"filename_not_here", {"n=<a;filename=z"}, "content(name=n,data=a)",
     "Field file name not allowed here: z"},
    {"encoder_not_here", {"n=(;encoder=base64"}, "parts(name=n|)",
     "Field encoder not allowed here: base64"},
};

class FormSyntaxTest : public ToolForms, public testing::WithParamInterface<FormCase> {};
INSTANTIATE_TEST_SUITE_P(Table, FormSyntaxTest, testing::ValuesIn(kFormCases),
                         [](const testing::TestParamInfo<FormCase> &i) {
                           return std::string(i.param.label);
                         });

TEST_P(FormSyntaxTest, BuildsTheTree) {
  const FormCase &c = GetParam();
  int r = parse(c.args);
  if (c.tree) {
    EXPECT_EQ(r, 0) << warnings_;
    EXPECT_EQ(tree(), c.tree);
  } else {
    EXPECT_EQ(r, 1);
  }
  if (*c.warning) {
    EXPECT_NE(warnings_.find(c.warning), std::string::npos) << warnings_;
  } else {
    EXPECT_EQ(warnings_, "");
  }
}

TEST_F(ToolForms, HeaderFileLines) {
  std::string long_line = "X-Long: " + std::string(1200, 'a');
  std::string f = temp_file("  X-One: 1  \r\n# a comment\n\n   \nX-Two: 2\n" + long_line);
  ASSERT_EQ(parse({"n=v;headers=@" + f}), 0);
  EXPECT_EQ(tree(), "data(name=n,data=v,header=X-One: 1,header=X-Two: 2,header=" +
                        long_line.substr(0, 998) + ")");
  EXPECT_NE(warnings_.find("line 6: header too long (truncated)"), std::string::npos)
      << warnings_;
}

// The MIME tree of a job, read as a post would send it.
std::string serialise(Mime *tree) {
  MimePart top;
  mime_part_reset(&top);
  EXPECT_EQ(mime_part_attach_subparts(&top, tree, false), VORNE_OK);
  top.flags |= MIME_PART_BODY_ONLY;
  EXPECT_EQ(mime_part_build_headers(nullptr, &top, "multipart/form-data", nullptr,
                                    MIME_STRATEGY_FORM),
            VORNE_OK);
  std::string out;
  char buf[100];
  for (size_t n; (n = mime_read(buf, 1, sizeof(buf), &top)) != 0;) {
    EXPECT_LE(n, sizeof(buf));
    if (n > sizeof(buf)) {
      break;
    }
    out.append(buf, n);
  }
  mime_part_release(&top);
  std::string bd = tree->boundary;
  for (size_t at = out.find(bd); at != std::string::npos; at = out.find(bd)) {
    out.replace(at, bd.size(), "B");
  }
  return out;
}

TEST_F(ToolForms, JobTreeKeepsTheOrderAndTheParameters) {
  std::string f = temp_file("file\n");
  ASSERT_EQ(parse({"a=1", "b=@" + f + ";filename=up.txt", "c=<" + f, "d=(", "e=x;type=text/csv",
                   "=)"}),
            0);
  Mime *tree = nullptr;
  ASSERT_EQ(form_tree_to_mime(nullptr, section_->form_root, &tree), 0);
  std::string body = serialise(tree);
  vorn_mime_free(tree);
  size_t a = body.find("name=\"a\"\r\n\r\n1\r\n");
  size_t b = body.find("name=\"b\"; filename=\"up.txt\"\r\nContent-Type: text/plain\r\n\r\nfile\n");
  size_t c = body.find("name=\"c\"\r\n\r\nfile\n\r\n");
  size_t d = body.find("name=\"d\"\r\nContent-Type: multipart/mixed; boundary=");
  size_t e = body.find("Content-Disposition: attachment; name=\"e\"\r\nContent-Type: text/csv");
  EXPECT_NE(a, std::string::npos) << body;
  EXPECT_NE(b, std::string::npos) << body;
  EXPECT_NE(c, std::string::npos) << body;
  EXPECT_NE(d, std::string::npos) << body;
  EXPECT_NE(e, std::string::npos) << body;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_LT(d, e);
}

TEST_F(ToolForms, JobTreeFailsOnWhatTheLibraryRefuses) {
  struct Case {
    std::string arg;
    int result;
    const char *message;
  } cases[] = {
      {"f=@/nonexistent/file", VORNE_READ_ERROR, "Failed to open /nonexistent/file"},
      {"f=v;encoder=rot13", VORNE_BAD_FUNCTION_ARGUMENT, "Form part f: bad encoder"},
      {"f=v;headers=\"X: 1\nY: 2\"", VORNE_BAD_FUNCTION_ARGUMENT, "Form part f:"},
      {"f=v;type=a/b\r\nX-Evil: 1", VORNE_BAD_FUNCTION_ARGUMENT, "Form part f:"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(parse({c.arg}), 0) << c.arg;
    Mime *tree = reinterpret_cast<Mime *>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(form_tree_to_mime(nullptr, section_->form_root, &tree), c.result) << c.arg;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(tree, nullptr);
    form_tree_free(section_->form_root);
    section_->form_root = section_->form_current = nullptr;
  }
}

}  // namespace
