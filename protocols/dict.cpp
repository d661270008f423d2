// dict.cpp: the DICT handler. The whole request goes out at once from the
// do operation; the answer is then read until the server closes.
#include "protocols/dict.h"

#include <cstring>
#include <string_view>

#include "engine/handlers.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/conncache.h"
#include "protocols/send_all.h"
#include "util/escape.h"
#include "util/growbuf.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/text.h"

namespace {

constexpr size_t kEscapedWordCap = 10000;
constexpr char kClientLine[] = "CLIENT libvorn 8.5.0\r\n";

bool needs_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '\'' || c == '"' || c == '\\';
}

// True when path starts with one of the prefixes, ASCII case ignored.
bool has_prefix(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (path.size() >= p.size() && vorn_strcase_equal_n(path.data(), p.data(), p.size())) {
      return true;
    }
  }
  return false;
}

// The next ':'-separated field of *rest; an empty or absent one is `fallback`.
std::string_view take_field(std::string_view *rest, std::string_view fallback) {
  size_t colon = rest->find(':');
  std::string_view field = rest->substr(0, colon);
  *rest = colon == std::string_view::npos ? std::string_view{} : rest->substr(colon + 1);
  return field.empty() ? fallback : field;
}

VornCode trace_sent(TransferHandle *x, const char *piece, size_t len) {
  debug_output(x, VORN_DEBUG_DATA_OUT, piece, len);
  return VORNE_OK;
}

VornCode dict_do(TransferHandle *x, bool *done) {
  *done = true;
  char *path = nullptr;
  // Control bytes would let the URL write lines of its own.
  VornCode rc = percent_decode(x->up.path ? x->up.path : "/", 0, &path, nullptr,
                               UNESCAPE_REJECT_CONTROL);
  if (rc != VORNE_OK) {
    return rc;
  }
  char *request = nullptr;
  rc = dict_build_request(path, &request);
  mem_free(path);
  if (rc != VORNE_OK) {
    return rc;
  }
  rc = send_all_blocking(x, request, std::strlen(request), trace_sent);
  mem_free(request);
  if (rc != VORNE_OK) {
    error_report(x, "Failed sending DICT request");
    return rc;
  }
  // The answer ends with the connection: it cannot carry another request.
  conn_mark_close(x->conn, CONN_CLOSE);
  transfer_setup_io(x, 0, -1, false, -1);
  return VORNE_OK;
}

}  // namespace

char *dict_word_escape(const char *word) {
  GrowBuffer buf;
  growbuf_init(&buf, kEscapedWordCap);
  if (growbuf_append(&buf, "", 0) != VORNE_OK) {
    return nullptr;
  }
  for (const char *p = word; *p; ++p) {
    if (needs_escape(static_cast<unsigned char>(*p)) && growbuf_append(&buf, "\\", 1) != VORNE_OK) {
      return nullptr;
    }
    if (growbuf_append(&buf, p, 1) != VORNE_OK) {
      return nullptr;
    }
  }
  return growbuf_data(&buf);
}

VornCode dict_build_request(const char *path, char **out) {
  *out = nullptr;
  std::string_view p(path);
  const bool match = has_prefix(p, {"/MATCH:", "/M:", "/FIND:"});
  const bool define = !match && has_prefix(p, {"/DEFINE:", "/D:", "/LOOKUP:"});
  if (!match && !define) {
    size_t slash = p.find('/');
    char *command = str_duplicate_view(slash == std::string_view::npos ? p : p.substr(slash + 1));
    if (!command) {
      return VORNE_OUT_OF_MEMORY;
    }
    for (char *c = command; *c; ++c) {
      if (*c == ':') {
        *c = ' ';
      }
    }
    *out = vorn_aprintf("%s%s\r\nQUIT\r\n", kClientLine, command);
    mem_free(command);
    return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  }
  std::string_view rest = p.substr(p.find(':') + 1);
  std::string_view word = take_field(&rest, "default");
  std::string_view database = take_field(&rest, "!");
  std::string_view strategy = take_field(&rest, ".");
  char *word_text = str_duplicate_view(word);
  char *escaped = word_text ? dict_word_escape(word_text) : nullptr;
  mem_free(word_text);
  if (!escaped) {
    return VORNE_OUT_OF_MEMORY;
  }
  int db_len = static_cast<int>(database.size());
  if (match) {
    *out = vorn_aprintf("%sMATCH %.*s %.*s %s\r\nQUIT\r\n", kClientLine, db_len, database.data(),
                        static_cast<int>(strategy.size()), strategy.data(), escaped);
  } else {
    *out = vorn_aprintf("%sDEFINE %.*s %s\r\nQUIT\r\n", kClientLine, db_len, database.data(),
                        escaped);
  }
  mem_free(escaped);
  return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

const ProtocolHandler kDictHandler = {
    .scheme = "DICT",
    .do_request = dict_do,  // the whole exchange starts here
    .default_port = 2628,
    .protocol = VORNPROTO_DICT,
    .family = VORNPROTO_DICT,
    .flags = PROTO_FLAG_NO_QUERY,
};
