// unbuilt.h: tells the placeholder records in unbuilt.cpp from built ones,
// so that checks on placeholders follow each record as its protocol's own
// file takes it over.
#pragma once

#include "engine/protocol.h"

// True when h is still a placeholder whose request fails; false for NULL and
// for every record with a protocol of its own.
bool protocol_unbuilt(const ProtocolHandler *h);
