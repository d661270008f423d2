// imap_response.cpp: the line engine's reply reader with IMAP's
// end-of-response rule (in a state the first input byte picks), over a
// transport that hands out the stream whole or in pieces of a size the
// second byte picks. Whatever the pieces, the replies must end at the same
// lines with the same codes while no line is long enough to be cut; a FETCH
// line whose literal parses ends in "{digits}" and CR; and the stream read as
// an IMAP URL path either fails or gives parts without control bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/cwriter.h"
#include "engine/multi.h"
#include "engine/transfer.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/connect.h"
#include "protocols/imap.h"
#include "protocols/line_channel.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace {

constexpr long kBuffer = 1024;

struct Feed {
  std::string data;
  size_t pos = 0;
  size_t piece = 0;
};

ssize_t feed_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len, VornCode *) {
  auto *f = static_cast<Feed *>(cf->context);
  if (f->pos >= f->data.size()) {
    return 0;  // the server closed
  }
  size_t n = std::min({len, f->data.size() - f->pos, f->piece ? f->piece : len});
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<ssize_t>(n);
}

VornCode feed_connect(ConnFilter *, TransferHandle *, bool, bool *done) {
  *done = true;
  return VORNE_OK;
}
void feed_destroy(ConnFilter *cf, TransferHandle *) { cf->context = nullptr; }
void feed_close(ConnFilter *, TransferHandle *) {}
bool feed_pending(ConnFilter *, TransferHandle *) { return false; }

const FilterType kFeed = {
    .name = "FEED",
    .flags = FILTER_FLAG_IP_CONNECT, .log_level = 0,
    .destroy = feed_destroy,
    .connect = feed_connect,
    .close = feed_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = filter_default_adjust_pollset,
    .data_pending = feed_pending,
    .send = filter_default_send,
    .recv = feed_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

ImapLineContext g_ctx{ImapState::FETCH, "A001", nullptr};

bool end_test(TransferHandle *, Connection *, const char *line, size_t len, int *code) {
  return imap_classify_line(g_ctx, line, len, code);
}

struct Outcome {
  std::vector<std::pair<int, std::string>> replies;
  VornCode rc = VORNE_OK;
};

Outcome read_all(const std::string &stream, size_t piece) {
  Outcome out;
  TransferHandle *x = vorn_easy_init();
  if (!x) {
    __builtin_trap();
  }
  vorn_easy_setopt(x, VORNOPT_BUFFERSIZE, kBuffer);
  transfer_alloc_download_buffer(x);
  auto *conn = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  Feed feed{stream, 0, piece};
  ConnFilter *cf = nullptr;
  filter_create(&cf, &kFeed, &feed);
  cf->connected = true;
  cf->conn = conn;
  conn->filters[0] = cf;
  conn->sockets[0] = conn->sockets[1] = PLAT_BAD_SOCKET;
  conn->recv_fn[0] = conn->recv_fn[1] = conn_filters_recv;
  conn->send_fn[0] = conn->send_fn[1] = conn_filters_send;
  x->conn = conn;
  LineChannel ch{};
  line_channel_setup(&ch);
  ch.end_of_response = end_test;
  line_channel_start_response(x, &ch);
  for (int guard = 0; guard < 100000; ++guard) {
    int code = 0;
    size_t size = 0;
    out.rc = line_channel_read_response(x, 0, &ch, &code, &size);
    if (out.rc != VORNE_OK) {
      break;
    }
    if (code) {
      const char *line = x->recv_buffer;
      const size_t len = std::strlen(line);
      if (len >= static_cast<size_t>(kBuffer)) {
        __builtin_trap();
      }
      int64_t literal = -1;
      if (code == IMAP_CODE_UNTAGGED && imap_parse_literal_size(line, &literal)) {
        const char *brace = std::strrchr(line, '{');
        if (literal < 0 || len < 4 || line[len - 1] != '\r' || line[len - 2] != '}' || !brace) {
          __builtin_trap();
        }
      }
      out.replies.emplace_back(code, std::string(line, len));
    }
  }
  line_channel_free(&ch);
  client_writers_free(x);
  filter_chain_destroy(&conn->filters[0], x);
  mem_free(conn);
  x->conn = nullptr;
  vorn_easy_cleanup(x);
  return out;
}

void check_url(const std::string &text) {
  ImapUrl u{};
  if (imap_parse_url_path(text.c_str(), &u) == VORNE_OK) {
    for (const char *part : {u.mailbox, u.uid, u.mailindex, u.section, u.partial, u.uidvalidity}) {
      for (const char *p = part; p && *p; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) {
          __builtin_trap();  // a line break could end a command early
        }
      }
    }
  } else if (u.mailbox || u.uid) {
    __builtin_trap();  // a failure leaves nothing behind
  }
  imap_url_free(&u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  static const ImapState kStates[] = {ImapState::GREETING, ImapState::CAPABILITY,
                                      ImapState::AUTHENTICATE, ImapState::LIST,
                                      ImapState::SELECT, ImapState::FETCH,
                                      ImapState::SEARCH, ImapState::APPEND};
  g_ctx.state = kStates[data[0] % (sizeof(kStates) / sizeof(kStates[0]))];
  g_ctx.custom = (data[0] & 0x80) ? "STORE" : nullptr;
  const size_t piece = 1 + data[1] % 31;
  std::string stream(reinterpret_cast<const char *>(data + 2), std::min(size - 2, size_t{8192}));
  Outcome whole = read_all(stream, 0);
  Outcome split = read_all(stream, piece);
  if (whole.rc == VORNE_OK || split.rc == VORNE_OK) {
    __builtin_trap();  // a closed stream always ends in an error
  }
  size_t longest = 0;
  size_t start = 0;
  for (size_t i = 0; i <= stream.size(); ++i) {
    if (i == stream.size() || stream[i] == '\n') {
      longest = std::max(longest, i - start + 1);
      start = i + 1;
    }
  }
  if (longest < static_cast<size_t>(kBuffer) / 4 &&
      (whole.replies != split.replies || whole.rc != split.rc)) {
    __builtin_trap();
  }
  check_url(stream.substr(0, stream.find('\0')));
  return 0;
}
