// line_feed.h: the line engine's reply reader over a step pipe that hands
// out a given stream, whole or in pieces, and then reports the peer closed;
// for the fuzz targets of the line protocols' reply rules.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../unit/step_pipe.h"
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
  // The server sends the stream, whole or in pieces, and then closes.
  steppipe::Pipe feed;
  feed.replies = {stream};
  feed.recv_step = piece;
  feed.again_between = false;
  ConnFilter *cf = steppipe::pipe_filter(&feed);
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
