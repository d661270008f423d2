// rtsp_session.cpp: an RTSP session through the public interface.
//
//   drv_rtsp_session URL [options] STEP [options] STEP...
//
// Every STEP is one perform on one handle (so the connection and the
// session ID carry over): OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, PAUSE,
// TEARDOWN, GET_PARAMETER, SET_PARAMETER, RECORD, RECEIVE, or RECEIVE*N
// (RECEIVE until N packets came, at most 200 performs). Options apply to
// the steps after them:
//   --uri URI          VORNOPT_RTSP_STREAM_URI
//   --transport TEXT   VORNOPT_RTSP_TRANSPORT
//   --session ID       VORNOPT_RTSP_SESSION_ID
//   --data TEXT        VORNOPT_POSTFIELDS (--no-data drops it)
//   --header TEXT      a custom header (repeatable)
//   --cseq N           VORNOPT_RTSP_CLIENT_CSEQ
//   --no-interleave    RTP goes to the write callback instead
//   --timeout MS       per perform
// Per step it prints one line: "STEP result=N code=N cseq_recv=N
// session=ID body=N rtp=N bad_rtp=N channels=LIST error=TEXT", where body
// counts the body bytes of that step and rtp the packets so far (bad_rtp
// those whose prefix does not hold their length). DESCRIBE bodies are
// printed after the line between "<<<" and ">>>". Exit status 0 unless the
// arguments are wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace {

struct Seen {
  std::string body;
  long packets = 0;
  long bad = 0;
  std::set<int> channels;
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
  static_cast<Seen *>(user)->body.append(data, size * count);
  return size * count;
}

size_t on_rtp(void *data, size_t size, size_t count, void *user) {
  auto *seen = static_cast<Seen *>(user);
  const auto *p = static_cast<const unsigned char *>(data);
  size_t len = size * count;
  ++seen->packets;
  if (len < 4 || p[0] != '$' || static_cast<size_t>(p[2] << 8 | p[3]) + 4 != len) {
    ++seen->bad;
  } else {
    seen->channels.insert(p[1]);
  }
  return len;
}

long kind_of(const std::string &name) {
  static const char *const kNames[] = {"OPTIONS",  "DESCRIBE",      "ANNOUNCE",      "SETUP",
                                       "PLAY",     "PAUSE",         "TEARDOWN",      "GET_PARAMETER",
                                       "SET_PARAMETER", "RECORD",   "RECEIVE"};
  for (long i = 0; i < 11; ++i) {
    if (name == kNames[i]) {
      return i + 1;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || vorn_global_init(3) != VORNE_OK) {
    std::fprintf(stderr, "usage: drv_rtsp_session URL [options] STEP...\n");
    return 2;
  }
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    return 2;
  }
  Seen seen;
  char error[256];
  std::vector<std::string> headers;
  StringList *header_list = nullptr;
  std::string data;
  vorn_easy_setopt(h, VORNOPT_URL, argv[1]);
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, on_body);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &seen);
  vorn_easy_setopt(h, VORNOPT_INTERLEAVEFUNCTION, on_rtp);
  vorn_easy_setopt(h, VORNOPT_INTERLEAVEDATA, &seen);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, error);
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--uri") {
      vorn_easy_setopt(h, VORNOPT_RTSP_STREAM_URI, value());
    } else if (a == "--transport") {
      vorn_easy_setopt(h, VORNOPT_RTSP_TRANSPORT, value());
    } else if (a == "--session") {
      vorn_easy_setopt(h, VORNOPT_RTSP_SESSION_ID, value());
    } else if (a == "--data") {
      data = value();
      vorn_easy_setopt(h, VORNOPT_POSTFIELDS, data.c_str());
    } else if (a == "--no-data") {
      vorn_easy_setopt(h, VORNOPT_POSTFIELDS, static_cast<char *>(nullptr));
      vorn_easy_setopt(h, VORNOPT_GET, 1L);
    } else if (a == "--header") {
      header_list = vorn_strlist_append(header_list, value());
      vorn_easy_setopt(h, VORNOPT_HEADER, header_list);
    } else if (a == "--cseq") {
      vorn_easy_setopt(h, VORNOPT_RTSP_CLIENT_CSEQ, std::atol(value()));
    } else if (a == "--no-interleave") {
      vorn_easy_setopt(h, VORNOPT_INTERLEAVEFUNCTION, static_cast<vorn_interleave_callback>(nullptr));
      vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, on_body);
    } else if (a == "--timeout") {
      vorn_easy_setopt(h, VORNOPT_MAXTIME, std::atol(value()));
    } else {
      long want = 0;
      std::string name = a;
      size_t star = a.find('*');
      if (star != std::string::npos) {
        want = std::atol(a.c_str() + star + 1);
        name = a.substr(0, star);
      }
      long kind = kind_of(name);
      if (kind < 0) {
        std::fprintf(stderr, "unknown step %s\n", a.c_str());
        return 2;
      }
      vorn_easy_setopt(h, VORNOPT_RTSP_REQUEST, kind);
      seen.body.clear();
      error[0] = '\0';
      VornCode rc = VORNE_OK;
      int performs = 0;
      do {
        rc = vorn_easy_perform(h);
        ++performs;
      } while (rc == VORNE_OK && want && seen.packets < want && performs < 200);
      long code = 0;
      long cseq = 0;
      char *session = nullptr;
      vorn_easy_getinfo(h, VORNINFO_RESPONSE_CODE, &code);
      vorn_easy_getinfo(h, VORNINFO_RTSP_CSEQ_RECV, &cseq);
      vorn_easy_getinfo(h, VORNINFO_RTSP_SESSION_ID, &session);
      std::string channels;
      for (int c : seen.channels) {
        channels += (channels.empty() ? "" : ",") + std::to_string(c);
      }
      std::printf("%s result=%d code=%ld cseq_recv=%ld session=%s body=%zu rtp=%ld bad_rtp=%ld "
                  "channels=%s error=%s\n",
                  name.c_str(), static_cast<int>(rc), code, cseq, session ? session : "",
                  seen.body.size(), seen.packets, seen.bad, channels.c_str(), error);
      if (kind == 2) {
        std::printf("<<<%s>>>\n", seen.body.c_str());
      }
      std::fflush(stdout);
    }
  }
  vorn_easy_cleanup(h);
  vorn_strlist_free_all(header_list);
  vorn_global_cleanup();
  return 0;
}
