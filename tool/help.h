// help.h: what the tool learns from the library at start (its protocols and
// features, which option handling consults), and the help, version and
// engine-list outputs.
#pragma once

#include <cstddef>
#include <cstdint>

// One flag per library feature that option handling or job set-up asks
// about; all false until library_info_probe finds them.
struct ToolFeatures {
  bool alt_svc;
  bool brotli;
  bool hsts;
  bool http2;
  bool http3;
  bool https_proxy;
  bool libz;
  bool ntlm;
  bool ntlm_wb;
  bool spnego;
  bool ssl;
  bool tls_srp;
  bool zstd;
};
extern ToolFeatures g_features;

// The library's spelling of the protocols the tool looks for; NULL when the
// library does not offer one.
struct ToolProtocols {
  const char *file;
  const char *ftp;
  const char *ftps;
  const char *http;
  const char *https;
  const char *rtsp;
  const char *scp;
  const char *sftp;
  const char *tftp;
};
extern ToolProtocols g_protocols;

// Asks the library for its version record and fills the flags above, the
// protocol list and the feature names. 0, or 2 when there is no record.
int library_info_probe();
// The library's protocol names, NULL-terminated, and their count.
const char *const *library_protocols();
size_t library_protocol_count();
// The library's protocol name equal to name ignoring case, or NULL.
const char *protocol_lookup(const char *name);

// "--help" with a category text or NULL.
void help_show(const char *category);
// Lists the help rows sharing a bit with mask.
void help_list_category(uint32_t mask);
void help_list_categories();
// "--version".
void version_show();
// "--engine list".
void engines_show();

// One row of the help list, made from the option table.
struct HelpRow {
  char synopsis[80];
  const char *description;
  uint32_t categories;
  const char *sort_name;  // the name shown, without dashes
};
// The help rows sorted by name; *count receives their number.
const HelpRow *help_rows(size_t *count);

// A help category: what "--help NAME" lists, in the order "--help category"
// shows them.
struct HelpCategory {
  const char *name;
  const char *description;
  uint32_t bit;  // the HELP_CAT_* bit of its rows
};
const HelpCategory *help_categories(size_t *count);
