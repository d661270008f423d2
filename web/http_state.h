// http_state.h: the HTTP state a transfer keeps across the requests of one
// operation (redirects, a request repeated after a 417). Plain data without
// owned pointers: a zero-filled record is the right start and nothing needs
// freeing. A seam header: the transfer handle embeds the record, so the
// engine may include this file (tests/check_includes.py), and nothing else
// of HTTP's belongs here.
#pragma once

#include <cstdint>

// Longest host name kept for the credentials check. A longer first host is
// not recorded, and then credentials never follow a redirect.
inline constexpr unsigned kHttpFirstHostMax = 255;

struct HttpOpState {
  // Where the operation's first request went; credentials and user-set
  // Authorization and Cookie headers go only there after a redirect.
  char first_host[kHttpFirstHostMax + 1];
  bool first_host_known;
  int first_remote_port;
  uint32_t first_protocol;  // VORNPROTO_* bit of the first request's handler
  uint8_t lowest_version;   // lowest response version seen: 10, 11; 0 none yet
  bool expect_disabled;     // a 417 answered "Expect: 100-continue"
  bool auth_problem;        // the peer refused the credentials that were sent
};
