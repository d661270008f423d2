// handlers.h: the protocol-handler records the scheme table refers to. Each
// lives with its protocol's code.
#pragma once

#include "engine/protocol.h"

extern const ProtocolHandler kDictHandler;
extern const ProtocolHandler kFileHandler;
extern const ProtocolHandler kFtpHandler;
extern const ProtocolHandler kFtpsHandler;
extern const ProtocolHandler kGopherHandler;
extern const ProtocolHandler kGophersHandler;
extern const ProtocolHandler kHttpHandler;
extern const ProtocolHandler kHttpsHandler;
extern const ProtocolHandler kImapHandler;
extern const ProtocolHandler kImapsHandler;
extern const ProtocolHandler kMqttHandler;
extern const ProtocolHandler kPop3Handler;
extern const ProtocolHandler kPop3sHandler;
extern const ProtocolHandler kRtspHandler;
extern const ProtocolHandler kSmbHandler;
extern const ProtocolHandler kSmbsHandler;
extern const ProtocolHandler kSmtpHandler;
extern const ProtocolHandler kSmtpsHandler;
extern const ProtocolHandler kTelnetHandler;
extern const ProtocolHandler kTftpHandler;
