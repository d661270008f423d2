// netrc_parse.cpp: reads arbitrary netrc texts. The result is one of the
// three codes, a failure leaves the caller's texts alone, what is found came
// from the text, and the same text always gives the same answer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/memory.h"
#include "url/netrc.h"

namespace {

struct Outcome {
  int rc;
  std::string login, password;
  bool has_login, has_password;
};

Outcome run(const char *text, size_t len, const char *given_login) {
  char *login = given_login ? mem_strdup(given_login) : nullptr;
  char *password = mem_strdup("given");
  char *old_login = login;
  char *old_password = password;
  int rc = netrc_parse_text("h", &login, &password, text, len);
  if (rc != NETRC_FOUND && rc != NETRC_NOT_FOUND && rc != NETRC_ERROR) {
    __builtin_trap();
  }
  if (rc != NETRC_FOUND && (login != old_login || password != old_password)) {
    __builtin_trap();  // only a found entry changes the caller's texts
  }
  Outcome out{rc, login ? login : "", password ? password : "", login != nullptr,
              password != nullptr};
  if ((login != old_login && out.login.size() > len) ||
      (password != old_password && out.password.size() > len)) {
    __builtin_trap();  // nothing longer than the text itself
  }
  mem_free(login);
  mem_free(password);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const char *given = data[0] & 1 ? "u" : nullptr;
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t len = std::min(size - 1, size_t{16384});
  Outcome a = run(text, len, given);
  Outcome b = run(text, len, given);
  if (a.rc != b.rc || a.login != b.login || a.password != b.password) {
    __builtin_trap();  // the same text, the same answer
  }
  if (given && a.rc == NETRC_FOUND && a.login != "u") {
    __builtin_trap();  // a given login is never replaced by another
  }
  return 0;
}
