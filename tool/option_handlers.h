// option_handlers.h: the handling of the options that do more than store
// their value in one field. The option table names one of these for each
// such row; every other row is handled from its own description (option
// table rows, option_table.h). Each handler gets the found option (its row,
// argument and switch value, cmdline.h), the run and the section being
// filled, and returns the option's result.
#pragma once

#include <cstdint>

#include "tool/settings.h"

struct OptionCall;

using OptionHandler = OptionResult (*)(const OptionCall &call, RunOptions *run,
                                       SectionOptions *section);

// The row value of the data options: how the piece is made.
enum DataKind : int32_t {
  DATA_TEXT = 0,       // "@file" read as text, lines joined
  DATA_BINARY = 1,     // "@file" read byte for byte, standard input in binary mode
  DATA_RAW = 2,        // the argument as it is
  DATA_JSON = 3,       // "@file" read byte for byte; pieces joined without '&'
  DATA_URLENCODE = 4,  // percent-encoded
};

// URLs, outputs and uploads.
OptionResult opt_url(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_output(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_remote_name(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_remote_name_all(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_clobber(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_upload_file(const OptionCall &call, RunOptions *run, SectionOptions *section);

// The request: body, query, form, method, headers, cookies and referer.
OptionResult opt_data(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_url_query(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_form(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_head(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_header(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_cookie(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_referer(const OptionCall &call, RunOptions *run, SectionOptions *section);

// Ranges, times, limits and ports.
OptionResult opt_continue_at(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_range(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_time_cond(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_max_redirs(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_limit_rate(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_max_filesize(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_speed_limit(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_speed_time(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_rate(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_parallel_max(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_local_port(const OptionCall &call, RunOptions *run, SectionOptions *section);

// Authentication.
OptionResult opt_anyauth(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_oauth2_bearer(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_aws_sigv4(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_location_trusted(const OptionCall &call, RunOptions *run,
                                  SectionOptions *section);
OptionResult opt_delegation(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_tlsauthtype(const OptionCall &call, RunOptions *run, SectionOptions *section);

// Proxies (the row value of opt_proxy_of_type is the VORNPROXY_* type).
OptionResult opt_proxy(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_proxy_of_type(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_proxy_http2(const OptionCall &call, RunOptions *run, SectionOptions *section);

// Protocols, versions and where to connect (the row value of
// opt_http_version is the version, that of opt_unix_socket 1 for an
// abstract socket).
OptionResult opt_proto(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_proto_redir(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_proto_default(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_http_version(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_unix_socket(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_doh_url(const OptionCall &call, RunOptions *run, SectionOptions *section);

// TLS and SSH.
OptionResult opt_ssl(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_cert(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_engine(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_hostpubmd5(const OptionCall &call, RunOptions *run, SectionOptions *section);

// FTP.
OptionResult opt_ftp_pasv(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_ftp_method(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_ftp_ssl_ccc(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_ftp_ssl_ccc_mode(const OptionCall &call, RunOptions *run,
                                  SectionOptions *section);
OptionResult opt_quote(const OptionCall &call, RunOptions *run, SectionOptions *section);

// Trace, messages and output (the row value of opt_trace is the TraceKind).
OptionResult opt_trace(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_verbose(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_trace_config(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_stderr(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_buffer(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_write_out(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_progress_bar(const OptionCall &call, RunOptions *run, SectionOptions *section);

// The run itself: requests for an output instead of transfers, more
// options, sections and variables.
OptionResult opt_help(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_manual(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_version(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_config(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_next(const OptionCall &call, RunOptions *run, SectionOptions *section);
OptionResult opt_variable(const OptionCall &call, RunOptions *run, SectionOptions *section);

// Options that only report something: a warning or an error, and a result.
OptionResult opt_report(const OptionCall &call, RunOptions *run, SectionOptions *section);
