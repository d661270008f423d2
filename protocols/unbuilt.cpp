// unbuilt.cpp: handler records of protocols not built yet. Each record
// already carries its scheme's port, bits and flags; its request fails until
// the protocol's own file replaces the record.
#include "protocols/unbuilt.h"

#include "engine/handlers.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"

#include "engine/transfer.h"

namespace {

// not built yet: every protocol of this file.
VornCode unbuilt_do_request(TransferHandle *xfer, bool *) {
  if (xfer && xfer->up.scheme) {
    error_report(xfer, "Protocol \"%s\" is not supported in this build yet", xfer->up.scheme);
  }
  return VORNE_UNSUPPORTED_PROTOCOL;
}

// VORNOPT_RTSP_REQUEST's RECEIVE waits for data the server sends on its own:
// nothing arriving on a reused connection is no sign that it died.
constexpr uint8_t kRtspRequestReceive = 11;
bool rtsp_may_retry(TransferHandle *xfer) { return xfer->set.rtspreq != kRtspRequestReceive; }

}  // namespace

bool protocol_unbuilt(const ProtocolHandler *h) {
  return h != nullptr && h->do_request == unbuilt_do_request;
}

const ProtocolHandler kMqttHandler = {
    .scheme = "MQTT",
    .do_request = unbuilt_do_request,
    .default_port = 1883,
    .protocol = VORNPROTO_MQTT,
    .family = VORNPROTO_MQTT,
    .flags = 0,
};

const ProtocolHandler kRtspHandler = {
    .scheme = "RTSP",
    .do_request = unbuilt_do_request,
    .may_retry = rtsp_may_retry,
    .default_port = 554,
    .protocol = VORNPROTO_RTSP,
    .family = VORNPROTO_RTSP,
    .flags = 0,
    .traits = PROTO_TRAIT_RETRY_UPLOAD,
};

const ProtocolHandler kSmbHandler = {
    .scheme = "SMB",
    .do_request = unbuilt_do_request,
    .default_port = 445,
    .protocol = VORNPROTO_SMB,
    .family = VORNPROTO_SMB,
    .flags = 0,
};

const ProtocolHandler kSmbsHandler = {
    .scheme = "SMBS",
    .do_request = unbuilt_do_request,
    .default_port = 445,
    .protocol = VORNPROTO_SMBS,
    .family = VORNPROTO_SMB,
    .flags = PROTO_FLAG_TLS,
};

const ProtocolHandler kTftpHandler = {
    .scheme = "TFTP",
    .do_request = unbuilt_do_request,
    .default_port = 69,
    .protocol = VORNPROTO_TFTP,
    .family = VORNPROTO_TFTP,
    .flags = PROTO_FLAG_NO_QUERY | PROTO_FLAG_NO_TUNNEL,
};
