// doh.cpp: DNS over HTTPS: the query encoder, the answer decoder and the
// probe transfers that carry them.
#include "web/doh.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/multi.h"
#include "engine/share.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "net/resolve.h"
#include "util/memory.h"
#include "util/syshelp.h"

namespace {

constexpr size_t kHeaderSize = 12;

// ---- Decoding helpers ----

DnsqResult skip_name(const unsigned char *d, size_t len, size_t *pos) {
  size_t p = *pos;
  for (;;) {
    if (p >= len) {
      return DNSQ_SHORT;
    }
    unsigned l = d[p];
    if (l >= 192) {
      if (p + 2 > len) {
        return DNSQ_SHORT;
      }
      *pos = p + 2;
      return DNSQ_OK;
    }
    if (l >= 64) {
      return DNSQ_BAD_LABEL;
    }
    ++p;
    if (l == 0) {
      *pos = p;
      return DNSQ_OK;
    }
    if (p + l > len) {
      return DNSQ_SHORT;
    }
    p += l;
  }
}

// Reads the name at pos, following compression pointers, as dotted text.
DnsqResult read_name(const unsigned char *d, size_t len, size_t pos, GrowBuffer *out) {
  size_t steps = 0;
  for (;;) {
    if (pos >= len) {
      return DNSQ_SHORT;
    }
    unsigned l = d[pos];
    if (l != 0 && ++steps > kDnsNameSteps) {
      return DNSQ_NAME_LOOP;
    }
    if (l >= 192) {
      if (pos + 2 > len) {
        return DNSQ_SHORT;
      }
      pos = (static_cast<size_t>(l & 0x3f) << 8) | d[pos + 1];
      continue;
    }
    if (l >= 64) {
      return DNSQ_BAD_LABEL;
    }
    if (l == 0) {
      return DNSQ_OK;
    }
    ++pos;
    if (pos + l > len) {
      return DNSQ_SHORT;
    }
    if ((growbuf_length(out) && growbuf_append(out, ".", 1) != VORNE_OK) ||
        growbuf_append(out, d + pos, l) != VORNE_OK) {
      return DNSQ_NO_MEMORY;
    }
    pos += l;
  }
}

uint32_t get_be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The fixed part of a resource record.
struct RecordHead {
  int type;
  int cls;
  uint32_t ttl;
  size_t data_len;
};

// Reads a record's name and fixed fields; *pos ends at the record's data,
// which is known to lie inside the message.
DnsqResult read_record_head(const unsigned char *d, size_t len, size_t *pos, RecordHead *out) {
  DnsqResult rc = skip_name(d, len, pos);
  if (rc != DNSQ_OK) {
    return rc;
  }
  if (*pos + 10 > len) {
    return DNSQ_SHORT;
  }
  const unsigned char *r = d + *pos;
  *out = RecordHead{bytes_get_be16(r), bytes_get_be16(r + 2), get_be32(r + 4),
                    bytes_get_be16(r + 8)};
  *pos += 10;
  return *pos + out->data_len > len ? DNSQ_SHORT : DNSQ_OK;
}

DnsqResult decode_answers(const unsigned char *d, size_t len, size_t *pos, unsigned count,
                          int type, DohAnswer *a, int *last_type) {
  for (unsigned i = 0; i < count; ++i) {
    RecordHead rec{};
    DnsqResult rc = read_record_head(d, len, pos, &rec);
    if (rc != DNSQ_OK) {
      return rc;
    }
    if (rec.type != kDnsTypeCname && rec.type != kDnsTypeDname && rec.type != type) {
      return DNSQ_BAD_TYPE;
    }
    if (rec.cls != 1) {
      return DNSQ_BAD_CLASS;
    }
    if (rec.ttl < a->min_ttl) {
      a->min_ttl = rec.ttl;
    }
    if (rec.type == kDnsTypeA || rec.type == kDnsTypeAaaa) {
      size_t want = rec.type == kDnsTypeA ? 4 : 16;
      if (rec.data_len != want) {
        return DNSQ_BAD_DATA_LENGTH;
      }
      if (a->num_addresses < kDohMaxAddresses) {
        DohAddress *addr = &a->addresses[a->num_addresses++];
        addr->type = rec.type;
        std::memcpy(addr->bytes, d + *pos, want);
      }
    } else if (rec.type == kDnsTypeCname && a->num_cnames < kDohMaxCnames) {
      rc = read_name(d, len, *pos, &a->cnames[a->num_cnames]);
      if (rc != DNSQ_OK) {
        return rc;
      }
      a->num_cnames++;
    }
    *last_type = rec.type;
    *pos += rec.data_len;
  }
  return DNSQ_OK;
}

DnsqResult skip_records(const unsigned char *d, size_t len, size_t *pos, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    RecordHead rec{};
    DnsqResult rc = read_record_head(d, len, pos, &rec);
    if (rc != DNSQ_OK) {
      return rc;
    }
    *pos += rec.data_len;
  }
  return DNSQ_OK;
}

// ---- Probes ----

size_t write_answer(char *data, size_t size, size_t count, void *user) {
  auto *probe = static_cast<DohProbe *>(user);
  size_t n = size * count;
  if (growbuf_append(&probe->answer, data, n) != VORNE_OK) {
    return 0;  // over the cap: the probe fails
  }
  return n;
}

void probe_done(TransferHandle *probe_xfer, VornCode) {
  auto *probe = static_cast<DohProbe *>(probe_xfer->set.out);
  DohState *d = probe->state;
  if (--d->probes_running == 0) {
    vorn_strlist_free_all(d->headers);
    d->headers = nullptr;
    transfer_expire(d->owner, 0, TIMER_RUN_NOW);
  }
}

// Removes the probe's transfer from its multi and closes it.
void probe_close(DohProbe *probe) {
  TransferHandle *t = probe->transfer;
  probe->transfer = nullptr;
  if (!t) {
    return;
  }
  if (t->multi) {
    vorn_multi_remove_handle(t->multi, t);
  }
  transfer_handle_close(&t);
}

VornCode set_option(TransferHandle *t, VornOption id, OptionValue v) {
  VornCode rc = setopt_apply_value(t, id, v);
  return (rc == VORNE_NOT_BUILT_IN || rc == VORNE_UNKNOWN_OPTION) ? VORNE_OK : rc;
}

OptionValue num(long n) {
  OptionValue v;
  v.number = n;
  return v;
}

OptionValue ptr(const void *p) {
  OptionValue v;
  v.pointer = const_cast<void *>(p);
  return v;
}

template <typename F>
OptionValue fn(F f) {
  OptionValue v;
  v.function = reinterpret_cast<void (*)(void)>(f);
  return v;
}

// The settings the probe takes from its owner, in order.
VornCode probe_configure(TransferHandle *x, TransferHandle *t, DohProbe *probe, int64_t time_left,
                         StringList *headers) {
  const OptionBlock &s = x->set;
  struct Step {
    VornOption id;
    OptionValue value;
    bool wanted;
  };
  const Step steps[] = {
      {VORNOPT_URL, ptr(s.str[STRING_DOH]), true},
      {VORNOPT_PROTODEFAULT, ptr("https"), true},
      {VORNOPT_WRITEFUNCTION, fn(write_answer), true},
      {VORNOPT_WRITEDATA, ptr(probe), true},
      {VORNOPT_POSTFIELDS, ptr(probe->query), true},
      {VORNOPT_POSTFIELDSIZE_LONG, num(static_cast<long>(probe->query_length)), true},
      {VORNOPT_HEADER, ptr(headers), true},
      {VORNOPT_PROTO_MASK, num(VORNPROTO_HTTPS), true},
      {VORNOPT_MAXTIME, num(time_left > LONG_MAX ? LONG_MAX : static_cast<long>(time_left)), true},
      {VORNOPT_SHARE, ptr(x->share), true},
      {VORNOPT_STDERR, ptr(s.err), s.err && s.err != stderr},
      {VORNOPT_VERBOSE, num(1), s.verbose},
      {VORNOPT_NOSIGNAL, num(1), s.no_signal},
      {VORNOPT_VERIFYHOST, num(s.doh_verifyhost ? 2 : 0), true},
      {VORNOPT_VERIFYPEER, num(s.doh_verifypeer ? 1 : 0), true},
      {VORNOPT_CERTSTATUS, num(s.doh_verifystatus ? 1 : 0), true},
      {VORNOPT_FALSESTART, num(1), s.ssl.falsestart},
      {VORNOPT_CACERT, ptr(s.str[STRING_SSL_CAFILE]), s.str[STRING_SSL_CAFILE] != nullptr},
      {VORNOPT_CACERT_BLOB, ptr(s.blobs[BLOB_SLOT_CAINFO]), s.blobs[BLOB_SLOT_CAINFO] != nullptr},
      {VORNOPT_CAPATH, ptr(s.str[STRING_SSL_CAPATH]), s.str[STRING_SSL_CAPATH] != nullptr},
      {VORNOPT_CRLFILE, ptr(s.str[STRING_SSL_CRLFILE]), s.str[STRING_SSL_CRLFILE] != nullptr},
      {VORNOPT_CERTINFO, num(1), s.ssl.certinfo},
      {VORNOPT_SSL_CTX_FUNCTION, fn(s.ssl.ctx_callback), s.ssl.ctx_callback != nullptr},
      {VORNOPT_SSL_CTX_DATA, ptr(s.ssl.ctx_data), s.ssl.ctx_data != nullptr},
      {VORNOPT_DEBUGFUNCTION, fn(s.fdebug), s.fdebug != nullptr},
      {VORNOPT_DEBUGDATA, ptr(s.debugdata), s.debugdata != nullptr},
      {VORNOPT_CURVES, ptr(s.str[STRING_SSL_EC_CURVES]), s.str[STRING_SSL_EC_CURVES] != nullptr},
  };
  for (const Step &step : steps) {
    if (step.wanted) {
      VornCode rc = set_option(t, step.id, step.value);
      if (rc != VORNE_OK) {
        return rc;
      }
    }
  }
  (void)setopt_apply_value(t, VORNOPT_SSL_OPTIONS, num(s.ssl.primary.ssl_options));
  return VORNE_OK;
}

// Starts the probe of one slot.
VornCode probe_start(TransferHandle *x, DohState *d, DohProbe *probe, int64_t time_left) {
  TransferHandle *t = nullptr;
  VornCode rc = transfer_handle_create(&t);
  if (rc != VORNE_OK) {
    return rc;
  }
  t->flags |= XFER_FLAG_INTERNAL;
  rc = probe_configure(x, t, probe, time_left, d->headers);
  if (rc == VORNE_OK) {
    t->internal_done = probe_done;
    if (vorn_multi_add_handle(x->multi, t) != VORNM_OK) {
      rc = VORNE_FAILED_INIT;
    }
  }
  if (rc != VORNE_OK) {
    transfer_handle_close(&t);
    return rc;
  }
  probe->transfer = t;
  d->probes_running++;
  return VORNE_OK;
}

// Starts the resolution; true while a probe runs. *result says why not.
bool doh_start_probes(TransferHandle *x, const char *host, int port, VornCode *result) {
  doh_state_free(x);
  auto *d = static_cast<DohState *>(mem_calloc(1, sizeof(DohState)));
  if (!d) {
    *result = VORNE_OUT_OF_MEMORY;
    return false;
  }
  x->req.doh = d;
  d->owner = x;
  d->port = port;
  for (DohProbe &p : d->probes) {
    p.state = d;
    growbuf_init(&p.answer, kDohAnswerCap);
  }
  d->host = mem_strdup(host);
  d->headers = d->host ? vorn_strlist_append(nullptr, "Content-Type: application/dns-message")
                       : nullptr;
  if (!d->headers) {
    doh_state_free(x);
    *result = VORNE_OUT_OF_MEMORY;
    return false;
  }
  DohProbe *probe = &d->probes[0];
  DnsqResult enc = dns_query_encode(host, kDnsTypeA, probe->query, sizeof(probe->query),
                                    &probe->query_length);
  if (enc != DNSQ_OK) {
    error_report(x, "Failed to encode DoH packet [%d]", static_cast<int>(enc));
    doh_state_free(x);
    *result = VORNE_COULDNT_RESOLVE_HOST;
    return false;
  }
  probe->type = kDnsTypeA;
  int64_t time_left = transfer_time_left(x, nullptr, true);
  VornCode rc = time_left < 0 ? VORNE_OPERATION_TIMEDOUT
                              : probe_start(x, d, probe, time_left);
  if (rc != VORNE_OK) {
    doh_state_free(x);
    *result = rc;
    return false;
  }
  *result = VORNE_OK;
  return true;
}

// The addresses of the decoded answers as a list for the DNS cache.
AddrInfo *answer_to_list(const DohAnswer *answers, size_t num_answers, const char *host, int port,
                         bool *oom) {
  AddrInfo *head = nullptr;
  AddrInfo **tail = &head;
  *oom = false;
  for (size_t i = 0; i < num_answers; ++i) {
    for (size_t j = 0; j < answers[i].num_addresses; ++j) {
      const DohAddress &a = answers[i].addresses[j];
      if (a.type != kDnsTypeA) {
        continue;
      }
      AddrInfo *node = addrinfo_from_ip(AF_INET, a.bytes, host, port);
      if (!node) {
        addrinfo_free(head);
        *oom = true;
        return nullptr;
      }
      *tail = node;
      tail = &node->next;
    }
  }
  return head;
}

}  // namespace

// ---- Encoding and decoding ----

void doh_answer_init(DohAnswer *answer) {
  std::memset(answer, 0, sizeof(*answer));
  answer->min_ttl = UINT32_MAX;
  for (GrowBuffer &b : answer->cnames) {
    growbuf_init(&b, kDohCnameCap);
  }
}

void doh_answer_free(DohAnswer *answer) {
  for (GrowBuffer &b : answer->cnames) {
    growbuf_free(&b);
  }
  answer->num_cnames = 0;
  answer->num_addresses = 0;
}

DnsqResult dns_query_encode(const char *host, int type, unsigned char *out, size_t out_size,
                            size_t *out_len) {
  size_t hlen = std::strlen(host);
  bool dotted = hlen && host[hlen - 1] == '.';
  size_t expected = kHeaderSize + 1 + hlen + 4 + (dotted ? 0 : 1);
  if (expected > kDnsQueryMax) {
    return DNSQ_NAME_TOO_LONG;
  }
  if (expected > out_size) {
    return DNSQ_TOO_SHORT;
  }
  static const unsigned char kHeader[kHeaderSize] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::memcpy(out, kHeader, kHeaderSize);
  size_t pos = kHeaderSize;
  size_t name_end = dotted ? hlen - 1 : hlen;
  size_t start = 0;
  do {
    const char *dot = static_cast<const char *>(std::memchr(host + start, '.', name_end - start));
    size_t label = dot ? static_cast<size_t>(dot - (host + start)) : name_end - start;
    if (!label || label > 63) {
      return DNSQ_BAD_LABEL;
    }
    out[pos++] = static_cast<unsigned char>(label);
    std::memcpy(out + pos, host + start, label);
    pos += label;
    start += label + 1;
  } while (start <= name_end);
  out[pos++] = 0;
  out[pos++] = static_cast<unsigned char>(type >> 8);
  out[pos++] = static_cast<unsigned char>(type);
  out[pos++] = 0;
  out[pos++] = 1;  // IN
  *out_len = pos;
  return DNSQ_OK;
}

DnsqResult dns_answer_decode(const unsigned char *d, size_t len, int type, DohAnswer *a) {
  if (len < kHeaderSize) {
    return DNSQ_TOO_SHORT;
  }
  if (d[0] || d[1]) {
    return DNSQ_BAD_ID;
  }
  if (d[3] & 0x0f) {
    return DNSQ_BAD_RCODE;
  }
  size_t pos = kHeaderSize;
  unsigned questions = bytes_get_be16(d + 4);
  for (unsigned i = 0; i < questions; ++i) {
    DnsqResult rc = skip_name(d, len, &pos);
    if (rc != DNSQ_OK) {
      return rc;
    }
    if (pos + 4 > len) {
      return DNSQ_SHORT;
    }
    pos += 4;
  }
  int last_type = 0;
  DnsqResult rc = decode_answers(d, len, &pos, bytes_get_be16(d + 6), type, a, &last_type);
  if (rc == DNSQ_OK) {
    rc = skip_records(d, len, &pos, bytes_get_be16(d + 8));
  }
  if (rc == DNSQ_OK) {
    rc = skip_records(d, len, &pos, bytes_get_be16(d + 10));
  }
  if (rc != DNSQ_OK) {
    return rc;
  }
  if (pos != len) {
    return DNSQ_TRAILING_BYTES;
  }
  if (last_type != 2 && !a->num_cnames && !a->num_addresses) {
    return DNSQ_EMPTY;
  }
  return DNSQ_OK;
}

// ---- Resolution ----

int doh_resolve(TransferHandle *x, const char *host, int port, DnsEntry **entry) {
  *entry = nullptr;
  VornCode result = VORNE_OK;
  if (!doh_start_probes(x, host, port, &result)) {
    if (result == VORNE_OPERATION_TIMEDOUT) {
      return RESOLVE_TIMEDOUT;
    }
    return result == VORNE_OUT_OF_MEMORY ? RESOLVE_OUT_OF_MEMORY : RESOLVE_FAILED;
  }
  if (doh_collect_answers(x, entry) != VORNE_OK) {
    return RESOLVE_FAILED;
  }
  return *entry ? RESOLVE_OK : RESOLVE_PENDING;
}

VornCode doh_collect_answers(TransferHandle *x, DnsEntry **entry) {
  *entry = nullptr;
  DohState *d = x->req.doh;
  if (!d) {
    return VORNE_OUT_OF_MEMORY;
  }
  bool proxy = x->conn && (x->conn->flags & CONN_FLAG_PROXY);
  if (!d->probes[0].transfer && !d->probes[1].transfer) {
    error_report(x, "Could not DoH-resolve: %s", d->host);
    doh_state_free(x);
    return proxy ? VORNE_COULDNT_RESOLVE_PROXY : VORNE_COULDNT_RESOLVE_HOST;
  }
  if (d->probes_running) {
    return VORNE_OK;
  }
  DohAnswer answers[2];
  size_t num_answers = 0;
  for (DohProbe &p : d->probes) {
    probe_close(&p);
    if (!p.type) {
      continue;
    }
    DohAnswer *a = &answers[num_answers++];
    doh_answer_init(a);
    if (dns_answer_decode(growbuf_data_unsigned(&p.answer), growbuf_length(&p.answer), p.type,
                          a) != DNSQ_OK) {
      doh_answer_free(a);  // a message that fails to decode gives nothing
    }
    growbuf_free(&p.answer);
  }
  bool oom = false;
  AddrInfo *list = answer_to_list(answers, num_answers, d->host, d->port, &oom);
  for (size_t i = 0; i < num_answers; ++i) {
    doh_answer_free(&answers[i]);
  }
  VornCode rc = VORNE_OK;
  if (!list) {
    rc = oom ? VORNE_OUT_OF_MEMORY : VORNE_COULDNT_RESOLVE_HOST;
  } else {
    share_lock_kind(x, VORN_LOCK_DATA_DNS, VORN_LOCK_ACCESS_SINGLE);
    *entry = dns_cache_add(x, list, d->host, 0, d->port);
    share_unlock_kind(x, VORN_LOCK_DATA_DNS);
    if (!*entry) {
      addrinfo_free(list);
      rc = VORNE_OUT_OF_MEMORY;
    }
  }
  doh_state_free(x);
  return rc;
}

void doh_state_free(TransferHandle *x) {
  DohState *d = x->req.doh;
  if (!d) {
    return;
  }
  x->req.doh = nullptr;
  for (DohProbe &p : d->probes) {
    probe_close(&p);
    growbuf_free(&p.answer);
  }
  vorn_strlist_free_all(d->headers);
  mem_free(d->host);
  mem_free(d);
}
