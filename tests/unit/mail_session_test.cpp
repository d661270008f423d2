// mail_session_test.cpp: whole IMAP, POP3 and SMTP transfers through the
// public interface against a small in-process server, so that the
// allocation-failure sweep runs every step: greeting, capabilities, SASL,
// the request, the body (a FETCH literal, a dot-stuffed RETR, a dot-stuffed
// upload with its end line) and the goodbye.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "alloc_fail.h"
#include "net_fixture.h"
#include "vorn/vorn.h"

namespace {

// Runs fetch() and send_mail() against MiniServer threads, each of which accepts one connection at
// a time and hands it to a protocol script. A script reads the client's lines through Session and
// answers with fixed text until the goodbye or until no more lines come. Mail received by the SMTP
// script is stored in its server under a mutex, because the test's thread reads it. The first test
// compares the bytes in both directions; the second repeats the same transfers while
// alloc_test::sweep makes allocations fail.
const std::string kMessage = "Subject: x\r\n\r\n.leading dot\r\nlast line\r\n";

// A closed connection counts as readable as well, and the recv that follows then reports it. A
// timeout gives false.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// One session's talk: the client's lines in, the server's text out.
class Session {
 public:
  explicit Session(int fd) : fd_(fd) {}
  void say(const std::string &text) {
    (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The next line without CR LF; false when the client went away.
  bool line(std::string *out) {
    for (;;) {
      // Bytes behind the first line stay in pending_ for later calls, because one recv may bring
      // several lines or part of one. After "A", CR, LF, "B" the call returns "A", and "B" waits
      // for its own line end.
      size_t nl = pending_.find("\r\n");
      if (nl != std::string::npos) {
        *out = pending_.substr(0, nl);
        pending_.erase(0, nl + 2);
        return true;
      }
      // Limits the wait for a silent client, so the script ends and the server thread gets back to
      // its stop flag.
      if (!wait_readable(fd_, 3000)) {
        return false;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        return false;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

// Serves sessions one after the other with `script` until stopped.
class MiniServer {
 public:
  explicit MiniServer(std::function<void(Session &)> script) : script_(std::move(script)) {
    // Started in the constructor's body, when all members exist, since run() uses them from its
    // first step.
    thread_ = std::thread([this] { run(); });
  }
  ~MiniServer() {
    // The flag is looked at only between sessions, so the join waits until a running script has
    // returned.
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string last_data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  void set_data(const std::string &d) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = d;
  }

 private:
  void run() {
    while (!stop_) {
      int c = listener_.accept_one(50, false);
      if (c >= 0) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Session s(c);
        script_(s);
        ::close(c);
      }
    }
  }

  std::function<void(Session &)> script_;
  netfix::Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string data_;
};

std::string tag_of(const std::string &cmd) { return cmd.substr(0, cmd.find(' ')); }

void imap_script(Session &s) {
  s.say("* OK ready\r\n");
  std::string cmd;
  while (s.line(&cmd)) {
    const std::string tag = tag_of(cmd);
    const std::string rest = cmd.substr(tag.size() + 1);
    if (rest == "CAPABILITY") {
      s.say("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK\r\n");
    } else if (rest == "AUTHENTICATE PLAIN") {
      s.say("+\r\n");
      // Takes the client's login data without checking it. This overwrites cmd, but tag is a copy
      // made earlier, so the closing line still carries the right one.
      s.line(&cmd);
      s.say(tag + " OK logged in\r\n");
    } else if (rest.rfind("SELECT", 0) == 0) {
      s.say("* 1 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n" + tag + " OK selected\r\n");
    } else if (rest.rfind("UID FETCH", 0) == 0) {
      // The literal's size, 39, counts the message alone; the closing parenthesis and the tagged
      // line come after it and must not reach the body.
      s.say("* 1 FETCH (UID 1 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" + kMessage +
            ")\r\n" + tag + " OK done\r\n");
    } else if (rest == "LOGOUT") {
      s.say("* BYE\r\n" + tag + " OK bye\r\n");
      return;
    } else {
      s.say(tag + " BAD what\r\n");
    }
  }
}

void pop3_script(Session &s) {
  s.say("+OK ready <1.2@mini>\r\n");
  std::string cmd;
  while (s.line(&cmd)) {
    if (cmd == "CAPA") {
      s.say("+OK\r\nUSER\r\nSASL LOGIN\r\n.\r\n");
    } else if (cmd == "AUTH LOGIN") {
      // Two prompts, each followed by one line from the client that is read and not checked.
      s.say("+ VXNlcm5hbWU6\r\n");
      s.line(&cmd);
      s.say("+ UGFzc3dvcmQ6\r\n");
      s.line(&cmd);
      s.say("+OK in\r\n");
    } else if (cmd == "RETR 1") {
      // This is kMessage as it travels: the dot that opens a line is doubled, and a lone dot ends
      // the text.
      s.say("+OK\r\nSubject: x\r\n\r\n..leading dot\r\nlast line\r\n.\r\n");
    } else if (cmd == "QUIT") {
      s.say("+OK bye\r\n");
      return;
    } else {
      s.say("-ERR what\r\n");
    }
  }
}

void smtp_script(Session &s, MiniServer *server) {
  s.say("220 mini\r\n");
  std::string cmd;
  while (s.line(&cmd)) {
    if (cmd.rfind("EHLO", 0) == 0) {
      s.say("250-mini\r\n250-SIZE 1000\r\n250 AUTH CRAM-MD5\r\n");
    } else if (cmd == "AUTH CRAM-MD5") {
      s.say("334 PDEyMzRAbWluaT4=\r\n");
      s.line(&cmd);
      s.say("235 ok\r\n");
    } else if (cmd == "DATA") {
      s.say("354 go\r\n");
      std::string data;
      // line() strips the CR LF, so it is put back here. Doubled dots are kept as received, which
      // lets the test see the stuffing itself.
      while (s.line(&cmd) && cmd != ".") {
        data += cmd + "\r\n";
      }
      // Stored before the reply goes out, so the data is in place by the time the client learns
      // that its mail was accepted.
      server->set_data(data);
      s.say("250 queued\r\n");
    } else if (cmd == "QUIT") {
      s.say("221 bye\r\n");
      return;
    } else {
      s.say("250 ok\r\n");
    }
  }
}

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

struct Upload {
  const std::string *data;
  size_t pos;
};

size_t feed(char *buf, size_t size, size_t count, void *user) {
  auto *u = static_cast<Upload *>(user);
  // Never more than what is left, so after the last byte the callback returns 0.
  size_t n = std::min(size * count, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, n);
  u->pos += n;
  return n;
}

VornCode fetch(const std::string &url, std::string *body) {
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = vorn_easy_setopt(h, VORNOPT_URL, url.c_str());
  if (rc == VORNE_OK) {
    rc = vorn_easy_setopt(h, VORNOPT_USER, "user:secret");
  }
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, collect);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, body);
  // A failed option skips the transfer but not the cleanup, and its code is what the sweep gets to
  // see.
  if (rc == VORNE_OK) {
    rc = vorn_easy_perform(h);
  }
  vorn_easy_cleanup(h);
  return rc;
}

VornCode send_mail(const std::string &url, const std::string &message) {
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    return VORNE_OUT_OF_MEMORY;
  }
  StringList *rcpt = vorn_strlist_append(nullptr, "<to@example.com>");
  VornCode rc = rcpt ? vorn_easy_setopt(h, VORNOPT_URL, url.c_str()) : VORNE_OUT_OF_MEMORY;
  if (rc == VORNE_OK) {
    rc = vorn_easy_setopt(h, VORNOPT_USER, "user:secret");
  }
  if (rc == VORNE_OK) {
    rc = vorn_easy_setopt(h, VORNOPT_MAILFROM, "<from@example.com>");
  }
  Upload up{&message, 0};
  vorn_easy_setopt(h, VORNOPT_MAILRCPT, rcpt);
  vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
  vorn_easy_setopt(h, VORNOPT_READFUNCTION, feed);
  vorn_easy_setopt(h, VORNOPT_READDATA, &up);
  vorn_easy_setopt(h, VORNOPT_INFILESIZE, static_cast<vorn_off_t>(message.size()));
  if (rc == VORNE_OK) {
    rc = vorn_easy_perform(h);
  }
  vorn_easy_cleanup(h);
  // The handle was given this list, so it is released only after the handle is gone. It may be
  // null here if the append failed.
  vorn_strlist_free_all(rcpt);
  return rc;
}

TEST(MailSession, FetchRetrAndSend) {
  MiniServer imap(imap_script);
  MiniServer pop3(pop3_script);
  std::string body;
  ASSERT_EQ(fetch("imap://127.0.0.1:" + std::to_string(imap.port()) + "/INBOX;UID=1", &body),
            VORNE_OK);
  EXPECT_EQ(body, kMessage);
  body.clear();
  ASSERT_EQ(fetch("pop3://127.0.0.1:" + std::to_string(pop3.port()) + "/1", &body), VORNE_OK);
  EXPECT_EQ(body, kMessage);
  // The script needs its server, which does not exist until the constructor has run. The lambda
  // therefore holds a reference to this pointer, which is set before the first client connects and
  // so before the script reads it.
  MiniServer *self = nullptr;
  MiniServer smtp([&self](Session &s) { smtp_script(s, self); });
  self = &smtp;
  ASSERT_EQ(send_mail("smtp://127.0.0.1:" + std::to_string(smtp.port()) + "/client", kMessage),
            VORNE_OK);
  EXPECT_EQ(smtp.last_data(), "Subject: x\r\n\r\n..leading dot\r\nlast line\r\n");
}

TEST(MailSession, SurvivesEveryAllocationFailure) {
  MiniServer imap(imap_script);
  MiniServer pop3(pop3_script);
  MiniServer *self = nullptr;
  MiniServer smtp([&self](Session &s) { smtp_script(s, self); });
  self = &smtp;
  const std::string imap_url = "imap://127.0.0.1:" + std::to_string(imap.port()) + "/INBOX;UID=1";
  const std::string pop3_url = "pop3://127.0.0.1:" + std::to_string(pop3.port()) + "/1";
  const std::string smtp_url = "smtp://127.0.0.1:" + std::to_string(smtp.port()) + "/client";
  long points = 0;
  for (const std::string *url : {&imap_url, &pop3_url}) {
    points += alloc_test::sweep([&] {
      std::string body;
      VornCode rc = fetch(*url, &body);
      // Success with a wrong body is turned into -1, so a lost or cut message cannot pass for a
      // good transfer.
      return rc == VORNE_OK && body != kMessage ? -1 : static_cast<int>(rc);
    });
  }
  points += alloc_test::sweep([&] { return static_cast<int>(send_mail(smtp_url, kMessage)); });
  EXPECT_GT(points, 150);  // the sweeps reached deep into the sessions
}

}  // namespace
