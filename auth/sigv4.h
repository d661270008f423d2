// sigv4.h: AWS Signature Version 4. The transfer's glue (sigv4_sign)
// gathers the request and hashes its body; sigv4_build is the signing
// itself, from plain inputs, so that it can be checked against known
// signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "vorn/vorn.h"

// Hex SHA-256 of an empty body.
inline constexpr char kSigv4EmptyHash[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr char kSigv4Unsigned[] = "UNSIGNED-PAYLOAD";

struct Sigv4Input {
  const char *provider;   // VORNOPT_AWSSIGV4, NULL for "aws:amz"
  const char *host_name;  // the connection's host name
  const char *host_line;  // the request's own "Host: ..." line, or NULL
  const char *method;
  uint8_t kind;           // REQUEST_*
  const char *path;       // as the URL holds it (percent-encoded)
  const char *query;      // without '?', NULL when none
  const StringList *headers;  // VORNOPT_HEADER
  const char *user;       // access key
  const char *passwd;     // secret key
  int64_t infilesize;     // upload size, -1 unknown
  bool has_postfields;
  time_t now;
  // The hex SHA-256 of the body about to be sent (65 bytes with the NUL), or
  // kSigv4Unsigned when it cannot be known in advance.
  VornCode (*payload_hash)(void *ctx, char out[65]);
  void *payload_ctx;
};

// The Authorization line (with the date and content-hash lines it covers,
// each ending in CR LF) as a new text for mem_free in *out; NULL when the
// user set an Authorization header of their own. Errors are reported on
// `xfer`: VORNE_BAD_FUNCTION_ARGUMENT (empty provider, a malformed user
// header or date), VORNE_BAD_URL (service or region missing or too long,
// too many query pairs, a host name too long), VORNE_OUT_OF_MEMORY.
VornCode sigv4_build(TransferHandle *xfer, const Sigv4Input *in, char **out);

// Signs the transfer's request: its Authorization line replaces the host's
// and the host's scheme is done. Nothing changes on failure.
VornCode sigv4_sign(TransferHandle *xfer, bool proxy);
