// multistate.cpp: the state machine every transfer of a multi handle runs
// through, from XFER_SETUP to XFER_REPORTED: what each state does, the
// time-out checks, the error path, the done step and the completion message.
#include <cerrno>
#include <cstdio>

#include "util/clock.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"

namespace {

using TS = TransferState;

// What one pass of the machine carries from state to state.
struct Run {
  MultiHandle *multi;
  TimeValue *now;
  // Kept from pass to pass until it is reported, whereas rc and stream_error are reset at the
  // start of each pass.
  VornCode result = VORNE_OK;
  VornMCode rc = VORNM_OK;  // VORNM_CALL_AGAIN: run the next state at once
  bool stream_error = false;
  bool return_now = false;  // rc is the final answer of this call
};

// Moves on and asks the loop in multi_run_transfer for another pass, so the next state runs within
// this call instead of at the next wake-up.
void again(Run &run, TransferHandle *x, TS next) {
  multi_set_state(x, next);
  run.rc = VORNM_CALL_AGAIN;
}

// Post-transfer step, done step with the result, connection discarded.
void fail(Run &run, TransferHandle *x, bool premature) {
  transfer_post(x);
  multi_transfer_done(x, run.result, premature);
  // The done step may already have let go of the connection; if it has not, this makes the error
  // path of multi_run_transfer take it out of the cache and close it.
  run.stream_error = true;
}

// ---- One function per state ----

void state_setup(Run &run, TransferHandle *x) {
  run.result = transfer_pre(x);
  if (run.result != VORNE_OK) {
    return;
  }
  multi_set_state(x, TS::XFER_CONNECT);
  *run.now = progress_stamp_now(x, PROGRESS_TIME_OPERATION_START);
  run.rc = VORNM_CALL_AGAIN;
}

void state_connect(Run &run, TransferHandle *x) {
  run.result = transfer_alloc_download_buffer(x);
  if (run.result != VORNE_OK) {
    return;
  }
  *run.now = progress_stamp_now(x, PROGRESS_TIME_SINGLE_START);
  // A limit of zero arms no timer. The timer merely wakes the transfer; whether the limit has run
  // out is decided by transfer_check_timeout.
  if (x->set.timeout_ms) {
    transfer_expire(x, x->set.timeout_ms, TIMER_TOTAL_TIMEOUT);
  }
  if (x->set.connecttimeout_ms) {
    transfer_expire(x, x->set.connecttimeout_ms, TIMER_CONNECT_TIMEOUT);
  }
  // multi_transfer_done returns at once while this flag is set, so a redirect or retry that
  // connects again needs it cleared to get a done step of its own.
  x->flags &= ~XFER_FLAG_DONE;
  bool resolving = false;
  bool connected = false;
  run.result = conn_find_or_create(x, &resolving, &connected);
  // Having to wait is not a failure: the transfer leaves the run list, joins the tail of the
  // pending list and the result goes back to VORNE_OK. XFER_WAIT_CONNECTION itself does nothing,
  // so the transfer stays there until something outside this function moves it.
  if (run.result == VORNE_NO_CONNECTION_AVAILABLE) {
    multi_set_state(x, TS::XFER_WAIT_CONNECTION);
    multi_runlist_unlink(run.multi, x);
    list_insert_after(&run.multi->pending, run.multi->pending.tail, x, &x->list_node);
    run.result = VORNE_OK;
    return;
  }
  // Comes before the error check so that the other waiting transfers get their try even when this
  // one failed to connect.
  if (x->req.prev_pending) {
    x->req.prev_pending = false;
    multi_process_pending(run.multi);
  }
  if (run.result != VORNE_OK) {
    return;
  }
  // No further pass is asked for here: the answer takes time, and state_resolve polls for it at a
  // later call.
  if (resolving) {
    multi_set_state(x, TS::XFER_RESOLVE);
    return;
  }
  again(run, x, connected ? TS::XFER_PROTOCOL_CONNECT : TS::XFER_CONNECT_WAIT);
}

void state_resolve(Run &run, TransferHandle *x) {
  bool resolved = false;
  bool connected = false;
  run.result = conn_resolve_poll(x, &resolved, &connected);
  // Runs before the result is looked at, because polling the resolver may change the sockets to
  // wait on whether or not it succeeded. If this fails, its code becomes the final answer of the
  // call.
  VornMCode sync = multi_sync_sockets(run.multi, x);
  if (sync != VORNM_OK) {
    run.rc = sync;
    run.return_now = true;
    return;
  }
  if (run.result != VORNE_OK) {
    run.stream_error = true;
    return;
  }
  if (resolved) {
    again(run, x, connected ? TS::XFER_PROTOCOL_CONNECT : TS::XFER_CONNECT_WAIT);
  }
}

void state_connect_wait(Run &run, TransferHandle *x) {
  bool done = false;
  run.result = conn_connect(x, 0, false, &done);
  if (run.result != VORNE_OK) {
    // Passing premature as true keeps a half-connected, non-multiplexed connection from going back
    // to the cache as idle.
    fail(run, x, true);
    return;
  }
  if (done) {
    again(run, x, TS::XFER_PROTOCOL_CONNECT);
  }
}

void state_protocol_connect(Run &run, TransferHandle *x) {
  Connection *conn = x->conn;
  // The body source is put back to its start before anything of the new request goes out; if that
  // fails, the request cannot be sent whole, so the transfer ends.
  if (x->req.rewind_read) {
    x->req.rewind_read = false;
    x->req.keepon &= ~KEEP_SEND;
    run.result = readers_rewind(x);
    if (run.result != VORNE_OK) {
      fail(run, x, true);
      return;
    }
  }
  // A reused connection did its protocol's connect step for an earlier transfer, so the request
  // can start at once.
  if (conn->flags & CONN_FLAG_REUSE) {
    again(run, x, TS::XFER_REQUEST);
    return;
  }
  const ProtocolHandler *h = conn->handler;
  bool done = true;
  // The connect step was already started on this connection, so it is not called again; what is
  // left is to poll h->connecting, and a protocol without that function has nothing to wait for.
  if (conn->flags & CONN_FLAG_PROTOCONNECTED) {
    done = !h->connecting;
  } else {
    if (h->connect) {
      done = false;
      run.result = h->connect(x, &done);
    }
    // Set before the result is checked, so that h->connect is called once per connection, even if
    // it fails.
    conn->flags |= CONN_FLAG_PROTOCONNECTED;
    if (run.result != VORNE_OK) {
      fail(run, x, true);
      return;
    }
  }
  again(run, x, done ? TS::XFER_REQUEST : TS::XFER_PROTOCOL_CONNECT_WAIT);
}

void state_protocol_connect_wait(Run &run, TransferHandle *x) {
  const ProtocolHandler *h = x->conn->handler;
  // A protocol without a connecting function counts as connected, which is why done starts as true
  // and is cleared only when there is something to poll.
  bool done = true;
  if (h->connecting) {
    done = false;
    run.result = h->connecting(x, &done);
  }
  if (run.result != VORNE_OK) {
    fail(run, x, true);
    return;
  }
  if (done) {
    again(run, x, TS::XFER_REQUEST);
  }
}

// The request phase is complete: on to the data phase or a do-more phase.
void request_phase_done(Run &run, TransferHandle *x) {
  again(run, x,
        (x->conn->flags & CONN_FLAG_DO_MORE) ? TS::XFER_REQUEST_MORE : TS::XFER_REQUEST_SENT);
}

// A failed request step: post-transfer, done step, connection discarded.
void request_failed(Run &run, TransferHandle *x) {
  transfer_post(x);
  if (x->conn) {
    multi_transfer_done(x, run.result, false);
  }
  run.stream_error = true;
}

void state_request(Run &run, TransferHandle *x) {
  Connection *conn = x->conn;
  if (x->set.fprereq) {
    int answer;
    {
      // The inner block limits the mark to the callback, so it is gone before the answer is acted
      // on.
      CallbackMark mark(x);
      answer = x->set.fprereq(x->set.prereq_userp, x->info.conn_primary_ip, x->info.conn_local_ip,
                              x->info.conn_primary_port, x->info.conn_local_port);
    }
    if (answer) {
      error_report(x, "operation aborted by pre-request callback");
      run.result = VORNE_ABORTED_BY_CALLBACK;
      transfer_post(x);
      multi_transfer_done(x, run.result, false);
      run.stream_error = true;
      return;
    }
  }
  // Just the value 1 stops before the request; 2, which the option accepts too, goes on to
  // do_request.
  if (x->set.connect_only == 1) {
    conn_mark_close(conn, CONN_KEEP);
    again(run, x, TS::XFER_FINISH);
    return;
  }
  bool done = false;
  if (conn->handler->do_request) {
    run.result = conn->handler->do_request(x, &done);
  }
  if (run.result == VORNE_SEND_ERROR && (conn->flags & CONN_FLAG_REUSE)) {
    // The reused connection died under the request: try a fresh one.
    char *new_url = nullptr;
    // May hand back a URL to try again, which this function then owns and frees. If the check
    // itself fails, its code replaces the send error.
    VornCode rc = transfer_retry_check(x, &new_url);
    if (rc != VORNE_OK) {
      run.result = rc;
      run.stream_error = true;
    }
    transfer_post(x);
    VornCode done_rc = multi_transfer_done(x, run.result, false);
    if (new_url) {
      // The done step returns the status it was given unless something changes it, so
      // VORNE_SEND_ERROR here means that no new failure came up and the retry may go ahead.
      if (done_rc == VORNE_OK || done_rc == VORNE_SEND_ERROR) {
        run.result = transfer_follow(x, new_url, FOLLOW_KIND_RETRY);
        if (run.result == VORNE_OK) {
          again(run, x, TS::XFER_CONNECT);
        }
      } else {
        run.result = done_rc;
      }
      mem_free(new_url);
    } else {
      run.stream_error = true;
    }
    return;
  }
  if (run.result != VORNE_OK) {
    request_failed(run, x);
    return;
  }
  if (done) {
    request_phase_done(run, x);
    return;
  }
  if (x->wildcard && wildcard_skip_or_done(x)) {
    multi_transfer_done(x, VORNE_OK, false);
    // XFER_FINISH needs a connection and multi_run_transfer refuses to run it without one, so once
    // the done step has let go of it the transfer goes straight to XFER_COMPLETE.
    again(run, x, x->conn ? TS::XFER_FINISH : TS::XFER_COMPLETE);
    return;
  }
  again(run, x, TS::XFER_REQUEST_WAIT);
}

void state_request_wait(Run &run, TransferHandle *x) {
  const ProtocolHandler *h = x->conn->handler;
  bool done = true;
  if (h->doing) {
    done = false;
    run.result = h->doing(x, &done);
  }
  if (run.result != VORNE_OK) {
    request_failed(run, x);
    return;
  }
  if (done) {
    request_phase_done(run, x);
  }
}

void state_request_more(Run &run, TransferHandle *x) {
  const ProtocolHandler *h = x->conn->handler;
  // The protocol's answer: 1 goes on to the data phase, -1 goes back to XFER_REQUEST_WAIT, and 0
  // stays here to be asked again. Without a do_more function the phase counts as over.
  int control = 1;
  if (h->do_more) {
    control = 0;
    run.result = h->do_more(x, &control);
  }
  if (run.result != VORNE_OK) {
    request_failed(run, x);
    return;
  }
  if (control == 1) {
    again(run, x, TS::XFER_REQUEST_SENT);
  } else if (control == -1) {
    again(run, x, TS::XFER_REQUEST_WAIT);
  }
}

void state_request_sent(Run &run, TransferHandle *x) {
  Connection *conn = x->conn;
  // On a multiplexed connection a waiting transfer may be able to join now, so the pending ones
  // are tried again.
  if (conn_is_multiplexed(conn, 0)) {
    multi_process_pending(run.multi);
  }
  // One usable socket is enough for a data phase. With neither, there is nothing to transfer and
  // the state goes to XFER_FINISH.
  if (conn->sock_read != PLAT_BAD_SOCKET || conn->sock_write != PLAT_BAD_SOCKET) {
    // The request only just went out: no answer can be there yet worth a
    // look of its own; the wait that follows finds the socket ready.
    if (!conn->handler->perform_pollset) {
      transfer_note_readiness(x, 0);
    }
    again(run, x, TS::XFER_TRANSFER);
    return;
  }
  if (x->wildcard && !(conn->handler->flags & PROTO_FLAG_WILDCARD)) {
    wildcard_set_done(x);
  }
  again(run, x, TS::XFER_FINISH);
}

// A data-phase failure: the connection is not kept.
void transfer_failed(Run &run, TransferHandle *x) {
  const ProtocolHandler *h = x->conn->handler;
  // The connection survives in two cases: protocols flagged PROTO_FLAG_DUAL, and an HTTP/2 stream
  // error, which ends one stream and not the connection that carries it.
  if (!(h->flags & PROTO_FLAG_DUAL) && run.result != VORNE_HTTP2_STREAM) {
    conn_mark_close(x->conn, CONN_CLOSE_UNLESS_MULTIPLEX);
  }
  transfer_post(x);
  multi_transfer_done(x, run.result, true);
}

int64_t larger(int64_t a, int64_t b) { return a > b ? a : b; }

void state_transfer(Run &run, TransferHandle *x) {
  int64_t recv_wait = progress_recv_wait_ms(x, *run.now);
  int64_t send_wait = progress_send_wait_ms(x, *run.now);
  // Over a speed limit in either direction, nothing is read or written. The timer takes the longer
  // wait, so with 120 ms for receiving and 300 ms for sending the transfer wakes after 300 ms,
  // when both should be clear.
  if (recv_wait || send_wait) {
    progress_limit_window_update(x, *run.now);
    multi_set_state(x, TS::XFER_RATE_WAIT);
    transfer_expire(x, larger(recv_wait, send_wait), TIMER_RATE_LIMIT);
    return;
  }
  bool done = false;
  bool come_back = false;
  run.result = transfer_readwrite(x->conn, x, &done, &come_back);
  // A receive error is looked at as well as a normal end, because a reused connection may have
  // been closed by the server before it answered.
  if (done || run.result == VORNE_RECV_ERROR) {
    char *retry = nullptr;
    VornCode rc = transfer_retry_check(x, &retry);
    // An error of the transfer itself comes first; the retry check's error counts only when there
    // was none.
    if (rc != VORNE_OK && run.result == VORNE_OK) {
      run.result = rc;
    }
    if (retry) {
      mem_free(x->req.retry_url);
      x->req.retry_url = retry;
      // Turns the receive error into a normal end, so that the code below picks up retry_url and
      // connects again.
      run.result = VORNE_OK;
      done = true;
      // The dead connection's failure is forgotten with its result: a later
      // one gets its own message.
      error_report_rearm(x);
    }
  }
  if (run.result != VORNE_OK) {
    transfer_failed(run, x);
    return;
  }
  if (done) {
    transfer_post(x);
    char *follow = nullptr;
    FollowKind kind = FOLLOW_KIND_NONE;
    // A redirect wins over a retry, whose URL is then dropped. Either URL is taken out of req
    // first, since multi_transfer_done frees req.newurl and the text is still needed after it.
    if (x->req.newurl) {
      follow = x->req.newurl;
      x->req.newurl = nullptr;
      mem_free_clear(x->req.retry_url);
      kind = FOLLOW_KIND_REDIRECT;
    } else if (x->req.retry_url) {
      follow = x->req.retry_url;
      x->req.retry_url = nullptr;
      kind = FOLLOW_KIND_RETRY;
    }
    if (follow) {
      multi_transfer_done(x, VORNE_OK, false);
      run.result = transfer_follow(x, follow, kind);
      mem_free(follow);
      if (run.result == VORNE_OK) {
        again(run, x, TS::XFER_CONNECT);
      }
      return;
    }
    // A redirect that is not to be followed: transfer_follow is called to record it, and the
    // transfer then finishes as usual unless that fails.
    if (x->req.location) {
      VornCode rc = transfer_follow(x, x->req.location, FOLLOW_KIND_RECORD_ONLY);
      if (rc != VORNE_OK) {
        run.stream_error = true;
        VornCode done_rc = multi_transfer_done(x, rc, true);
        // A done operation that answers success must not hide the failure.
        run.result = done_rc != VORNE_OK ? done_rc : rc;
        return;
      }
    }
    again(run, x, TS::XFER_FINISH);
    return;
  }
  if (come_back) {
    // Data may be left that no socket event would announce. A timer of 0 ms brings the transfer
    // back soon, yet ends this call so that others get their turn.
    transfer_expire(x, 0, TIMER_RUN_NOW);
  }
}

void state_rate_wait(Run &run, TransferHandle *x) {
  // The progress callback and the low-speed check go on during the pause, so the user can still
  // abort while no data flows.
  if (progress_update(x)) {
    run.result = VORNE_ABORTED_BY_CALLBACK;
  } else {
    run.result = speedcheck_check(x, *run.now);
  }
  if (run.result != VORNE_OK) {
    transfer_failed(run, x);
    return;
  }
  int64_t recv_wait = progress_recv_wait_ms(x, *run.now);
  int64_t send_wait = progress_send_wait_ms(x, *run.now);
  if (!recv_wait && !send_wait) {
    multi_set_state(x, TS::XFER_TRANSFER);
    progress_limit_window_restart(x, *run.now);
    return;
  }
  // Time is still left in one direction at least, so the timer is armed again with the new longer
  // wait.
  transfer_expire(x, larger(recv_wait, send_wait), TIMER_RATE_LIMIT);
}

void state_finish(Run &run, TransferHandle *x) {
  run.rc = VORNM_CALL_AGAIN;
  if (x->conn) {
    if (conn_is_multiplexed(x->conn, 0)) {
      multi_process_pending(run.multi);
    }
    VornCode rc = multi_transfer_done(x, run.result, false);
    // The done step's code counts only if the transfer had not failed before, so the first error
    // is the one reported.
    if (run.result == VORNE_OK) {
      run.result = rc;
    }
  }
  // With a wildcard, the next matching file starts over from XFER_SETUP on the same handle; no
  // completion message is queued until the last file is through.
  multi_set_state(x, (x->wildcard && wildcard_more_files(x)) ? TS::XFER_SETUP
                                                              : TS::XFER_COMPLETE);
}

// Depends on the order of the enumeration. XFER_CONNECT lies outside the range because that is
// where the connection is obtained.
bool state_needs_connection(TS s) { return s >= TS::XFER_RESOLVE && s <= TS::XFER_FINISH; }

// Queues the completion message (or tells the internal owner) and parks the
// transfer on the completed list.
void transfer_report(MultiHandle *m, TransferHandle *x, VornCode result) {
  x->result = result;
  // An internal transfer tells its owner directly and puts nothing on msglist, so the user does
  // not see a message for a handle he did not add.
  if (x->internal_done) {
    x->internal_done(x, result);
  } else {
    x->msg = VornMsg{VORNMSG_DONE, x, result};
    // The message and its list node are part of the handle, so reporting needs no memory of its
    // own.
    list_insert_after(&m->msglist, m->msglist.tail, x, &x->msg_node);
  }
  multi_set_state(x, TS::XFER_REPORTED);
  multi_runlist_unlink(m, x);
  list_insert_after(&m->completed, m->completed.tail, x, &x->list_node);
}

}  // namespace

const char *multi_state_name(TransferState state) {
  // Indexed by the enumeration's value, so the names must follow its order; a value out of range
  // gives "?".
  static const char *const kNames[kTransferStateCount] = {
      "SETUP",        "WAIT_CONNECTION", "CONNECT",         "RESOLVE",      "CONNECT_WAIT",
      "TUNNEL",       "PROTOCOL_CONNECT", "PROTOCOL_CONNECT_WAIT", "REQUEST", "REQUEST_WAIT",
      "REQUEST_MORE", "REQUEST_SENT",    "TRANSFER",        "RATE_WAIT",    "FINISH",
      "COMPLETE",     "REPORTED",
  };
  auto i = static_cast<int>(state);
  return i >= 0 && i < kTransferStateCount ? kNames[i] : "?";
}

void multi_set_state(TransferHandle *x, TransferState state) {
  // Entering the same state again does nothing, which keeps the entry actions below from running
  // twice.
  if (x->mstate == state) {
    return;
  }
  // The count of live transfers drops on entering XFER_COMPLETE, not at the later step to
  // XFER_REPORTED, so one transfer is taken off once per run.
  if (state == TS::XFER_COMPLETE && x->multi && x->multi->num_alive > 0) {
    x->multi->num_alive--;
  }
  x->mstate = state;
  switch (state) {
    case TS::XFER_CONNECT:
      // Every connect starts from the callback and pointer the user set, so a redirect or retry
      // does not go on with a reader left from the request before.
      x->req.fread_func = x->set.fread_func_set;
      x->req.fread_in = x->set.in_set;
      // The request's own kind: a redirect may have turned a PUT into a GET.
      x->req.upload = x->req.method == REQUEST_PUT;
      break;
    case TS::XFER_REQUEST_SENT:
      progress_stamp_now(x, PROGRESS_TIME_PRE_TRANSFER);
      break;
    case TS::XFER_COMPLETE:
      // From here on the transfer holds no connection and has no timer that could wake it.
      transfer_detach_connection(x);
      transfer_timers_clear(x);
      break;
    default:
      break;
  }
}

bool transfer_check_timeout(TransferHandle *x, TimeValue now, bool *stream_error,
                            VornCode *result, bool connecting) {
  if (transfer_time_left(x, &now, connecting) >= 0) {
    return false;
  }
  // Counted from where the limit that ran out counts: the whole operation
  // (redirects and retries included) for the total time, this request's
  // connect for the connect time.
  long long elapsed = time_diff_ms(now, x->progress.operation_start);
  // With no total limit and a connect limit of 3000 ms, a redirect that began connecting 5000 ms
  // into the operation is reported at 8000 ms as 3000 milliseconds, not 8000.
  if (connecting && (!x->set.timeout_ms || elapsed < x->set.timeout_ms)) {
    elapsed = time_diff_ms(now, x->progress.single_start);
  }
  long long received = x->req.bytecount;
  if (x->mstate == TS::XFER_RESOLVE) {
    error_report(x, "Resolving timed out after %lld milliseconds", elapsed);
  } else if (x->mstate == TS::XFER_CONNECT_WAIT) {
    error_report(x, "Connection timed out after %lld milliseconds", elapsed);
  } else if (x->req.size != -1) {
    error_report(x, "Operation timed out after %lld milliseconds with %lld out of %lld bytes received",
                 elapsed, received, static_cast<long long>(x->req.size));
  } else {
    error_report(x, "Operation timed out after %lld milliseconds with %lld bytes received",
                 elapsed, received);
  }
  // Past XFER_REQUEST the exchange is under way, so a late answer could still arrive and be taken
  // for that of the next request; the connection is marked for closing unless it is multiplexed.
  if (x->mstate > TS::XFER_REQUEST && x->conn) {
    conn_mark_close(x->conn, CONN_CLOSE_UNLESS_MULTIPLEX);
    *stream_error = true;
  }
  *result = VORNE_OPERATION_TIMEDOUT;
  multi_transfer_done(x, *result, true);
  return true;
}

VornCode multi_transfer_done(TransferHandle *x, VornCode status, bool premature) {
  // Several paths may reach the done step for one request, for instance an error path and then
  // state_finish. The second call finds the flag and changes nothing.
  if (x->flags & XFER_FLAG_DONE) {
    return VORNE_OK;
  }
  Connection *conn = x->conn;
  mem_free_clear(x->req.newurl);
  mem_free_clear(x->req.location);
  // No connection was obtained, so there is nothing to give back and the status is returned as it
  // came.
  if (!conn) {
    return status;
  }
  // These errors stop the transfer in the middle of its data whatever the caller passed, so the
  // connection must not count as cleanly finished.
  if (status == VORNE_WRITE_ERROR || status == VORNE_READ_ERROR ||
      status == VORNE_ABORTED_BY_CALLBACK) {
    premature = true;
  }
  VornCode result = status;
  if (conn->handler && conn->handler->done) {
    result = conn->handler->done(x, status, premature);
  }
  // An abort by the final progress call replaces success but does not hide an earlier error.
  if (result != VORNE_ABORTED_BY_CALLBACK && progress_done(x) && result == VORNE_OK) {
    result = VORNE_ABORTED_BY_CALLBACK;
  }
  conn_event_done(x, premature);
  if (x->multi) {
    multi_process_pending(x->multi);
  }
  mem_free_clear(x->upload_buffer);
  client_writers_free(x);
  client_readers_free(x);

  // Locked before the detach: otherwise another thread could take or close the connection between
  // letting go of it and the count check below.
  share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
  transfer_detach_connection(x);
  if (conn->transfers.count > 0) {
    // Others still use the connection; it stays as it is.
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
    return VORNE_OK;
  }
  x->flags |= XFER_FLAG_DONE;
  dns_entry_release(x, conn);
  dns_cache_prune(x);
  x->prev_conn_id = conn->id;
  // A handshake half-way needs this connection for its last message,
  // whatever the reuse option says.
  const bool keep_for_handshake = (conn->handshake & CONN_HANDSHAKE_KEEP) != 0;
  // Closed when reuse is forbidden and no handshake needs it, when it is marked for closing, or
  // when the transfer was cut short on a connection that is not multiplexed. Otherwise it stays in
  // the cache for the next transfer.
  if ((x->set.reuse_forbid && !keep_for_handshake) || (conn->flags & CONN_FLAG_CLOSE) ||
      (premature && !conn_is_multiplexed(conn, 0))) {
    conn_mark_close(conn, CONN_CLOSE);
    // Out of the cache while locked, closed after the unlock: by then no other thread can find it
    // there, and the closing does not hold up the others.
    conncache_remove(x, conn, false);
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
    conn_disconnect(x, conn, premature);
  } else {
    // The lock stays: the connection is idle in the cache now, and once the
    // lock is released another thread may take it or close it. The limit
    // check releases it.
    int64_t id = conn->id;
    // The id was copied beforehand, because conn may no longer exist once this call has released
    // the lock.
    if (conncache_enforce_limit(x, conn)) {
      x->last_conn_id = id;
      x->prev_conn_id = id;
    } else {
      x->last_conn_id = -1;
    }
  }
  transfer_release_download_buffer(x);
  return result;
}

VornMCode multi_run_transfer(MultiHandle *m, TimeValue *now, TransferHandle *x) {
  if (!transfer_is_good(x)) {
    return VORNM_BAD_EASY_HANDLE;
  }
  Run run{m, now};
  // A callback has killed the multi: an unfinished transfer is given its done step and set to
  // XFER_COMPLETE, and the loop below then reports it as aborted.
  if ((m->flags & MULTI_FLAG_DEAD) && x->mstate < TS::XFER_COMPLETE) {
    run.result = VORNE_ABORTED_BY_CALLBACK;
    transfer_post(x);
    multi_transfer_done(x, run.result, false);
    multi_set_state(x, TS::XFER_COMPLETE);
  }
  do {
    run.stream_error = false;
    run.rc = VORNM_OK;
    if (multi_changed_test_clear(m, true)) {
      multi_process_pending(m);
    }
    TS state = x->mstate;
    // The state functions use x->conn without testing it; this check is what allows them to.
    if (state_needs_connection(state) && !x->conn) {
      return VORNM_INTERNAL_ERROR;
    }
    bool timed_out = false;
    if (state >= TS::XFER_CONNECT && state <= TS::XFER_FINISH && x->conn) {
      // The check before the state uses the total limit (connecting is false). If it has run out
      // the state is skipped, and the error path further down ends the transfer.
      timed_out = transfer_check_timeout(x, *now, &run.stream_error, &run.result, false);
    }
    if (!timed_out) {
      switch (state) {
        case TS::XFER_SETUP: state_setup(run, x); break;
        case TS::XFER_WAIT_CONNECTION: break;
        case TS::XFER_CONNECT: state_connect(run, x); break;
        case TS::XFER_RESOLVE: state_resolve(run, x); break;
        case TS::XFER_CONNECT_WAIT: state_connect_wait(run, x); break;
        case TS::XFER_PROTOCOL_CONNECT: state_protocol_connect(run, x); break;
        case TS::XFER_PROTOCOL_CONNECT_WAIT: state_protocol_connect_wait(run, x); break;
        case TS::XFER_REQUEST: state_request(run, x); break;
        case TS::XFER_REQUEST_WAIT: state_request_wait(run, x); break;
        case TS::XFER_REQUEST_MORE: state_request_more(run, x); break;
        case TS::XFER_REQUEST_SENT: state_request_sent(run, x); break;
        case TS::XFER_TRANSFER: state_transfer(run, x); break;
        case TS::XFER_RATE_WAIT: state_rate_wait(run, x); break;
        case TS::XFER_FINISH: state_finish(run, x); break;
        case TS::XFER_COMPLETE:
        case TS::XFER_REPORTED:
          break;
        case TS::XFER_TUNNEL:  // nothing leads here
        default:
          return VORNM_INTERNAL_ERROR;
      }
      if (run.return_now) {
        x->result = run.result;
        return run.rc;
      }
      TS after = x->mstate;
      // The connect limit is checked after the state and only while it is still waiting. A connect
      // that has just succeeded asks for another pass and is thus not failed for being late by a
      // moment.
      if (run.result == VORNE_OK && x->conn && after >= TS::XFER_CONNECT &&
          after <= TS::XFER_PROTOCOL_CONNECT_WAIT && run.rc != VORNM_CALL_AGAIN &&
          !multi_changed_test_clear(m, false)) {
        transfer_check_timeout(x, *now, &run.stream_error, &run.result, true);
      }
    }

    // The common end of a pass for a transfer still running: an error leads to XFER_COMPLETE, and
    // otherwise the progress callback gets its chance to abort.
    if (x->mstate <= TS::XFER_FINISH) {
      if (run.result != VORNE_OK) {
        multi_process_pending(m);
        if (x->conn && run.stream_error) {
          Connection *conn = x->conn;
          bool dead = run.result == VORNE_OPERATION_TIMEDOUT;
          // Let go of it and take it out of the cache in one step: in
          // between, another thread could take it as idle.
          share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
          transfer_detach_connection(x);
          conncache_remove(x, conn, false);
          share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
          conn_disconnect(x, conn, dead);
        } else if (!x->conn && x->mstate == TS::XFER_CONNECT) {
          transfer_post(x);
        }
        multi_set_state(x, TS::XFER_COMPLETE);
        run.rc = VORNM_CALL_AGAIN;
      } else if (x->conn && progress_update(x)) {
        run.result = VORNE_ABORTED_BY_CALLBACK;
        conn_mark_close(x->conn, CONN_CLOSE_UNLESS_MULTIPLEX);
        // Going through XFER_FINISH gives the aborted transfer its done step; if it is already
        // there, it moves on to XFER_COMPLETE so that it cannot loop.
        multi_set_state(x, x->mstate == TS::XFER_FINISH ? TS::XFER_COMPLETE : TS::XFER_FINISH);
        run.rc = VORNM_CALL_AGAIN;
      }
    }
    if (x->mstate == TS::XFER_COMPLETE) {
      // Reported in the same pass that reached XFER_COMPLETE, which leaves the transfer in
      // XFER_REPORTED and on the completed list.
      transfer_report(m, x, run.result);
      return VORNM_OK;
    }
  } while (run.rc == VORNM_CALL_AGAIN || multi_changed_test_clear(m, false));
  x->result = run.result;
  return run.rc;
}
