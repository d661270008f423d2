// line_rig.cpp: the hand-made connection of line_rig.h around its step pipe.
#include "line_rig.h"

#include <sys/socket.h>
#include <unistd.h>

#include "engine/cwriter.h"
#include "util/clock.h"
#include "engine/multi.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace linerig {
namespace {

// Builds a transfer and a connection by hand and runs the line engine over a scripted pipe in
// place of a network. The constructor ties handle, connection, filter and line channel together
// and starts the first response; read_one() then asks the channel again and again until a response
// code appears. The script's settings reach the pipe through turn(), so a test can change them
// between reads. Header lines and sent commands are gathered in the rig's strings by the
// callbacks.
size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

int debug_collect(TransferHandle *, VornInfoType kind, char *data, size_t size, void *user) {
  if (kind == VORN_DEBUG_HEADER_OUT) {
    static_cast<std::string *>(user)->append(data, size);
  }
  return 0;
}

}  // namespace

// Settings go from the script to the pipe, while the receive count comes back, so the script's
// recv_calls is as fresh as the last turn.
void TransportPipe::turn() {
  recv_step = t->chunk;
  again_between = t->again_between;
  send_again = 0;
  hold_open = !t->closed;
  send_step = t->send_max;
  t->recv_calls = static_cast<int>(recv_calls);
}

bool ftp_like_end(TransferHandle *, Connection *, const char *line, size_t len, int *code) {
  if (len < 4 || line[3] != ' ' || !(line[0] >= '0' && line[0] <= '9') ||
      !(line[1] >= '0' && line[1] <= '9') || !(line[2] >= '0' && line[2] <= '9')) {
    return false;
  }
  *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return true;
}

Rig::Rig(long buffer_size) {
  xfer_ = vorn_easy_init();
  vorn_easy_setopt(xfer_, VORNOPT_BUFFERSIZE, buffer_size);
  vorn_easy_setopt(xfer_, VORNOPT_HEADERFUNCTION, collect);
  vorn_easy_setopt(xfer_, VORNOPT_HEADERDATA, &headers);
  vorn_easy_setopt(xfer_, VORNOPT_VERBOSE, 1L);
  vorn_easy_setopt(xfer_, VORNOPT_DEBUGFUNCTION, debug_collect);
  vorn_easy_setopt(xfer_, VORNOPT_DEBUGDATA, &trace);
  vorn_easy_setopt(xfer_, VORNOPT_ERRORBUFFER, errbuf);
  transfer_alloc_download_buffer(xfer_);
  conn_ = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
  // The peer's end holds a byte, so the rig's socket always polls ready.
  (void)!::write(pair_[1], "x", 1);
  conn_->sockets[0] = pair_[0];
  // The zeroed struct holds 0 here, which is a valid descriptor number, so sockets not in use are
  // marked bad explicitly.
  conn_->sockets[1] = PLAT_BAD_SOCKET;
  conn_->sock_read = conn_->sock_write = PLAT_BAD_SOCKET;
  conn_->recv_fn[0] = conn_->recv_fn[1] = conn_filters_recv;
  conn_->send_fn[0] = conn_->send_fn[1] = conn_filters_send;
  conn_->connect_start = time_now();
  conn_->proto = &channel_;
  ConnFilter *cf = steppipe::pipe_filter(&pipe_);
  conn_->filters[0] = cf;
  cf->conn = conn_;
  xfer_->conn = conn_;
  line_channel_setup(&channel_);
  channel_.response_time_limit_ms = kLineResponseTimeLimitMs;
  channel_.end_of_response = ftp_like_end;
  line_channel_start_response(xfer_, &channel_);
}

Rig::~Rig() {
  // The channel, the writers and the filters go first, while the handle and connection they work
  // on still exist. The handle's pointer is cleared after the connection is freed, so its own
  // cleanup cannot follow it.
  line_channel_free(&channel_);
  client_writers_free(xfer_);
  filter_chain_destroy(&conn_->filters[0], xfer_);
  mem_free(conn_);
  xfer_->conn = nullptr;
  vorn_easy_cleanup(xfer_);
  ::close(pair_[0]);
  ::close(pair_[1]);
}

VornCode Rig::read_one(int *code, std::string *last_line, int max_calls) {
  *code = 0;
  for (int i = 0; i < max_calls; ++i) {
    size_t size = 0;
    line_channel_new_round(&channel_);  // each call stands for a step
    VornCode rc = line_channel_read_response(xfer_, 0, &channel_, code, &size);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (*code) {
      if (last_line) {
        *last_line = xfer_->recv_buffer;
      }
      return VORNE_OK;
    }
  }
  // Reached when max_calls rounds all answered VORNE_OK without a code.
  return VORNE_AGAIN;
}

}  // namespace linerig
