// ftp_reply.cpp: the line engine's reply reader with FTP's end-of-reply
// rule, over a transport that hands out the stream whole or in pieces of a
// size the first input byte picks. Whatever the pieces, the replies must
// end at the same lines with the same codes and every line must reach the
// header callback once, as long as no line is long enough to be cut; and
// any input ends in a result, with the last line inside the buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/transfer.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/connect.h"
#include "protocols/ftp.h"
#include "protocols/line_channel.h"
#include "util/clock.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace {

constexpr long kBuffer = 1024;

struct Feed {
  std::string data;
  size_t pos = 0;
  size_t piece = 0;
};

ssize_t feed_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len, VornCode *err) {
  auto *f = static_cast<Feed *>(cf->context);
  if (f->pos >= f->data.size()) {
    return 0;  // the server closed
  }
  size_t n = std::min({len, f->data.size() - f->pos, f->piece ? f->piece : len});
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  (void)err;
  return static_cast<ssize_t>(n);
}

VornCode feed_connect(ConnFilter *, TransferHandle *, bool, bool *done) {
  *done = true;
  return VORNE_OK;
}
void feed_destroy(ConnFilter *cf, TransferHandle *) { cf->context = nullptr; }
void feed_close(ConnFilter *, TransferHandle *) {}
bool feed_pending(ConnFilter *, TransferHandle *) { return false; }

const FilterType kFeed = {
    .name = "FEED",
    .flags = FILTER_FLAG_IP_CONNECT, .log_level = 0,
    .destroy = feed_destroy,
    .connect = feed_connect,
    .close = feed_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = filter_default_adjust_pollset,
    .data_pending = feed_pending,
    .send = filter_default_send,
    .recv = feed_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

struct Outcome {
  std::vector<std::pair<int, std::string>> replies;
  VornCode rc = VORNE_OK;
  std::string lines;  // what the header callback got
};

Outcome read_all(const std::string &stream, size_t piece) {
  Outcome out;
  TransferHandle *x = vorn_easy_init();
  if (!x) {
    __builtin_trap();
  }
  vorn_easy_setopt(x, VORNOPT_BUFFERSIZE, kBuffer);
  vorn_easy_setopt(x, VORNOPT_HEADERFUNCTION, collect);
  vorn_easy_setopt(x, VORNOPT_HEADERDATA, &out.lines);
  transfer_alloc_download_buffer(x);
  auto *conn = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  Feed feed{stream, 0, piece};
  ConnFilter *cf = nullptr;
  filter_create(&cf, &kFeed, &feed);
  cf->connected = true;
  cf->conn = conn;
  conn->filters[0] = cf;
  conn->sockets[0] = conn->sockets[1] = PLAT_BAD_SOCKET;
  conn->recv_fn[0] = conn->recv_fn[1] = conn_filters_recv;
  conn->send_fn[0] = conn->send_fn[1] = conn_filters_send;
  x->conn = conn;
  LineChannel ch{};
  line_channel_setup(&ch);
  ch.end_of_response = ftp_end_of_response;
  line_channel_start_response(x, &ch);
  for (int guard = 0; guard < 100000; ++guard) {
    int code = 0;
    size_t size = 0;
    out.rc = line_channel_read_response(x, 0, &ch, &code, &size);
    if (out.rc != VORNE_OK) {
      break;
    }
    if (code) {
      const size_t len = std::strlen(x->recv_buffer);
      if (code < 0 || code > 999 || len >= static_cast<size_t>(kBuffer)) {
        __builtin_trap();
      }
      out.replies.emplace_back(code, std::string(x->recv_buffer, len));
    }
  }
  line_channel_free(&ch);
  client_writers_free(x);
  filter_chain_destroy(&conn->filters[0], x);
  mem_free(conn);
  x->conn = nullptr;
  vorn_easy_cleanup(x);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t piece = 1 + data[0] % 31;
  std::string stream(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{8192}));
  Outcome whole = read_all(stream, 0);
  Outcome split = read_all(stream, piece);
  if (whole.rc == VORNE_OK || split.rc == VORNE_OK) {
    __builtin_trap();  // a closed stream always ends in an error
  }
  size_t longest = 0;
  size_t start = 0;
  for (size_t i = 0; i <= stream.size(); ++i) {
    if (i == stream.size() || stream[i] == '\n') {
      longest = std::max(longest, i - start + 1);
      start = i + 1;
    }
  }
  if (longest < static_cast<size_t>(kBuffer) / 4 &&
      (whole.replies != split.replies || whole.rc != split.rc || whole.lines != split.lines)) {
    __builtin_trap();
  }
  return 0;
}
