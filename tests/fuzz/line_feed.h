// line_feed.h: the line engine's reply reader over a transport that hands
// out a given stream, whole or in pieces, and then reports the peer closed;
// for the fuzz targets of the line protocols' reply rules.
#pragma once

#include <algorithm>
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
#include "protocols/line_channel.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace linefeed {

struct Feed {
  std::string data;
  size_t pos = 0;
  size_t piece = 0;  // bytes per receive, 0 = as many as asked
};

inline ssize_t feed_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len, VornCode *) {
  auto *f = static_cast<Feed *>(cf->context);
  if (f->pos >= f->data.size()) {
    return 0;  // the server closed
  }
  size_t n = std::min({len, f->data.size() - f->pos, f->piece ? f->piece : len});
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<ssize_t>(n);
}

inline VornCode feed_connect(ConnFilter *, TransferHandle *, bool, bool *done) {
  *done = true;
  return VORNE_OK;
}
inline void feed_destroy(ConnFilter *cf, TransferHandle *) { cf->context = nullptr; }
inline void feed_close(ConnFilter *, TransferHandle *) {}
inline bool feed_pending(ConnFilter *, TransferHandle *) { return false; }

inline const FilterType kFeed = {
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

inline size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Reads replies with `end` until the reader fails (the closed stream ends
// every run so); on_reply(code, last line) for each. What the header
// callback got goes to *lines. Returns the final result.
template <typename OnReply>
VornCode read_replies(const std::string &stream, size_t piece, long buffer,
                      LineEndTestFunction end, std::string *lines, OnReply &&on_reply) {
  TransferHandle *x = vorn_easy_init();
  if (!x) {
    __builtin_trap();
  }
  vorn_easy_setopt(x, VORNOPT_BUFFERSIZE, buffer);
  vorn_easy_setopt(x, VORNOPT_HEADERFUNCTION, collect);
  vorn_easy_setopt(x, VORNOPT_HEADERDATA, lines);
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
  ch.end_of_response = end;
  line_channel_start_response(x, &ch);
  VornCode rc = VORNE_OK;
  for (int guard = 0; guard < 100000; ++guard) {
    int code = 0;
    size_t size = 0;
    rc = line_channel_read_response(x, 0, &ch, &code, &size);
    if (rc != VORNE_OK) {
      break;
    }
    if (code) {
      on_reply(code, x->recv_buffer);
    }
  }
  line_channel_free(&ch);
  client_writers_free(x);
  filter_chain_destroy(&conn->filters[0], x);
  mem_free(conn);
  x->conn = nullptr;
  vorn_easy_cleanup(x);
  return rc;
}

// The longest line of the stream, its LF included.
inline size_t longest_line(const std::string &stream) {
  size_t longest = 0;
  size_t start = 0;
  for (size_t i = 0; i <= stream.size(); ++i) {
    if (i == stream.size() || stream[i] == '\n') {
      longest = std::max(longest, i - start + 1);
      start = i + 1;
    }
  }
  return longest;
}

// The replies read from one stream: code and last line of each, the final
// result and what the header callback got.
struct Outcome {
  std::vector<std::pair<int, std::string>> replies;
  VornCode rc = VORNE_OK;
  std::string lines;
};

// Reads the stream whole and in pieces of `piece` bytes, calling
// check(code, line, len) for every reply. Both runs end in an error (the
// closed stream); while no line is long enough to be cut, they end the same
// replies at the same lines, with the same result and header lines.
template <typename Check>
void read_whole_and_split(const std::string &stream, size_t piece, long buffer,
                          LineEndTestFunction end, Check &&check) {
  Outcome runs[2];
  for (int i = 0; i < 2; ++i) {
    Outcome &out = runs[i];
    out.rc = read_replies(stream, i ? piece : 0, buffer, end, &out.lines,
                          [&](int code, const char *line) {
                            const size_t len = std::strlen(line);
                            check(code, line, len);
                            out.replies.emplace_back(code, std::string(line, len));
                          });
  }
  if (runs[0].rc == VORNE_OK || runs[1].rc == VORNE_OK) {
    __builtin_trap();  // a closed stream always ends in an error
  }
  if (longest_line(stream) < static_cast<size_t>(buffer) / 4 &&
      (runs[0].replies != runs[1].replies || runs[0].rc != runs[1].rc ||
       runs[0].lines != runs[1].lines)) {
    __builtin_trap();
  }
}

}  // namespace linefeed
