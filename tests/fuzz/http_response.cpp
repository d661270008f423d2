// http_response.cpp: a response head (status line and header lines) through
// the HTTP response parser, whole and split at two places the input picks.
// Where the blocks are cut must not change what the parser decides: the
// result, the response code and size, the header lines delivered and the
// bytes left over as body.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "net/connect.h"
#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "util/memory.h"
#include "engine/transfer.h"
#include "vorn/vorn.h"
#include "web/http.h"
#include "web/http_response.h"

namespace {

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

struct Outcome {
  VornCode rc = VORNE_OK;
  long code = 0;
  int version = 0;
  int64_t size = -1;
  bool in_headers = true;
  std::string headers;
  std::string rest;  // bytes that are body once the head ended
};

Outcome parse(const std::string &in, size_t cut1, size_t cut2, unsigned flags) {
  Outcome out;
  TransferHandle *x = vorn_easy_init();
  if (!x) {
    __builtin_trap();
  }
  auto *c = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  c->handler = c->given_handler = &kHttpHandler;
  c->host.rawalloc = mem_strdup("fuzz.test");
  c->host.name = c->host.rawalloc;
  c->host.dispname = c->host.rawalloc;
  c->sockets[0] = c->sockets[1] = c->sock_read = c->sock_write = PLAT_BAD_SOCKET;
  c->port = c->remote_port = 80;
  x->conn = c;
  vorn_easy_setopt(x, VORNOPT_HEADERFUNCTION, collect);
  vorn_easy_setopt(x, VORNOPT_HEADERDATA, &out.headers);
  vorn_easy_setopt(x, VORNOPT_HTTP09, (flags & 1) ? 1L : 0L);
  vorn_easy_setopt(x, VORNOPT_FAIL, (flags & 2) ? 1L : 0L);
  vorn_easy_setopt(x, VORNOPT_LOCATION, (flags & 4) ? 1L : 0L);
  if (http_prepare_connection(x, c) != VORNE_OK || http_transfer_ensure(x) != VORNE_OK) {
    __builtin_trap();
  }
  x->req.size = x->req.maxdownload = -1;
  x->req.header_expected = true;

  size_t cuts[3] = {cut1, cut2, in.size()};
  size_t pos = 0;
  for (size_t end : cuts) {
    if (end < pos) {
      continue;
    }
    std::string piece = in.substr(pos, end - pos);
    pos = end;
    if (!x->req.header_expected) {
      out.rest += piece;
      continue;
    }
    size_t used = 0;
    out.rc = http_parse_response_headers(x, c, piece.data(), piece.size(), &used);
    if (used > piece.size()) {
      __builtin_trap();  // took more than it was given
    }
    if (out.rc != VORNE_OK) {
      break;
    }
    if (!x->req.header_expected) {
      HttpTransfer *http = http_transfer_of(x);
      if (http->bad_header) {
        out.rest.append(x->header_buf.data, x->header_buf.length);
      }
      out.rest += piece.substr(used);
    } else if (used != piece.size()) {
      __builtin_trap();  // still in the head, yet bytes were left over
    }
  }
  out.code = x->info.httpcode;
  out.version = x->info.httpversion;
  out.size = x->req.size;
  out.in_headers = x->req.header_expected;
  if (out.rc == VORNE_OK && !out.in_headers && out.code &&
      (out.code < 100 || out.code > 999 || (out.version != 10 && out.version != 11))) {
    __builtin_trap();  // a head was accepted with a code or version that cannot be
  }
  if (out.rc == VORNE_OK && out.size < -1) {
    __builtin_trap();  // a body length that frames nothing
  }

  client_writers_free(x);
  HttpTransfer *http = static_cast<HttpTransfer *>(x->req.proto);
  if (http) {
    growbuf_free(&http->pending_request);
  }
  mem_free_clear(x->req.proto);
  if (c->proto_free) {
    c->proto_free(c->proto);
  }
  mem_free(c->host.rawalloc);
  mem_free(c);
  x->conn = nullptr;
  vorn_easy_cleanup(x);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) {
    return 0;
  }
  unsigned flags = data[0];
  std::string in(reinterpret_cast<const char *>(data) + 3, std::min<size_t>(size - 3, 8192));
  size_t cut1 = in.empty() ? 0 : data[1] % (in.size() + 1);
  size_t cut2 = in.empty() ? 0 : cut1 + data[2] % (in.size() - cut1 + 1);
  Outcome whole = parse(in, in.size(), in.size(), flags);
  Outcome split = parse(in, cut1, cut2, flags);
  if (whole.rc != split.rc || whole.code != split.code || whole.size != split.size ||
      whole.in_headers != split.in_headers || whole.headers != split.headers ||
      (whole.rc == VORNE_OK && whole.rest != split.rest)) {
    __builtin_trap();
  }
  return 0;
}
