// webstate.h: the entry points through which the engine reaches the cookie
// jar, the HSTS store, the alt-svc store, DNS over HTTPS and the MIME post
// of a transfer. The stores are opaque here; their files own the layouts.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

struct AltSvcStore;
struct Connection;
struct Cookie;
struct CookieJar;
struct DnsEntry;
struct HstsStore;
struct Mime;

// ---- Cookies ----

// Uses `jar` or creates an empty one (NULL when memory runs out), sets its
// new-session mode and, with a transfer and a file name, loads the file.
CookieJar *cookie_jar_create_or_load(TransferHandle *xfer, const char *file, CookieJar *jar,
                                     bool new_session);
// Loads every file queued by VORNOPT_COOKIEFILE into the transfer's jar.
void cookie_jar_load_queued_files(TransferHandle *xfer);
// Adds one cookie from a Set-Cookie value (is_header) or a cookie-file line;
// the stored cookie, or NULL when nothing was stored.
Cookie *cookie_parse_and_add(TransferHandle *xfer, CookieJar *jar, bool is_header,
                             bool skip_expiry_pruning, const char *line, const char *domain,
                             const char *path, bool secure);
void cookie_jar_remove_all(CookieJar *jar);
void cookie_jar_remove_session(CookieJar *jar);
void cookie_jar_destroy(CookieJar *jar);
// Writes the jar to the VORNOPT_COOKIEJAR file (a failure is reported
// through the error reporter and changes nothing else); with free_jar also
// drops the transfer's jar, destroying it unless a share holds it.
void cookie_jar_flush(TransferHandle *xfer, bool free_jar);
// Every cookie as a cookie-file line, or NULL.
StringList *cookie_jar_export_lines(TransferHandle *xfer);

// ---- HSTS ----

HstsStore *hsts_store_create();
// Frees the store and sets *store NULL.
void hsts_store_destroy(HstsStore **store);
// The transfer (may be NULL) only hears of a file read only in part.
VornCode hsts_store_load_file(TransferHandle *xfer, HstsStore *store, const char *file);
void hsts_store_load_queued_files(TransferHandle *xfer);
VornCode hsts_store_load_callback(TransferHandle *xfer, HstsStore *store);
// Saves to `file` (NULL: the file last loaded) and hands every entry to the
// HSTS write callback. A failed file save is reported through the error
// reporter and returned; the old file stays whole.
VornCode hsts_store_save(TransferHandle *xfer, HstsStore *store, const char *file);
// Before connecting: an "http" URL whose host the transfer's HSTS store
// knows (sub-domains included) becomes "https"; the transfer's URL text and
// scheme part are rebuilt. VORNE_OUT_OF_MEMORY is the only failure.
VornCode hsts_upgrade_url(TransferHandle *xfer, const char *host);

// ---- Alt-svc ----

AltSvcStore *altsvc_store_create();
// VORNE_BAD_FUNCTION_ARGUMENT for 0.
VornCode altsvc_store_set_control(AltSvcStore *store, long bits);
// The transfer (may be NULL) only hears of a file read only in part.
VornCode altsvc_store_load_file(TransferHandle *xfer, AltSvcStore *store, const char *file);
// Saves to `file` (NULL: the file last loaded) unless the store's file is
// read-only. A failure is reported through the error reporter and returned.
VornCode altsvc_store_save(TransferHandle *xfer, AltSvcStore *store, const char *file);
void altsvc_store_destroy(AltSvcStore **store);
// The connect-to target that the alt-svc store gives an HTTPS connection
// (an h1 entry of its host and remote port): *out_host a new text and
// *out_port, or NULL and -1. VORNE_OUT_OF_MEMORY is the only failure.
VornCode altsvc_connect_target(TransferHandle *xfer, const Connection *conn, char **out_host,
                               int *out_port);

// ---- DNS over HTTPS ----

// Resolves host for port through the VORNOPT_DOHURL server: starts the
// probe and answers RESOLVE_PENDING, or RESOLVE_FAILED (reported),
// RESOLVE_TIMEDOUT or RESOLVE_OUT_OF_MEMORY.
int doh_resolve(TransferHandle *xfer, const char *host, int port, DnsEntry **entry);
// While the probe runs: VORNE_OK with *entry NULL. Once it is done: VORNE_OK
// with the new DNS cache entry (one reference for the caller), or
// VORNE_COULDNT_RESOLVE_HOST (or _PROXY) / VORNE_OUT_OF_MEMORY; the DoH
// state is gone then.
VornCode doh_collect_answers(TransferHandle *xfer, DnsEntry **entry);
// Removes and closes the transfer's probes, then frees its DoH state.
void doh_state_free(TransferHandle *xfer);

// ---- MIME post ----

// Makes the caller's tree the content of the transfer's MIME post without
// taking it over. A refusal changes nothing.
VornCode mime_post_attach(TransferHandle *xfer, Mime *tree);
// Releases a MIME part that was converted from a legacy form list.
void mime_form_part_release(TransferHandle *xfer);
// Releases both MIME parts of the transfer (the caller's tree is only
// detached).
void mime_post_free(TransferHandle *xfer);
// Gives dst a deep copy of src's MIME post. VORNE_OUT_OF_MEMORY.
VornCode mime_post_duplicate(TransferHandle *dst, const TransferHandle *src);
// Before a request is sent again: rewinds the form or MIME post of the
// transfer. "Cannot rewind mime/post data" with the code when it cannot.
VornCode mime_post_rewind(TransferHandle *xfer);
// The send side was paused and runs again: paused MIME parts read again.
void mime_post_resume_paused(TransferHandle *xfer);
