// mqtt.h: the MQTT 3.1.1 session of one transfer, apart from its socket:
// the packets it writes, the queue that finishes a packet the socket took
// only in part, and the receive state machine that reads the broker's
// packets. mqtt.cpp feeds it the connection through MqttIo.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

// The session's states. Setting FIRST_BYTE also stores the state to enter
// once the next packet's header is read.
enum class MqttState : uint8_t {
  FIRST_BYTE,
  REMAINING_LENGTH,
  CONNACK,
  SUBACK,
  SUBACK_BODY,
  PUBLISH_WAIT,
  PUBLISH_BODY,
  NONE,
  // Publishing: the PUBLISH is going out, DISCONNECT follows once it has.
  PUBLISHING,
  DISCONNECTING,
};

// The state's name in the verbose trace.
const char *mqtt_state_name(MqttState state);

inline constexpr size_t kMqttMaxRemaining = 268435455;  // four length bytes
inline constexpr size_t kMqttClientIdLength = 12;
// One run reads at most about this much, so that a broker that never stops
// sending cannot keep the time limits from being checked.
inline constexpr size_t kMqttRoundBytes = 65536;

// What the session needs from the connection.
struct MqttIo {
  // Reads at most len bytes: VORNE_OK with *got (0: the broker closed),
  // VORNE_AGAIN while nothing is there, or a failure.
  VornCode (*recv)(void *ctx, char *buf, size_t len, size_t *got);
  // Sends at most len bytes: VORNE_OK with *sent (0 while the socket takes
  // nothing), or a failure.
  VornCode (*send)(void *ctx, const char *data, size_t len, size_t *sent);
  // Body bytes for the client.
  VornCode (*deliver)(void *ctx, const char *data, size_t len);
  // A PUBLISH of `size` payload bytes starts.
  void (*publish_starts)(void *ctx, int64_t size);
  // Bytes for the trace (VORN_DEBUG_HEADER_IN, _HEADER_OUT or _DATA_OUT);
  // the first `public_len` of them may be shown, the rest is a password.
  void (*trace)(void *ctx, VornInfoType kind, const char *data, size_t len, size_t public_len);
  // The session moved from one state to another.
  void (*state_changed)(void *ctx, MqttState from, MqttState to);
  void *ctx;
};

// The packet being sent: a head of our own and a body that stays the
// caller's (the POST data of a PUBLISH). `sent` counts over both.
struct MqttOut {
  char *head;
  size_t head_len;
  size_t secret_from;  // head bytes from here on are a password (head_len: none)
  const char *body;
  size_t body_len;
  size_t sent;
};

struct MqttSession {
  MqttIo io;
  MqttState state;
  MqttState next_state;
  uint16_t packet_id;  // of the last SUBSCRIBE
  unsigned char first_byte;
  unsigned char length_bytes[4];
  size_t length_count;  // remaining-length bytes read
  size_t remaining;     // the packet's remaining length
  size_t payload_left;  // PUBLISH bytes still to deliver
  unsigned char ack[4];  // CONNACK or SUBACK bytes read so far
  size_t ack_len;
  MqttOut out;
  // What the session does once connected.
  bool publish;
  const char *payload;  // the caller's POST data
  size_t payload_len;
  char *topic;          // decoded, owned
  size_t topic_len;
  int64_t max_filesize;  // 0: no limit
  char *body_buf;        // where PUBLISH payloads are read to
  size_t body_room;
  bool done;
  size_t round_bytes;  // bytes received in this run
  char message[128];  // the reason of the last failure, "" when none
};

// Zeroes the session for its connection, a topic (which it takes over) and
// the body buffer.
void mqtt_session_init(MqttSession *s, const MqttIo &io, char *topic, size_t topic_len,
                       char *body_buf, size_t body_room);
// Frees the topic and the packet being sent.
void mqtt_session_release(MqttSession *s);

// Writes the remaining length; answers its byte count (1 to 4), or 0 for a
// value above kMqttMaxRemaining.
size_t mqtt_encode_length(size_t value, unsigned char out[4]);

// Queues CONNECT (clean session, the keep-alive in seconds, the client
// identifier of kMqttClientIdLength characters, the credentials when
// given) and waits for CONNACK. VORNE_BAD_SERVER_REPLY with a message for
// credentials above 65535 bytes or a packet too long; VORNE_OUT_OF_MEMORY.
VornCode mqtt_queue_connect(MqttSession *s, const char *client_id, const char *user,
                            const char *passwd, unsigned keepalive);
// Queues PINGREQ when nothing else is going out; true when it did.
bool mqtt_queue_ping(MqttSession *s);

// Sends what is queued, then reads and handles what the broker sent until
// nothing more is there or the run took kMqttRoundBytes. VORNE_OK also
// while waiting (for data, or for the socket to take the rest of a packet);
// s->done once the exchange is over. A failure sets s->message when it has
// one.
VornCode mqtt_session_run(MqttSession *s);
// True when the last run stopped for its size: more may be there at once.
inline bool mqtt_round_full(const MqttSession *s) { return s->round_bytes >= kMqttRoundBytes; }
// True while a packet is not sent whole.
inline bool mqtt_wants_write(const MqttSession *s) { return s->out.head != nullptr; }
