// http_fixture.h: runs whole HTTP transfers against a scripted peer without
// a network. While a Scope lives, every "http://" URL gets the real HTTP
// handler over a fake transport that records what the request sends and
// answers with the scripted responses, in order, across connections.
//
// Also a parser rig: a transfer and an HTTP connection wired together by
// hand, for feeding bytes to the response parser directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/connect.h"
#include "engine/transfer.h"
#include "vorn/vorn.h"

namespace httpfix {

struct Response {
  std::string bytes;
  // Served once the bytes sent on the connection since the previous
  // response started hold this text (the end of a request head by default).
  std::string after = "\r\n\r\n";
  bool close = false;  // end of stream once it is served (else: waits for more)
};

struct Script {
  std::vector<Response> responses;
  size_t chunk = 0;            // bytes per receive, 0 = as many as asked
  bool again_between = false;  // VORNE_AGAIN before every receive
  size_t send_max = 0;         // bytes per send, 0 = all
  bool send_again_between = false;  // every other send answers "try again"
  // Observations.
  std::string sent;            // every byte sent, on every connection
  std::vector<std::string> per_connection;  // sent bytes by connection
  std::vector<size_t> sends;   // bytes taken by each send call
  int connections = 0;
};

Script &script();

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
};

struct Result {
  VornCode rc = VORNE_OK;
  std::string body;
  std::string headers;  // everything the header callback got
  long code = 0;
  std::string error;    // the error buffer
};

// One vorn_easy_perform of url with the options set by setup.
Result run(const std::function<void(TransferHandle *)> &setup,
           const char *url = "http://example.test/");

// The request heads sent (each up to and including its empty line).
std::vector<std::string> request_heads(const std::string &sent);

// ---- Parser rig ----

struct Rig {
  TransferHandle *xfer = nullptr;
  Connection *conn = nullptr;
  std::string headers;  // what the header callback got
  std::string body;

  Rig();
  ~Rig();
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;
  // Feeds bytes, as the transfer loop would while headers are expected;
  // answers the parser's result and how many bytes it took.
  VornCode feed(const std::string &bytes, size_t *consumed = nullptr);
};

}  // namespace httpfix
