// login.cpp: splitting a login text into user, password and options.
#include "url/login.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/memory.h"
#include "util/text.h"

namespace {

void replace(char **slot, char *text) {
  mem_free(*slot);
  *slot = text;
}

}  // namespace

VornCode login_parse(const char *text, size_t length, char **user, char **password,
                     char **options) {
  std::string_view login(text ? text : "", text ? length : 0);
  size_t colon = password ? login.find(':') : std::string_view::npos;
  size_t semi = options ? login.find(';') : std::string_view::npos;

  std::string_view user_part = login.substr(0, std::min(colon, semi));
  std::optional<std::string_view> pass_part;
  std::string_view opt_part;
  if (colon != std::string_view::npos) {
    size_t end = semi != std::string_view::npos && semi > colon ? semi : login.size();
    pass_part = login.substr(colon + 1, end - colon - 1);
  }
  if (semi != std::string_view::npos) {
    size_t end = colon != std::string_view::npos && colon > semi ? colon : login.size();
    opt_part = login.substr(semi + 1, end - semi - 1);
  }

  char *new_user = str_duplicate_view(user_part);
  char *new_pass = pass_part ? str_duplicate_view(*pass_part) : nullptr;
  char *new_opts = !opt_part.empty() ? str_duplicate_view(opt_part) : nullptr;
  if (!new_user || (pass_part && !new_pass) || (!opt_part.empty() && !new_opts)) {
    mem_free(new_user);
    mem_free(new_pass);
    mem_free(new_opts);
    return VORNE_OUT_OF_MEMORY;
  }
  replace(user, new_user);
  if (pass_part) {
    replace(password, new_pass);
  }
  if (new_opts) {
    replace(options, new_opts);
  }
  return VORNE_OK;
}
