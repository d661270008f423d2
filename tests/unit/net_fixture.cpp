// net_fixture.cpp: the shared fixture of the connection-filter tests and the
// stub filters.
#include "net_fixture.h"

#include "util/clock.h"
#include "vorn/vorn.h"

namespace netfix {

// The entry's time is read only while the timer is pending; -1 stands for one that isn't set.
int64_t timer_left_ms(TransferHandle *x, int id) {
  if (!timer_pending(x, id)) {
    return -1;
  }
  return time_diff_ms(x->timers.entries[id].time, time_now());
}

namespace {

// Stubs of one chain can share a log, which then shows the order of calls across filters. Without
// a log a stub stays silent.
void note(const Stub *s, const std::string &what) {
  if (s->log) {
    s->log->push_back(what);
  }
}

}  // namespace

void stub_destroy(ConnFilter *cf, TransferHandle *) {
  Stub *s = stub_of(cf);
  // Noted before the delete, because the name lives in the stub. The filter owns its stub, and the
  // cleared context leaves no dangling pointer.
  note(s, "destroy " + s->name);
  delete s;
  cf->context = nullptr;
}

VornCode stub_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  *done = false;
  // The chain connects from the bottom up: until the filter below is done, its answer is passed on
  // and this stub neither logs nor counts a step.
  if (cf->next && !cf->next->connected) {
    VornCode result = filter_connect(cf->next, xfer, blocking, done);
    if (result != VORNE_OK || !*done) {
      return result;
    }
    *done = false;
  }
  Stub *s = stub_of(cf);
  note(s, "connect " + s->name);
  // A fixed outcome overrides the step count. VORNE_AGAIN becomes success with done left false,
  // the way a filter says it is still connecting.
  if (s->outcome) {
    *done = *s->outcome == VORNE_OK;
    return *s->outcome == VORNE_AGAIN ? VORNE_OK : *s->outcome;
  }
  // With connect_steps at 3, two calls report "not yet" and the third connects; 1 or less connects
  // at once.
  if (--s->connect_steps > 0) {
    return VORNE_OK;
  }
  cf->connected = true;
  *done = true;
  return VORNE_OK;
}

void stub_close(ConnFilter *cf, TransferHandle *xfer) {
  Stub *s = stub_of(cf);
  note(s, "close " + s->name);
  // The step counter isn't reset, so a stub that used up its steps connects at the first try after
  // a close.
  cf->connected = false;
  if (s->close_below) {
    filter_close(cf->next, xfer);
  }
}

VornCode stub_control(ConnFilter *cf, TransferHandle *, int event, int arg1, void *) {
  Stub *s = stub_of(cf);
  note(s, s->name + " event " + std::to_string(event) + "/" + std::to_string(arg1));
  return s->control_answer;
}

void stub_adjust_pollset(ConnFilter *cf, TransferHandle *, PollSet *ps) {
  pollset_change(ps, stub_of(cf)->sock, stub_of(cf)->wish, 0);
}

// The configured value is written even when query_answer is an error. Queries the stub doesn't
// know take the default route.
VornCode stub_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2) {
  Stub *s = stub_of(cf);
  switch (query) {
    case FILTER_QUERY_MAX_CONCURRENT:
      *pres1 = s->max_concurrent;
      return s->query_answer;
    case FILTER_QUERY_SOCKET:
      *pres1 = s->sock;
      return s->query_answer;
    case FILTER_QUERY_CONNECT_TIME:
      *static_cast<TimeValue *>(pres2) = s->connect_time;
      return VORNE_OK;
    default:
      return filter_default_query(cf, xfer, query, pres1, pres2);
  }
}

// Sending, receiving and the two checks below all work on the stub's one bytes object, so a test
// scripts them together.
ssize_t stub_send(ConnFilter *cf, TransferHandle *, const void *buf, size_t len,
                  VornCode *err) {
  return steppipe::take(&stub_of(cf)->bytes, buf, len, err);
}

ssize_t stub_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len, VornCode *err) {
  return steppipe::give(&stub_of(cf)->bytes, buf, len, err);
}

bool stub_data_pending(ConnFilter *cf, TransferHandle *) {
  return steppipe::pending(&stub_of(cf)->bytes);
}

bool stub_is_alive(ConnFilter *cf, TransferHandle *, bool *input_pending) {
  return steppipe::live(&stub_of(cf)->bytes, input_pending);
}

ConnFilter *stub_filter(const FilterType *type, Stub *stub) {
  ConnFilter *cf = nullptr;
  if (filter_create(&cf, type, stub) != VORNE_OK) {
    // A failed create leaves the stub without an owner, so it is freed here; callers never delete
    // it themselves.
    delete stub;
    return nullptr;
  }
  return cf;
}

void NetTest::SetUp() {
  // The reset comes first, so the start times below are taken from a fresh clock.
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
  // These point into the fixture's own string, which must not be changed while the connection is
  // in use.
  conn_->host.name = host_.data();
  conn_->host.dispname = host_.data();
  conn_->port = conn_->remote_port = 80;
  conn_->transport = TRANSPORT_TCP;
  conn_->id = -1;
  xfer_->conn = conn_.get();
}

void NetTest::TearDown() {
  // The filters go first, while the transfer and connection they are handed still exist. The
  // connection is then detached, because the fixture owns it and the multi must not deal with it
  // during the removal.
  conn_filters_destroy(xfer_, conn_.get(), 0);
  conn_filters_destroy(xfer_, conn_.get(), 1);
  xfer_->conn = nullptr;
  vorn_multi_remove_handle(multi_, xfer_);
  vorn_easy_cleanup(xfer_);
  vorn_multi_cleanup(multi_);
  plat_clock_reset();
}

// Running out of time returns VORNE_OK with done false, so callers must check both. Each round
// counts as 20 ms even if poll returns early: a max_ms of 100 gives six tries and at most five
// waits.
VornCode NetTest::connect_until_done(ConnFilter *cf, bool *done, int max_ms) {
  *done = false;
  for (int waited = 0;; waited += 20) {
    VornCode rc = filter_connect(cf, xfer_, false, done);
    if (rc != VORNE_OK || *done || waited >= max_ms) {
      return rc;
    }
    // Built anew each round, because the sockets and directions wanted can change with every
    // connect step.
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
    // With no socket to watch, a short sleep keeps the loop from spinning.
    if (ps.count) {
      ::poll(fds, ps.count, 20);
    } else {
      ::usleep(20 * 1000);
    }
  }
}

// Gives the type names from this filter downwards, joined by commas, and an empty string for a
// null chain.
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
