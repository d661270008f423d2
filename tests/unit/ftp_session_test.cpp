// ftp_session_test.cpp: whole FTP transfers through the public interface
// against a small in-process server (one thread, passive mode), so that the
// allocation-failure sweep can run every step of the protocol: login, the
// walk, EPSV or EPRT, SIZE, RETR with its data connection and final reply,
// QUIT, and a wildcard chain with its listing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "alloc_fail.h"
#include "net_fixture.h"
#include "vorn/vorn.h"

namespace {

// Each test starts a MiniFtp on its own thread, builds a URL from its port and calls fetch, which
// takes one handle from creation to cleanup and gathers the received bytes in a string. The server
// picks its answer by the command's verb and ignores paths, so a RETR yields kBody whatever file
// was asked for, and a LIST the same fixed listing. Comparing the gathered string with kBody, or
// with two of them for the wildcard, therefore checks a whole transfer.
const std::string kBody = "the body of the file\r\nwith a second line\n";

// The port comes back through the pointer. The control listener and the data listener opened for
// each EPSV are both made here.
int listen_on_loopback(int *port) { return netfix::listen_tcp(port, 8); }

// True also when poll reports a hang-up or an error, which the accept or recv that follows then
// meets; false on a timeout.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Serves FTP sessions one after the other until stopped.
class MiniFtp {
 public:
  // The listener and its port are set before the thread starts, so run finds a valid socket and
  // port() is right once the constructor returns.
  MiniFtp() {
    listener_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the close, so the thread never polls a closed descriptor. A session in
  // progress is finished first.
  ~MiniFtp() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      // The short timeout bounds how long an idle server takes to notice stop_.
      if (!wait_readable(listener_, 50)) {
        continue;
      }
      int c = ::accept(listener_, nullptr, nullptr);
      if (c >= 0) {
        // Replies go out at once, not held back for the client's ACK.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Sessions run on the accepting thread, so a second client waits in the listen queue until
        // this one ends.
        session(c);
        ::close(c);
      }
    }
  }

  // In the sweep a client may leave at any step; MSG_NOSIGNAL keeps a send to a closed socket from
  // killing the process, and the failed result is dropped.
  static void say(int c, const std::string &text) {
    (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // The next command line, or "" when the client went away.
  static std::string command(int c, std::string *pending) {
    // Bytes past the first line end stay in pending for the next call: "PWD\r\nEP" returns "PWD"
    // and leaves "EP".
    for (;;) {
      size_t nl = pending->find("\r\n");
      if (nl != std::string::npos) {
        std::string cmd = pending->substr(0, nl);
        pending->erase(0, nl + 2);
        return cmd;
      }
      // Silence for 3 seconds counts as a client gone, so a stalled one cannot hold up the
      // destructor's join for ever.
      if (!wait_readable(c, 3000)) {
        return "";
      }
      char buf[512];
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) {
        return "";
      }
      pending->append(buf, static_cast<size_t>(n));
    }
  }

  static void send_data(int data_listener, const std::string &bytes) {
    // The client may have given up after EPSV without connecting; the session then goes on with no
    // data sent.
    if (!wait_readable(data_listener, 3000)) {
      return;
    }
    int d = ::accept(data_listener, nullptr, nullptr);
    // Closing the data connection is what tells the client that the file has ended.
    if (d >= 0) {
      (void)!::send(d, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(d);
    }
  }

  // Active mode: connects to the client's port and sends.
  static void send_active(int port, const std::string &bytes) {
    int d = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(d, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) {
      (void)!::send(d, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    ::close(d);
  }

  void session(int c) {
    std::string pending;
    int data_listener = -1;
    int active_port = 0;
    // A greeting of two lines: the client has to read on past "220-" to the line with "220 "
    // before it logs in.
    say(c, "220-mini\r\n220 ready\r\n");
    for (;;) {
      std::string cmd = command(c, &pending);
      if (cmd.empty()) {
        break;
      }
      if (cmd.rfind("USER", 0) == 0) {
        say(c, "331 password\r\n");
      } else if (cmd.rfind("PASS", 0) == 0) {
        say(c, "230 in\r\n");
      } else if (cmd == "PWD") {
        say(c, "257 \"/\" home\r\n");
      } else if (cmd == "EPSV") {
        // A repeated EPSV replaces the listener, so the old one is closed first.
        if (data_listener >= 0) {
          ::close(data_listener);
        }
        int dport = 0;
        data_listener = listen_on_loopback(&dport);
        say(c, "229 Entering Extended Passive Mode (|||" + std::to_string(dport) + "|)\r\n");
      } else if (cmd.rfind("EPRT |1|127.0.0.1|", 0) == 0) {
        active_port = std::atoi(cmd.c_str() + 18);
        say(c, "200 ok\r\n");
      } else if (cmd.rfind("SIZE", 0) == 0) {
        say(c, "213 " + std::to_string(kBody.size()) + "\r\n");
      } else if (cmd.rfind("RETR", 0) == 0 || cmd.rfind("LIST", 0) == 0) {
        const bool list = cmd[0] == 'L';
        say(c, "150 here\r\n");
        // A port from EPRT takes precedence and serves one transfer; zeroing it makes the next one
        // ask again.
        if (active_port) {
          send_active(active_port, list ? listing() : kBody);
          active_port = 0;
        } else {
          send_data(data_listener, list ? listing() : kBody);
          ::close(data_listener);
          // Marks the listener as closed, so that neither the next EPSV nor the end of the session
          // closes the same number twice.
          data_listener = -1;
        }
        say(c, "226 done\r\n");
      } else if (cmd == "QUIT") {
        say(c, "221 bye\r\n");
        break;
      } else {
        say(c, "250 ok\r\n");  // CWD, TYPE and the rest
      }
    }
    // Still open when the client sent EPSV but left before a RETR or LIST.
    if (data_listener >= 0) {
      ::close(data_listener);
    }
  }

  // Sizes come from kBody, so the listing agrees with what RETR sends. dir.txt matches *.txt but
  // is a directory, and other.bin is a file that does not match: two different reasons for not
  // being fetched.
  static std::string listing() {
    std::string size = std::to_string(kBody.size());
    return "total 3\r\n"
           "-rw-r--r--   1 ftp ftp " + size + " Jan  5 12:00 one.txt\r\n"
           "drwxr-xr-x   2 ftp ftp 4096 Jan  5 12:00 dir.txt\r\n"
           "-rw-r--r--   1 ftp ftp " + size + " Jan  5 12:00 two.txt\r\n"
           "-rw-r--r--   1 ftp ftp " + size + " Jan  5 12:00 other.bin\r\n";
  }

  int listener_ = -1;
  int port_ = 0;
  // Written by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Appends, so the files of a wildcard chain end up joined in one string.
size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Gives the directory the same answer as the files, so it is not this callback that leaves the
// directory out.
long count_chunks(const void *, void *user, int) {
  ++*static_cast<int *>(user);
  return VORN_CHUNK_BGN_FUNC_OK;
}

VornCode fetch(const std::string &url, std::string *body, bool wildcard, int *chunks,
               bool active = false) {
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    return VORNE_OUT_OF_MEMORY;
  }
  // Copying the URL may be the allocation that fails.
  VornCode rc = vorn_easy_setopt(h, VORNOPT_URL, url.c_str());
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, collect);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, body);
  if (active) {
    vorn_easy_setopt(h, VORNOPT_FTPPORT, "-");
  }
  if (wildcard) {
    vorn_easy_setopt(h, VORNOPT_WILDCARDMATCH, 1L);
    vorn_easy_setopt(h, VORNOPT_CHUNK_BGN_FUNCTION, count_chunks);
    vorn_easy_setopt(h, VORNOPT_CHUNK_DATA, chunks);
  }
  // If the URL could not be stored, that error is the result and nothing is performed; the cleanup
  // runs either way.
  if (rc == VORNE_OK) {
    rc = vorn_easy_perform(h);
  }
  vorn_easy_cleanup(h);
  return rc;
}

TEST(FtpSession, DownloadAndWildcardChain) {
  MiniFtp server;
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.port());
  std::string body;
  int chunks = 0;
  ASSERT_EQ(fetch(base + "/dir/file.bin", &body, false, &chunks), VORNE_OK);
  EXPECT_EQ(body, kBody);
  body.clear();
  ASSERT_EQ(fetch(base + "/dir/file.bin", &body, false, &chunks, true), VORNE_OK);
  EXPECT_EQ(body, kBody);
  body.clear();
  ASSERT_EQ(fetch(base + "/dir/*.txt", &body, true, &chunks), VORNE_OK);
  EXPECT_EQ(body, kBody + kBody);  // one.txt and two.txt; the directory is passed over
  // one.txt, dir.txt and two.txt: the callback is called for the matching directory too, but not
  // for other.bin.
  EXPECT_EQ(chunks, 3);
}

TEST(FtpSession, SurvivesEveryAllocationFailure) {
  MiniFtp server;
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.port());
  long points = alloc_test::sweep([&] {
    std::string body;
    int chunks = 0;
    VornCode rc = fetch(base + "/dir/file.bin", &body, false, &chunks);
    // Success with a wrong body becomes -1, so that a failure swallowed on the way does not pass
    // for a good transfer.
    if (rc == VORNE_OK && body != kBody) {
      return -1;
    }
    return static_cast<int>(rc);
  });
  // The wildcard run adds the listing and a second file to the steps where an allocation can fail.
  points += alloc_test::sweep([&] {
    std::string body;
    int chunks = 0;
    VornCode rc = fetch(base + "/*.txt", &body, true, &chunks);
    if (rc == VORNE_OK && body != kBody + kBody) {
      return -1;
    }
    return static_cast<int>(rc);
  });
  points += alloc_test::sweep([&] {
    std::string body;
    int chunks = 0;
    VornCode rc = fetch(base + "/file.bin", &body, false, &chunks, true);
    if (rc == VORNE_OK && body != kBody) {
      return -1;
    }
    return static_cast<int>(rc);
  });
  EXPECT_GT(points, 200);  // the sweeps reached deep into the sessions
}

}  // namespace
