// option_handlers.cpp: what each option does to the settings once it has
// been found and its argument taken. A row that only stores its value is
// handled from its description in the table; the others name a handler
// here, grouped by area. Nothing here talks to the library: the stored
// settings become library options when a transfer is set up.
#include "tool/option_handlers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tool/cmdline.h"
#include "tool/config.h"
#include "tool/forms.h"
#include "tool/help.h"
#include "tool/messages.h"
#include "tool/params.h"
#include "tool/variables.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

// Turns the setter's success or failure into an option result. opt_ftp_pasv and an empty argument
// to opt_doh_url pass NULL, to leave the field without a text.
OptionResult store_text(char **field, const char *text) {
  return text_field_set(field, text) ? OPTION_OK : OPTION_NO_MEMORY;
}

// Callers parse into a local number within the same call. The value comes by pointer because C++
// does not fix the order in which arguments are evaluated: passed by value, it could be read
// before the parser has written it. After a failed parse the field keeps its old value.
OptionResult number_into(OptionResult r, const int32_t *value, int32_t *field) {
  if (r == OPTION_OK) {
    *field = *value;
  }
  return r;
}

// What a handler that several rows share reads from its row.
int32_t row_value(const OptionCall &c) { return c.spec->store.value; }
// The row holds a pointer to member, so one handler can serve several options that differ only in
// the field they fill.
char **row_text_field(const OptionCall &c, SectionOptions *s) {
  return &(s->*c.spec->store.field.text);
}

// Runs after the flag has been stored, so the second of the two options is the one refused,
// whichever order they come in.
OptionResult fail_check(RunOptions *run, SectionOptions *section) {
  if (section->fail_on_error && section->fail_with_body) {
    error_message(run, "You must select either --fail or --fail-with-body, not both.");
    return OPTION_BAD_USE;
  }
  return OPTION_OK;
}

// The UrlEntry list is filled through three cursors, so the n-th URL, the
// n-th output option and the n-th upload option meet in the same entry
// whatever order they come in.
enum class UrlSlot { Url, Output, RemoteName, Upload };

// Picks the slot's cursor, moves it past entries whose slot is taken, makes an entry when none is
// left, and fills it. With two outputs given before two URLs, the outputs make entries 1 and 2;
// the URL cursor then starts at the head of the list and fills the same two entries.
OptionResult url_slot_fill(SectionOptions *section, UrlSlot slot, const char *arg, bool on,
                           RunOptions *run) {
  UrlEntry **cursor;
  uint32_t flag;
  switch (slot) {
    case UrlSlot::Url:
      cursor = &section->url_get;
      flag = URL_FLAG_URL_SET;
      break;
    case UrlSlot::Upload:
      cursor = &section->url_upload;
      flag = URL_FLAG_UPLOAD_SET;
      break;
    // Output and RemoteName share one cursor and one flag, so an explicit name and a remote name
    // count as one series: the second of them belongs to the second URL.
    default:
      cursor = &section->url_out;
      flag = URL_FLAG_OUTFILE_SET;
      break;
  }
  if (!*cursor) {
    *cursor = section->url_list;
  }
  // The cursor may rest on the entry filled last or start again at the head of the list. Either is
  // fine, because the flags decide what is free.
  while (*cursor && ((*cursor)->flags & flag)) {
    *cursor = (*cursor)->next;
  }
  UrlEntry *entry = *cursor;
  if (!entry) {
    // Switching remote names off with no entry waiting and no default in force has nothing to
    // undo. With a default set by opt_remote_name_all, an entry is made to carry the exception.
    if (slot == UrlSlot::RemoteName && !on && section->default_url_flags == 0) {
      return OPTION_OK;
    }
    entry = url_entry_new(section);
    if (!entry) {
      return OPTION_NO_MEMORY;
    }
    *cursor = entry;
  }
  switch (slot) {
    case UrlSlot::Url:
      if (!text_field_set(&entry->url, arg)) {
        return OPTION_NO_MEMORY;
      }
      entry->flags |= URL_FLAG_URL_SET;
      return OPTION_OK;
    case UrlSlot::Output:
      if (arg[0] == '\0') {
        warning_message(run, "output file name has no length");
        return OPTION_BAD_USE;
      }
      if (!text_field_set(&entry->outfile, arg)) {
        return OPTION_NO_MEMORY;
      }
      // An explicit file name replaces a remote name setting that the entry may already carry.
      entry->flags &= ~URL_FLAG_REMOTE_NAME;
      entry->flags |= URL_FLAG_OUTFILE_SET;
      return OPTION_OK;
    case UrlSlot::RemoteName:
      text_field_set(&entry->outfile, nullptr);
      if (on) {
        entry->flags |= URL_FLAG_REMOTE_NAME;
      } else {
        entry->flags &= ~URL_FLAG_REMOTE_NAME;
      }
      // Set for the negated form too: the option has used its turn, and the next output option
      // goes to the following entry.
      entry->flags |= URL_FLAG_OUTFILE_SET;
      return OPTION_OK;
    case UrlSlot::Upload:
      // An empty argument also takes the slot. It marks its entry as having no upload, so a later
      // upload option pairs with the next URL, not with this one.
      entry->flags |= URL_FLAG_UPLOAD_SET;
      if (arg[0] == '\0') {
        entry->flags |= URL_FLAG_NO_UPLOAD;
        return OPTION_OK;
      }
      return text_field_set(&entry->infile, arg) ? OPTION_OK : OPTION_NO_MEMORY;
  }
  return OPTION_OK;
}

// Joins a piece onto a body collected from several options: "old&piece"
// ('&' left out when `separator` is 0). Pieces may hold NUL bytes.
OptionResult body_append(char **body, int64_t *size, const char *piece, size_t piece_len,
                         char separator) {
  // The first piece gets no separator. An empty piece still allocates one byte, so the body
  // becomes present with size 0, which differs from no body at all.
  if (!*body) {
    char *copy = static_cast<char *>(std::malloc(piece_len + 1));
    if (!copy) {
      return OPTION_NO_MEMORY;
    }
    std::memcpy(copy, piece, piece_len);
    copy[piece_len] = '\0';
    *body = copy;
    *size = static_cast<int64_t>(piece_len);
    return OPTION_OK;
  }
  // The stored size is used, not strlen, because a NUL byte inside the body would cut it short.
  size_t old_len = static_cast<size_t>(*size);
  size_t sep_len = separator ? 1 : 0;
  // Joining "a=1" and "b=2" with '&' takes 3 + 1 + 3 bytes and one more for the terminator; the
  // size stored is 7, without the terminator.
  char *joined = static_cast<char *>(std::malloc(old_len + sep_len + piece_len + 1));
  if (!joined) {
    return OPTION_NO_MEMORY;
  }
  std::memcpy(joined, *body, old_len);
  if (sep_len) {
    joined[old_len] = separator;
  }
  std::memcpy(joined + old_len + sep_len, piece, piece_len);
  joined[old_len + sep_len + piece_len] = '\0';
  // The old body goes only after the new one is complete, so when memory runs out the body and its
  // size stay as they were.
  std::free(*body);
  *body = joined;
  *size = static_cast<int64_t>(old_len + sep_len + piece_len);
  return OPTION_OK;
}

// Opens "@file" arguments: "-" is standard input. *opened tells the caller
// to close the stream.
FILE *open_at_file(const char *name, const char *mode, bool *opened) {
  if (std::strcmp(name, "-") == 0) {
    *opened = false;
    return stdin;
  }
  *opened = true;
  // *opened is true even when this returns NULL; callers must test the stream before they close
  // it. opt_write_out also uses the flag to choose the name it shows.
  return std::fopen(name, mode);
}


OptionResult set_proxy(SectionOptions *section, const char *arg, int32_t type) {
  if (!text_field_set(&section->proxy, arg)) {
    return OPTION_NO_MEMORY;
  }
  // Set only once the address is stored, so a failed copy does not leave the old proxy with a new
  // type.
  section->proxy_type = type;
  return OPTION_OK;
}

// opt_proto_redir passes the length of this list as a plain 4; the two have to change together.
const char *const kRedirectProtocols[] = {"http", "https", "ftp", "ftps"};

}  // namespace

// ---- URLs, outputs and uploads ----

OptionResult opt_url(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  return url_slot_fill(s, UrlSlot::Url, c.arg, true, run);
}

OptionResult opt_output(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  return url_slot_fill(s, UrlSlot::Output, c.arg, true, run);
}

OptionResult opt_remote_name(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  return url_slot_fill(s, UrlSlot::RemoteName, nullptr, c.on, run);
}

OptionResult opt_remote_name_all(const OptionCall &c, RunOptions *, SectionOptions *s) {
  s->default_url_flags = c.on ? URL_FLAG_REMOTE_NAME : 0;
  return OPTION_OK;
}

OptionResult opt_clobber(const OptionCall &c, RunOptions *, SectionOptions *s) {
  s->file_clobber_mode = c.on ? 2 : 1;
  return OPTION_OK;
}

OptionResult opt_upload_file(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  return url_slot_fill(s, UrlSlot::Upload, c.arg, true, run);
}

// ---- The request: body, query, form, method, headers, cookies, referer ----

OptionResult opt_data(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  // The row's kind decides where the piece comes from. URL-encoding gets the whole argument,
  // DATA_RAW takes a leading '@' literally, and the other kinds read the file named after '@'.
  // Whatever the source, the piece is then joined onto the one body.
  const char *arg = c.arg;
  int32_t kind = row_value(c);
  char *piece = nullptr;
  size_t piece_len = 0;
  OptionResult r = OPTION_OK;
  if (kind == DATA_URLENCODE) {
    r = data_urlencode_piece(run, arg, &piece, &piece_len);
  } else if (kind != DATA_RAW && arg[0] == '@') {
    const char *name = arg + 1;
    bool opened = false;
    if (kind == DATA_BINARY && std::strcmp(name, "-") == 0) {
      set_binary_mode(stdin);
    }
    FILE *file = open_at_file(name, kind == DATA_TEXT ? "r" : "rb", &opened);
    if (!file) {
      error_message(run, "Failed to open %s", name);
      return OPTION_READ_ERROR;
    }
    if (kind == DATA_TEXT) {
      r = file_read_text(file, &piece);
      // Text is measured up to its first NUL byte, while the other kinds take the length from the
      // reader and can carry NUL bytes.
      piece_len = piece ? std::strlen(piece) : 0;
    } else {
      r = file_read_all(file, &piece, &piece_len);
    }
    if (opened) {
      std::fclose(file);
    }
  } else {
    piece = strdup(arg);
    if (!piece) {
      return OPTION_NO_MEMORY;
    }
    piece_len = std::strlen(piece);
  }
  if (r != OPTION_OK) {
    std::free(piece);
    return r;
  }
  if (kind == DATA_JSON) {
    s->json_data = true;
  }
  // A file that yields no buffer counts as an empty piece, separator included: "a=1" followed by
  // it becomes "a=1&". JSON pieces are joined with nothing between them, so one document can be
  // spread over several options.
  r = body_append(&s->post_fields, &s->post_field_size, piece ? piece : "", piece_len,
                  kind == DATA_JSON ? '\0' : '&');
  // body_append has copied the bytes, so the piece is freed whether or not the joining worked.
  std::free(piece);
  return r;
}

// A leading '+' means the rest is added exactly as written: "+a%20b" adds "a%20b". Anything else
// goes through the same encoding as the URL-encoded data option.
OptionResult opt_url_query(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  const char *arg = c.arg;
  char *piece = nullptr;
  size_t piece_len = 0;
  if (arg[0] == '+') {
    piece = strdup(arg + 1);
    if (!piece) {
      return OPTION_NO_MEMORY;
    }
    piece_len = std::strlen(piece);
  } else {
    OptionResult r = data_urlencode_piece(run, arg, &piece, &piece_len);
    if (r != OPTION_OK) {
      return r;
    }
  }
  // The query has no stored size, so its length is measured each time; the local that body_append
  // updates is then dropped.
  int64_t size = s->query ? static_cast<int64_t>(std::strlen(s->query)) : 0;
  OptionResult r = body_append(&s->query, &size, piece ? piece : "", piece_len, '&');
  std::free(piece);
  return r;
}

// "--form" and "--form-string" (row value 1: the value taken literally).
OptionResult opt_form(const OptionCall &c, RunOptions *, SectionOptions *s) {
  if (form_option_parse(s, c.arg, &s->form_root, &s->form_current, row_value(c) != 0) != 0) {
    return OPTION_BAD_USE;
  }
  // The part is already in the form when the request kind is set. A true result from
  // request_kind_set means the kind was refused, which makes the option bad use.
  return request_kind_set(s, TOOL_REQUEST_MIMEPOST, &s->request_kind) ? OPTION_BAD_USE
                                                                       : OPTION_OK;
}

OptionResult opt_head(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // The negated form asks for a GET instead of leaving the kind alone. When the kind is refused,
  // neither of the two flags below changes.
  if (request_kind_set(s, c.on ? TOOL_REQUEST_HEAD : TOOL_REQUEST_GET, &s->request_kind)) {
    return OPTION_BAD_USE;
  }
  s->no_body = c.on;
  s->show_headers = c.on;
  return OPTION_OK;
}

// "--header" and "--proxy-header", into their row's list.
OptionResult opt_header(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  const char *arg = c.arg;
  // The row says which list is filled, so a file given to the proxy form ends up in the proxy
  // list.
  StringList **list = &(s->*c.spec->store.field.list);
  if (arg[0] != '@') {
    return list_append_checked(list, arg);
  }
  bool opened = false;
  FILE *file = open_at_file(arg + 1, "r", &opened);
  if (!file) {
    error_message(run, "Failed to open %s", arg + 1);
    return OPTION_READ_ERROR;
  }
  char *all = nullptr;
  size_t all_len = 0;
  OptionResult r = file_read_all(file, &all, &all_len);
  if (opened) {
    std::fclose(file);
  }
  // A file that yields no buffer adds no headers and still counts as success.
  if (r != OPTION_OK || !all) {
    std::free(all);
    return r;
  }
  // Split at CR and LF; every non-empty line becomes one header.
  char *line = all;
  // The loop goes one step past the data so that a last line without a newline is ended too. That
  // step writes at all[all_len], so the buffer must have room for one byte more than its length.
  // "A: 1", CR, LF, "B: 2" gives two headers; the empty stretch between CR and LF is passed over.
  for (size_t i = 0; i <= all_len && r == OPTION_OK; ++i) {
    if (i == all_len || all[i] == '\r' || all[i] == '\n') {
      all[i] = '\0';
      if (*line) {
        r = list_append_checked(list, line);
      }
      line = all + i + 1;
    }
  }
  std::free(all);
  return r;
}

OptionResult opt_cookie(const OptionCall &c, RunOptions *, SectionOptions *s) {
  const char *arg = c.arg;
  // Tested before the '=' so that "@a=b" names the file "a=b", whereas "a=b" alone is a cookie.
  // request_text_check repeats this distinction and must stay in step with it.
  if (arg[0] == '@') {
    return list_append_checked(&s->cookie_files, arg + 1);
  }
  if (std::strchr(arg, '=')) {
    return list_append_checked(&s->cookies, arg);
  }
  return list_append_checked(&s->cookie_files, arg);
}

// "page;auto" stores "page" and turns the automatic referer on; ";auto" alone turns it on with no
// text. Without ";auto" the automatic referer is turned off again, so the last option given
// decides both settings.
OptionResult opt_referer(const OptionCall &c, RunOptions *, SectionOptions *s) {
  const char *arg = c.arg;
  const char *automatic = std::strstr(arg, ";auto");
  s->auto_referer = automatic != nullptr;
  size_t len = automatic ? static_cast<size_t>(automatic - arg) : std::strlen(arg);
  std::free(s->referer);
  s->referer = nullptr;
  // An empty text leaves no referer at all; the one from an earlier option has already been freed.
  if (len == 0) {
    return OPTION_OK;
  }
  s->referer = strndup(arg, len);
  return s->referer ? OPTION_OK : OPTION_NO_MEMORY;
}

// ---- Ranges, times, limits and ports ----

OptionResult opt_continue_at(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // Both forms write all three fields, so a later option fully replaces an earlier one. Here 0 is
  // only a filler, since the offset is to come from what is already there.
  if (std::strcmp(c.arg, "-") == 0) {
    s->resume_from_current = true;
    s->resume_from = 0;
    s->use_resume = true;
    return OPTION_OK;
  }
  int64_t offset = 0;
  OptionResult r = offset_parse_nonneg(c.arg, &offset);
  if (r != OPTION_OK) {
    return r;
  }
  s->resume_from = offset;
  s->resume_from_current = false;
  s->use_resume = true;
  return OPTION_OK;
}

OptionResult opt_range(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  const char *arg = c.arg;
  // A lone number such as "500" is completed to "500-". "500,600" also lands here, because it has
  // no dash; the parser stops at the comma and the option is refused. "-500" and "0-99" go on to
  // the check below.
  if (char_is_digit(arg[0]) && !std::strchr(arg, '-')) {
    const char *end = nullptr;
    int64_t start = 0;
    if (tool_offset_parse(arg, &end, 10, &start) != TOOL_OFFSET_OK || *end != '\0') {
      warning_message(run, "unsupported range point");
      return OPTION_BAD_USE;
    }
    warning_message(run,
                    "A specified range MUST include at least one dash (-). Appending one for you");
    char *text = vorn_aprintf("%lld-", static_cast<long long>(start));
    if (!text) {
      return OPTION_NO_MEMORY;
    }
    OptionResult r = store_text(&s->range, text);
    // The text came from the library's own printf, so it is given back through the library's free,
    // whatever store_text returned.
    vorn_free(text);
    return r;
  }
  // A strange character brings one warning and no more: the text is stored unchanged and the
  // server is left to judge it.
  for (const char *p = arg; *p; ++p) {
    if (!char_is_digit(*p) && *p != '-' && *p != ',') {
      warning_message(run,
                      "Invalid character is found in given range. A specified range MUST "
                      "have only digits in 'start'-'stop'. The server's response to this "
                      "request is uncertain.");
      break;
    }
  }
  return store_text(&s->range, arg);
}

OptionResult opt_time_cond(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  const char *arg = c.arg;
  // The sign picks the condition and is cut off before the rest is read. With no sign the
  // condition is the same as for '+', and the whole argument is kept.
  switch (arg[0]) {
    case '-':
      s->time_cond = VORN_TIMECOND_IFUNMODSINCE;
      ++arg;
      break;
    case '=':
      s->time_cond = VORN_TIMECOND_LASTMOD;
      ++arg;
      break;
    case '+':
      s->time_cond = VORN_TIMECOND_IFMODSINCE;
      ++arg;
      break;
    default:
      s->time_cond = VORN_TIMECOND_IFMODSINCE;
      break;
  }
  time_t now = std::time(nullptr);
  // The argument is tried as a date first and as a file name second, so a file whose name reads as
  // a date is not looked up.
  time_t when = vorn_getdate(arg, &now);
  if (when == static_cast<time_t>(-1)) {
    struct stat st;
    if (stat(arg, &st) == 0) {
      when = st.st_mtime;
    } else {
      // An argument that is neither date nor file is not a failure: the condition is switched off
      // and the run goes on. The value stored below is then -1, with no condition to use it.
      s->time_cond = VORN_TIMECOND_NONE;
      warning_message(run,
                      "Illegal date format for -z, --time-cond (and not a file name). "
                      "Disabling time condition. See vorn_getdate(3) for valid date syntax.");
    }
  }
  s->time_cond_value = static_cast<int64_t>(when);
  return OPTION_OK;
}

OptionResult opt_max_redirs(const OptionCall &c, RunOptions *, SectionOptions *s) {
  int32_t n = 0;
  OptionResult r = number_parse(c.arg, &n);
  // -1 is the only negative number let through; -2 is refused and the field keeps its value.
  if (r == OPTION_OK && n < -1) {
    return OPTION_BAD_NUMBER;
  }
  return number_into(r, &n, &s->max_redirs);
}

OptionResult opt_limit_rate(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  int64_t rate = 0;
  OptionResult r = size_with_unit_parse(run, c.arg, "rate", &rate);
  if (r == OPTION_OK) {
    // One rate limits both directions. After a failed parse neither changes.
    s->send_per_second = rate;
    s->recv_per_second = rate;
  }
  return r;
}

OptionResult opt_max_filesize(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  int64_t size = 0;
  OptionResult r = size_with_unit_parse(run, c.arg, "max-filesize", &size);
  if (r == OPTION_OK) {
    s->max_filesize = size;
  }
  return r;
}

// A speed limit without a time, or a time without a limit, gets the other's
// default.
OptionResult opt_speed_limit(const OptionCall &c, RunOptions *, SectionOptions *s) {
  int32_t n = 0;
  OptionResult r = number_into(number_parse_nonneg(c.arg, &n), &n, &s->low_speed_limit);
  // Zero counts as not given. A limit of 1000 alone therefore gets a time of 30 seconds, and so
  // does one that follows an explicit time of 0.
  if (r == OPTION_OK && s->low_speed_time == 0) {
    s->low_speed_time = 30;
  }
  return r;
}

OptionResult opt_speed_time(const OptionCall &c, RunOptions *, SectionOptions *s) {
  int32_t n = 0;
  OptionResult r = number_into(number_parse_nonneg(c.arg, &n), &n, &s->low_speed_time);
  // The counterpart of the default in opt_speed_limit: a time given alone watches for less than 1
  // byte per second. A limit stored earlier is kept.
  if (r == OPTION_OK && s->low_speed_limit == 0) {
    s->low_speed_limit = 1;
  }
  return r;
}

// Turns a count per unit into the least time from one transfer's start to the next, which
// serial_run applies. "2/m" gives 60000 / 2 = 30000 ms, "3/s" gives 333 ms with the fraction
// dropped, and "10" without a unit counts per hour, giving 360000 ms.
OptionResult opt_rate(const OptionCall &c, RunOptions *run, SectionOptions *) {
  const char *arg = c.arg;
  const char *slash = std::strchr(arg, '/');
  size_t count_len = slash ? static_cast<size_t>(slash - arg) : std::strlen(arg);
  // At most 25 characters fit in count_text beside its terminator; this test is what keeps the
  // copy below within bounds.
  if (count_len > 25) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  char count_text[26];
  std::memcpy(count_text, arg, count_len);
  count_text[count_len] = '\0';
  int32_t count = 0;
  OptionResult r = number_parse(count_text, &count);
  if (r != OPTION_OK) {
    return r;
  }
  if (count < 1) {
    return OPTION_BAD_USE;
  }
  int32_t unit_ms = 3600000;
  if (slash) {
    // Only the first letter after the slash is read, so "2/min" means the same as "2/m". A slash
    // with nothing after it falls to the default and is refused.
    switch (slash[1]) {
      case 's':
        unit_ms = 1000;
        break;
      case 'm':
        unit_ms = 60000;
        break;
      case 'h':
        unit_ms = 3600000;
        break;
      case 'd':
        unit_ms = 86400000;
        break;
      default:
        error_message(run, "unsupported --rate unit");
        return OPTION_BAD_USE;
    }
  }
  // A larger count would divide down to 0, which serial_run takes as no rate at all: 2000/s would
  // be 1000 / 2000 = 0. The highest rate accepted, 1000/s, gives 1 ms.
  if (count > unit_ms) {
    return OPTION_NUMBER_TOO_LARGE;
  }
  run->ms_per_transfer = unit_ms / count;
  return OPTION_OK;
}

OptionResult opt_parallel_max(const OptionCall &c, RunOptions *run, SectionOptions *) {
  int32_t n = 0;
  OptionResult r = number_parse_nonneg(c.arg, &n);
  if (r == OPTION_OK) {
    // Values above 300 become 300 and 0 becomes 50, so the result is from 1 to 300 and fits the
    // 16-bit field.
    run->parallel_max = static_cast<uint16_t>(n > 300 ? 300 : (n < 1 ? 50 : n));
  }
  return r;
}

// Stores the first port and how many ports may be tried from there: "4000" gives 4000 and 1,
// "4000-4010" gives 4000 and 11. Blanks around the dash are allowed.
OptionResult opt_local_port(const OptionCall &c, RunOptions *, SectionOptions *s) {
  const char *arg = c.arg;
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  long first = std::strtol(arg, &end, 10);
  if (end == arg || errno != 0 || first < 0 || first >= 65536) {
    return OPTION_BAD_USE;
  }
  const char *p = end;
  while (char_is_blank(*p)) {
    ++p;
  }
  if (*p != '-') {
    // Anything after the first number that does not start a range is ignored.
    s->local_port = static_cast<int32_t>(first);
    s->local_port_range = 1;
    return OPTION_OK;
  }
  ++p;
  while (char_is_blank(*p)) {
    ++p;
  }
  // Six characters and a terminator. That is one digit more than 65535 needs, so a longer number
  // without leading zeros is cut to at least 100000 and still refused.
  char second_text[7] = {0};
  size_t n = 0;
  while (n < 6 && p[n] && p[n] != ' ' && p[n] != '\t') {
    second_text[n] = p[n];
    ++n;
  }
  int32_t second = 0;
  // The last test refuses a falling range: 4010-4000 gives -9. Equal ends give 1, the same as a
  // single port. Nothing has been stored yet when the option is refused here.
  if (n == 0 || number_parse_nonneg(second_text, &second) != OPTION_OK || second >= 65536 ||
      second - first + 1 < 1) {
    return OPTION_BAD_USE;
  }
  s->local_port = static_cast<int32_t>(first);
  s->local_port_range = static_cast<int32_t>(second - first + 1);
  return OPTION_OK;
}

// ---- Authentication ----

OptionResult opt_anyauth(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // Replaces every method chosen so far, while the bearer and signature options below add theirs
  // to the set. The negated form changes nothing.
  if (c.on) {
    s->auth_types = TOOL_AUTH_ANY;
  }
  return OPTION_OK;
}

OptionResult opt_oauth2_bearer(const OptionCall &c, RunOptions *, SectionOptions *s) {
  if (!text_field_set(&s->oauth_bearer, c.arg)) {
    return OPTION_NO_MEMORY;
  }
  s->auth_types |= TOOL_AUTH_BEARER;
  return OPTION_OK;
}

OptionResult opt_aws_sigv4(const OptionCall &c, RunOptions *, SectionOptions *s) {
  s->auth_types |= TOOL_AUTH_AWS_SIGV4;
  return store_text(&s->aws_sigv4, c.arg);
}

// Both flags follow the option, so the negated form also ends any following of redirects that an
// earlier option asked for.
OptionResult opt_location_trusted(const OptionCall &c, RunOptions *, SectionOptions *s) {
  s->follow_location = c.on;
  s->unrestricted_auth = c.on;
  return OPTION_OK;
}

OptionResult opt_delegation(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  // This handler has no failure of its own: whatever the parser makes of the word is stored and
  // the option succeeds. opt_ftp_method works the same way.
  s->gssapi_delegation = delegation_parse(run, c.arg);
  return OPTION_OK;
}

// "--tlsauthtype" and "--proxy-tlsauthtype": stored, but only SRP is known.
OptionResult opt_tlsauthtype(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // The text is stored before it is checked, so the field holds it even when the option is
  // refused. The comparison ignores case: "srp" passes too.
  OptionResult r = store_text(row_text_field(c, s), c.arg);
  if (r == OPTION_OK && !vorn_strcase_equal(c.arg, "SRP")) {
    return OPTION_NOT_BUILT_IN;
  }
  return r;
}

// ---- Proxies ----

OptionResult opt_proxy(const OptionCall &c, RunOptions *, SectionOptions *s) {
  if (!text_field_set(&s->proxy, c.arg)) {
    return OPTION_NO_MEMORY;
  }
  // Keeps the HTTP/2 choice whichever of the two options comes first. Any other type, such as one
  // left by an earlier opt_proxy_of_type, goes back to plain HTTP.
  if (s->proxy_type != VORNPROXY_HTTPS2) {
    s->proxy_type = VORNPROXY_HTTP;
  }
  return OPTION_OK;
}

OptionResult opt_proxy_of_type(const OptionCall &c, RunOptions *, SectionOptions *s) {
  return set_proxy(s, c.arg, row_value(c));
}

OptionResult opt_proxy_http2(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // The negated form does not take back an HTTP/2 choice made earlier; the type stays as it is.
  if (c.on) {
    s->proxy_type = VORNPROXY_HTTPS2;
  }
  return OPTION_OK;
}

// ---- Protocols, versions and where to connect ----

OptionResult opt_proto(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  s->proto_present = true;
  return proto_list_parse(run, library_protocols(), library_protocol_count(), &s->proto_list,
                          c.arg);
}

OptionResult opt_proto_redir(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  s->proto_redir_present = true;
  // Any failure of the parser is reported as bad use here, while opt_proto passes the parser's own
  // result on.
  if (proto_list_parse(run, kRedirectProtocols, 4, &s->proto_redir_list, c.arg) != OPTION_OK) {
    return OPTION_BAD_USE;
  }
  return OPTION_OK;
}

OptionResult opt_proto_default(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // A protocol that turns out to be unknown has been stored by then; only the result tells the
  // caller about it.
  OptionResult r = store_text(&s->proto_default, c.arg);
  return r != OPTION_OK ? r : proto_check_known(c.arg);
}

OptionResult opt_http_version(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  http_version_set(run, s, row_value(c));
  return OPTION_OK;
}

OptionResult opt_unix_socket(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // Both kinds of socket share one path field, so the flag is written each time to match the path
  // stored last.
  s->abstract_unix_socket = row_value(c) != 0;
  return store_text(&s->unix_socket_path, c.arg);
}

OptionResult opt_doh_url(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // An empty argument is stored as NULL, which drops the URL that an earlier option gave.
  return store_text(&s->doh_url, *c.arg ? c.arg : nullptr);
}

// ---- TLS and SSH ----

OptionResult opt_ssl(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  s->ftp_ssl = c.on;
  if (c.on) {
    warning_message(run, "--ssl is an insecure option, consider --ssl-reqd instead");
  }
  return OPTION_OK;
}

// "--cert" and "--proxy-cert": the certificate, and its password when given.
OptionResult opt_cert(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // A row describes a single field, the certificate's, so the password field that goes with it has
  // to be picked by the option's code.
  char **password = c.code == kOptProxyCert ? &s->proxy_key_passwd : &s->key_passwd;
  return cert_option_parse(c.arg, row_text_field(c, s), password) ? OPTION_OK
                                                                  : OPTION_NO_MEMORY;
}

OptionResult opt_engine(const OptionCall &c, RunOptions *, SectionOptions *s) {
  OptionResult r = store_text(&s->engine, c.arg);
  // "list", in any case, asks for the engines to be shown instead of naming one. The special
  // result passes that request to the caller.
  if (r == OPTION_OK && vorn_strcase_equal(c.arg, "list")) {
    return OPTION_ENGINES_REQUESTED;
  }
  return r;
}

OptionResult opt_hostpubmd5(const OptionCall &c, RunOptions *, SectionOptions *s) {
  OptionResult r = store_text(&s->host_pubmd5, c.arg);
  // An MD5 digest is 16 bytes, written as 32 hex digits. Only the length is checked, not whether
  // the characters are hex digits.
  if (r == OPTION_OK && std::strlen(c.arg) != 32) {
    return OPTION_BAD_USE;
  }
  return r;
}

// ---- FTP ----

OptionResult opt_ftp_pasv(const OptionCall &, RunOptions *, SectionOptions *s) {
  // Passive mode is the lack of an ftp_port text, so this option works by clearing the field.
  return store_text(&s->ftp_port, nullptr);
}

OptionResult opt_ftp_method(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  s->ftp_file_method = ftp_method_parse(run, c.arg);
  return OPTION_OK;
}

OptionResult opt_ftp_ssl_ccc(const OptionCall &c, RunOptions *, SectionOptions *s) {
  s->ftp_ssl_ccc = c.on;
  // The default mode fills in only when none was chosen, so a mode set by opt_ftp_ssl_ccc_mode
  // survives in either order.
  if (s->ftp_ssl_ccc_mode == 0) {
    s->ftp_ssl_ccc_mode = 1;
  }
  return OPTION_OK;
}

OptionResult opt_ftp_ssl_ccc_mode(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  s->ftp_ssl_ccc = true;
  s->ftp_ssl_ccc_mode = ftp_ccc_mode_parse(run, c.arg);
  return OPTION_OK;
}

OptionResult opt_quote(const OptionCall &c, RunOptions *, SectionOptions *s) {
  const char *arg = c.arg;
  // The sign chooses the list and is cut off: "-DELE a" stores "DELE a" among the commands for
  // afterwards. Within each list the commands are added one by one as the options come.
  if (arg[0] == '+') {
    return list_append_checked(&s->prequote, arg + 1);
  }
  if (arg[0] == '-') {
    return list_append_checked(&s->postquote, arg + 1);
  }
  return list_append_checked(&s->quote, arg);
}

// ---- Trace, messages and output ----

// "--trace" and "--trace-ascii" (the row value is the TraceKind).
OptionResult opt_trace(const OptionCall &c, RunOptions *run, SectionOptions *) {
  int32_t kind = row_value(c);
  if (!text_field_set(&run->trace_file, c.arg)) {
    return OPTION_NO_MEMORY;
  }
  // The warning appears only when the kind changes. Repeating the same option replaces the file
  // name without a word.
  if (kind == TRACE_BINARY &&
      (run->trace_kind == TRACE_ASCII || run->trace_kind == TRACE_PLAIN)) {
    warning_message(run, "--trace overrides an earlier trace/verbose option");
  } else if (kind == TRACE_ASCII &&
             (run->trace_kind == TRACE_BINARY || run->trace_kind == TRACE_PLAIN)) {
    warning_message(run, "--trace-ascii overrides an earlier trace/verbose option");
  }
  run->trace_kind = kind;
  return OPTION_OK;
}

OptionResult opt_verbose(const OptionCall &c, RunOptions *run, SectionOptions *) {
  // The negated form ends tracing of any kind, also one started by opt_trace. The trace file name
  // is left as it was.
  if (!c.on) {
    run->trace_kind = TRACE_NONE;
    return OPTION_OK;
  }
  // Takes the place of any file name that opt_trace stored, since both options share this field.
  if (!text_field_set(&run->trace_file, "%")) {
    return OPTION_NO_MEMORY;
  }
  if (run->trace_kind == TRACE_BINARY || run->trace_kind == TRACE_ASCII) {
    warning_message(run, "-v, --verbose overrides an earlier trace/verbose option");
  }
  run->trace_kind = TRACE_PLAIN;
  return OPTION_OK;
}

OptionResult opt_trace_config(const OptionCall &c, RunOptions *run, SectionOptions *) {
  // strtok_r writes terminators into the text it splits, so it works on a copy and the argument
  // stays whole.
  char *copy = strdup(c.arg);
  if (!copy) {
    return OPTION_NO_MEMORY;
  }
  OptionResult r = OPTION_OK;
  char *save = nullptr;
  for (char *word = strtok_r(copy, ", \t", &save); word; word = strtok_r(nullptr, ", \t", &save)) {
    const char *name = word;
    bool on = true;
    // A word without a sign means on. "ids,-time" thus turns the ids on and the times off.
    if (*name == '+' || *name == '-') {
      on = *name == '+';
      ++name;
    }
    if (vorn_strcase_equal(name, "ids")) {
      run->trace_ids = on;
      continue;
    }
    if (vorn_strcase_equal(name, "time")) {
      run->trace_time = on;
      continue;
    }
    // Sets both of the tool's own switches and then, unlike "ids" and "time", goes on to the
    // library with its sign still attached.
    if (vorn_strcase_equal(name, "all")) {
      run->trace_ids = on;
      run->trace_time = on;
    }
    // The library keeps no trace areas, but it is told all the same.
    if (vorn_global_trace(word) != VORNE_OK) {
      r = OPTION_NO_MEMORY;
      break;
    }
  }
  std::free(copy);
  return r;
}

OptionResult opt_stderr(const OptionCall &c, RunOptions *run, SectionOptions *) {
  // A file that cannot be opened has been warned about there, with the stream unchanged, so the
  // option still counts as success and the run goes on.
  message_stream_set(run, c.arg);
  return OPTION_OK;
}

// The short form "-N" always turns buffering off; the long form is named
// for buffering itself.
OptionResult opt_buffer(const OptionCall &c, RunOptions *, SectionOptions *s) {
  // "--no-buffer" arrives with on false and gives true; "--buffer" gives false. For "-N" the on
  // value is not looked at.
  s->no_buffer = c.is_short ? true : !c.on;
  return OPTION_OK;
}

OptionResult opt_write_out(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  const char *arg = c.arg;
  if (arg[0] != '@') {
    return store_text(&s->write_out, arg);
  }
  const char *name = arg + 1;
  bool opened = false;
  FILE *file = open_at_file(name, "r", &opened);
  const char *shown = opened ? name : "<stdin>";
  if (!file) {
    error_message(run, "Failed to open %s", shown);
    return OPTION_READ_ERROR;
  }
  char *text = nullptr;
  OptionResult r = file_read_text(file, &text);
  if (opened) {
    std::fclose(file);
  }
  if (r != OPTION_OK) {
    return r;
  }
  // The buffer that was read becomes the section's own text without another copy. The earlier text
  // is freed only now, so a failed read leaves it in place.
  std::free(s->write_out);
  s->write_out = text;
  // An empty file is worth a warning but no failure: the empty format has already replaced the old
  // one.
  if (!text || !*text) {
    warning_message(run, "Failed to read %s", shown);
  }
  return OPTION_OK;
}

OptionResult opt_progress_bar(const OptionCall &c, RunOptions *run, SectionOptions *) {
  run->progress_mode = c.on ? 1 : 0;
  return OPTION_OK;
}

// ---- The run: outputs instead of transfers, more options, sections ----

OptionResult opt_help(const OptionCall &c, RunOptions *run, SectionOptions *) {
  if (!c.on) {
    return OPTION_OK;
  }
  // The argument after this one, when there is one, is remembered as the category to show.
  if (c.next && !text_field_set(&run->help_category, c.next)) {
    return OPTION_NO_MEMORY;
  }
  // Not a failure but a request: the caller sees from the result that it should print help instead
  // of running transfers. The version, manual and engine list results work the same way.
  return OPTION_HELP_REQUESTED;
}

OptionResult opt_manual(const OptionCall &c, RunOptions *run, SectionOptions *) {
  if (!c.on) {
    return OPTION_OK;
  }
  warning_message(run, "built-in manual was disabled at build-time");
  return OPTION_MANUAL_REQUESTED;
}

OptionResult opt_version(const OptionCall &c, RunOptions *, SectionOptions *) {
  return c.on ? OPTION_VERSION_REQUESTED : OPTION_OK;
}

OptionResult opt_config(const OptionCall &c, RunOptions *run, SectionOptions *) {
  if (config_file_read(c.arg, run) != 0) {
    // A too-deep nesting was reported once where it was found; the
    // enclosing files stop quietly.
    if (!(config_nesting_failed() && config_depth() > 0)) {
      error_message(run, "cannot read config from '%s'", c.arg);
    }
    return OPTION_READ_ERROR;
  }
  return OPTION_OK;
}

OptionResult opt_next(const OptionCall &, RunOptions *, SectionOptions *) {
  // Nothing is stored here; starting the new section is left to the caller, which sees the request
  // in the result.
  return OPTION_NEXT_SECTION;
}

OptionResult opt_variable(const OptionCall &c, RunOptions *run, SectionOptions *) {
  return variable_set(run, c.arg);
}

// ---- Options that only report something ----

namespace {

// One row per option that has no effect beyond a message. The result is separate from the kind of
// message, so a warning can still end in a refusal, as the last row does.
struct Report {
  OptionCode code;
  bool is_error;  // an error message, else a warning
  const char *text;
  OptionResult result;
};
// The kind of message matters under silent: an error still appears when show_error is set, a
// warning does not.
constexpr Report kReports[] = {
    {kOptNoNpn, false, "--npn is no longer supported", OPTION_OK},
    {kOptTestEvent, false, "--test-event is ignored unless a debug build", OPTION_OK},
    {kOptSslv2, false, "Ignores instruction to use SSLv2", OPTION_OK},
    {kOptSslv3, false, "Ignores instruction to use SSLv3", OPTION_OK},
    {kOptMetalink, true, "--metalink is disabled", OPTION_BAD_USE},
    {kOptLibvorn, false, "--libvorn option was disabled at build-time", OPTION_UNKNOWN},
};

}  // namespace

OptionResult opt_report(const OptionCall &c, RunOptions *run, SectionOptions *) {
  for (const Report &report : kReports) {
    if (report.code == c.code) {
      if (report.is_error) {
        error_message(run, "%s", report.text);
      } else {
        warning_message(run, "%s", report.text);
      }
      return report.result;
    }
  }
  // An option sent here without a row of its own is accepted without any message.
  return OPTION_OK;
}

// ---- Rows handled from their description ----

namespace {

// Most features map to one flag of the library. Decoding is present when any one of three
// decompressors is; HTTP/2 to a proxy needs both HTTPS proxy and HTTP/2 support.
bool feature_present(Feature feature) {
  switch (feature) {
    case FEATURE_NONE:
      return true;
    case FEATURE_SSL:
      return g_features.ssl;
    case FEATURE_TLS_SRP:
      return g_features.tls_srp;
    case FEATURE_SPNEGO:
      return g_features.spnego;
    case FEATURE_NTLM:
      return g_features.ntlm;
    case FEATURE_NTLM_WB:
      return g_features.ntlm_wb;
    case FEATURE_DECODING:
      return g_features.libz || g_features.brotli || g_features.zstd;
    case FEATURE_HTTP2:
      return g_features.http2;
    case FEATURE_HTTP3:
      return g_features.http3;
    case FEATURE_HTTPS_PROXY_HTTP2:
      return g_features.https_proxy && g_features.http2;
    case FEATURE_ALT_SVC:
      return g_features.alt_svc;
    case FEATURE_HSTS:
      return g_features.hsts;
    case FEATURE_ASYNC_DNS:
      // Never present in this tool, whatever the library reports.
      return false;
  }
  return false;
}

// A flag lives either in the run or in the section, and the two need different pointer-to-member
// types. The field's type tells which one is filled in; reading the other would be wrong.
bool *flag_field(const FieldRef &f, RunOptions *run, SectionOptions *s) {
  return f.type == FIELD_RUN_FLAG ? &(run->*f.run_flag) : &(s->*f.flag);
}

// Stores the row's value as its description says, or calls its handler.
OptionResult store_described(const OptionCall &c, RunOptions *run, SectionOptions *s) {
  const OptionStore &st = c.spec->store;
  const FieldRef &f = st.field;
  int32_t n = 0;
  switch (st.kind) {
    case STORE_SPECIAL:
      return st.handler(c, run, s);
    case STORE_IGNORED:
      return OPTION_OK;
    case STORE_FLAG:
      *flag_field(f, run, s) = c.on;
      break;
    case STORE_FLAG_INVERTED:
      *flag_field(f, run, s) = !c.on;
      break;
    // Sets the flag for the negated form too, since c.on is not looked at.
    case STORE_FLAG_ON:
      s->*f.flag = true;
      break;
    case STORE_BITS: {
      uint32_t bits = static_cast<uint32_t>(st.value);
      // Only the row's own bits change: with 0101 stored and 0010 in the row, on gives 0111, and
      // off then gives 0101 again.
      s->*f.bits = c.on ? (s->*f.bits | bits) : (s->*f.bits & ~bits);
      break;
    }
    case STORE_VALUE:
      s->*f.number = st.value;
      break;
    case STORE_TEXT:
      return store_text(&(s->*f.text), c.arg);
    case STORE_LIST:
      return list_append_checked(&(s->*f.list), c.arg);
    case STORE_SECONDS:
      return number_into(seconds_parse_ms(c.arg, &n), &n, &(s->*f.number));
    case STORE_COUNT:
      return number_into(number_parse_nonneg(c.arg, &n), &n, &(s->*f.number));
    case STORE_COUNT_UP_TO:
      // The row's value is the upper limit in this kind and the next, the number stored in
      // STORE_VALUE, and a bit mask in STORE_BITS.
      return number_into(number_parse_nonneg_max(c.arg, st.value, &n), &n, &(s->*f.number));
    case STORE_OCTAL_UP_TO:
      return number_into(number_parse_octal_max(c.arg, st.value, &n), &n, &(s->*f.number));
    case STORE_TLS_MAX:
      return number_into(tls_max_parse(c.arg, &n), &n, &(s->*f.number));
  }
  // Only the flag, bit and fixed-value kinds get here; the others, special handlers included, have
  // returned. A row marked for the fail check must therefore be one of these kinds.
  return (st.marks & OPT_FAIL_CHECK) ? fail_check(run, s) : OPTION_OK;
}

// Texts that go into the request line or a header line as they are: a CR or
// LF in one would let it add lines of its own to the request, so the option
// is refused before any transfer starts. Header files ("@file") are split
// into lines, and a cookie option without '=' names a file.
OptionResult request_text_check(const OptionCall &c, RunOptions *run) {
  const char *a = c.arg;
  if (!a || !(c.spec->store.marks & OPT_REQUEST_TEXT)) {
    return OPTION_OK;
  }
  if ((c.code == kOptHeader || c.code == kOptProxyHeader) && a[0] == '@') {
    return OPTION_OK;
  }
  // Follows the same split as opt_cookie: only an argument that will be stored as cookie text is
  // checked.
  if (c.code == kOptCookie && (a[0] == '@' || !std::strchr(a, '='))) {
    return OPTION_OK;
  }
  if (!std::strpbrk(a, "\r\n")) {
    return OPTION_OK;
  }
  error_message(run, "--%s: CR or LF in the text would add lines to the request",
                c.spec->long_name);
  return OPTION_BAD_USE;
}

}  // namespace

// Checks the option, stores it and then blanks a credential. The first failure skips the storing,
// but the blanking at the end is still reached.
OptionResult option_handle(const OptionCall &call, RunOptions *run, SectionOptions *section) {
  // "-*" and "-$" (the first half of a letter code alone) do nothing.
  if (call.code != option_code_of(call.spec)) {
    return OPTION_OK;
  }
  const OptionStore &st = call.spec->store;
  bool lacking = !feature_present(st.feature);
  // A row with this mark is accepted without effect or message when its feature is lacking, where
  // other rows would be refused.
  bool skipped = lacking && (st.marks & OPT_SKIP_WITHOUT_FEATURE) != 0;
  // Comes before the feature test, so a CR or LF is refused even in an option that would otherwise
  // be skipped.
  OptionResult r = request_text_check(call, run);
  // Only the positive form is refused; the negated form of an option whose feature is lacking goes
  // on to be stored.
  if (r == OPTION_OK && lacking && !skipped && call.on) {
    r = OPTION_NOT_BUILT_IN;
  }
  if (r == OPTION_OK && !skipped) {
    r = store_described(call, run, section);
  }
  // Has to follow the storing, because the handlers still read the argument. It is done after a
  // refusal as well, since the text is in the process list either way.
  if (call.raw && (st.marks & OPT_CREDENTIAL)) {
    // The copy is taken; what the process list shows is blanked.
    argument_blank(call.raw);
  }
  return r;
}
