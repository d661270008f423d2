// netrc.cpp: the netrc reader. Lines are read into a fixed buffer; a token
// never spans lines, a quoted one must close on its line. A file is read up
// to kNetrcFileMax bytes.
#include "url/netrc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/memory.h"
#include "util/syshelp.h"
#include "util/text.h"
#include "platform/platform.h"

namespace {

using std::string_view;

// Lines longer than this (without their line end) are skipped.
constexpr size_t kLineBuffer = 4096;
constexpr size_t kMaxLine = kLineBuffer - 2;  // room for the line end and the NUL

// Hands out the lines of a file or of a text, without their line ends.
class LineSource {
 public:
  explicit LineSource(FILE *file) : file_(file) {}
  LineSource(const char *text, size_t length) : text_(text, length) {}

  // The file went on past the budget.
  bool exceeded() const { return budget_.exceeded; }

  // False at the end, and for a last line the budget cut short. *too_long is
  // set for a line that does not fit.
  bool next(string_view *line, bool *too_long) {
    *too_long = false;
    size_t n = 0;
    bool got = false;
    for (;;) {
      int c = read_byte();
      if (c == EOF) {
        break;
      }
      got = true;
      if (c == '\n') {
        break;
      }
      if (n < kMaxLine) {
        buf_[n++] = static_cast<char>(c);
      } else {
        *too_long = true;  // read on to the line end, keep nothing
      }
    }
    *line = string_view(buf_, n);
    return got && !budget_.exceeded;
  }

 private:
  int read_byte() {
    if (file_) {
      return file_read_byte(file_, &budget_);
    }
    if (text_.empty()) {
      return EOF;
    }
    unsigned char c = static_cast<unsigned char>(text_.front());
    text_.remove_prefix(1);
    return c;
  }

  FILE *file_ = nullptr;
  ReadBudget budget_{kNetrcFileMax, false};
  string_view text_;
  char buf_[kLineBuffer];
};

// Besides blanks, the CR of a CRLF line and a NUL inside it part tokens.
bool is_separator(char c) { return char_is_blank(c) || c == '\r' || c == '\0'; }

enum class TokenResult { kToken, kEnd, kError };

// Reads the next token of the line into token (kLineBuffer bytes, NUL
// terminated). A '#' where a token would begin ends the line.
TokenResult next_token(string_view *line, char *token) {
  while (!line->empty() && is_separator(line->front())) {
    line->remove_prefix(1);
  }
  if (line->empty() || line->front() == '#') {
    line->remove_prefix(line->size());
    return TokenResult::kEnd;
  }
  size_t n = 0;
  if (line->front() == '"') {
    line->remove_prefix(1);
    for (;;) {
      if (line->empty()) {
        return TokenResult::kError;  // no closing quote
      }
      char c = line->front();
      line->remove_prefix(1);
      if (c == '"') {
        break;
      }
      if (c == '\0') {
        return TokenResult::kError;  // a NUL byte would cut the text short
      }
      if (c == '\\') {
        if (line->empty()) {
          return TokenResult::kError;  // an escape at the line end
        }
        c = line->front();
        line->remove_prefix(1);
        c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      }
      token[n++] = c;
    }
  } else {
    while (!line->empty() && !is_separator(line->front())) {
      token[n++] = line->front();
      line->remove_prefix(1);
    }
  }
  token[n] = '\0';
  return TokenResult::kToken;
}

enum class State { kNothing, kHostName, kEntry };
enum class Expect { kKeyword, kLogin, kPassword };

// The reading state over all lines, and what the matching entries gave.
struct NetrcReader {
  const char *host;
  const char *given_login;  // NULL when the caller gave none
  char *found_login = nullptr;
  char *found_password = nullptr;
  bool login_matched = false;  // this entry's login equals the given one
  bool have_login = false;
  bool have_password = false;
  bool machine_matched = false;
  bool in_macro = false;
  bool finished = false;
  State state = State::kNothing;
  Expect expect = Expect::kKeyword;
  int result = NETRC_NOT_FOUND;
  char token[kLineBuffer];

  ~NetrcReader() {
    mem_free(found_login);
    mem_free(found_password);
  }

  bool done() const { return finished || (have_login && have_password); }

  // Takes the current token into *slot; false when out of memory.
  bool take_token(char **slot) {
    char *copy = mem_strdup(token);
    if (!copy) {
      return false;
    }
    mem_free(*slot);
    *slot = copy;
    return true;
  }

  // One token; false on an error.
  bool on_token() {
    if (expect == Expect::kLogin) {
      expect = Expect::kKeyword;
      if (given_login) {
        login_matched = str_compare_constant_time(given_login, token) == 0;
        have_login = login_matched;
        return true;
      }
      have_login = true;
      return take_token(&found_login);
    }
    if (expect == Expect::kPassword) {
      expect = Expect::kKeyword;
      if (given_login && !login_matched) {
        return true;
      }
      have_password = true;
      return take_token(&found_password);
    }
    if (state == State::kHostName) {
      login_matched = false;
      state = vorn_strcase_equal(token, host) ? State::kEntry : State::kNothing;
      if (state == State::kEntry) {
        machine_matched = true;
        result = NETRC_FOUND;
      }
      return true;
    }
    if (vorn_strcase_equal(token, "macdef")) {
      // A macro body is never read as entries, wherever the macro stands.
      in_macro = true;
      return true;
    }
    if (vorn_strcase_equal(token, "machine")) {
      state = State::kHostName;
      return true;
    }
    if (vorn_strcase_equal(token, "default")) {
      // The default entry serves hosts without an entry of their own.
      if (machine_matched) {
        finished = true;
        return true;
      }
      state = State::kEntry;
      login_matched = false;
      result = NETRC_FOUND;
      return true;
    }
    if (state == State::kEntry) {
      if (vorn_strcase_equal(token, "login")) {
        expect = Expect::kLogin;
      } else if (vorn_strcase_equal(token, "password")) {
        expect = Expect::kPassword;
      }
    }
    return true;
  }

  int run(LineSource *src) {
    string_view line;
    bool too_long = false;
    while (!done() && src->next(&line, &too_long)) {
      if (too_long) {
        continue;
      }
      if (in_macro) {
        in_macro = !(line.empty() || line == "\r");  // a macro runs to an empty line
        continue;
      }
      while (!done() && !in_macro) {
        TokenResult tr = next_token(&line, token);
        if (tr == TokenResult::kError) {
          return NETRC_ERROR;
        }
        if (tr == TokenResult::kEnd) {
          break;
        }
        if (!on_token()) {
          return NETRC_ERROR;
        }
      }
    }
    return src->exceeded() ? NETRC_TOO_LARGE : result;
  }
};

int parse_lines(LineSource *src, const char *host, char **login, char **password) {
  NetrcReader *reader = vorn_new<NetrcReader>();
  if (!reader) {
    return NETRC_ERROR;
  }
  reader->host = host;
  reader->given_login = (*login && **login) ? *login : nullptr;
  int result = reader->run(src);
  if (result == NETRC_FOUND) {
    if (reader->found_login) {
      mem_free(*login);
      *login = reader->found_login;
      reader->found_login = nullptr;
    }
    if (reader->found_password) {
      mem_free(*password);
      *password = reader->found_password;
      reader->found_password = nullptr;
    }
  }
  vorn_delete(reader);
  return result;
}

}  // namespace

int netrc_parse_text(const char *host, char **login, char **password, const char *text,
                     size_t length) {
  if (!host || !text) {
    return NETRC_NOT_FOUND;
  }
  // The line buffer is large; keep it off the caller's stack.
  LineSource *src = vorn_new<LineSource>(text, length);
  if (!src) {
    return NETRC_ERROR;
  }
  int rc = parse_lines(src, host, login, password);
  vorn_delete(src);
  return rc;
}

int netrc_parse_file(const char *host, char **login, char **password, const char *file) {
  if (!host || !file) {
    return NETRC_NOT_FOUND;
  }
  FILE *f = std::fopen(file, "r");
  if (!f) {
    return NETRC_NOT_FOUND;
  }
  LineSource *src = vorn_new<LineSource>(f);
  int rc = src ? parse_lines(src, host, login, password) : NETRC_ERROR;
  vorn_delete(src);
  std::fclose(f);
  return rc;
}

int netrc_lookup(const char *host, char **login, char **password, const char *file) {
  if (file) {
    return netrc_parse_file(host, login, password, file);
  }
  const char *dir = std::getenv("HOME");
  if (!dir || !*dir) {
    dir = plat_user_home();
  }
  if (!dir || !*dir) {
    return NETRC_NOT_FOUND;
  }
  char *path = vorn_aprintf("%s%s.netrc", dir, "/");
  if (!path) {
    return NETRC_ERROR;
  }
  int rc = netrc_parse_file(host, login, password, path);
  mem_free(path);
  return rc;
}
