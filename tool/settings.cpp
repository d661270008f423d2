// settings.cpp: creating and freeing the settings records.
#include "tool/settings.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tool/forms.h"
#include "tool/glob.h"
#include "tool/setup.h"

namespace {

// Every text a section owns.
constexpr char *SectionOptions::*kOwnedTexts[] = {
    &SectionOptions::user_agent,
    &SectionOptions::cookie_jar,
    &SectionOptions::altsvc_file,
    &SectionOptions::hsts_file,
    &SectionOptions::proto_list,
    &SectionOptions::proto_redir_list,
    &SectionOptions::proto_default,
    &SectionOptions::post_fields,
    &SectionOptions::referer,
    &SectionOptions::query,
    &SectionOptions::output_dir,
    &SectionOptions::header_file,
    &SectionOptions::ftp_port,
    &SectionOptions::interface,
    &SectionOptions::range,
    &SectionOptions::dns_servers,
    &SectionOptions::dns_interface,
    &SectionOptions::dns_ipv4_addr,
    &SectionOptions::dns_ipv6_addr,
    &SectionOptions::userpwd,
    &SectionOptions::login_options,
    &SectionOptions::tls_username,
    &SectionOptions::tls_password,
    &SectionOptions::tls_authtype,
    &SectionOptions::proxy_tls_username,
    &SectionOptions::proxy_tls_password,
    &SectionOptions::proxy_tls_authtype,
    &SectionOptions::proxy_userpwd,
    &SectionOptions::proxy,
    &SectionOptions::no_proxy,
    &SectionOptions::mail_from,
    &SectionOptions::mail_auth,
    &SectionOptions::sasl_authzid,
    &SectionOptions::netrc_file,
    &SectionOptions::ipfs_gateway,
    &SectionOptions::doh_url,
    &SectionOptions::cipher_list,
    &SectionOptions::proxy_cipher_list,
    &SectionOptions::cipher13_list,
    &SectionOptions::proxy_cipher13_list,
    &SectionOptions::cert,
    &SectionOptions::proxy_cert,
    &SectionOptions::cert_type,
    &SectionOptions::proxy_cert_type,
    &SectionOptions::cacert,
    &SectionOptions::proxy_cacert,
    &SectionOptions::capath,
    &SectionOptions::proxy_capath,
    &SectionOptions::crl_file,
    &SectionOptions::proxy_crl_file,
    &SectionOptions::pinned_pubkey,
    &SectionOptions::proxy_pinned_pubkey,
    &SectionOptions::key,
    &SectionOptions::proxy_key,
    &SectionOptions::key_type,
    &SectionOptions::proxy_key_type,
    &SectionOptions::key_passwd,
    &SectionOptions::proxy_key_passwd,
    &SectionOptions::ssh_pubkey,
    &SectionOptions::host_pubmd5,
    &SectionOptions::host_pubsha256,
    &SectionOptions::engine,
    &SectionOptions::etag_save_file,
    &SectionOptions::etag_compare_file,
    &SectionOptions::custom_request,
    &SectionOptions::ssl_ec_curves,
    &SectionOptions::krb_level,
    &SectionOptions::request_target,
    &SectionOptions::write_out,
    &SectionOptions::preproxy,
    &SectionOptions::proxy_service_name,
    &SectionOptions::service_name,
    &SectionOptions::ftp_account,
    &SectionOptions::ftp_alternative_to_user,
    &SectionOptions::oauth_bearer,
    &SectionOptions::unix_socket_path,
    &SectionOptions::haproxy_clientip,
    &SectionOptions::aws_sigv4,
    &SectionOptions::state_outfile,
    &SectionOptions::state_get_query,
    &SectionOptions::state_upload_name,
};

// Every string list a section owns.
constexpr StringList *SectionOptions::*kOwnedLists[] = {
    &SectionOptions::cookies,
    &SectionOptions::cookie_files,
    &SectionOptions::mail_rcpt,
    &SectionOptions::quote,
    &SectionOptions::postquote,
    &SectionOptions::prequote,
    &SectionOptions::headers,
    &SectionOptions::proxy_headers,
    &SectionOptions::telnet_options,
    &SectionOptions::resolve,
    &SectionOptions::connect_to,
};

// Running number of UrlEntry records over the whole run.
uint32_t g_url_number = 0;

}  // namespace

// The text must not be the field's own current value or point into it, because that block is freed
// before the copy is made.
bool text_field_set(char **field, const char *text) {
  std::free(*field);
  *field = nullptr;
  // A null text counts as success, so a false result leaves a failed strdup as its one cause.
  if (!text) {
    return true;
  }
  *field = strdup(text);
  return *field != nullptr;
}

// Writes just the defaults that differ from zero, so the record has to come zeroed, as it does
// from the calloc in section_append. On a used record the other settings would keep their old
// values.
void section_init(SectionOptions *section) {
  section->post_field_size = -1;
  section->max_redirs = 50;
  // transfer_options_set turns the library option off when this is false, so a field left at zero
  // would disable it for the section's transfers.
  section->tcp_nodelay = true;
  section->happy_eyeballs_timeout_ms = kDefaultHappyEyeballsMs;
  section->ftp_skip_ip = true;
}

// The texts start out null. An entry that still has no url when the walk in setup.cpp reaches it
// is skipped with a warning about more output options than URLs.
UrlEntry *url_entry_new(SectionOptions *section) {
  auto *entry = static_cast<UrlEntry *>(std::calloc(1, sizeof(UrlEntry)));
  if (!entry) {
    return nullptr;
  }
  // This is a copy taken now: changing default_url_flags later leaves entries already made as they
  // are.
  entry->flags = section->default_url_flags;
  // The counter is shared by all sections and moves on only after a successful allocation. Two
  // entries in a first section get 0 and 1, and the next section's first entry gets 2.
  entry->number = g_url_number++;
  if (section->url_last) {
    section->url_last->next = entry;
  } else {
    section->url_list = entry;
  }
  section->url_last = entry;
  return entry;
}

// Entries the walk has already spent have null texts, which free accepts, so this works before,
// during and after a walk.
void section_url_entries_free(SectionOptions *section) {
  UrlEntry *entry = section->url_list;
  while (entry) {
    UrlEntry *next = entry->next;
    std::free(entry->url);
    std::free(entry->outfile);
    std::free(entry->infile);
    std::free(entry);
    entry = next;
  }
  // All of these may point at entries just freed. Clearing url_last also matters to url_entry_new,
  // which would otherwise link a new entry behind freed memory.
  section->url_list = nullptr;
  section->url_last = nullptr;
  section->url_get = nullptr;
  section->url_out = nullptr;
  section->url_upload = nullptr;
  section->state_url = nullptr;
}

// Meant to be called with the last section of the chain: sections after the given one are not
// freed and keep a dangling prev. The run's first, current and last pointers are not updated
// either.
void section_free(SectionOptions *section) {
  while (section) {
    SectionOptions *prev = section->prev;
    // The walk may move post_fields into state_get_query; it nulls the source, so listing both
    // here frees that text once.
    for (auto member : kOwnedTexts) {
      std::free(section->*member);
    }
    for (auto member : kOwnedLists) {
      vorn_strlist_free_all(section->*member);
    }
    section_url_entries_free(section);
    section_template_free(section);  // a run frees them itself; a walk left half-way may not
    // True forces the release even if the walk is unfinished or jobs still have handles. It saves
    // the cookie jar and may warn through section->run, so the RunOptions must still exist here.
    section_cookies_release(section, true);
    // Each job makes and frees a MIME tree of its own; mime_post stays unused.
    glob_free(section->state_url_glob);
    // Both globs are null unless a walk stopped in the middle of an entry.
    glob_free(section->state_upload_glob);
    form_tree_free(section->form_root);
    std::free(section);
    section = prev;
  }
}

// Leaves run->current alone, so the caller has to move it to the new section itself.
SectionOptions *section_append(RunOptions *run) {
  auto *section = static_cast<SectionOptions *>(std::calloc(1, sizeof(SectionOptions)));
  if (!section) {
    return nullptr;
  }
  section_init(section);
  section->run = run;
  // section_free follows this link, so freeing from run->last reaches every section appended here.
  section->prev = run->last;
  if (run->last) {
    run->last->next = section;
  } else {
    run->first = section;
  }
  run->last = section;
  return section;
}

// Overwrites pointers without freeing them, so a run that already owns texts, sections or an open
// trace must be cleaned up first.
void run_options_init(RunOptions *run) {
  std::memset(static_cast<void *>(run), 0, sizeof(*run));
  run->styled_output = true;
  run->parallel_max = 50;
}

// Each pointer is nulled after use, so a second call does nothing.
void run_options_free_texts(RunOptions *run) {
  std::free(run->trace_file);
  run->trace_file = nullptr;
  std::free(run->help_category);
  run->help_category = nullptr;
  // A stream that was not opened for the trace, such as the message stream, has trace_opened false
  // and must stay open for its other users.
  if (run->trace_opened && run->trace_stream) {
    std::fclose(run->trace_stream);
  }
  run->trace_stream = nullptr;
  run->trace_opened = false;
}
