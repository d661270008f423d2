// setup.cpp: making one TransferJob from a section: the walk over the
// section's URLs, the job's outputs and upload, and its library options.
#include "tool/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tool/callbacks.h"
#include "tool/config.h"
#include "tool/filenames.h"
#include "tool/glob.h"
#include "tool/help.h"
#include "tool/forms.h"
#include "tool/messages.h"
#include "tool/operate.h"
#include "tool/option_table.h"
#include "tool/params.h"
#include "tool/progressbar.h"
#include "tool/toolbuf.h"
#include "tool/tracecb.h"
#include "util/charclass.h"

namespace {

char g_serial_error_buffer[kJobErrorBufferSize];
bool g_warned_more_outputs = false;
SetupOptionObserver g_observer = nullptr;
void *g_observer_user = nullptr;

// The cookie header the tool builds from "--cookie" texts stays below this.
constexpr size_t kCookieHeaderCap = 8200;

// ---- Setting library options ----

// Names of the command-line options behind library options whose failure
// stops a job, for the message. The tool sets VORNOPT_CERTINFO on its own for
// the write-out, so a refusal of that one is no reason to stop.
struct OptionName {
  int option;
  const char *name;
};
constexpr OptionName kOptionNames[] = {
    {VORNOPT_TCPFASTOPEN, "--tcp-fastopen"},
    {VORNOPT_CAPATH, "--capath"},
    {VORNOPT_PROXYCAPATH, "--proxy-capath"},
    {VORNOPT_PROXYAUTH, "the chosen proxy authentication method"},
    {VORNOPT_HTTPAUTH, "the chosen authentication method"},
    {VORNOPT_PINNEDPUBKEY, "--pinnedpubkey"},
    {VORNOPT_PROXYPINNEDPUBKEY, "--proxy-pinnedpubkey"},
    {VORNOPT_CERTSTATUS, "--cert-status"},
    {VORNOPT_DOH_CERTSTATUS, "--doh-cert-status"},
    {VORNOPT_FALSESTART, "--false-start"},
    {VORNOPT_TLS13CIPHERS, "--tls13-ciphers"},
    {VORNOPT_PROXYTLS13CIPHERS, "--proxy-tls13-ciphers"},
    {VORNOPT_SOCKS5_AUTH, "the chosen SOCKS5 authentication method"},
    {VORNOPT_ENGINE, "--engine"},
    {VORNOPT_RESOLVE, "--resolve"},
    {VORNOPT_CONNECT_TO, "--connect-to"},
    {VORNOPT_TLSUSER, "--tlsuser"},
    {VORNOPT_TLSPASSWORD, "--tlspassword"},
    {VORNOPT_TLSAUTHTYPE, "--tlsauthtype"},
    {VORNOPT_PROXYTLSUSER, "--proxy-tlsuser"},
    {VORNOPT_PROXYTLSPASSWORD, "--proxy-tlspassword"},
    {VORNOPT_PROXYTLSAUTHTYPE, "--proxy-tlsauthtype"},
    {VORNOPT_DELEGATION, "--delegation"},
    {VORNOPT_MAILAUTH, "--mail-auth"},
    {VORNOPT_SASLAUTHZID, "--sasl-authzid"},
    {VORNOPT_SASLIR, "--sasl-ir"},
    {VORNOPT_ALPN, "--no-alpn"},
    {VORNOPT_UNIXSOCKET, "--unix-socket"},
    {VORNOPT_ABSTRACTUNIXSOCKET, "--abstract-unix-socket"},
    {VORNOPT_PROTODEFAULT, "--proto-default"},
    {VORNOPT_EXPECT100TIMEOUT, "--expect100-timeout"},
    {VORNOPT_TFTPNOOPTIONS, "--tftp-no-options"},
    {VORNOPT_HAPPYEYEBALLSTIMEOUTMS, "--happy-eyeballs-timeout-ms"},
    {VORNOPT_HAPROXYPROTOCOL, "--haproxy-protocol"},
    {VORNOPT_HAPROXYCLIENTIP, "--haproxy-clientip"},
    {VORNOPT_DISALLOWUSERNAMEINURL, "--disallow-username-in-url"},
    {VORNOPT_ALTSVC, "--alt-svc"},
    {VORNOPT_HSTS, "--hsts"},
    {VORNOPT_COOKIEFILE, "--cookie with a file name"},
    {VORNOPT_COOKIEJAR, "--cookie-jar"},
    {VORNOPT_JUNKSESSIONCOOKIES, "--junk-session-cookies"},
    {VORNOPT_DOHURL, "--doh-url"},
    {VORNOPT_DOH_VERIFYPEER, "--doh-insecure"},
    {VORNOPT_DOH_VERIFYHOST, "--doh-insecure"},
};

const char *option_display_name(int option) {
  for (const OptionName &n : kOptionNames) {
    if (n.option == option) {
      return n.name;
    }
  }
  return nullptr;
}

// ---- The section's template handle ----
//
// A section's jobs get the same long list of library options, nearly all of
// them alike. The first job's handle, once configured, is duplicated into
// the section's template; a later job starts from a copy of the template
// and sets only the options whose values are its own (its URL, its user
// pointers, its resume offset...), answering the rest as the template's
// handle answered them. A job whose list differs in any other way (another
// option, another value of one that cannot simply be set again, a list of
// another shape) gives the copy up and is configured on a fresh handle, as
// every job was before. The tool's own side of the set-up (messages, the
// job's fields) runs for every job either way.

enum class ValueKind : uint8_t { kNumber, kOffset, kPointer, kFunction };

struct OptionEntry {
  int option;
  ValueKind kind;
  long long number;
  const void *pointer;
  VornCode result;
};

// More options than one job ever sets; a longer list makes no template.
constexpr size_t kOptionListMax = 256;

struct OptionList {
  OptionEntry items[kOptionListMax];
  size_t count;
  bool overflow;
};

}  // namespace

struct SectionTemplate {
  TransferHandle *handle;
  OptionList list;
};

namespace {

// Options whose value is the job's own and whose setting simply replaces
// the value before: on a copy of the template they are always set again.
bool option_is_per_job(int option) {
  switch (option) {
    case VORNOPT_URL:
    case VORNOPT_WRITEDATA:
    case VORNOPT_READDATA:
    case VORNOPT_SEEKDATA:
    case VORNOPT_HEADERDATA:
    case VORNOPT_INTERLEAVEDATA:
    case VORNOPT_PROGRESSDATA:
    case VORNOPT_DEBUGDATA:
    case VORNOPT_ERRORBUFFER:
    case VORNOPT_PROGRESSFUNCTION:
    case VORNOPT_NOPROGRESSMETER:
    case VORNOPT_RESUME_FROM:
    case VORNOPT_HEADER:
    case VORNOPT_COOKIE:
    case VORNOPT_KNOWNHOSTS:
      return true;
    default:
      return false;
  }
}

// The cookie file name that only switches a job's cookie engine on: the
// section's own handle reads the real files (a name that cannot be opened
// is skipped).
const char kCookieEngineOnly[] = "";

// Options whose effect a duplicate does not carry over as a fresh handle
// would have it (stores and files loaded for the handle, a MIME tree, an
// authentication detail kept outside the options): a section that sets one
// keeps making every job's handle afresh.
bool option_keeps_fresh_handles(const OptionEntry &e) {
  switch (e.option) {
    case VORNOPT_COOKIEFILE:
      return e.pointer != kCookieEngineOnly;  // the engine alone a duplicate carries
    case VORNOPT_COOKIEJAR:
    case VORNOPT_COOKIELIST:
    case VORNOPT_HSTS:
    case VORNOPT_HSTS_CTRL:
    case VORNOPT_ALTSVC:
    case VORNOPT_ALTSVC_CTRL:
    case VORNOPT_MIMEPOST:
    case VORNOPT_FORMPOST_LIST:
      return true;
    case VORNOPT_HTTPAUTH:
    case VORNOPT_PROXYAUTH:
      return (e.number & VORNAUTH_DIGEST_IE) != 0;
    default:
      return false;
  }
}

VornCode setopt_entry(TransferHandle *h, const OptionEntry &e) {
  switch (e.kind) {
    case ValueKind::kNumber:
      return vorn_easy_setopt(h, e.option, static_cast<long>(e.number));
    case ValueKind::kOffset:
      return vorn_easy_setopt(h, e.option, static_cast<vorn_off_t>(e.number));
    case ValueKind::kPointer:
      return vorn_easy_setopt(h, e.option, const_cast<void *>(e.pointer));
    case ValueKind::kFunction:
      return vorn_easy_setopt(h, e.option, reinterpret_cast<void (*)(void)>(
                                               const_cast<void *>(e.pointer)));
  }
  return VORNE_BAD_FUNCTION_ARGUMENT;
}

// Sets one option after another on a job's handle. The library's answers are
// ignored, except that an option refused as not built in, and any failure of
// an option that counts, stops the job: the first such failure is kept, its
// message printed, and every later option skipped.
struct Setter {
  RunOptions *run;
  TransferJob *job;
  VornCode failed;  // the first failure that stops the job; VORNE_OK none
  // Every option set, in order (for the template and for a replay).
  OptionList *list = nullptr;
  // While the job's handle is a copy of the section's template: its list.
  const OptionList *copied = nullptr;
  ShareHandle *share = nullptr;  // what a fresh handle is given
  // Texts made for this job alone, kept until every option is set: giving
  // the copy up sets the options listed so far once more.
  char *cookie_text = nullptr;
  char *known_hosts = nullptr;

  ~Setter() {
    std::free(cookie_text);
    std::free(known_hosts);
  }

  VornCode observe(int option, long long number, const void *pointer, VornCode r) {
    if (g_observer) {
      g_observer(g_observer_user, option, number, pointer, r);
    }
    return r;
  }
  VornCode judge(int option, VornCode r, bool counts) {
    if (r == VORNE_OK || failed) {
      return r;
    }
    bool not_built_in = r == VORNE_NOT_BUILT_IN && option != VORNOPT_CERTINFO;
    if (!counts && !not_built_in) {
      return r;
    }
    failed = r;
    const char *name = option_display_name(option);
    if (r == VORNE_NOT_BUILT_IN || r == VORNE_UNKNOWN_OPTION) {
      if (name) {
        error_message(run, "(%d) %s is not supported by this libvorn", r, name);
      } else {
        error_message(run, "(%d) an option (%d) is not supported by this libvorn", r, option);
      }
    } else if (name) {
      error_message(run, "(%d) the value of %s was refused", r, name);
    } else {
      error_message(run, "(%d) setting up the transfer failed (option %d)", r, option);
    }
    job->synthetic_error = true;
    return r;
  }
  // Gives the copy of the template up: a fresh handle gets the share and
  // every option set so far, and takes the copy's place.
  void give_up_copy() {
    copied = nullptr;
    TransferHandle *fresh = vorn_easy_init();
    if (!fresh) {
      if (!failed) {
        failed = VORNE_OUT_OF_MEMORY;
        error_message(run, "out of memory");
      }
      return;
    }
    vorn_easy_setopt(fresh, VORNOPT_SHARE, share);
    vorn_easy_cleanup(job->handle);
    job->handle = fresh;
    for (size_t i = 0; i < list->count; ++i) {
      OptionEntry &e = list->items[i];
      VornCode r = setopt_entry(fresh, e);
      if (r != e.result) {
        // Only running out of memory answers differently: the job stops.
        judge(e.option, r != VORNE_OK ? r : VORNE_OUT_OF_MEMORY, true);
        e.result = r;
      }
    }
  }
  // One option to the library, or answered from the template's list.
  // A copy goes on while the job's list follows the template's: the same
  // option in the same place, with the same value unless it is the job's own.
  // (The template's list is never longer than the cap, so a copy is given up
  // before this job's list could overflow.)
  VornCode apply(int option, ValueKind kind, long long number, const void *pointer) {
    OptionEntry e{option, kind, number, pointer, VORNE_OK};
    bool carried = false;  // the copy carries the template's setting
    if (copied) {
      size_t i = list->count;
      const OptionEntry *t = i < copied->count ? &copied->items[i] : nullptr;
      bool same_place = t && t->option == option && t->kind == kind;
      bool per_job = option_is_per_job(option);
      if (same_place && !per_job && t->number == number && t->pointer == pointer) {
        e.result = t->result;
        carried = true;
      } else if (!same_place || !per_job) {
        give_up_copy();
      }
    }
    if (!carried) {
      e.result = setopt_entry(job->handle, e);
    }
    if (list) {
      if (list->count < kOptionListMax) {
        list->items[list->count++] = e;
      } else {
        list->overflow = true;
      }
    }
    return observe(option, number, pointer, e.result);
  }
  // The job set every option: a list shorter than the template's means the
  // copy holds options this job does not want.
  void finish() {
    if (copied && list->count != copied->count) {
      give_up_copy();
    }
  }
  // The raw calls report to the observer only; the caller judges.
  VornCode raw_num(int option, long value) { return apply(option, ValueKind::kNumber, value, nullptr); }
  VornCode raw_ptr(int option, const void *value) {
    return apply(option, ValueKind::kPointer, 0, value);
  }
  VornCode num(int option, long value, bool counts = false) {
    return failed ? VORNE_OK : judge(option, raw_num(option, value), counts);
  }
  VornCode off(int option, vorn_off_t value, bool counts = false) {
    if (failed) {
      return VORNE_OK;
    }
    return judge(option, apply(option, ValueKind::kOffset, value, nullptr), counts);
  }
  VornCode ptr(int option, const void *value, bool counts = false) {
    return failed ? VORNE_OK : judge(option, raw_ptr(option, value), counts);
  }
  template <typename Fn>
  VornCode fn(int option, Fn *function, bool counts = false) {
    if (failed) {
      return VORNE_OK;
    }
    auto f = reinterpret_cast<void (*)(void)>(function);
    const void *p = reinterpret_cast<const void *>(f);
    return judge(option, apply(option, ValueKind::kFunction, 0, p), counts);
  }
  // A text option set only when the text is set.
  void text_if(int option, const char *text, bool counts = false) {
    if (text) {
      ptr(option, text, counts);
    }
  }
  // The library option of an option row, from the row's field, as its
  // description says (option_table.h).
  template <OptionCode Code>
  VornCode pass(const SectionOptions *sec) {
    constexpr OptionStore st = option_row(Code)->store;
    static_assert(st.pass != PASS_NONE, "the option row names no library option");
    constexpr bool counts = (st.marks & OPT_COUNTS) != 0;
    if constexpr (st.field.type == FIELD_TEXT || st.field.type == FIELD_LIST) {
      const void *value = nullptr;
      if constexpr (st.field.type == FIELD_TEXT) {
        value = sec->*st.field.text;
      } else {
        value = sec->*st.field.list;
      }
      if (st.pass == PASS_IF_SET && !value) {
        return VORNE_OK;
      }
      return ptr(st.lib_option, value, counts);
    } else if constexpr (st.field.type == FIELD_NUMBER) {
      int32_t value = sec->*st.field.number;
      if (st.pass == PASS_IF_SET && value == 0) {
        return VORNE_OK;
      }
      return num(st.lib_option, value, counts);
    } else {
      static_assert(st.field.type == FIELD_FLAG, "the set-up passes no such field");
      bool on = sec->*st.field.flag;
      if (st.pass == PASS_ALWAYS) {
        return num(st.lib_option, on ? 1L : 0L, counts);
      }
      if (!on) {
        return VORNE_OK;
      }
      return num(st.lib_option, st.pass == PASS_OFF_IF_SET ? 0L : 1L, counts);
    }
  }
  // The rows' library options, in this order.
  template <OptionCode... Codes>
  void plain(const SectionOptions *sec) {
    (pass<Codes>(sec), ...);
  }
};

bool scheme_is(const char *scheme, const char *name) {
  return scheme && vorn_strcase_equal(scheme, name);
}

bool http_offered() { return g_protocols.http != nullptr; }
bool ftp_offered() { return g_protocols.ftp != nullptr; }
bool tftp_offered() { return g_protocols.tftp != nullptr; }
bool rtsp_offered() { return g_protocols.rtsp != nullptr; }

// "pkcs11:" certificates and keys go through the engine unless a type was
// given.
const char *pkcs11_type(const char *name, const char *type) {
  if (!type && name && is_pkcs11_uri(name)) {
    return "ENG";
  }
  return type;
}

const char *inferred_method(int32_t kind) {
  switch (kind) {
    case TOOL_REQUEST_HEAD:
      return "HEAD";
    case TOOL_REQUEST_MIMEPOST:
    case TOOL_REQUEST_POST:
      return "POST";
    case TOOL_REQUEST_PUT:
      return "PUT";
    default:
      return "GET";
  }
}

// The "--cookie" texts joined with ';', kept below the cap: at the first text
// that does not fit, a warning and the rest is left out. NULL when out of
// memory (after a message) or when nothing results.
char *cookie_header_build(RunOptions *run, const StringList *cookies, bool *out_of_memory) {
  *out_of_memory = false;
  ToolBuffer buf;
  toolbuf_init(&buf, kCookieHeaderCap);
  bool first = true;
  for (const StringList *c = cookies; c; c = c->next) {
    size_t need = std::strlen(c->data) + (first ? 0 : 1);
    if (buf.len + need + 1 > kCookieHeaderCap) {
      warning_message(run, "skipped provided cookie, the cookie header would go over %u bytes",
                      static_cast<unsigned>(kCookieHeaderCap));
      break;
    }
    if (!(first ? toolbuf_append_text(&buf, c->data) : toolbuf_printf(&buf, ";%s", c->data))) {
      *out_of_memory = true;
      return nullptr;
    }
    first = false;
  }
  return toolbuf_take(&buf);
}

// ---- The job's library options, area by area ----
//
// Each area sets its options in a fixed order. A few options act on one set
// before them, and the areas run so that those pairs keep their order: the
// request kind (VORNOPT_HEAD, then VORNOPT_UPLOADFILE, then a POST body) and
// the authentication mask before the AWS signing text, which replaces it.
// Options marked as counting, and any option the library lacks, stop the
// job (see Setter); an area returns 0, or a result that ends the job making
// at once.

// Reads are this large unless a lower "--limit-rate" asks for smaller ones.
constexpr long kReadBufferSize = 102400;
// VORNOPT_FTPCREATEDIRS: create a missing directory and try the command again.
constexpr long kFtpCreateDirRetry = 2;

// The request itself, the connection and the transfer's limits.
VornCode transfer_options_set(Setter &s, int32_t kind) {
  RunOptions *run = s.run;
  TransferJob *job = s.job;
  SectionOptions *sec = job->section;
  if (VornCode r = s.num(VORNOPT_STORED_FLAG_322, 1L, true); r != VORNE_OK) {
    return r;
  }
  // The program ignores SIGPIPE for its whole run: the library's guard
  // around each call would only ask again.
  s.num(VORNOPT_NOSIGNAL, 1L);
  if (!sec->tcp_nodelay) {
    s.num(VORNOPT_TCPNODELAY, 0L);
  }
  s.plain<kOptTcpFastopen>(sec);
  bool small_rate = sec->recv_per_second >= 1 && sec->recv_per_second < kReadBufferSize;
  s.num(VORNOPT_BUFFERSIZE, small_rate ? static_cast<long>(sec->recv_per_second) : kReadBufferSize);
  s.ptr(VORNOPT_URL, job->url);
  if (sec->no_body) {
    s.num(VORNOPT_HEAD, 1L);
  }
  s.num(VORNOPT_UPLOADFILE, job->upload_name ? 1L : 0L);
  long netrc = sec->netrc_optional                  ? VORN_NETRC_OPTIONAL
               : (sec->netrc || sec->netrc_file) ? VORN_NETRC_REQUIRED
                                                 : VORN_NETRC_IGNORED;
  s.num(VORNOPT_NETRC, netrc);
  s.plain<kOptNetrcFile, kOptLoginOptions, kOptUser, kOptRange, kOptMaxTime, kOptSpeedLimit,
          kOptSpeedTime>(sec);
  s.off(VORNOPT_MAX_SEND_SPEED, sec->send_per_second);
  s.off(VORNOPT_MAX_RECV_SPEED, sec->recv_per_second);
  s.off(VORNOPT_RESUME_FROM, sec->use_resume ? job->resume_from : 0);
  s.plain<kOptPathAsIs>(sec);
  if (sec->no_body || sec->remote_time) {
    s.num(VORNOPT_REMOTETIME, 1L);
  }
  s.plain<kOptCrlf>(sec);
  s.num(VORNOPT_TIMECOND, sec->time_cond);
  s.off(VORNOPT_TIMECOND_VALUE, sec->time_cond_value);
  s.plain<kOptRequest>(sec);
  if (sec->custom_request) {
    if (vorn_strcase_equal(sec->custom_request, inferred_method(kind))) {
      note_message(run, "Unnecessary use of -X or --request, %s is already inferred.",
                   inferred_method(kind));
    } else if (vorn_strcase_equal(sec->custom_request, "head")) {
      warning_message(run,
                      "Setting custom HTTP method to HEAD with -X/--request may not work the way "
                      "you want. Consider using -I/--head instead.");
    }
  }
  s.plain<kOptInterface, kOptDnsServers, kOptDnsInterface, kOptDnsIpv4Addr, kOptDnsIpv6Addr,
          kOptConnectTimeout, kOptDohUrl>(sec);
  if (sec->max_filesize) {
    s.off(VORNOPT_MAXFILESIZE, sec->max_filesize);
  }
  s.num(VORNOPT_IPRESOLVE, sec->ip_version);
  s.plain<kOptServiceName>(sec);
  if (sec->local_port) {
    s.num(VORNOPT_LOCALPORT, sec->local_port);
    s.num(VORNOPT_LOCALPORTRANGE, sec->local_port_range);
  }
  if (!sec->no_keepalive) {
    s.num(VORNOPT_KEEPALIVE, 1L);
    if (sec->keepalive_time) {
      s.num(VORNOPT_KEEPALIVE_IDLE, sec->keepalive_time);
      s.num(VORNOPT_KEEPALIVE_INTERVAL, sec->keepalive_time);
    }
  } else {
    s.num(VORNOPT_KEEPALIVE, 0L);
  }
  if (sec->proto_present) {
    s.ptr(VORNOPT_PROTO, sec->proto_list);
  }
  if (sec->proto_redir_present) {
    s.ptr(VORNOPT_PROTOREDIR, sec->proto_redir_list);
  }
  // These count.
  s.plain<kOptResolve, kOptConnectTo, kOptDelegation>(sec);
  if (sec->unix_socket_path) {
    s.ptr(sec->abstract_unix_socket ? VORNOPT_ABSTRACTUNIXSOCKET : VORNOPT_UNIXSOCKET,
          sec->unix_socket_path, true);
  }
  s.plain<kOptProtoDefault>(sec);
  if (sec->happy_eyeballs_timeout_ms != kDefaultHappyEyeballsMs) {
    s.num(VORNOPT_HAPPYEYEBALLSTIMEOUTMS, sec->happy_eyeballs_timeout_ms, true);
  }
  s.plain<kOptDisallowUsernameInUrl>(sec);
  return VORNE_OK;
}

// Where the data goes and what the user sees: the tool's callbacks, the
// error buffer, the message stream, the progress display and the trace.
VornCode output_options_set(Setter &s) {
  RunOptions *run = s.run;
  TransferJob *job = s.job;
  SectionOptions *sec = job->section;
  s.ptr(VORNOPT_WRITEDATA, job);
  s.ptr(VORNOPT_INTERLEAVEDATA, job);
  s.ptr(VORNOPT_READDATA, job);
  s.ptr(VORNOPT_SEEKDATA, job);
  s.fn(VORNOPT_WRITEFUNCTION, body_write_callback);
  s.fn(VORNOPT_READFUNCTION, upload_read_callback);
  s.fn(VORNOPT_SEEKFUNCTION, upload_seek_callback);
  s.num(VORNOPT_NOPROGRESSMETER, (job->no_progress || run->silent) ? 1L : 0L);
  if (!job->parallel) {
    job->error_buffer = g_serial_error_buffer;
    s.ptr(VORNOPT_ERRORBUFFER, g_serial_error_buffer);
  }
  if (sec->write_out) {
    s.num(VORNOPT_CERTINFO, 1L);
  }
  s.ptr(VORNOPT_STDERR, message_stream());
  if (run->progress_mode == 1 && !job->no_progress && !run->silent) {
    progress_bar_init(&job->bar, sec);
    // The bar counts what this job's resume offset already holds.
    job->bar.initial_size = sec->use_resume ? job->resume_from : 0;
    s.fn(VORNOPT_PROGRESSFUNCTION, progress_bar_callback);
    s.ptr(VORNOPT_PROGRESSDATA, job);
  } else if (job->upload_name && std::strcmp(job->upload_name, ".") == 0) {
    s.num(VORNOPT_NOPROGRESSMETER, 0L);
    s.fn(VORNOPT_PROGRESSFUNCTION, read_busy_callback);
    s.ptr(VORNOPT_PROGRESSDATA, job);
  }
  if (run->trace_kind != TRACE_NONE) {
    s.fn(VORNOPT_DEBUGFUNCTION, trace_callback);
    s.ptr(VORNOPT_DEBUGDATA, job);
    s.num(VORNOPT_VERBOSE, 1L);
  }
  // These count.
  job->header_context.run = run;
  job->header_context.section = sec;
  job->header_context.honour_content_disposition =
      sec->content_disposition && sec->state_url &&
      (sec->state_url->flags & URL_FLAG_REMOTE_NAME) != 0;
  s.fn(VORNOPT_HEADERFUNCTION, header_callback, true);
  s.ptr(VORNOPT_HEADERDATA, job, true);
  return VORNE_OK;
}

// The proxy, its credentials and authentication, SOCKS and the PROXY line.
VornCode proxy_options_set(Setter &s) {
  RunOptions *run = s.run;
  TransferJob *job = s.job;
  SectionOptions *sec = job->section;
  if (!s.failed) {
    VornCode r = s.raw_ptr(VORNOPT_PROXY, sec->proxy);
    if (r != VORNE_OK && sec->proxy) {
      error_message(run, "proxy support is disabled in this libvorn");
      job->synthetic_error = true;
      return VORNE_NOT_BUILT_IN;
    }
  }
  if (sec->proxy) {
    s.num(VORNOPT_PROXYTYPE, sec->proxy_type);
  }
  s.plain<kOptProxyUser, kOptProxytunnel, kOptPreproxy>(sec);
  // Only the first proxy authentication option that is on counts.
  if (sec->proxy_anyauth) {
    s.num(VORNOPT_PROXYAUTH, static_cast<long>(TOOL_AUTH_ANY));
  } else if (sec->proxy_negotiate) {
    s.num(VORNOPT_PROXYAUTH, static_cast<long>(VORNAUTH_NEGOTIATE));
  } else if (sec->proxy_ntlm) {
    s.num(VORNOPT_PROXYAUTH, static_cast<long>(VORNAUTH_NTLM));
  } else if (sec->proxy_digest) {
    s.num(VORNOPT_PROXYAUTH, static_cast<long>(VORNAUTH_DIGEST));
  } else if (sec->proxy_basic) {
    s.num(VORNOPT_PROXYAUTH, static_cast<long>(VORNAUTH_BASIC));
  }
  s.plain<kOptNoproxy, kOptSuppressConnectHeaders, kOptSocks5GssapiNec>(sec);
  if (sec->socks5_auth) {
    s.num(VORNOPT_SOCKS5_AUTH, static_cast<long>(sec->socks5_auth));
  }
  s.plain<kOptSocks5GssapiService>(sec);
  // These count.
  s.plain<kOptHaproxyProtocol, kOptHaproxyClientip>(sec);
  return VORNE_OK;
}

// HTTP: the request body, authentication, headers, redirects and versions,
// cookies and the web-state files.
VornCode http_options_set(Setter &s, int32_t kind) {
  RunOptions *run = s.run;
  TransferJob *job = s.job;
  SectionOptions *sec = job->section;
  s.plain<kOptOauth2Bearer, kOptFail, kOptRequestTarget>(sec);
  if (kind == TOOL_REQUEST_MIMEPOST && !s.failed) {
    if (job->resume_from != 0) {
      error_message(run, "cannot mix --continue-at with --form");
      job->synthetic_error = true;
      return VORNE_FAILED_INIT;
    }
    // Each job gets a MIME tree of its own, so that parallel jobs of one
    // section never share one that another job frees.
    auto r = static_cast<VornCode>(form_tree_to_mime(job->handle, sec->form_root, &job->mime));
    if (r != VORNE_OK) {
      job->synthetic_error = r != VORNE_OUT_OF_MEMORY;  // the message is out
      return r;
    }
    s.ptr(VORNOPT_MIMEPOST, job->mime);
  }
  if (kind == TOOL_REQUEST_POST && !s.failed) {
    if (job->resume_from != 0) {
      error_message(run, "cannot mix --continue-at with --data");
      job->synthetic_error = true;
      return VORNE_FAILED_INIT;
    }
    s.ptr(VORNOPT_POSTFIELDS, sec->post_fields);
    s.off(VORNOPT_POSTFIELDSIZE, sec->post_field_size);
  }
  if (sec->mime_options) {
    s.num(VORNOPT_FORMESCAPE, static_cast<long>(sec->mime_options));
  }
  if (sec->auth_types) {
    s.num(VORNOPT_HTTPAUTH, static_cast<long>(sec->auth_types));
  }
  s.ptr(VORNOPT_HEADER, job->headers ? job->headers : sec->headers);
  if (http_offered() || rtsp_offered()) {
    s.plain<kOptReferer, kOptUserAgent>(sec);
  }
  if (http_offered()) {
    s.plain<kOptLocation>(sec);
    s.num(VORNOPT_LOCATIONTRUSTED, sec->unrestricted_auth ? 1L : 0L);
    s.plain<kOptAwsSigv4>(sec);
    s.num(VORNOPT_REFERER_AUTO, sec->auto_referer ? 1L : 0L);
    if (sec->proxy_headers) {
      s.ptr(VORNOPT_PROXYHEADER, sec->proxy_headers);
      s.num(VORNOPT_PROXYHEADER_SEPARATE, 1L);
    }
    s.plain<kOptMaxRedirs>(sec);
    long version = sec->http_version;
    if (version == VORN_HTTP_VERSION_NONE && g_features.http2) {
      version = VORN_HTTP_VERSION_2TLS;
    }
    if (version != VORN_HTTP_VERSION_NONE) {
      s.num(VORNOPT_HTTP_VERSION, version);
    }
    long postredir = (sec->post301 ? VORN_REDIR_POST_301 : 0) |
                     (sec->post302 ? VORN_REDIR_POST_302 : 0) |
                     (sec->post303 ? VORN_REDIR_POST_303 : 0);
    s.num(VORNOPT_POSTREDIR, postredir);
    if (sec->compressed) {
      s.ptr(VORNOPT_COMPRESSED, "");
    }
    s.plain<kOptTrEncoding>(sec);
    if (!s.failed) {
      VornCode r = s.raw_num(VORNOPT_HTTP09, sec->http09_allowed ? 1L : 0L);
      if (r != VORNE_OK) {
        error_message(run, "HTTP/0.9 is not supported in this build");
        job->synthetic_error = true;
        return r;
      }
    }
  }
  if (sec->cookies && !s.failed) {
    bool out_of_memory = false;
    char *cookie = cookie_header_build(run, sec->cookies, &out_of_memory);
    if (out_of_memory) {
      error_message(run, "out of memory");
      return VORNE_OUT_OF_MEMORY;
    }
    if (cookie) {
      s.cookie_text = cookie;
      s.ptr(VORNOPT_COOKIE, cookie);
    }
  }
  if (sec->cookie_files || sec->cookie_jar) {
    s.ptr(VORNOPT_COOKIEFILE, kCookieEngineOnly);
  }
  s.num(VORNOPT_JUNKSESSIONCOOKIES, sec->cookie_session ? 1L : 0L);
  s.plain<kOptIgnoreContentLength>(sec);
  if (sec->raw) {
    s.num(VORNOPT_CONTENT_DECODING, 0L);
    s.num(VORNOPT_TRANSFER_DECODING, 0L);
  }
  // These count.
  s.plain<kOptExpect100Timeout, kOptAltSvc, kOptHsts>(sec);
  return VORNE_OK;
}

// TLS to the origin and to the proxy: keys, CA locations, pins, client
// certificates, verification, versions and ciphers.
VornCode tls_options_set(Setter &s) {
  RunOptions *run = s.run;
  TransferJob *job = s.job;
  SectionOptions *sec = job->section;
  s.plain<kOptPass, kOptProxyPass, kOptCacert, kOptProxyCacert>(sec);
  if (sec->capath && !s.failed) {
    VornCode r = s.raw_ptr(VORNOPT_CAPATH, sec->capath);
    if (r == VORNE_NOT_BUILT_IN && sec->capath_from_env) {
      // Only the environment's default: the transfer goes on without it.
      warning_message(run, "ignoring %s, not supported by libvorn",
                      "SSL_CERT_DIR environment variable");
    } else if (r != VORNE_OK) {
      // A CA directory the user chose is never dropped: trusting other CAs
      // instead would not be what was asked for.
      return s.judge(VORNOPT_CAPATH, r, true);
    }
  }
  if ((sec->proxy_capath || sec->capath) && !s.failed) {
    const char *path = sec->proxy_capath ? sec->proxy_capath : sec->capath;
    VornCode r = s.raw_ptr(VORNOPT_PROXYCAPATH, path);
    bool lacking = r == VORNE_NOT_BUILT_IN || r == VORNE_UNKNOWN_OPTION;
    if (r == VORNE_OK || (lacking && !sec->proxy_capath)) {
      // Nothing to do, or only the origin's directory offered to the proxy.
    } else if (r == VORNE_UNKNOWN_OPTION) {
      warning_message(run, "ignoring --proxy-capath, not supported by libvorn");
    } else {
      return s.judge(VORNOPT_PROXYCAPATH, r, true);
    }
  }
  s.plain<kOptCrlfile>(sec);
  if (sec->proxy_crl_file || sec->crl_file) {
    s.ptr(VORNOPT_PROXYCRLFILE, sec->proxy_crl_file ? sec->proxy_crl_file : sec->crl_file);
  }
  // A pin the user gave is always enforced: one the library cannot apply
  // stops the transfer instead of being dropped.
  s.plain<kOptPinnedpubkey, kOptProxyPinnedpubkey, kOptCurves>(sec);
  if (g_features.ssl) {
    s.plain<kOptCert, kOptProxyCert>(sec);
    s.ptr(VORNOPT_CERTTYPE, pkcs11_type(sec->cert, sec->cert_type));
    s.ptr(VORNOPT_PROXYCERTTYPE, pkcs11_type(sec->proxy_cert, sec->proxy_cert_type));
    s.plain<kOptKey, kOptProxyKey>(sec);
    s.ptr(VORNOPT_KEYTYPE, pkcs11_type(sec->key, sec->key_type));
    s.ptr(VORNOPT_PROXYKEYTYPE, pkcs11_type(sec->proxy_key, sec->proxy_key_type));
    if (sec->insecure_ok) {
      s.num(VORNOPT_VERIFYPEER, 0L);
      s.num(VORNOPT_VERIFYHOST, 0L);
    } else {
      s.num(VORNOPT_VERIFYPEER, 1L);
    }
    if (sec->doh_insecure_ok) {
      s.num(VORNOPT_DOH_VERIFYPEER, 0L);
      s.num(VORNOPT_DOH_VERIFYHOST, 0L);
    }
    if (sec->proxy_insecure_ok) {
      s.num(VORNOPT_PROXY_VERIFYPEER, 0L);
      s.num(VORNOPT_PROXY_VERIFYHOST, 0L);
    } else {
      s.num(VORNOPT_PROXY_VERIFYPEER, 1L);
    }
    s.plain<kOptCertStatus, kOptDohCertStatus, kOptFalseStart>(sec);
    s.num(VORNOPT_SSLVERSION, static_cast<long>(sec->ssl_version) | sec->ssl_version_max);
    if (sec->proxy) {
      s.num(VORNOPT_PROXY_SSLVERSION, sec->proxy_ssl_version);
    }
    long ssl_options = (sec->ssl_allow_beast ? VORNSSLOPT_ALLOW_BEAST : 0) |
                       (sec->ssl_no_revoke ? VORNSSLOPT_NO_REVOKE : 0) |
                       (sec->ssl_revoke_best_effort ? VORNSSLOPT_REVOKE_BEST_EFFORT : 0) |
                       (sec->native_ca_store ? VORNSSLOPT_NATIVE_CA : 0) |
                       (sec->ssl_auto_client_cert ? VORNSSLOPT_AUTO_CLIENT_CERT : 0);
    if (ssl_options) {
      s.num(VORNOPT_SSL_OPTIONS, ssl_options);
    }
    long proxy_ssl_options = (sec->proxy_ssl_allow_beast ? VORNSSLOPT_ALLOW_BEAST : 0) |
                             (sec->proxy_native_ca_store ? VORNSSLOPT_NATIVE_CA : 0) |
                             (sec->proxy_ssl_auto_client_cert ? VORNSSLOPT_AUTO_CLIENT_CERT : 0);
    if (proxy_ssl_options) {
      s.num(VORNOPT_PROXY_SSL_OPTIONS, proxy_ssl_options);
    }
  }
  s.plain<kOptCiphers, kOptProxyCiphers, kOptTls13Ciphers, kOptProxyTls13Ciphers>(sec);
  if (VornCode r = s.pass<kOptEngine>(sec); r != VORNE_OK) {
    return r;
  }
  s.plain<kOptNoSessionid>(sec);
  // These count.
  if (g_features.tls_srp) {
    s.plain<kOptTlsuser, kOptTlspassword, kOptTlsauthtype, kOptProxyTlsuser, kOptProxyTlspassword,
            kOptProxyTlsauthtype>(sec);
  }
  s.plain<kOptNoAlpn>(sec);
  return VORNE_OK;
}

// FTP, and the few options of the other file and terminal protocols (SCP
// and SFTP, TFTP, TELNET).
VornCode ftp_options_set(Setter &s, const char *scheme) {
  RunOptions *run = s.run;
  TransferJob *job = s.job;
  SectionOptions *sec = job->section;
  bool ssh = scheme_is(scheme, "scp") || scheme_is(scheme, "sftp");
  s.plain<kOptListOnly, kOptAppend, kOptUseAscii>(sec);
  if (ftp_offered()) {
    s.plain<kOptFtpPort>(sec);
  }
  if (ssh) {
    s.ptr(VORNOPT_SSH_KEY, sec->key);
    s.plain<kOptPubkey, kOptHostpubmd5, kOptHostpubsha256, kOptCompressedSsh>(sec);
  }
  if (ssh && !sec->insecure_ok && !s.failed) {
    char *known = config_file_find(".ssh/known_hosts", false);
    if (!known) {
      warning_message(run, "Couldn't find a known_hosts file");
    } else {
      s.known_hosts = known;
      VornCode r = s.raw_ptr(VORNOPT_KNOWNHOSTS, known);
      if (r != VORNE_OK && r != VORNE_UNKNOWN_OPTION) {
        return r;
      }
    }
  }
  s.ptr(VORNOPT_QUOTE, sec->quote);
  s.ptr(VORNOPT_POSTQUOTE, sec->postquote);
  s.ptr(VORNOPT_PREQUOTE, sec->prequote);
  s.plain<kOptKrb, kOptTelnetOption, kOptDisableEpsv, kOptDisableEprt>(sec);
  s.num(VORNOPT_FTPCREATEDIRS, sec->ftp_create_dirs ? kFtpCreateDirRetry : 0L);
  if (sec->ftp_ssl_reqd) {
    s.num(VORNOPT_USE_SSL, VORNUSESSL_ALL);
  } else if (sec->ftp_ssl) {
    s.num(VORNOPT_USE_SSL, VORNUSESSL_TRY);
  } else if (sec->ftp_ssl_control) {
    s.num(VORNOPT_USE_SSL, VORNUSESSL_CONTROL);
  }
  if (sec->ftp_ssl_ccc) {
    s.num(VORNOPT_FTPSSLCCC, sec->ftp_ssl_ccc_mode);
  }
  s.plain<kOptFtpAccount, kOptFtpSkipPasvIp>(sec);
  if (ftp_offered()) {
    s.plain<kOptFtpMethod>(sec);
  }
  s.plain<kOptFtpAlternativeToUser>(sec);
  if (tftp_offered()) {
    s.plain<kOptTftpBlksize>(sec);
  }
  s.plain<kOptFtpPret, kOptCreateFileMode>(sec);
  // These count.
  if (tftp_offered()) {
    s.plain<kOptTftpNoOptions>(sec);
  }
  return VORNE_OK;
}

// Mail: sender, recipients and SASL.
VornCode mail_options_set(Setter &s) {
  SectionOptions *sec = s.job->section;
  s.plain<kOptMailFrom, kOptMailRcpt, kOptMailRcptAllowfails>(sec);
  // These count.
  s.plain<kOptMailAuth, kOptSaslAuthzid, kOptSaslIr>(sec);
  return VORNE_OK;
}

VornCode options_apply(Setter &s, const char *scheme, int32_t kind) {
  const char *method = s.job->section->custom_request;
  if (method && (scheme_is(scheme, "http") || scheme_is(scheme, "https")) &&
      !text_is_token(method)) {
    // The library would refuse it only once the request is about to go.
    error_message(s.run, "--request: \"%s\" is not a valid HTTP method", method);
    s.job->synthetic_error = true;
    return VORNE_FAILED_INIT;
  }
  if (VornCode r = transfer_options_set(s, kind); r != VORNE_OK) {
    return r;
  }
  if (VornCode r = output_options_set(s); r != VORNE_OK) {
    return r;
  }
  if (VornCode r = proxy_options_set(s); r != VORNE_OK) {
    return r;
  }
  if (VornCode r = http_options_set(s, kind); r != VORNE_OK) {
    return r;
  }
  if (VornCode r = tls_options_set(s); r != VORNE_OK) {
    return r;
  }
  if (VornCode r = ftp_options_set(s, scheme); r != VORNE_OK) {
    return r;
  }
  if (VornCode r = mail_options_set(s); r != VORNE_OK) {
    return r;
  }
  return s.failed;
}

// ---- The walk ----

// Frees an entry's texts and flags once every job it stands for was made.
void url_entry_spend(UrlEntry *entry) {
  std::free(entry->url);
  std::free(entry->outfile);
  std::free(entry->infile);
  entry->url = nullptr;
  entry->outfile = nullptr;
  entry->infile = nullptr;
  entry->flags = 0;
}

FILE *glob_error_stream(RunOptions *run) {
  return (run->silent && !run->show_error) ? nullptr : message_stream();
}

// CA locations from the environment, when the user gave none and the
// transfers verify peers.
VornCode ca_from_environment(RunOptions *run, SectionOptions *sec) {
  // The environment does not change during a run: one look per section.
  if (sec->state_ca_checked || sec->cacert || sec->capath) {
    return VORNE_OK;
  }
  sec->state_ca_checked = true;
  if (sec->insecure_ok && !(sec->doh_url && !sec->doh_insecure_ok)) {
    return VORNE_OK;
  }
  TransferHandle *scratch = vorn_easy_init();
  if (!scratch) {
    error_message(run, "out of memory");
    return VORNE_OUT_OF_MEMORY;
  }
  VornTlsSessionInfo *tls = nullptr;
  VornCode r = vorn_easy_getinfo(scratch, VORNINFO_TLS_SSL_PTR, &tls);
  if (r != VORNE_OK) {
    vorn_easy_cleanup(scratch);
    return r;
  }
  VornCode result = VORNE_OK;
  // A backend with this id reads the system's own store; every other takes
  // the variables.
  constexpr int kSystemStoreBackend = 8;
  if (!tls || tls->backend != kSystemStoreBackend) {
    auto take = [&](const char *name, char **field) -> bool {
      char *value = vorn_getenv(name);
      if (!value) {
        return false;
      }
      bool ok = text_field_set(field, value);
      vorn_free(value);
      if (!ok) {
        result = VORNE_OUT_OF_MEMORY;
      }
      return ok;
    };
    if (!take("VORN_CA_BUNDLE", &sec->cacert) && result == 0) {
      if (take("SSL_CERT_DIR", &sec->capath)) {
        sec->capath_from_env = true;
      }
      if (result == 0) {
        take("SSL_CERT_FILE", &sec->cacert);
      }
    }
  }
  vorn_easy_cleanup(scratch);
  if (result) {
    error_message(run, "out of memory");
  }
  return result;
}

// The job's header list: the section's lines and one If-None-Match from the
// "--etag-compare" file. Each job carries exactly one such line.
VornCode etag_compare_headers(RunOptions *run, SectionOptions *sec, StringList **out) {
  *out = nullptr;
  FILE *file = std::fopen(sec->etag_compare_file, "r");
  if (!file && !sec->etag_save_file) {
    error_message(run, "Failed to open %s", sec->etag_compare_file);
    return VORNE_READ_ERROR;
  }
  char *tag = nullptr;
  if (file) {
    OptionResult rr = file_read_text(file, &tag);
    std::fclose(file);
    if (rr != OPTION_OK) {
      error_message(run, "Failed to allocate memory for custom etag header");
      return VORNE_OUT_OF_MEMORY;
    }
  }
  char *line =
      tag && *tag ? vorn_aprintf("If-None-Match: %s", tag) : vorn_aprintf("If-None-Match: \"\"");
  std::free(tag);
  StringList *list = nullptr;
  bool ok = line != nullptr;
  for (const StringList *h = sec->headers; ok && h; h = h->next) {
    StringList *grown = vorn_strlist_append(list, h->data);
    ok = grown != nullptr;
    list = grown ? grown : list;
  }
  if (ok) {
    StringList *grown = vorn_strlist_append(list, line);
    ok = grown != nullptr;
    list = grown ? grown : list;
  }
  vorn_free(line);
  if (!ok) {
    vorn_strlist_free_all(list);
    error_message(run, "Failed to allocate memory for custom etag header");
    return VORNE_OUT_OF_MEMORY;
  }
  *out = list;
  return VORNE_OK;
}

// Opens the "--etag-save" target. A file that cannot be created is an
// error: the user asked for the tags to be kept.
VornCode etag_save_open(RunOptions *run, SectionOptions *sec, OutputTarget *out) {
  *out = OutputTarget{};
  if (std::strcmp(sec->etag_save_file, "-") == 0) {
    set_binary_mode(stdout);
    out->stream = stdout;
    return VORNE_OK;
  }
  FILE *f = std::fopen(sec->etag_save_file, "wb");
  if (!f) {
    error_message(run, "Failed creating file for saving etags: \"%s\"", sec->etag_save_file);
    return VORNE_WRITE_ERROR;
  }
  out->name = sec->etag_save_file;
  out->stream = f;
  out->regular_file = true;
  out->opened_here = true;
  return VORNE_OK;
}

VornCode header_dump_open(RunOptions *run, SectionOptions *sec, TransferJob *job) {
  OutputTarget *t = &job->header_dump;
  if (std::strcmp(sec->header_file, "-") == 0) {
    set_binary_mode(stdout);
    t->stream = stdout;
    return VORNE_OK;
  }
  // The first job of a section starts the file afresh; later ones append.
  if (!job->previous || job->previous->section != sec) {
    FILE *f = std::fopen(sec->header_file, "wb");
    if (f) {
      std::fclose(f);
    }
  }
  FILE *f = std::fopen(sec->header_file, "ab");
  if (!f) {
    error_message(run, "Failed to open %s", sec->header_file);
    job->synthetic_error = true;
    return VORNE_WRITE_ERROR;
  }
  t->name = sec->header_file;
  t->stream = f;
  t->regular_file = true;
  t->opened_here = true;
  return VORNE_OK;
}

// The body's output file, when the entry asks for one.
VornCode body_file_prepare(RunOptions *run, SectionOptions *sec, UrlEntry *entry,
                           TransferJob *job) {
  bool remote = (entry->flags & URL_FLAG_REMOTE_NAME) != 0;
  if (!remote && !(job->output_name && std::strcmp(job->output_name, "-") != 0)) {
    return VORNE_OK;
  }
  if (!job->output_name) {
    char *name = nullptr;
    auto r = static_cast<VornCode>(url_file_name(&name, job->url));
    if (r != VORNE_OK) {
      error_message(run, "Failed to extract a sensible file name from the URL to use for storage");
      job->synthetic_error = true;
      return r;
    }
    job->output_name = name;
    if (!*name && !sec->content_disposition) {
      error_message(run, "Remote file name has no length");
      job->synthetic_error = true;
      return VORNE_WRITE_ERROR;
    }
  }
  if (sec->state_url_glob) {
    char *name = nullptr;
    auto r = static_cast<VornCode>(glob_output_name(&name, job->output_name, sec->state_url_glob));
    if (r == VORNE_WRITE_ERROR) {
      // Too long for any file: said as its open would say it.
      char text[128];
      plat_strerror(ENAMETOOLONG, text, sizeof text);
      error_message(run, "Failed to open the file %.20s...: %s", job->output_name, text);
    } else if (r != VORNE_OK) {
      error_message(run, "bad output glob");
    }
    if (r != VORNE_OK) {
      job->synthetic_error = true;
      return r;
    }
    std::free(job->output_name);
    job->output_name = name;
    if (!*name) {
      error_message(run, "output glob produces empty string");
      job->synthetic_error = true;
      return VORNE_WRITE_ERROR;
    }
  }
  // An empty name waits for a Content-disposition header, which puts the
  // directory in front itself.
  if (sec->output_dir && *sec->output_dir && *job->output_name) {
    char *joined = vorn_aprintf("%s/%s", sec->output_dir, job->output_name);
    char *copy = joined ? strdup(joined) : nullptr;
    vorn_free(joined);
    if (!copy) {
      error_message(run, "out of memory");
      return VORNE_OUT_OF_MEMORY;
    }
    std::free(job->output_name);
    job->output_name = copy;
  }
  if (sec->create_dirs && *job->output_name) {
    auto r = static_cast<VornCode>(create_dir_hierarchy(job->output_name, run));
    if (r != VORNE_OK) {
      job->synthetic_error = true;
      return r;
    }
  }
  if (sec->resume_from_current) {
    struct stat st;
    job->resume_from = (*job->output_name && stat(job->output_name, &st) == 0) ? st.st_size : 0;
  }
  char *name = strdup(job->output_name);
  if (!name) {
    error_message(run, "out of memory");
    return VORNE_OUT_OF_MEMORY;
  }
  OutputTarget *body = &job->body;
  body->name = name;
  body->name_owned = true;
  body->regular_file = true;
  body->stream = nullptr;
  if (job->resume_from != 0) {
    FILE *f = std::fopen(name, "ab");
    if (!f) {
      error_message(run, "Can't open '%s'", name);
      job->synthetic_error = true;
      return VORNE_WRITE_ERROR;
    }
    body->stream = f;
    body->opened_here = true;
    body->start_size = job->resume_from;
  }
  return VORNE_OK;
}

VornCode upload_prepare(RunOptions *run, SectionOptions *sec, TransferJob *job) {
  const char *name = job->upload_name;
  if (!is_stdin_name(name)) {
    return static_cast<VornCode>(url_add_file_name(job->handle, &job->url, name));
  }
  uint32_t auth = sec->auth_types;
  if (sec->proxy_anyauth || (auth & (auth - 1)) != 0) {
    warning_message(run,
                    "Using --anyauth or --proxy-anyauth with upload from stdin involves a big "
                    "risk of it not working. Use a temporary file or a fixed auth type instead");
  }
  set_binary_mode(stdin);
  job->upload_fd = STDIN_FILENO;
  if (std::strcmp(name, ".") == 0) {
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags == -1 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == -1) {
      warning_message(run, "fcntl failed on fd=%d: %s", STDIN_FILENO, std::strerror(errno));
    }
  }
  return VORNE_OK;
}

// Appends the "--get" or "--url-query" text to the job's URL.
VornCode query_append(RunOptions *run, TransferJob *job, const char *query) {
  UrlHandle *u = vorn_url_new();
  if (!u) {
    error_message(run, "out of memory");
    return VORNE_OUT_OF_MEMORY;
  }
  VornUcode uc = vorn_url_set(u, VORNUPART_URL, job->url, VORNU_GUESS_SCHEME);
  if (uc != VORNUE_OK) {
    vorn_url_free(u);
    auto r = static_cast<VornCode>(url_error_to_result(uc));
    error_message(run, "(%d) Could not parse the URL, failed to set query", r);
    job->synthetic_error = true;
    return r;
  }
  char *full = nullptr;
  uc = vorn_url_set(u, VORNUPART_QUERY, query, VORNU_APPEND_QUERY);
  if (uc == VORNUE_OK) {
    uc = vorn_url_get(u, VORNUPART_URL, &full, 0);
  }
  vorn_url_free(u);
  if (uc != VORNUE_OK) {
    return static_cast<VornCode>(url_error_to_result(uc));
  }
  char *copy = strdup(full);
  vorn_free(full);
  if (!copy) {
    return VORNE_OUT_OF_MEMORY;
  }
  std::free(job->url);
  job->url = copy;
  return VORNE_OK;
}

// Reads the URL's scheme (into a malloc()ed *scheme, NULL when the URL does
// not parse) and rewrites ipfs:// and ipns:// URLs to their gateway.
VornCode scheme_read(TransferJob *job, char **scheme) {
  *scheme = nullptr;
  UrlHandle *u = vorn_url_new();
  if (!u) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode result = VORNE_OK;
  VornUcode uc =
      vorn_url_set(u, VORNUPART_URL, job->url, VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME);
  char *text = nullptr;
  if (uc == VORNUE_OK) {
    uc = vorn_url_get(u, VORNUPART_SCHEME, &text, VORNU_DEFAULT_SCHEME);
  }
  if (uc == VORNUE_OUT_OF_MEMORY) {
    result = VORNE_OUT_OF_MEMORY;
  } else if (uc == VORNUE_OK && text) {
    // A URL that does not parse is left for the library to report.
    *scheme = strdup(text);
    if (!*scheme) {
      result = VORNE_OUT_OF_MEMORY;
    } else if (vorn_strcase_equal(text, "ipfs") || vorn_strcase_equal(text, "ipns")) {
      result = static_cast<VornCode>(ipfs_rewrite(u, text, &job->url, job->section));
      if (result != VORNE_OK) {
        job->synthetic_error = true;
      }
    }
  }
  vorn_free(text);
  vorn_url_free(u);
  return result;
}

// ---- The section's cookies ----
//
// Every job of the run uses the share's one cookie jar. Reading a section's
// cookie files for each of its jobs would cost a whole file per request and
// bring back, at every job, cookies a server had changed or deleted in the
// jar; writing the jar file at every job's end, a whole file per request.
// So a handle of the section's own, joined to the share, reads the files
// once before the section's first transfer and writes the jar file when it
// is closed, after the section's last job.

}  // namespace

struct SectionCookies {
  TransferHandle *handle;
  char error[kJobErrorBufferSize];
};

namespace {

VornCode section_cookies_open(RunOptions *run, ShareHandle *share, SectionOptions *sec) {
  if (sec->state_cookies || (!sec->cookie_files && !sec->cookie_jar)) {
    return VORNE_OK;
  }
  auto *c = static_cast<SectionCookies *>(std::calloc(1, sizeof(SectionCookies)));
  TransferHandle *h = c ? vorn_easy_init() : nullptr;
  if (!h) {
    std::free(c);
    error_message(run, "out of memory");
    return VORNE_OUT_OF_MEMORY;
  }
  c->handle = h;
  sec->state_cookies = c;
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, c->error);
  // The handle makes no transfer, so it draws no meter: the setting only
  // lets the library's warnings about the files through, as for a job.
  vorn_easy_setopt(h, VORNOPT_NOPROGRESSMETER, run->silent ? 1L : 0L);
  vorn_easy_setopt(h, VORNOPT_STDERR, message_stream());
  vorn_easy_setopt(h, VORNOPT_SHARE, share);
  vorn_easy_setopt(h, VORNOPT_JUNKSESSIONCOOKIES, sec->cookie_session ? 1L : 0L);
  for (const StringList *f = sec->cookie_files; f; f = f->next) {
    vorn_easy_setopt(h, VORNOPT_COOKIEFILE, f->data);
  }
  if (sec->cookie_jar) {
    vorn_easy_setopt(h, VORNOPT_COOKIEJAR, sec->cookie_jar);
  }
  if (sec->cookie_files) {
    vorn_easy_setopt(h, VORNOPT_COOKIELIST, "RELOAD");
  }
  return VORNE_OK;
}

// True while a job of the section has a handle, so may still run.
bool section_has_live_jobs(const SectionOptions *sec) {
  for (const TransferJob *j = g_jobs.head; j; j = j->next) {
    if (j->section == sec && j->handle) {
      return true;
    }
  }
  return false;
}

// True when the section may still make another job after this one.
bool section_may_go_on(const SectionOptions *sec, const UrlEntry *entry) {
  return sec->state_url_index + 1 < sec->state_url_count || entry->next ||
         sec->state_upload_index + 1 < sec->state_upload_count;
}

// Keeps a copy of a job's configured handle, and the list of options it
// got, as the section's template, when the list allows it.
void template_make(SectionOptions *sec, TransferHandle *configured, const OptionList &list) {
  if (list.overflow) {
    return;
  }
  for (size_t i = 0; i < list.count; ++i) {
    if (option_keeps_fresh_handles(list.items[i])) {
      return;
    }
  }
  auto *t = static_cast<SectionTemplate *>(std::malloc(sizeof(SectionTemplate)));
  if (!t) {
    return;  // only a help: the jobs are made from fresh handles
  }
  t->handle = vorn_easy_duplicate(configured);
  if (!t->handle) {
    std::free(t);
    return;
  }
  t->list.count = list.count;
  t->list.overflow = false;
  std::memcpy(t->list.items, list.items, list.count * sizeof(OptionEntry));
  sec->state_template = t;
}

// Makes one job for the entry's current URL. The job is linked as soon as
// it exists, so a failure after that leaves it for the run to finish.
VornCode job_make(RunOptions *run, ShareHandle *share, SectionOptions *sec, UrlEntry *entry,
             bool *made) {
  StringList *headers = nullptr;
  if (sec->etag_compare_file) {
    VornCode r = etag_compare_headers(run, sec, &headers);
    if (r != VORNE_OK) {
      return r;
    }
  }
  OutputTarget etag{};
  if (sec->etag_save_file) {
    VornCode r = etag_save_open(run, sec, &etag);
    if (r != VORNE_OK) {
      vorn_strlist_free_all(headers);
      return r;
    }
  }
  if (VornCode r = section_cookies_open(run, share, sec); r != VORNE_OK) {
    vorn_strlist_free_all(headers);
    if (etag.opened_here) {
      std::fclose(etag.stream);
    }
    return r;
  }
  SectionTemplate *tmpl = sec->state_template;
  TransferHandle *handle = tmpl ? vorn_easy_duplicate(tmpl->handle) : vorn_easy_init();
  TransferJob *job = handle ? transfer_job_new() : nullptr;
  if (!job) {
    vorn_easy_cleanup(handle);
    vorn_strlist_free_all(headers);
    if (etag.opened_here) {
      std::fclose(etag.stream);
    }
    error_message(run, "out of memory");
    return VORNE_OUT_OF_MEMORY;
  }
  job->handle = handle;
  job->headers = headers;
  job->etag = etag;
  job->section = sec;
  job->url_number = entry->number;
  job->parallel = run->parallel;
  job->resume_from = sec->resume_from_current ? 0 : sec->resume_from;
  *made = true;

  int32_t kind = sec->request_kind;
  if (sec->state_upload_name) {
    job->upload_name = strdup(sec->state_upload_name);
    if (!job->upload_name) {
      error_message(run, "out of memory");
      return VORNE_OUT_OF_MEMORY;
    }
    // The kind belongs to this job: an upload makes it a PUT without
    // changing the section's other jobs.
    if (request_kind_set(sec, TOOL_REQUEST_PUT, &kind) != 0) {
      job->synthetic_error = true;
      return VORNE_FAILED_INIT;
    }
  }
  job->header_dump.stream = stdout;
  job->body.stream = stdout;
  if (sec->header_file) {
    if (VornCode r = header_dump_open(run, sec, job); r != VORNE_OK) {
      return r;
    }
  }
  if (sec->state_url_glob) {
    char *next = nullptr;
    if (glob_advance(&next, sec->state_url_glob) != 0 || !next) {
      error_message(run, "out of memory");
      return VORNE_OUT_OF_MEMORY;
    }
    job->url = next;
  } else {
    job->url = strdup(entry->url);
    if (!job->url) {
      error_message(run, "out of memory");
      return VORNE_OUT_OF_MEMORY;
    }
  }
  if (sec->state_outfile) {
    job->output_name = strdup(sec->state_outfile);
    if (!job->output_name) {
      error_message(run, "out of memory");
      return VORNE_OUT_OF_MEMORY;
    }
  }
  if (VornCode r = body_file_prepare(run, sec, entry, job); r != VORNE_OK) {
    return r;
  }
  if (job->upload_name) {
    if (VornCode r = upload_prepare(run, sec, job); r != VORNE_OK) {
      return r;
    }
    if (sec->resume_from_current) {
      job->resume_from = -1;  // the server is asked where to go on
    }
  }
  if (output_expected(job->url, job->upload_name) && job->body.stream &&
      plat_is_terminal(fileno(job->body.stream))) {
    job->is_tty = true;
    job->no_progress = true;
  } else {
    job->no_progress = run->no_progress;
  }
  const char *query = sec->state_get_query ? sec->state_get_query : sec->query;
  if (query) {
    if (VornCode r = query_append(run, job, query); r != VORNE_OK) {
      return r;
    }
  }
  bool to_stdout = !job->output_name || std::strcmp(job->output_name, "-") == 0;
  if (to_stdout && !sec->use_ascii) {
    set_binary_mode(stdout);
  }
  job->terminal_binary_ok = job->output_name && std::strcmp(job->output_name, "-") == 0;

  {
    VornCode r = vorn_easy_setopt(job->handle, VORNOPT_SHARE, share);
    if (g_observer) {
      g_observer(g_observer_user, VORNOPT_SHARE, 0, share, r);
    }
  }
  char *scheme = nullptr;
  VornCode r = scheme_read(job, &scheme);
  if (r == VORNE_OK) {
    // The list is large and lives only for this call.
    static thread_local OptionList list;
    list.count = 0;
    list.overflow = false;
    Setter s{run, job, VORNE_OK};
    s.list = &list;
    s.copied = tmpl ? &tmpl->list : nullptr;
    s.share = share;
    r = options_apply(s, scheme, kind);
    s.finish();
    if (r == VORNE_OK && s.failed) {
      r = s.failed;
    }
    if (r == VORNE_OK && !tmpl && section_may_go_on(sec, entry)) {
      template_make(sec, job->handle, list);
    }
  }
  std::free(scheme);
  if (r != VORNE_OK) {
    return r;
  }
  job->retries_left = sec->retries;
  job->retry_delay_default_ms =
      sec->retry_delay_s ? static_cast<long>(sec->retry_delay_s) * 1000 : 1000;
  job->retry_delay_ms = job->retry_delay_default_ms;
  job->retry_start = tool_clock_now();
  job->set_up = true;
  return VORNE_OK;
}

VornCode walk(RunOptions *run, ShareHandle *share, SectionOptions *sec, bool *made) {
  if (sec->state_walk_done) {
    return VORNE_OK;
  }
  // The check belongs to the start of the walk: entries already used have
  // their texts freed.
  if (!sec->state_url && (!sec->url_list || !sec->url_list->url)) {
    help_hint_message(message_stream(), "(%d) no URL specified", 2);
    return VORNE_FAILED_INIT;
  }
  if (VornCode r = ca_from_environment(run, sec); r != VORNE_OK) {
    return r;
  }
  if (sec->post_fields) {
    int32_t kind = TOOL_REQUEST_POST;
    if (sec->use_httpget) {
      if (!sec->state_get_query) {
        sec->state_get_query = sec->post_fields;
        sec->post_fields = nullptr;
      }
      kind = sec->no_body ? TOOL_REQUEST_HEAD : TOOL_REQUEST_GET;
    }
    if (request_kind_set(sec, kind, &sec->request_kind) != 0) {
      return VORNE_FAILED_INIT;
    }
  }

  if (!sec->state_url) {
    sec->state_url = sec->url_list;
    sec->state_upload_count = 1;
  }
  FILE *glob_errors = glob_error_stream(run);
  for (;;) {
    UrlEntry *entry = sec->state_url;
    if (!entry) {
      sec->state_walk_done = true;
      section_template_free(sec);
      section_cookies_release(sec, false);
      return VORNE_OK;
    }
    if (!entry->url) {
      url_entry_spend(entry);
      if (!g_warned_more_outputs) {
        g_warned_more_outputs = true;
        warning_message(run, "Got more output options than URLs");
      }
      sec->state_url = entry->next;
      continue;
    }
    if (entry->outfile && !sec->state_outfile) {
      sec->state_outfile = strdup(entry->outfile);
      if (!sec->state_outfile) {
        error_message(run, "out of memory");
        return VORNE_OUT_OF_MEMORY;
      }
    }
    if (!sec->globoff && entry->infile && !sec->state_upload_glob) {
      auto r = static_cast<VornCode>(glob_parse(&sec->state_upload_glob, entry->infile,
                                                &sec->state_upload_count, glob_errors));
      if (r != VORNE_OK) {
        return r;
      }
    }
    if ((entry->infile || sec->state_upload_index > 0) && !sec->state_upload_name) {
      if (sec->state_upload_glob) {
        if (glob_advance(&sec->state_upload_name, sec->state_upload_glob) != 0) {
          error_message(run, "out of memory");
          return VORNE_OUT_OF_MEMORY;
        }
      } else if (sec->state_upload_index == 0) {
        sec->state_upload_name = strdup(entry->infile);
        if (!sec->state_upload_name) {
          error_message(run, "out of memory");
          return VORNE_OUT_OF_MEMORY;
        }
      }
    }
    if (sec->state_url_count == 0) {
      sec->state_url_count = 1;
      if (!sec->globoff) {
        auto r = static_cast<VornCode>(
            glob_parse(&sec->state_url_glob, entry->url, &sec->state_url_count, glob_errors));
        if (r != VORNE_OK) {
          return r;
        }
      }
    }
    if (sec->state_upload_index >= sec->state_upload_count) {
      url_entry_spend(entry);
      glob_free(sec->state_url_glob);
      sec->state_url_glob = nullptr;
      glob_free(sec->state_upload_glob);
      sec->state_upload_glob = nullptr;
      std::free(sec->state_outfile);
      sec->state_outfile = nullptr;
      std::free(sec->state_upload_name);
      sec->state_upload_name = nullptr;
      sec->state_url_index = 0;
      sec->state_url_count = 0;
      sec->state_upload_index = 0;
      sec->state_upload_count = 1;
      sec->state_url = entry->next;
      continue;
    }
    VornCode r = job_make(run, share, sec, entry, made);
    if (r != VORNE_OK) {
      return r;
    }
    if (++sec->state_url_index >= sec->state_url_count) {
      sec->state_url_index = 0;
      sec->state_url_count = 0;
      glob_free(sec->state_url_glob);
      sec->state_url_glob = nullptr;
      ++sec->state_upload_index;
      std::free(sec->state_upload_name);
      sec->state_upload_name = nullptr;
    }
    return VORNE_OK;
  }
}

}  // namespace

char *serial_error_buffer() { return g_serial_error_buffer; }

void section_template_free(SectionOptions *section) {
  SectionTemplate *t = section->state_template;
  if (t) {
    vorn_easy_cleanup(t->handle);
    std::free(t);
    section->state_template = nullptr;
  }
}

void section_cookies_release(SectionOptions *section, bool run_ends) {
  SectionCookies *c = section->state_cookies;
  if (!c || (!run_ends && (!section->state_walk_done || section_has_live_jobs(section)))) {
    return;
  }
  section->state_cookies = nullptr;
  c->error[0] = '\0';
  vorn_easy_cleanup(c->handle);  // saves the jar file
  if (c->error[0]) {
    warning_message(section->run, "%s", c->error);
  }
  std::free(c);
}

void setup_observer_set(SetupOptionObserver observer, void *user) {
  g_observer = observer;
  g_observer_user = user;
}

void setup_reset_warnings() { g_warned_more_outputs = false; }

VornCode job_options_set(RunOptions *run, TransferJob *job, const char *scheme, int32_t kind) {
  Setter s{run, job, VORNE_OK};
  return options_apply(s, scheme, kind);
}

VornCode transfer_job_create(RunOptions *run, ShareHandle *share, SectionOptions *section,
                             bool *made) {
  *made = false;
  VornCode r = walk(run, share, section, made);
  std::free(section->state_outfile);
  section->state_outfile = nullptr;
  if (r != VORNE_OK) {
    *made = false;
    section_glob_cleanup(section);
  }
  return r;
}
