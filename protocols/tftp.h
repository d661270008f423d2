// tftp.h: the parts of the TFTP handler that work without a socket: the
// per-connection record, the request builder, the reading of a received
// datagram (option acknowledgements included), the retry arithmetic and
// the error table. tftp.cpp drives them over the connection's UDP socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "vorn/vorn.h"

// Where the exchange stands.
enum class TftpMachine : uint8_t {
  START,  // the request is out, no answer yet
  RX,     // receiving a download
  TX,     // sending an upload
  FIN,    // over, well or not
};

// The state's name in the verbose trace.
const char *tftp_state_name(TftpMachine state);

// Events of the state machine. A received opcode serves as its own event;
// TFTP_EV_UNKNOWN stands for an opcode that is none of these.
enum TftpEvent : int {
  TFTP_EV_NONE = -1,
  TFTP_EV_INIT = 0,
  TFTP_EV_DATA = 3,
  TFTP_EV_ACK = 4,
  TFTP_EV_ERROR = 5,
  TFTP_EV_OACK = 6,
  TFTP_EV_TIMEOUT = 7,
  TFTP_EV_UNKNOWN = 8,
};

// TftpState.error: a wire error code 0 to 65535, or one of these.
enum : int { TFTP_ERR_NONE = -100, TFTP_ERR_TIMEOUT = -99, TFTP_ERR_NORESPONSE = -98 };

inline constexpr int kTftpDefaultBlksize = 512;
inline constexpr int kTftpMinBlksize = 8;
inline constexpr int kTftpMaxBlksize = 65464;

// The per-connection record (Connection.proto; the connection owns it).
struct TftpState {
  TftpMachine state;
  int error;   // TFTP_ERR_* or the server's code
  int event;   // the last event
  TransferHandle *xfer;
  plat_socket_t sock;
  int retries;      // tries in the current state
  int retry_time;   // seconds between retries, at least 1
  int retry_max;    // 3 to 50
  int64_t rx_time;  // wall-clock seconds of the last packet taken or retry
  // The server: the first answer's sender (its port is the server's
  // transfer id). Length 0 until then.
  struct sockaddr_storage remote_addr;
  socklen_t remote_addrlen;
  size_t rbytes;      // length of the last datagram
  size_t sbytes;      // data bytes of the last data packet sent
  bool data_sent;     // a data packet went out
  int blksize;        // in force: 512 until an option acknowledgement
  int requested_blksize;
  uint16_t block;     // wraps
  unsigned char *rpacket;  // both max(requested, 512) + 4 bytes
  unsigned char *spacket;
};

// What goes into a read or write request.
struct TftpRequest {
  bool upload;
  const char *name;  // decoded, without the leading '/'
  bool netascii;
  bool options;      // add tsize, blksize and timeout
  int64_t tsize;     // upload size, -1 unknown (sent as 0)
  int blksize;       // requested
  int timeout;       // seconds
};

// Builds the request into out (room for at least kTftpDefaultBlksize + 4
// bytes) and answers its length. The request must fit one default block:
// VORNE_TFTP_ILLEGAL with *message "TFTP file name too long" or "TFTP
// buffer too small for options".
VornCode tftp_build_request(const TftpRequest &req, unsigned char *out, size_t *out_len,
                            const char **message);

// The values an option acknowledgement carried.
struct TftpOptionAck {
  int blksize;    // the block size in force from now on (512 when not named)
  int64_t tsize;  // the announced size of a download, -1 when not named
};

// Reads the option pairs of an option acknowledgement (the bytes behind its
// opcode). A pair without its NULs, or a block size or size that cannot be
// used, gives VORNE_TFTP_ILLEGAL with the reason in message (at least 128
// bytes). Sizes are ignored for an upload.
VornCode tftp_parse_oack(const unsigned char *data, size_t len, bool upload,
                         int requested_blksize, TftpOptionAck *out, char *message,
                         size_t message_size);

// One received datagram as the state machine sees it.
struct TftpPacket {
  int event;        // TftpEvent; TFTP_EV_TIMEOUT for a datagram under 4 bytes
  uint16_t block;   // data and acknowledgement: the block number
  int error_code;   // error packet: the server's code
  // Download data to write: the bytes of the block that follows the current
  // one (empty for repeats and for everything else).
  const unsigned char *body;
  size_t body_len;
};

// Classifies a datagram for the record's state (its current block and
// direction). Never reads beyond len.
TftpPacket tftp_read_packet(const TftpState &st, bool upload, const unsigned char *data,
                            size_t len);

// Retry maximum and interval for ms_left (transfer_time_left: 0 no limit,
// else positive): T seconds (rounded; 3600 without a limit), maximum T/5
// within 3..50, interval T/maximum but at least 1.
void tftp_retry_plan(int64_t ms_left, int *retry_max, int *retry_time);

// The transfer result of a TftpState error.
VornCode tftp_translate_error(int error);
