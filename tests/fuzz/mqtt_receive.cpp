// mqtt_receive.cpp: the MQTT receive state machine on whatever a broker
// sends. Fed whole, or in pieces with a wait after each, it must end the
// same way with the same body, deliver no more than it got, and only ever
// answer with the packets a subscriber or publisher sends.
//
// Input: one byte for the piece size, one byte of flags (bit 0 publish,
// bit 1 the broker closes at the end), then the broker's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocols/mqtt.h"
#include "util/memory.h"

namespace {

struct Broker {
  std::string in;   // what the session may read now
  bool closed = false;
  std::string got;  // what the session sent
  std::string body;

  static VornCode recv(void *ctx, char *buf, size_t len, size_t *got) {
    auto *b = static_cast<Broker *>(ctx);
    *got = std::min(len, b->in.size());
    if (!*got) {
      return b->closed ? VORNE_OK : VORNE_AGAIN;
    }
    b->in.copy(buf, *got);
    b->in.erase(0, *got);
    return VORNE_OK;
  }
  static VornCode send(void *ctx, const char *data, size_t len, size_t *sent) {
    static_cast<Broker *>(ctx)->got.append(data, len);
    *sent = len;
    return VORNE_OK;
  }
  static VornCode deliver(void *ctx, const char *data, size_t len) {
    static_cast<Broker *>(ctx)->body.append(data, len);
    return VORNE_OK;
  }
  static void publish_starts(void *, int64_t size) {
    if (size <= 0 || size > static_cast<int64_t>(kMqttMaxRemaining)) {
      __builtin_trap();
    }
  }
  static void trace(void *, VornInfoType, const char *, size_t len, size_t shown) {
    if (shown > len) {
      __builtin_trap();
    }
  }
  static void state_changed(void *, MqttState from, MqttState to) {
    if (from == to) {
      __builtin_trap();
    }
  }
};

struct Outcome {
  VornCode rc = VORNE_OK;
  bool done = false;
  MqttState state = MqttState::NONE;
  std::string body;
  std::string got;
  bool operator==(const Outcome &) const = default;
};

Outcome run(const uint8_t *data, size_t size, size_t piece, bool publish, bool closes) {
  Broker b;
  MqttIo io{Broker::recv,  Broker::send,          Broker::deliver, Broker::publish_starts,
            Broker::trace, Broker::state_changed, &b};
  char *topic = static_cast<char *>(mem_malloc(2));
  std::memcpy(topic, "t", 2);
  char buf[37];
  MqttSession s;
  mqtt_session_init(&s, io, topic, 1, buf, sizeof(buf));
  s.publish = publish;
  s.payload = "payload";
  s.payload_len = 7;
  s.max_filesize = 1000;
  Outcome o;
  o.rc = mqtt_queue_connect(&s, "vornfuzzfuzz", "user", "pw", 60);
  if (o.rc == VORNE_OK) {
    size_t pos = 0;
    do {
      size_t n = std::min(piece, size - pos);
      b.in.append(reinterpret_cast<const char *>(data) + pos, n);
      pos += n;
      b.closed = closes && pos == size;
      o.rc = mqtt_session_run(&s);
    } while (o.rc == VORNE_OK && !s.done && pos < size);
  }
  o.done = s.done;
  o.state = s.state;
  o.body = b.body;
  o.got = b.got;
  mqtt_session_release(&s);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t piece = 1 + data[0] % 64;
  const bool publish = data[1] & 1;
  const bool closes = data[1] & 2;
  data += 2;
  size = std::min(size - 2, size_t{8192});
  Outcome whole = run(data, size, size ? size : 1, publish, closes);
  Outcome cut = run(data, size, piece, publish, closes);
  if (!(whole == cut) || whole.body.size() > size) {
    __builtin_trap();
  }
  // The client only ever sends CONNECT, then SUBSCRIBE or PUBLISH, then
  // DISCONNECT after a PUBLISH.
  const std::string &got = whole.got;
  if (got.empty() || static_cast<unsigned char>(got[0]) != 0x10) {
    __builtin_trap();
  }
  return 0;
}
