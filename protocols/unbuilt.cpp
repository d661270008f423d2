// unbuilt.cpp: handler records of protocols not built yet. Each record
// already carries its scheme's port, bits and flags; its request fails until
// the protocol's own file replaces the record.
#include "protocols/unbuilt.h"

#include "engine/handlers.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

// not built yet: every protocol of this file.
VornCode unbuilt_do_request(TransferHandle *xfer, bool *) {
  if (xfer && xfer->up.scheme) {
    error_report(xfer, "Protocol \"%s\" is not supported in this build yet", xfer->up.scheme);
  }
  return VORNE_UNSUPPORTED_PROTOCOL;
}

}  // namespace

bool protocol_unbuilt(const ProtocolHandler *h) {
  return h != nullptr && h->do_request == unbuilt_do_request;
}

const ProtocolHandler kImapHandler = {
    .scheme = "IMAP",
    .do_request = unbuilt_do_request,
    .default_port = 143,
    .protocol = VORNPROTO_IMAP,
    .family = VORNPROTO_IMAP,
    .flags = PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kImapsHandler = {
    .scheme = "IMAPS",
    .do_request = unbuilt_do_request,
    .default_port = 993,
    .protocol = VORNPROTO_IMAPS,
    .family = VORNPROTO_IMAP,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kPop3Handler = {
    .scheme = "POP3",
    .do_request = unbuilt_do_request,
    .default_port = 110,
    .protocol = VORNPROTO_POP3,
    .family = VORNPROTO_POP3,
    .flags = PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY | PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kPop3sHandler = {
    .scheme = "POP3S",
    .do_request = unbuilt_do_request,
    .default_port = 995,
    .protocol = VORNPROTO_POP3S,
    .family = VORNPROTO_POP3,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY |
             PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kSmtpHandler = {
    .scheme = "SMTP",
    .do_request = unbuilt_do_request,
    .default_port = 25,
    .protocol = VORNPROTO_SMTP,
    .family = VORNPROTO_SMTP,
    .flags = PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY | PROTO_FLAG_URL_OPTIONS,
};

const ProtocolHandler kSmtpsHandler = {
    .scheme = "SMTPS",
    .do_request = unbuilt_do_request,
    .default_port = 465,
    .protocol = VORNPROTO_SMTPS,
    .family = VORNPROTO_SMTP,
    .flags = PROTO_FLAG_TLS | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NO_QUERY |
             PROTO_FLAG_URL_OPTIONS,
};
