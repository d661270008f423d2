// line_rig.h: a transfer and a connection wired by hand around a scripted
// transport on socket 0, for driving the line engine (and the protocols on
// it) without a network. The transport, a step pipe (step_pipe.h), hands out
// the scripted server bytes in chunks, optionally with a try-again between
// them, and records what is sent, taking at most send_max bytes per call.
#pragma once

#include <string>

#include "net/connect.h"
#include "engine/transfer.h"
#include "protocols/line_channel.h"
#include "step_pipe.h"

namespace linerig {

struct Transport {
  std::string incoming;        // what the server sends, in order
  size_t pos = 0;
  size_t chunk = 0;            // bytes per receive, 0 = as many as asked
  bool again_between = false;  // VORNE_AGAIN before every chunk
  bool closed = false;         // at the end of incoming: end of stream (else try again)
  size_t send_max = 0;         // bytes per send, 0 = all
  std::string sent;
  int recv_calls = 0;
};

// The step pipe that reads and writes a Transport.
struct TransportPipe : steppipe::Pipe {
  explicit TransportPipe(Transport *script) : t(script) {}
  void turn() override;
  std::string &reply() override { return t->incoming; }
  std::string &out() override { return t->sent; }
  size_t &position() override { return t->pos; }
  Transport *t;
};

class Rig {
 public:
  explicit Rig(long buffer_size = 16384);
  ~Rig();
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  TransferHandle *x() { return xfer_; }
  Connection *conn() { return conn_; }
  Transport &t() { return transport_; }
  LineChannel *ch() { return &channel_; }
  std::string headers;  // what the header callback got
  std::string trace;    // header-out trace
  char errbuf[256] = {};

  // Reads until a response ends (calling the reader while it answers
  // VORNE_OK without a code, at most `max_calls` times, each in a new
  // read round).
  VornCode read_one(int *code, std::string *last_line, int max_calls = 100000);

 private:
  TransferHandle *xfer_ = nullptr;
  Connection *conn_ = nullptr;
  Transport transport_;
  TransportPipe pipe_{&transport_};
  LineChannel channel_{};
  int pair_[2] = {-1, -1};
};

// FTP's rule: three digits and a space end a reply.
bool ftp_like_end(TransferHandle *xfer, Connection *conn, const char *line, size_t len, int *code);

}  // namespace linerig
