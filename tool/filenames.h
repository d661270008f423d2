// filenames.h: local file names from URLs and Content-disposition headers,
// the directories of an output path, and file times.
#pragma once

#include <cstdint>

#include "tool/settings.h"

enum SanitizeMode : int {
  SANITIZE_FILE_NAME = 0,  // one file name: separators and ':' are replaced
  SANITIZE_PATH = 1,       // may hold directories and a drive; device names stay
};

// sanitize_file_name results.
enum SanitizeResult : int {
  SANITIZE_OK = 0,
  SANITIZE_INVALID_PATH = 1,
  SANITIZE_BAD_ARGUMENT = 2,
  SANITIZE_OUT_OF_MEMORY = 3,
};

// Turns text into a name the file system accepts. On success *out is a new
// malloc'd text (possibly empty); on failure it is NULL.
int sanitize_file_name(char **out, const char *text, SanitizeMode mode);
// The same with the answer to "are long file names available here" given by
// the caller instead of asked of the file system.
int sanitize_file_name_names(char **out, const char *text, SanitizeMode mode, bool long_names);

// The local name for a URL: what follows the last '/' (and then the last
// '\') of its path, made safe. An empty name is a success (*out ""), the
// caller reports it. Results are transfer results (0, 3, 27, ...); *out is
// malloc'd on success and NULL otherwise.
int url_file_name(char **out, const char *url);
// For "-T": appends the upload name's last element to a URL whose path names
// no file. *url (malloc'd) is replaced on change. A transfer result.
int url_add_file_name(TransferHandle *handle, char **url, const char *upload_name);
// A URL-API result as a transfer result.
int url_error_to_result(int url_code);
// True without an upload name, or for an http:// or https:// URL.
bool output_expected(const char *url, const char *upload_name);
// "-" and "." name standard input.
bool is_stdin_name(const char *upload_name);

// Creates every directory of path before its last element with mode 0750;
// existing ones pass. 0, 23 (after a message) or 27.
int create_dir_hierarchy(const char *path, RunOptions *run);
// The file's modification time in seconds: 0, or 1 after the warning
// "Failed to get filetime: %s".
int file_time_get(const char *file_name, RunOptions *run, int64_t *out);
// Sets access and modification time; a negative time leaves the file alone.
void file_time_set(int64_t time, const char *file_name, RunOptions *run);
