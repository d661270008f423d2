// telnet.cpp: the TELNET handler. Its do operation runs a whole interactive
// session: option negotiation by the queue method, the sub-options for
// terminal type, X display, environment and window size, received data to
// the client writers and the user's input to the server, until the server
// closes, the time is up or a callback stops it.
#include "protocols/telnet.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "platform/platform.h"
#include "protocols/send_all.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/strlist.h"
#include "util/syshelp.h"
#include "util/text.h"

namespace {

// ---- Sending ----

void send_bytes(TelnetState *tn, const unsigned char *data, size_t len) {
  VornCode rc = tn->io.send(tn->io.ctx, data, len);
  if (rc != VORNE_OK) {
    error_report(tn->xfer, "Sending data failed (%d)", errno);
  }
}

void telnet_send_negotiation(TelnetState *tn, unsigned char command, unsigned char option) {
  const unsigned char bytes[3] = {TELNET_IAC, command, option};
  send_bytes(tn, bytes, sizeof bytes);
}

// The window size is the only sub-option the client offers on its own.
void telnet_send_suboption(TelnetState *tn, unsigned char option) {
  if (option != TELOPT_NAWS) {
    return;
  }
  unsigned char out[3 + 8 + 2] = {TELNET_IAC, TELNET_SB, TELOPT_NAWS};
  size_t n = 3;
  const unsigned char sizes[4] = {
      static_cast<unsigned char>(tn->subopt_wsx >> 8), static_cast<unsigned char>(tn->subopt_wsx),
      static_cast<unsigned char>(tn->subopt_wsy >> 8), static_cast<unsigned char>(tn->subopt_wsy)};
  for (unsigned char b : sizes) {
    out[n++] = b;
    if (b == TELNET_IAC) {
      out[n++] = TELNET_IAC;
    }
  }
  out[n++] = TELNET_IAC;
  out[n++] = TELNET_SE;
  send_bytes(tn, out, n);
}

// IAC SB option IS text IAC SE.
void send_text_reply(TelnetState *tn, unsigned char option, const char *text) {
  unsigned char out[6 + sizeof tn->subopt_xdisploc];
  size_t len = std::strlen(text);
  out[0] = TELNET_IAC;
  out[1] = TELNET_SB;
  out[2] = option;
  out[3] = TELQUAL_IS;
  std::memcpy(out + 4, text, len);
  out[4 + len] = TELNET_IAC;
  out[5 + len] = TELNET_SE;
  send_bytes(tn, out, len + 6);
}

void send_environ_reply(TelnetState *tn) {
  unsigned char out[kTelnetEnvironReplySize];
  size_t n = 0;
  out[n++] = TELNET_IAC;
  out[n++] = TELNET_SB;
  out[n++] = TELOPT_NEW_ENVIRON;
  out[n++] = TELQUAL_IS;
  for (const StringList *v = tn->telnet_vars; v; v = v->next) {
    size_t len = std::strlen(v->data);
    // VAR takes one byte and the comma becomes VALUE: the entry needs len + 1,
    // and IAC SE must still fit behind it.
    if (n + len >= kTelnetEnvironReplySize - 7) {
      continue;
    }
    const char *comma = std::strchr(v->data, ',');  // the first one splits name and value
    out[n++] = NEW_ENV_VAR;
    for (const char *p = v->data; *p; ++p) {
      out[n++] = p == comma ? static_cast<unsigned char>(NEW_ENV_VALUE) : static_cast<unsigned char>(*p);
    }
  }
  out[n++] = TELNET_IAC;
  out[n++] = TELNET_SE;
  send_bytes(tn, out, n);
}

// Answers the sub-negotiation just received, by its first byte.
void telnet_reply_suboption(TelnetState *tn) {
  if (tn->subend == 0) {
    return;
  }
  switch (tn->subbuffer[0]) {
    case TELOPT_TTYPE:
      send_text_reply(tn, TELOPT_TTYPE, tn->subopt_ttype);
      break;
    case TELOPT_XDISPLOC:
      send_text_reply(tn, TELOPT_XDISPLOC, tn->subopt_xdisploc);
      break;
    case TELOPT_NEW_ENVIRON:
      send_environ_reply(tn);
      break;
    default:
      break;
  }
}

// ---- The queue method ----

// One side of one option: the server's (him, asked with DO and DONT) or
// the client's (us, told with WILL and WONT). The rules below are the same
// for both sides with these swapped.
struct OptionSide {
  TelnetQState *state;
  TelnetQueue *queue;
  unsigned char affirm;  // what agrees to the option being on
  unsigned char deny;
};

OptionSide server_side(TelnetState *tn, unsigned char opt) {
  return {&tn->him[opt], &tn->himq[opt], TELNET_DO, TELNET_DONT};
}

OptionSide client_side(TelnetState *tn, unsigned char opt) {
  return {&tn->us[opt], &tn->usq[opt], TELNET_WILL, TELNET_WONT};
}

// The peer turns the option on (WILL for the server's side, DO for ours).
// True when it was off on this side and is on now by the peer's word (not
// by undoing a pending refusal), which is when our sub-option goes out.
bool rec_enable(TelnetState *tn, const OptionSide &side, bool wanted, unsigned char opt) {
  switch (*side.state) {
    case TELNET_NO:
      if (wanted) {
        *side.state = TELNET_YES;
        telnet_send_negotiation(tn, side.affirm, opt);
        return true;
      }
      telnet_send_negotiation(tn, side.deny, opt);
      return false;
    case TELNET_YES:
      return false;
    case TELNET_WANTNO:
      if (*side.queue == TELNET_EMPTY) {
        *side.state = TELNET_NO;
      } else {
        *side.state = TELNET_YES;
        *side.queue = TELNET_EMPTY;
      }
      return false;
    case TELNET_WANTYES:
      if (*side.queue == TELNET_EMPTY) {
        *side.state = TELNET_YES;
        return true;
      }
      *side.state = TELNET_WANTNO;
      *side.queue = TELNET_EMPTY;
      telnet_send_negotiation(tn, side.deny, opt);
      return false;
  }
  return false;
}

// The peer turns the option off (WONT for the server's side, DONT for ours).
void rec_disable(TelnetState *tn, const OptionSide &side, unsigned char opt) {
  switch (*side.state) {
    case TELNET_NO:
      break;
    case TELNET_YES:
      *side.state = TELNET_NO;
      telnet_send_negotiation(tn, side.deny, opt);
      break;
    case TELNET_WANTNO:
      if (*side.queue == TELNET_EMPTY) {
        *side.state = TELNET_NO;
      } else {
        *side.state = TELNET_WANTYES;
        *side.queue = TELNET_EMPTY;
        telnet_send_negotiation(tn, side.affirm, opt);
      }
      break;
    case TELNET_WANTYES:
      *side.state = TELNET_NO;
      *side.queue = TELNET_EMPTY;
      break;
  }
}

void rec_command(TelnetState *tn, TelnetRecvState command, unsigned char opt) {
  switch (command) {
    case TelnetRecvState::WILL:
      rec_enable(tn, server_side(tn, opt), tn->him_preferred[opt], opt);
      break;
    case TelnetRecvState::WONT:
      rec_disable(tn, server_side(tn, opt), opt);
      break;
    case TelnetRecvState::DO:
      // An option with a sub-option of ours is taken even when not preferred.
      if (rec_enable(tn, client_side(tn, opt), tn->us_preferred[opt] || tn->subnegotiation[opt],
                     opt) &&
          tn->subnegotiation[opt]) {
        telnet_send_suboption(tn, opt);
      }
      break;
    default:
      rec_disable(tn, client_side(tn, opt), opt);
      break;
  }
}

// Asks for an option to be enabled on one side (WILL for ours, DO for the
// server's).
void ask_enable(TelnetState *tn, const OptionSide &side, unsigned char opt) {
  switch (*side.state) {
    case TELNET_NO:
      *side.state = TELNET_WANTYES;
      telnet_send_negotiation(tn, side.affirm, opt);
      break;
    case TELNET_YES:
      break;
    case TELNET_WANTNO:
      if (*side.queue == TELNET_EMPTY) {
        *side.queue = TELNET_OPPOSITE;
      }
      break;
    case TELNET_WANTYES:
      if (*side.queue == TELNET_OPPOSITE) {
        *side.queue = TELNET_EMPTY;
      }
      break;
  }
}

// ---- Receiving ----

// The sub-negotiation collected so far is complete.
void end_subnegotiation(TelnetState *tn) {
  tn->subend = tn->subpointer;
  tn->subpointer = 0;
  telnet_reply_suboption(tn);
}

void sub_append(TelnetState *tn, unsigned char c) {
  if (tn->subpointer < sizeof tn->subbuffer) {
    tn->subbuffer[tn->subpointer++] = c;
  }
}

// A byte after IAC. True when it is a data byte (IAC IAC).
bool after_iac(TelnetState *tn, unsigned char c) {
  switch (c) {
    case TELNET_SB:
      tn->subpointer = 0;
      tn->telrcv_state = TelnetRecvState::SB;
      return false;
    case TELNET_WILL:
      tn->telrcv_state = TelnetRecvState::WILL;
      return false;
    case TELNET_WONT:
      tn->telrcv_state = TelnetRecvState::WONT;
      return false;
    case TELNET_DO:
      tn->telrcv_state = TelnetRecvState::DO;
      return false;
    case TELNET_DONT:
      tn->telrcv_state = TelnetRecvState::DONT;
      return false;
    case TELNET_IAC:
      tn->telrcv_state = TelnetRecvState::DATA;
      return true;
    default:
      tn->telrcv_state = TelnetRecvState::DATA;  // other commands mean nothing here
      return false;
  }
}

// One byte in the current state. True when it is a data byte.
bool receive_byte(TelnetState *tn, unsigned char c) {
  switch (tn->telrcv_state) {
    case TelnetRecvState::CR:
      tn->telrcv_state = TelnetRecvState::DATA;
      if (c == 0) {
        return false;  // CR NUL stands for a bare CR
      }
      [[fallthrough]];
    case TelnetRecvState::DATA:
      if (c == TELNET_IAC) {
        tn->telrcv_state = TelnetRecvState::IAC;
        return false;
      }
      if (c == '\r') {
        tn->telrcv_state = TelnetRecvState::CR;
      }
      return true;
    case TelnetRecvState::IAC:
      return after_iac(tn, c);
    case TelnetRecvState::WILL:
    case TelnetRecvState::WONT:
    case TelnetRecvState::DO:
    case TelnetRecvState::DONT: {
      TelnetRecvState command = tn->telrcv_state;
      tn->please_negotiate = true;
      tn->telrcv_state = TelnetRecvState::DATA;
      rec_command(tn, command, c);
      return false;
    }
    case TelnetRecvState::SB:
      if (c == TELNET_IAC) {
        tn->telrcv_state = TelnetRecvState::SB_IAC;
      } else {
        sub_append(tn, c);
      }
      return false;
    case TelnetRecvState::SB_IAC:
      if (c == TELNET_IAC) {
        sub_append(tn, TELNET_IAC);
        tn->telrcv_state = TelnetRecvState::SB;
        return false;
      }
      // SE ends the sub-negotiation; any other command ends it as well and
      // then counts as a command of its own.
      end_subnegotiation(tn);
      if (c == TELNET_SE) {
        tn->telrcv_state = TelnetRecvState::DATA;
        return false;
      }
      return after_iac(tn, c);
  }
  return false;
}

// ---- Options ----

void copy_bounded(char *dest, size_t size, std::string_view value) {
  size_t n = std::min(value.size(), size - 1);
  std::memcpy(dest, value.data(), n);
  dest[n] = '\0';
}

bool append_var(TelnetState *tn, char *text) {
  if (!text) {
    return false;
  }
  StringList *list = strlist_append_owned(tn->telnet_vars, text);
  if (!list) {
    mem_free(text);
    return false;
  }
  tn->telnet_vars = list;
  return true;
}

bool is_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A decimal number as far as it goes; 0 without digits, capped above 65535.
unsigned long leading_number(const char *text, const char **end) {
  vorn_off_t v = 0;
  int r = offset_parse(text, end, 10, &v);
  if (r == OFFSET_PARSE_OVERFLOW) {
    return 65536;
  }
  return r == OFFSET_PARSE_OK ? static_cast<unsigned long>(std::min<vorn_off_t>(v, 65536)) : 0;
}

VornCode apply_window_size(TelnetState *tn, const char *entry, const char *value) {
  const char *p = value;
  unsigned long width = leading_number(value, &p);
  if (width < 1 || width > 65535 || (*p != 'x' && *p != 'X')) {
    error_report(tn->xfer, "Syntax error in telnet option: %s", entry);
    return VORNE_OPTION_SYNTAX;
  }
  unsigned long height = leading_number(p + 1, &p);
  if (height == 0) {
    error_report(tn->xfer, "Syntax error in telnet option: %s", entry);
    return VORNE_OPTION_SYNTAX;
  }
  if (height <= 65535) {
    tn->subopt_wsx = static_cast<uint16_t>(width);
    tn->subopt_wsy = static_cast<uint16_t>(height);
    tn->us_preferred[TELOPT_NAWS] = true;
  }
  return VORNE_OK;
}

VornCode apply_option(TelnetState *tn, const char *entry) {
  const char *eq = std::strchr(entry, '=');
  if (!eq) {
    error_report(tn->xfer, "Syntax error in telnet option: %s", entry);
    return VORNE_OPTION_SYNTAX;
  }
  std::string_view name(entry, static_cast<size_t>(eq - entry));
  const char *value = eq + 1;
  if (!is_ascii(value)) {
    return VORNE_OK;  // such a value cannot go on the wire as text
  }
  auto is = [&name](const char *word) {
    return name.size() == std::strlen(word) && vorn_strcase_equal_n(name.data(), word, name.size());
  };
  if (is("TTYPE")) {
    copy_bounded(tn->subopt_ttype, sizeof tn->subopt_ttype, value);
    tn->us_preferred[TELOPT_TTYPE] = true;
  } else if (is("XDISPLOC")) {
    copy_bounded(tn->subopt_xdisploc, sizeof tn->subopt_xdisploc, value);
    tn->us_preferred[TELOPT_XDISPLOC] = true;
  } else if (is("NEW_ENV")) {
    if (!append_var(tn, mem_strdup(value))) {
      return VORNE_OUT_OF_MEMORY;
    }
    tn->us_preferred[TELOPT_NEW_ENVIRON] = true;
  } else if (is("WS")) {
    return apply_window_size(tn, entry, value);
  } else if (is("BINARY")) {
    const char *end = nullptr;
    if (leading_number(value, &end) != 1) {
      tn->us_preferred[TELOPT_BINARY] = false;
      tn->him_preferred[TELOPT_BINARY] = false;
    }
  } else {
    error_report(tn->xfer, "Unknown telnet option %s", entry);
    return VORNE_UNKNOWN_OPTION;
  }
  return VORNE_OK;
}

// ---- The handler ----

VornCode deliver_to_writers(void *ctx, const char *data, size_t len) {
  return writers_write(static_cast<TransferHandle *>(ctx), WRITE_KIND_BODY, data, len);
}

VornCode send_to_peer(void *ctx, const unsigned char *data, size_t len) {
  return send_all_blocking(static_cast<TransferHandle *>(ctx), reinterpret_cast<const char *>(data),
                           len, nullptr);
}

TelnetState *telnet_state_of(TransferHandle *x) { return static_cast<TelnetState *>(x->req.proto); }

VornCode telnet_done(TransferHandle *x, VornCode, bool) {
  if (TelnetState *tn = telnet_state_of(x)) {
    telnet_state_release(tn);
    mem_free_clear(x->req.proto);
  }
  return VORNE_OK;
}

// Where the session's input comes from.
struct SessionInput {
  bool read_function;  // the user's read callback, else a descriptor
  int fd;              // the input stream's descriptor, -1 none
  bool open;           // input may still come
};

// Reads and sends one piece of input. *stop ends the session (with the
// result returned, VORNE_OK included).
VornCode session_input(TransferHandle *x, TelnetState *tn, SessionInput *in, bool fd_ready,
                       int64_t *uploaded, bool *stop) {
  char *buf = x->upload_buffer;
  size_t room = x->upload_buffer_size;
  size_t n = 0;
  if (in->read_function) {
    {
      CallbackMark mark(x);
      n = x->req.fread_func(buf, 1, room, x->req.fread_in);
    }
    if (n == VORN_READ_ABORT) {
      error_report(x, "operation aborted by callback");
      *stop = true;
      return VORNE_ABORTED_BY_CALLBACK;
    }
    if (n == VORN_READ_PAUSE) {
      return VORNE_OK;
    }
    if (n > room) {
      error_report(x, "read function returned funny value");
      *stop = true;
      return VORNE_READ_ERROR;
    }
  } else {
    if (!fd_ready) {
      return VORNE_OK;
    }
    ssize_t got = ::read(in->fd, buf, room);
    if (got < 0) {
      if (errno == EINTR || plat_errno_is_again(errno)) {
        return VORNE_OK;
      }
      error_report(x, "Failed reading the session input");
      *stop = true;
      return VORNE_READ_ERROR;
    }
    n = static_cast<size_t>(got);
  }
  if (n == 0) {
    in->open = false;  // end of input: the session goes on, without polling it
    return VORNE_OK;
  }
  VornCode rc = telnet_send_data(tn, buf, n);
  if (rc != VORNE_OK) {
    *stop = true;
    return rc;
  }
  *uploaded += static_cast<int64_t>(n);
  progress_set_uploaded(x, *uploaded);
  return VORNE_OK;
}

VornCode telnet_session(TransferHandle *x, TelnetState *tn) {
  VornCode rc = transfer_alloc_upload_buffer(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  const plat_socket_t sock = conn_get_socket(x, 0);
  SessionInput in{};
  in.read_function = x->set.is_fread_set;
  in.fd = !in.read_function && x->set.in_set ? fileno(static_cast<FILE *>(x->set.in_set)) : -1;
  in.open = in.read_function || in.fd >= 0;
  int64_t uploaded = 0;
  for (;;) {
    struct pollfd fds[2] = {{sock, POLLIN, 0}, {-1, POLLIN, 0}};
    const bool poll_fd = in.open && !in.read_function;
    if (poll_fd) {
      fds[1].fd = in.fd;
    }
    // A read callback is asked every round, so the wait for the socket stays short.
    int64_t wait_ms = in.open && in.read_function ? 100 : 1000;
    int64_t left = transfer_time_left(x, nullptr, false);
    if (left > 0 && left < wait_ms) {
      wait_ms = left;
    }
    int ready = socket_poll(fds, poll_fd ? 2 : 1, left < 0 ? 0 : wait_ms);
    if (ready < 0) {
      break;
    }
    if (ready > 0 && fds[0].revents) {
      ssize_t got = 0;
      rc = transfer_recv_raw(x, sock, x->recv_buffer, static_cast<size_t>(x->set.buffer_size), &got);
      if (rc != VORNE_OK && rc != VORNE_AGAIN) {
        return rc;
      }
      if (rc == VORNE_OK && got == 0) {
        break;  // the server ended the session
      }
      if (rc == VORNE_OK) {
        rc = telnet_receive(tn, reinterpret_cast<unsigned char *>(x->recv_buffer),
                            static_cast<size_t>(got));
        if (rc != VORNE_OK) {
          return rc;
        }
        telnet_negotiate(tn);
      }
    }
    if (in.open) {
      bool stop = false;
      rc = session_input(x, tn, &in, ready > 0 && poll_fd && fds[1].revents, &uploaded, &stop);
      if (stop) {
        return rc;
      }
    }
    if (x->set.timeout_ms > 0 && transfer_time_left(x, nullptr, false) < 0) {
      error_report(x, "Time-out");
      return VORNE_OPERATION_TIMEDOUT;
    }
    if (progress_update(x)) {
      return VORNE_ABORTED_BY_CALLBACK;
    }
  }
  return VORNE_OK;
}

VornCode telnet_do(TransferHandle *x, bool *done) {
  *done = true;
  mem_free_clear(x->req.proto);
  auto *tn = static_cast<TelnetState *>(mem_calloc(1, sizeof(TelnetState)));
  if (!tn) {
    return VORNE_OUT_OF_MEMORY;
  }
  x->req.proto = tn;
  // A session left behind is no fresh connection for the next transfer.
  conn_mark_close(x->conn, CONN_CLOSE);
  telnet_state_init(tn, x, TelnetIo{deliver_to_writers, send_to_peer, x});
  VornCode rc = telnet_apply_options(tn, x->req.user, x->set.telnet_options);
  if (rc == VORNE_OK) {
    rc = telnet_session(x, tn);
  }
  transfer_setup_io(x, -1, -1, false, -1);
  return rc;
}

}  // namespace

void telnet_state_init(TelnetState *tn, TransferHandle *xfer, const TelnetIo &io) {
  *tn = TelnetState{};
  tn->us_preferred[TELOPT_BINARY] = true;
  tn->us_preferred[TELOPT_SGA] = true;
  tn->him_preferred[TELOPT_BINARY] = true;
  tn->him_preferred[TELOPT_ECHO] = true;
  tn->him_preferred[TELOPT_SGA] = true;
  tn->subnegotiation[TELOPT_NAWS] = true;
  tn->telrcv_state = TelnetRecvState::DATA;
  tn->xfer = xfer;
  tn->io = io;
}

void telnet_state_release(TelnetState *tn) {
  vorn_strlist_free_all(tn->telnet_vars);
  tn->telnet_vars = nullptr;
}

VornCode telnet_apply_options(TelnetState *tn, const char *user, const StringList *options) {
  VornCode rc = VORNE_OK;
  if (user && *user) {
    if (!is_ascii(user)) {
      error_report(tn->xfer, "A TELNET user name must be ASCII");
      rc = VORNE_BAD_FUNCTION_ARGUMENT;
    } else if (!append_var(tn, vorn_aprintf("USER,%s", user))) {
      rc = VORNE_OUT_OF_MEMORY;
    } else {
      tn->us_preferred[TELOPT_NEW_ENVIRON] = true;
    }
  }
  for (const StringList *o = options; o && rc == VORNE_OK; o = o->next) {
    if (o->data) {
      rc = apply_option(tn, o->data);
    }
  }
  if (rc != VORNE_OK) {
    telnet_state_release(tn);
  }
  return rc;
}

VornCode telnet_receive(TelnetState *tn, const unsigned char *data, size_t len) {
  // Runs of data bytes go out whole, cut where a command or a dropped byte
  // interrupts them.
  size_t run = 0;
  for (size_t i = 0; i < len; ++i) {
    if (receive_byte(tn, data[i])) {
      continue;
    }
    if (i > run) {
      VornCode rc = tn->io.deliver(tn->io.ctx, reinterpret_cast<const char *>(data + run), i - run);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    run = i + 1;
  }
  if (len > run) {
    return tn->io.deliver(tn->io.ctx, reinterpret_cast<const char *>(data + run), len - run);
  }
  return VORNE_OK;
}

void telnet_negotiate(TelnetState *tn) {
  if (!tn->please_negotiate || tn->already_negotiated) {
    return;
  }
  for (unsigned opt = 0; opt < kTelnetNegotiatedOptions; ++opt) {
    auto o = static_cast<unsigned char>(opt);
    // Echo is the server's to give, never offered by the client.
    if (tn->us_preferred[o] && o != TELOPT_ECHO) {
      ask_enable(tn, client_side(tn, o), o);
    }
    if (tn->him_preferred[o]) {
      ask_enable(tn, server_side(tn, o), o);
    }
  }
  tn->already_negotiated = true;
}

VornCode telnet_send_data(TelnetState *tn, const char *data, size_t len) {
  // Escaped in pieces through a fixed buffer: nothing is allocated per send.
  unsigned char out[4096];
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    out[n++] = c;
    if (c == TELNET_IAC) {
      out[n++] = TELNET_IAC;
    }
    if (n >= sizeof out - 1 || i + 1 == len) {
      VornCode rc = tn->io.send(tn->io.ctx, out, n);
      if (rc != VORNE_OK) {
        return rc;
      }
      n = 0;
    }
  }
  return VORNE_OK;
}

const ProtocolHandler kTelnetHandler = {
    .scheme = "TELNET",
    .do_request = telnet_do,  // the whole session runs here
    .done = telnet_done,
    .default_port = 23,
    .protocol = VORNPROTO_TELNET,
    .family = VORNPROTO_TELNET,
    .flags = PROTO_FLAG_NO_QUERY,
};
