// params.h: the small readers and converters that option handling, form
// parsing and job set-up share: number and size readers, file readers, the
// protocol-list parser, the certificate-argument parser, the encoding of
// "--data-urlencode" pieces, the per-section finishing step with its password
// prompt, and the rewriting of "ipfs" and "ipns" URLs to an HTTP gateway.
// Readers write their out-parameter only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tool/settings.h"

// Number readers. Values keep 32-bit limits: a number outside
// [-2147483648, 2147483647] is too large, whatever `long` is here.
OptionResult number_parse(const char *text, int32_t *out);
OptionResult number_parse_nonneg(const char *text, int32_t *out);
OptionResult number_parse_nonneg_max(const char *text, int32_t max, int32_t *out);
OptionResult number_parse_octal_max(const char *text, int32_t max, int32_t *out);
// A decimal number of seconds with optional fraction, stored as milliseconds;
// at most 2147483.647 seconds.
OptionResult seconds_parse_ms(const char *text, int32_t *out);
// A non-negative 64-bit decimal number filling the whole text.
OptionResult offset_parse_nonneg(const char *text, int64_t *out);
// A non-negative 64-bit number with an optional unit G, M, K or B (any case);
// `name` names the option in the warnings.
OptionResult size_with_unit_parse(RunOptions *run, const char *text, const char *name,
                                  int64_t *out);

// The tool's copy of the library's 64-bit reader: skips spaces and tabs,
// refuses a sign '-' and other white space, then base-`base` digits.
// *end (when given) is always set to where reading stopped.
enum ToolOffsetParse { TOOL_OFFSET_OK = 0, TOOL_OFFSET_OVERFLOW = 1, TOOL_OFFSET_INVALID = 2 };
int tool_offset_parse(const char *text, const char **end, int base, int64_t *out);

// Overwrites text with spaces over its length (NULL is ignored).
void argument_blank(char *text);

// Reads the stream as lines of at most 255 bytes, each cut at its first CR
// and its first LF, joined without separators. *out is NULL when nothing was
// read. OPTION_NO_MEMORY when memory or the 256 MiB cap ran out.
OptionResult file_read_text(FILE *stream, char **out);
// Reads the whole stream (at most 1 GiB). A NULL stream gives no data.
// *out is NULL with length 0 when nothing was read.
OptionResult file_read_all(FILE *stream, char **out, size_t *out_len);

// Appends a copy of text to *list. OPTION_NO_MEMORY on failure (the list is
// left as it was).
OptionResult list_append_checked(StringList **list, const char *text);

int32_t ftp_method_parse(RunOptions *run, const char *text);
int32_t ftp_ccc_mode_parse(RunOptions *run, const char *text);
int32_t delegation_parse(RunOptions *run, const char *text);
// OPTION_OK with the VORN_SSLVERSION_MAX_* value, or OPTION_BAD_USE.
OptionResult tls_max_parse(const char *text, int32_t *out);
void http_version_set(RunOptions *run, SectionOptions *section, int32_t version);
// Sets *kind_field to kind unless another kind is already chosen: then the
// warning naming both and 1 (nothing changes); else 0.
int request_kind_set(SectionOptions *section, int32_t kind, int32_t *kind_field);
const char *request_kind_text(int32_t kind);
const char *option_result_text(int code);

// Starting from the names of `start` that the library knows, applies the
// comma list in `arg` ('+' add, '-' remove, '=' only this; "all") and
// stores the sorted, comma-joined result in *result (replacing it).
OptionResult proto_list_parse(RunOptions *run, const char *const *start, size_t num_start,
                              char **result, const char *arg);
OptionResult proto_check_known(const char *name);

// Splits a "--cert" argument into the certificate name (always replaces
// *cert) and, after an unescaped ':', a password (replaces *password when
// not empty). False when out of memory.
bool cert_option_parse(const char *text, char **cert, char **password);

// Builds one "--data-urlencode" piece: [name=]percent-encoded content, the
// content taken from the text or, after '@', from a file ("-": stdin).
OptionResult data_urlencode_piece(RunOptions *run, const char *arg, char **out,
                                  size_t *out_len);

// A list entry begins with name (any case) followed by ':' or ';'.
bool header_list_has(const StringList *list, const char *name);

// Before transfers: JSON headers, password prompts, the default user agent.
// 0 or a transfer result (27 when out of memory).
int section_finish_args(SectionOptions *section, size_t index);
// Asks for the password of a "user" credential that has none. 0 or 27.
int password_prompt(const char *kind, size_t index, bool is_last, char **credential);
// Shows the prompt and reads a line with echo off, from the terminal when
// there is one, else from standard input. A trailing line end is removed.
// The buffer always ends up NUL-terminated (empty when nothing was read).
void password_read(const char *prompt, char *buf, size_t size);
// Turns echo off (on=false) or back on for fd. Returns the previous echo state
// through *saved, which the restore call passes back.
bool terminal_echo(int fd, bool on, bool *saved);

// Rewrites an ipfs:// or ipns:// URL (already parsed in `url`) to the
// gateway's; *url_text is replaced by the rewritten URL (free() it). 0, or
// 3 (malformed), 27 (memory), 37 (no gateway found), 43 (bad gateway given);
// the matching message is printed.
struct UrlHandle;
int ipfs_rewrite(UrlHandle *url, const char *scheme, char **url_text, SectionOptions *section);
// Gives a non-empty text a trailing '/'; 27 (text freed) when out of memory.
int url_add_trailing_slash(char **text);
