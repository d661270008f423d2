// net_fixture.cpp: the shared fixture of the connection-filter tests.
#include "net_fixture.h"

#include "util/clock.h"
#include "vorn/vorn.h"

namespace netfix {

int64_t timer_left_ms(TransferHandle *x, int id) {
  if (!timer_pending(x, id)) {
    return -1;
  }
  return time_diff_ms(x->timers.entries[id].time, time_now());
}

void NetTest::SetUp() {
  plat_clock_reset();
  xfer_ = vorn_easy_init();
  multi_ = vorn_multi_init();
  ASSERT_NE(xfer_, nullptr);
  ASSERT_NE(multi_, nullptr);
  ASSERT_EQ(vorn_multi_add_handle(multi_, xfer_), VORNM_OK);
  ASSERT_EQ(vorn_easy_setopt(xfer_, VORNOPT_ERRORBUFFER, errbuf_), VORNE_OK);
  xfer_->progress.single_start = xfer_->progress.operation_start = time_now();
  conn_ = std::make_unique<Connection>();
  conn_->sockets[0] = conn_->sockets[1] = PLAT_BAD_SOCKET;
  conn_->sock_read = conn_->sock_write = PLAT_BAD_SOCKET;
  conn_->host.name = host_.data();
  conn_->host.dispname = host_.data();
  conn_->port = conn_->remote_port = 80;
  conn_->transport = TRANSPORT_TCP;
  conn_->id = -1;
  xfer_->conn = conn_.get();
}

void NetTest::TearDown() {
  conn_filters_destroy(xfer_, conn_.get(), 0);
  conn_filters_destroy(xfer_, conn_.get(), 1);
  xfer_->conn = nullptr;
  vorn_multi_remove_handle(multi_, xfer_);
  vorn_easy_cleanup(xfer_);
  vorn_multi_cleanup(multi_);
  plat_clock_reset();
}

VornCode NetTest::connect_until_done(ConnFilter *cf, bool *done, int max_ms) {
  *done = false;
  for (int waited = 0;; waited += 20) {
    VornCode rc = filter_connect(cf, xfer_, false, done);
    if (rc != VORNE_OK || *done || waited >= max_ms) {
      return rc;
    }
    PollSet ps;
    pollset_init(&ps);
    filter_chain_adjust_pollset(cf, xfer_, &ps);
    pollfd fds[kPollSetMax];
    for (unsigned i = 0; i < ps.count; ++i) {
      fds[i].fd = ps.sockets[i];
      fds[i].events = static_cast<short>(((ps.actions[i] & POLLSET_IN) ? POLLIN : 0) |
                                         ((ps.actions[i] & POLLSET_OUT) ? POLLOUT : 0));
      fds[i].revents = 0;
    }
    if (ps.count) {
      ::poll(fds, ps.count, 20);
    } else {
      ::usleep(20 * 1000);
    }
  }
}

std::string NetTest::shape(const ConnFilter *cf) {
  std::string out;
  for (; cf; cf = cf->next) {
    if (!out.empty()) {
      out += ",";
    }
    out += cf->type->name;
  }
  return out;
}

}  // namespace netfix
