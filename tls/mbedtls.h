// mbedtls.h: the mbed TLS backend record and the few things about it that
// the TLS layer and the tests need to see. Everything else of the backend is
// reached through the record.
#pragma once

#include <cstddef>

#include "tls/tls.h"

extern const TlsBackend kMbedTlsBackend;

struct mbedtls_x509_crt;

// Whether the certificate lists the IPv4 address (dotted text) among its
// iPAddress subject-alternative names, which mbed TLS itself does not check.
bool tls_mbed_cert_names_ip(const mbedtls_x509_crt *crt, const char *address);

// The parsed trusted-CA chains of CA files and directories are kept for the
// whole process, keyed by the names and the files' identity and modification
// time, so that many connections with the same CA bundle parse it once.
// Entries in use stay until their last connection closes.
size_t tls_mbed_ca_cache_entries();
// Drops every entry that no connection uses (tests; global clean-up).
void tls_mbed_ca_cache_clear();
