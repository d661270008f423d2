// filenames.cpp: local file names from URLs and Content-disposition headers,
// output directories and file times.
#include "tool/filenames.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "tool/messages.h"
#include "vorn/vorn.h"

namespace {

constexpr size_t kFileNameMax = 255;
// The longest path the system's calls take: a longer one could never be
// opened, a shorter one must never be refused here.
constexpr size_t kPathMax = PATH_MAX - 1;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Bytes that need care on the file system: always the nine that no name may
// hold; without long names also the ones a short name cannot hold.
bool needs_care(unsigned char c, bool long_names) {
  if (std::strchr("|<>/\\\":?*", c) && c != '\0') {
    return true;
  }
  return !long_names && c != '\0' && std::strchr(".+, ;=[]", c);
}

// Whether the file system takes names longer than the short 8.3 form. The
// tool never changes its directory: one look serves the whole run.
bool long_file_names_available() {
  static const bool available = [] {
    errno = 0;
    long max = ::pathconf(".", _PC_NAME_MAX);
    return max < 0 || max > 12;  // -1 without errno: no limit
  }();
  return available;
}

// The short-name rules over an already cleaned text. False when the output
// would not fit its buffer.
bool apply_name_rules(const char *in, SanitizeMode mode, bool long_names, char *out,
                      size_t *out_len) {
  const size_t cap = kPathMax;
  size_t o = 0;
  size_t element_start = 0;
  long last_dot = -1;  // position in the element of its last dot, -1 for none
  const char *p = in;
  bool path = mode == SANITIZE_PATH;

  // A drive letter; the letter range is the byte range 'A'..'z'.
  if (p[0] >= 'A' && p[0] <= 'z' && p[1] == ':') {
    out[o++] = p[0];
    out[o++] = path ? ':' : '_';
    p += 2;
    element_start = o;
  }
  while (*p) {
    if (o >= cap) {
      return false;  // input left over with the buffer full
    }
    auto c = static_cast<unsigned char>(*p);
    long pos = static_cast<long>(o - element_start);
    if (!needs_care(c, long_names)) {
      out[o++] = static_cast<char>(c);
      ++p;
      continue;
    }
    if (path && c == ':') {
      out[o++] = ':';
      ++p;
      continue;
    }
    if (path && is_separator(static_cast<char>(c))) {
      out[o++] = static_cast<char>(c);
      ++p;
      element_start = o;
      last_dot = -1;
      continue;
    }
    if (c == '.') {
      if (pos == 0) {
        if (path) {
          size_t dots = (p[1] == '.') ? 2 : 1;
          if (is_separator(p[dots])) {
            if (o + dots + 1 > cap) {
              return false;
            }
            std::memcpy(out + o, p, dots + 1);
            o += dots + 1;
            p += dots + 1;
            element_start = o;
            last_dot = -1;
            continue;
          }
        }
        out[o++] = '_';
        ++p;
        continue;
      }
      if (last_dot >= 0) {
        if (last_dot <= 4) {
          out[element_start + static_cast<size_t>(last_dot)] = '_';
          out[o++] = '.';
        } else {
          out[o++] = '-';
        }
      } else {
        out[o++] = '.';
      }
      last_dot = pos;
      ++p;
      continue;
    }
    if (c == '+' && p[1] == '+') {
      if (pos == last_dot + 2) {
        // "c++" as a name or an extension: "cxx".
        size_t n = cap - o >= 2 ? 2 : cap - o;
        std::memcpy(out + o, "xx", n);
        o += n;
      } else if (cap - o >= 4) {
        std::memcpy(out + o, "plus", 4);
        o += 4;
      } else {
        size_t n = cap - o >= 2 ? 2 : cap - o;
        std::memcpy(out + o, "xx", n);
        o += n;
      }
      p += 2;
      continue;
    }
    out[o++] = '_';
    ++p;
  }
  *out_len = o;
  return true;
}

// The device names of the original file system, checked at the start of
// `name`. Answers true when `name` begins with one that the following byte
// makes a device reference, with *fix telling how to defuse it: the index of
// a byte to replace, or SIZE_MAX to put '_' in front.
bool device_name_check(const char *name, size_t *fix) {
  static const char *const kThree[] = {"CON", "PRN", "AUX", "NUL"};
  size_t n = 0;
  for (const char *d : kThree) {
    if (vorn_strcase_equal_n(name, d, 3)) {
      n = 3;
    }
  }
  if (vorn_strcase_equal_n(name, "CLOCK$", 6)) {
    n = 6;
  }
  if (vorn_strcase_equal_n(name, "COM", 3) || vorn_strcase_equal_n(name, "LPT", 3)) {
    n = (name[3] >= '1' && name[3] <= '9') ? 4 : 3;
  }
  if (n == 0) {
    return false;
  }
  size_t i = n;
  while (name[i] == ' ') {
    ++i;
  }
  if (name[i] == '.' || name[i] == ':') {
    *fix = i;
    return true;
  }
  if (name[i] == '\0') {
    *fix = SIZE_MAX;
    return true;
  }
  return false;
}

// Defuses device names in name (held in a buffer of kPathMax + 1 bytes).
// False when a '_' in front would not fit.
bool defuse_device_names(char *name, size_t *len) {
  size_t starts[2] = {0, 0};
  size_t num_starts = 1;
  for (size_t i = *len; i > 0; --i) {
    if (is_separator(name[i - 1])) {
      starts[num_starts++] = i;
      break;
    }
  }
  // The last element first, so that a prefix at the start does not move it.
  for (size_t k = num_starts; k > 0; --k) {
    size_t start = starts[k - 1];
    size_t fix = 0;
    if (!device_name_check(name + start, &fix)) {
      continue;
    }
    if (fix != SIZE_MAX) {
      name[start + fix] = '_';
      continue;
    }
    if (*len >= kPathMax) {
      return false;
    }
    std::memmove(name + start + 1, name + start, *len - start + 1);
    name[start] = '_';
    ++*len;
  }
  // A name that is an existing character device here.
  size_t last = 0;
  for (size_t i = *len; i > 0; --i) {
    if (is_separator(name[i - 1])) {
      last = i;
      break;
    }
  }
  struct stat st;
  if (name[last] != '\0' && ::stat(name, &st) == 0 && S_ISCHR(st.st_mode)) {
    if (*len >= kPathMax) {
      return false;
    }
    std::memmove(name + last + 1, name + last, *len - last + 1);
    name[last] = '_';
    ++*len;
  }
  return true;
}

const char *last_element(const char *text) {
  const char *slash = std::strrchr(text, '/');
  const char *name = slash ? slash + 1 : text;
  const char *back = std::strrchr(name, '\\');
  return back ? back + 1 : name;
}

}  // namespace

int sanitize_file_name_names(char **out, const char *text, SanitizeMode mode, bool long_names) {
  if (!out) {
    return SANITIZE_BAD_ARGUMENT;
  }
  *out = nullptr;
  if (!text) {
    return SANITIZE_BAD_ARGUMENT;
  }
  size_t max = mode == SANITIZE_PATH ? kPathMax : kFileNameMax;
  size_t len = std::strlen(text);
  if (len > max) {
    return SANITIZE_INVALID_PATH;
  }
  char clean[kPathMax + 1];
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool bad = (c >= 1 && c <= 31) || std::strchr("|<>\"?*", c) != nullptr;
    if (mode == SANITIZE_FILE_NAME && (c == ':' || c == '/' || c == '\\')) {
      bad = true;
    }
    clean[i] = bad ? '_' : static_cast<char>(c);
  }
  if (mode == SANITIZE_FILE_NAME) {
    while (len > 0 && (clean[len - 1] == ' ' || clean[len - 1] == '.')) {
      --len;
    }
  }
  clean[len] = '\0';

  char built[kPathMax + 1];
  size_t built_len = 0;
  if (!apply_name_rules(clean, mode, long_names, built, &built_len)) {
    return SANITIZE_INVALID_PATH;
  }
  built[built_len] = '\0';
  if (mode == SANITIZE_FILE_NAME && !defuse_device_names(built, &built_len)) {
    return SANITIZE_INVALID_PATH;
  }
  if (built_len > max) {
    return SANITIZE_INVALID_PATH;
  }
  char *copy = static_cast<char *>(std::malloc(built_len + 1));
  if (!copy) {
    return SANITIZE_OUT_OF_MEMORY;
  }
  std::memcpy(copy, built, built_len + 1);
  *out = copy;
  return SANITIZE_OK;
}

int sanitize_file_name(char **out, const char *text, SanitizeMode mode) {
  return sanitize_file_name_names(out, text, mode, long_file_names_available());
}

int url_error_to_result(int url_code) {
  switch (url_code) {
    case VORNUE_OUT_OF_MEMORY:
      return VORNE_OUT_OF_MEMORY;
    case VORNUE_UNSUPPORTED_SCHEME:
      return VORNE_UNSUPPORTED_PROTOCOL;
    case VORNUE_LACKS_IDN:
      return VORNE_NOT_BUILT_IN;
    case VORNUE_BAD_HANDLE:
      return VORNE_BAD_FUNCTION_ARGUMENT;
    default:
      return VORNE_BAD_URL;
  }
}

int url_file_name(char **out, const char *url) {
  *out = nullptr;
  UrlHandle *u = vorn_url_new();
  if (!u) {
    return VORNE_OUT_OF_MEMORY;
  }
  char *path = nullptr;
  VornUcode uc = vorn_url_set(u, VORNUPART_URL, url, VORNU_GUESS_SCHEME);
  if (uc == VORNUE_OK) {
    uc = vorn_url_get(u, VORNUPART_PATH, &path, 0);
  }
  vorn_url_free(u);
  if (uc != VORNUE_OK) {
    return url_error_to_result(uc);
  }
  const char *slash = std::strrchr(path, '/');
  const char *name = slash ? last_element(slash + 1) : "";
  int r = sanitize_file_name(out, name, SANITIZE_FILE_NAME);
  vorn_free(path);
  if (r == SANITIZE_OK) {
    return VORNE_OK;
  }
  return r == SANITIZE_OUT_OF_MEMORY ? VORNE_OUT_OF_MEMORY : VORNE_BAD_URL;
}

int url_add_file_name(TransferHandle *handle, char **url, const char *upload_name) {
  UrlHandle *u = vorn_url_new();
  if (!u) {
    return VORNE_BAD_URL;
  }
  char *path = nullptr;
  char *query = nullptr;
  int result = VORNE_OK;
  VornUcode uc = vorn_url_set(u, VORNUPART_URL, *url,
                              VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME);
  if (uc == VORNUE_OK) {
    uc = vorn_url_get(u, VORNUPART_PATH, &path, 0);
  }
  if (uc != VORNUE_OK) {
    vorn_url_free(u);
    return url_error_to_result(uc);
  }
  VornUcode qc = vorn_url_get(u, VORNUPART_QUERY, &query, 0);
  vorn_free(query);
  const char *slash = std::strrchr(path, '/');
  bool names_file = slash && slash[1] != '\0';
  if (qc == VORNUE_OK || names_file) {
    vorn_free(path);
    vorn_url_free(u);
    return VORNE_OK;
  }
  char *encoded = vorn_escape(handle, last_element(upload_name), 0);
  char *new_path = nullptr;
  if (encoded) {
    new_path = vorn_aprintf(slash ? "%s%s" : "%s/%s", path, encoded);
  }
  vorn_free(encoded);
  vorn_free(path);
  char *rebuilt = nullptr;
  if (!new_path) {
    result = VORNE_BAD_URL;
  } else {
    uc = vorn_url_set(u, VORNUPART_PATH, new_path, 0);
    if (uc == VORNUE_OK) {
      uc = vorn_url_get(u, VORNUPART_URL, &rebuilt, VORNU_DEFAULT_SCHEME);
    }
    if (uc != VORNUE_OK) {
      result = url_error_to_result(uc);
    }
  }
  vorn_free(new_path);
  vorn_url_free(u);
  if (result == VORNE_OK) {
    char *copy = strdup(rebuilt);
    vorn_free(rebuilt);
    if (!copy) {
      return VORNE_OUT_OF_MEMORY;
    }
    std::free(*url);
    *url = copy;
  }
  return result;
}

bool output_expected(const char *url, const char *upload_name) {
  if (!upload_name) {
    return true;
  }
  return vorn_strcase_equal_n(url, "http://", 7) || vorn_strcase_equal_n(url, "https://", 8);
}

bool is_stdin_name(const char *upload_name) {
  return upload_name &&
         (std::strcmp(upload_name, "-") == 0 || std::strcmp(upload_name, ".") == 0);
}

int create_dir_hierarchy(const char *path, RunOptions *run) {
  size_t len = std::strlen(path);
  char *built = static_cast<char *>(std::malloc(len + 2));
  if (!built) {
    return VORNE_OUT_OF_MEMORY;
  }
  built[0] = '\0';
  size_t built_len = 0;
  bool first = true;
  const char *p = path;
  while (*p) {
    while (is_separator(*p)) {
      ++p;
    }
    const char *end = p;
    while (*end && !is_separator(*end)) {
      ++end;
    }
    if (*end == '\0') {
      break;  // the last element is the file itself
    }
    size_t n = static_cast<size_t>(end - p);
    bool leading_separator = first && is_separator(path[0]);
    if (!first || leading_separator) {
      built[built_len++] = '/';
    }
    std::memcpy(built + built_len, p, n);
    built_len += n;
    built[built_len] = '\0';
    bool drive = first && !leading_separator && n == 2 && p[1] == ':';
    first = false;
    p = end;
    if (drive) {
      continue;
    }
    if (::mkdir(built, 0750) == 0 || errno == EEXIST || errno == EACCES) {
      continue;
    }
    int err = errno;
    switch (err) {
      case ENAMETOOLONG:
        error_message(run, "The directory name %s is too long", built);
        break;
      case ENOSPC:
        error_message(run, "No space left on the file system that will contain the directory %s",
                      built);
        break;
      case EROFS:
        error_message(run, "%s resides on a read-only file system", built);
        break;
      case EDQUOT:
        error_message(run, "Cannot create directory %s because you exceeded your quota", built);
        break;
      default:
        error_message(run, "Error creating directory %s", built);
        break;
    }
    std::free(built);
    return VORNE_WRITE_ERROR;
  }
  std::free(built);
  return VORNE_OK;
}

int file_time_get(const char *file_name, RunOptions *run, int64_t *out) {
  struct stat st;
  if (::stat(file_name, &st) != 0) {
    char text[128];
    plat_strerror(errno, text, sizeof text);
    warning_message(run, "Failed to get filetime: %s", text);
    return 1;
  }
  *out = static_cast<int64_t>(st.st_mtime);
  return 0;
}

void file_time_set(int64_t time, const char *file_name, RunOptions *) {
  if (time < 0) {
    return;  // unknown: the file keeps its own times
  }
  struct timeval times[2];
  times[0].tv_sec = static_cast<time_t>(time);
  times[0].tv_usec = 0;
  times[1] = times[0];
  ::utimes(file_name, times);  // a failure changes nothing worth reporting
}
