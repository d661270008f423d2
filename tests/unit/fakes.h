// fakes.h: a fake protocol handler ("FAKE" scheme) and a fake transport
// for running whole transfers through the state machine without a network.
// The handler sends a request line through the connection on every do
// operation; the transport, a step pipe (step_pipe.h) per connection,
// answers each request with the scripted response. Each connection's socket
// is one end of a socketpair whose other end holds a byte, so waits never
// block on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/connect.h"
#include "engine/protocol.h"
#include "engine/transfer.h"

namespace fake {

struct TransportScript {
  std::string response;      // what the peer answers to every request
  size_t chunk = 0;          // bytes per receive, 0 = as many as asked
  bool again_between = false;  // VORNE_AGAIN before every chunk
  size_t send_chunk = 0;     // bytes taken per send, 0 = all
  bool send_again = false;   // VORNE_AGAIN before every send that takes bytes
  bool hold_open = false;    // after the response: VORNE_AGAIN instead of end of stream
  VornCode recv_error = VORNE_OK;  // after the response: fail with this
  int connect_steps = 0;     // connect calls that answer "not yet" first
  VornCode connect_result = VORNE_OK;
  bool alive = true;         // what the liveness check answers
  VornCode send_error = VORNE_OK;  // requests fail to send with this
  int dead_connection = 0;   // sends on this connection (1 = the first made) fail
  // Observations.
  std::string sent;          // every byte requests sent
  size_t max_recv_len = 0;   // the most bytes one receive asked for
  int connections = 0;       // transports created
  int destroyed = 0;
};

struct HandlerScript {
  int64_t size = -1;         // expected body size given to the data phase
  bool keep_connection = true;  // the peer keeps the connection open
  bool no_data = false;      // the request has no data phase
  bool want_header = false;  // the data phase expects a response head
  int connect_steps = 0;     // protocol connect: "not yet" answers first
  int doing_steps = 0;       // do returns not-done; doing answers "not yet" this often
  VornCode do_result = VORNE_OK;
  VornCode done_result = VORNE_OK;  // what done answers (VORNE_OK: the status)
  // Observations.
  int do_calls = 0;
  std::vector<VornCode> done_status;
  std::vector<bool> done_premature;
  int disconnects = 0;
};

TransportScript &transport();
HandlerScript &handler();
extern const ProtocolHandler kFakeHandler;

// Installs the hooks for its lifetime and starts both scripts afresh. A
// handler given here (a copy of kFakeHandler with a slot changed, say)
// stands in for kFakeHandler over the same transport.
class Scope {
 public:
  explicit Scope(const ProtocolHandler *handler = &kFakeHandler);
  ~Scope();
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;

  // While on, new connections wait in name resolution.
  void hold_resolution(bool on);

 private:
  bool holding_ = false;
  ConnTestHooks hooks_;
  friend bool resolution_held();
};

}  // namespace fake

namespace fake {

// n bytes of letters in a pattern that shows a lost or repeated byte.
std::string pattern_body(size_t n);

// A write callback that appends to the std::string given as its data.
size_t collect(char *data, size_t size, size_t count, void *user);

// What a read callback hands out (read_source, with a ReadSource as data).
struct ReadSource {
  std::string data;
  size_t pos = 0;
  size_t piece = SIZE_MAX;  // at most this many bytes per call
  int calls = 0;
  int pause_on_call = -1;   // this call answers VORN_READ_PAUSE (1 = the first)
  size_t answer = 0;        // non-zero: every call answers this instead
};
size_t read_source(char *buf, size_t size, size_t count, void *user);

// A handle for "fake://host/" that collects its body into *body.
TransferHandle *make_handle(std::string *body, const char *url = "fake://example.test/");

// Runs perform (with a zero-time poll in between) until nothing runs or
// max_passes is reached; answers the last perform result.
VornMCode drive(MultiHandle *multi, int max_passes = 10000);

}  // namespace fake
