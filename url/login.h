// login.h: splitting a login text "user[:password][;options]" (or
// "user;options:password") into its parts.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// Splits `length` bytes of text. The password is looked for only when
// `password` is not NULL, the options only when `options` is not NULL; `user`
// must not be NULL. The password separator is the first ':', the options
// separator the first ';'. The user runs to the first separator present; the
// password from after ':' to a ';' that follows it (else to the end); the
// options from after ';' to a ':' that follows them (else to the end).
//
// On VORNE_OK *user always holds a new text (possibly empty), *password a new
// text when a ':' was found (possibly empty) and *options a new text when
// they are non-empty; each new text frees the old value of its out-parameter,
// and an out-parameter that gets no new text is left as it was. On
// VORNE_OUT_OF_MEMORY every out-parameter is unchanged.
VornCode login_parse(const char *text, size_t length, char **user, char **password,
                     char **options);
