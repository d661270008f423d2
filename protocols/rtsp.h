// rtsp.h: RTSP over HTTP's request and response code. What is RTSP's own:
// the request kinds, the CSeq, Session and Transport headers of a
// response, and the reader that cuts interleaved RTP packets ('$', channel,
// 16-bit length, data) out of the byte stream before, between and after
// responses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "vorn/vorn.h"
#include "web/http.h"

// VORNOPT_RTSP_REQUEST values.
enum RtspRequestKind : uint8_t {
  RTSPREQ_OPTIONS = 1,
  RTSPREQ_DESCRIBE = 2,
  RTSPREQ_ANNOUNCE = 3,
  RTSPREQ_SETUP = 4,
  RTSPREQ_PLAY = 5,
  RTSPREQ_PAUSE = 6,
  RTSPREQ_TEARDOWN = 7,
  RTSPREQ_GET_PARAMETER = 8,
  RTSPREQ_SET_PARAMETER = 9,
  RTSPREQ_RECORD = 10,
  RTSPREQ_RECEIVE = 11,
};

// Where the RTP reader stands.
enum class RtpState : uint8_t {
  SKIP,     // between packets: junk, a response, or body
  CHANNEL,  // a '$' came: its channel byte next
  LENGTH,   // the two length bytes
  DATA,     // the packet's data
};

// The state's name in the verbose trace.
const char *rtp_state_name(RtpState state);

inline constexpr size_t kRtpBufferCap = 1000000;

// The interleaved-data reader of a connection; it carries an incomplete
// packet from one block (and one transfer) to the next.
struct RtspReader {
  GrowBuffer packet;    // the packet so far, its 4-byte prefix included
  size_t packet_len;    // the whole packet's length once known
  int channel;          // of the packet being read; -1 none
  RtpState state;
  bool in_header;       // a response head is being parsed
  uint8_t channels[32];  // the interleaved channels the server announced
};

// Where the reader's output goes.
struct RtspReaderIo {
  // One whole packet, prefix included.
  VornCode (*packet)(void *ctx, const char *data, size_t len);
  // Body bytes the reader held and hands back (a '$' from an earlier block
  // that started no packet).
  VornCode (*body)(void *ctx, const char *data, size_t len);
  // The reader moved from one state to another.
  void (*state_changed)(void *ctx, RtpState from, RtpState to);
  void *ctx;
};

void rtsp_reader_init(RtspReader *r);
void rtsp_reader_release(RtspReader *r);
// Marks channels start..end as interleaved. Channels are 0 to 255.
void rtsp_reader_mark(RtspReader *r, unsigned start, unsigned end);
bool rtsp_reader_marked(const RtspReader *r, unsigned channel);

// Takes RTP packets and junk from the start of n bytes and answers in
// *used how many it took; the rest is a response head (r->in_header set)
// or body. Inside a body (in_body) anything but a packet of a marked
// channel ends the reading. For RECEIVE (receive) no head is looked for.
// VORNE_OUT_OF_MEMORY when a packet outgrows the buffer; the outputs'
// failures.
VornCode rtsp_reader_take(RtspReader *r, const char *data, size_t n, bool in_body, bool receive,
                          const RtspReaderIo &io, size_t *used);

// The channels of a Transport header value: the first part that starts with
// "interleaved=" and a channel 0-255 gives start and end (the start again
// when no valid end follows). False when no part names one.
bool rtsp_transport_channels(const char *value, unsigned *start, unsigned *end);

// The ID of a Session header value: after blanks, up to white space, ';' or
// the end (*len may be 0).
const char *rtsp_session_id(const char *value, size_t *len);

// Called by the response parser for every header line of an RTSP response
// (the line ends in its LF). CSeq, Session and Transport act; every other
// line is ignored.
VornCode rtsp_handle_response_header(TransferHandle *xfer, const char *line);

// True for a DESCRIBE: its response ends at its head when it gives no size.
bool rtsp_is_describe(const TransferHandle *xfer);
