// netrc.h: credentials from a netrc file ("machine", "default", "login",
// "password", "macdef" entries).
#pragma once

#include <cstddef>

// Results of the netrc lookups.
enum : int {
  NETRC_FOUND = 0,
  NETRC_NOT_FOUND = 1,
  NETRC_ERROR = -1,  // unterminated quote, escape at a line end, out of memory
  NETRC_TOO_LARGE = -2,  // the file went on past kNetrcFileMax bytes before the
                         // host's entry was complete
};

// The most of a netrc file that is read: far beyond any real one, and the end
// of a device, a FIFO or a runaway file that never ends.
inline constexpr size_t kNetrcFileMax = 4 * 1024 * 1024;

// Looks host up in `file`, or, when file is NULL, in ".netrc" of the home
// directory (HOME, else the password database; no home: NETRC_NOT_FOUND).
//
// *login and *password are in-out (each may point to NULL). A non-empty
// *login selects the entry: the entry's password is taken only when its login
// equals it. On NETRC_FOUND the texts the entry supplied replace the old ones
// (which are freed); whatever the entry did not supply is left as it was. On
// any other result both are unchanged.
int netrc_lookup(const char *host, char **login, char **password, const char *file);

// The same over one file: NETRC_NOT_FOUND when it cannot be opened.
// Reading stops after kNetrcFileMax bytes: NETRC_TOO_LARGE, credentials
// unchanged.
int netrc_parse_file(const char *host, char **login, char **password, const char *file);

// The same over `length` bytes of netrc text held in memory.
int netrc_parse_text(const char *host, char **login, char **password, const char *text,
                     size_t length);
