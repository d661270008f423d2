// http_get.cpp: HTTP transfers through the public interface.
//
//   drv_http_get [options] URL [URL...]
//
// Every URL is performed in turn on one handle (so a kept-alive connection
// is reused); bodies go to the --output file (appended), else are dropped.
// Options:
//   --output PATH        body file            --headers PATH   header callback data
//   --header TEXT        a custom header (repeatable)
//   --proxy-header TEXT  a proxy header (repeatable)
//   --agent TEXT         --referer TEXT   --request-target TEXT
//   --location           follow redirects     --max-redirs N   --trusted
//   --user USER:PASS     credentials          --cookie TEXT
//   --range TEXT         --resume N           --ims EPOCH (If-Modified-Since)
//   --compressed         --te                 --head           --request METHOD
//   --post TEXT          --post-file PATH     (in-memory POST bodies)
//   --upload PATH        PUT of known size    --upload-stream PATH  PUT of unknown size
//   --http1.0            --http0.9            --fail           --alias TEXT
//   --expect-timeout MS  --timeout MS         --verbose
//   --proxy URL          --tunnel (CONNECT)   --proxy-user USER:PASS
//   --proxy-auth MASK    VORNOPT_PROXYAUTH bits
//   --cacert PATH        CA file for the origin and the proxy
// For each perform it prints "result=N", "error=TEXT" (when there is one),
// "code=N", "http_version=N", "size_download=N", "num_connects=N",
// "redirect_url=TEXT", "effective_url=TEXT", "content_type=TEXT",
// "condition_unmet=N", "retry_after=N", "connect_code=N", "proxy_error=N",
// "connect_us=N" and "appconnect_us=N". A text or list option the library
// refuses prints "refused=OPTION:N" (OPTION as given here) when it is set.
// Exit status 0 unless the arguments are wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace {

size_t to_file(char *data, size_t size, size_t count, void *user) {
  auto *f = static_cast<FILE *>(user);
  return f ? std::fwrite(data, size, count, f) * size : size * count;
}

size_t from_file(char *data, size_t size, size_t count, void *user) {
  return std::fread(data, size, count, static_cast<FILE *>(user)) * size;
}

int seek_file(void *user, vorn_off_t offset, int origin) {
  return std::fseek(static_cast<FILE *>(user), static_cast<long>(offset), origin) == 0 ? 0 : 1;
}

std::string read_all(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets a text or list option; a refusal is printed, as it happens.
void set_checked(TransferHandle *h, VornOption id, const char *name, const void *value) {
  VornCode rc = vorn_easy_setopt(h, id, value);
  if (rc != VORNE_OK) {
    std::printf("refused=%s:%d\n", name, static_cast<int>(rc));
  }
}

void print_text(TransferHandle *h, VornInfo id, const char *name) {
  char *text = nullptr;
  if (vorn_easy_getinfo(h, id, &text) == VORNE_OK && text) {
    std::printf("%s=%s\n", name, text);
  }
}

void print_long(TransferHandle *h, VornInfo id, const char *name) {
  long v = 0;
  vorn_easy_getinfo(h, id, &v);
  std::printf("%s=%ld\n", name, v);
}

void print_off(TransferHandle *h, VornInfo id, const char *name) {
  vorn_off_t v = 0;
  vorn_easy_getinfo(h, id, &v);
  std::printf("%s=%lld\n", name, static_cast<long long>(v));
}

}  // namespace

int main(int argc, char **argv) {
  if (vorn_global_init(3) != VORNE_OK) {
    return 2;
  }
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    return 2;
  }
  StringList *headers = nullptr;
  StringList *proxy_headers = nullptr;
  StringList *aliases = nullptr;
  std::vector<std::string> urls;
  FILE *out = nullptr;
  FILE *head_out = nullptr;
  FILE *upload = nullptr;
  std::string post;
  char errbuf[256];
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--output") {
      out = std::fopen(value(), "ab");
    } else if (a == "--headers") {
      head_out = std::fopen(value(), "ab");
    } else if (a == "--header") {
      headers = vorn_strlist_append(headers, value());
    } else if (a == "--proxy-header") {
      proxy_headers = vorn_strlist_append(proxy_headers, value());
    } else if (a == "--agent") {
      set_checked(h, VORNOPT_USERAGENT, "--agent", value());
    } else if (a == "--referer") {
      set_checked(h, VORNOPT_REFERER, "--referer", value());
    } else if (a == "--request-target") {
      set_checked(h, VORNOPT_REQUESTTARGET, "--request-target", value());
    } else if (a == "--location") {
      vorn_easy_setopt(h, VORNOPT_LOCATION, 1L);
    } else if (a == "--max-redirs") {
      vorn_easy_setopt(h, VORNOPT_MAXREDIRS, std::atol(value()));
    } else if (a == "--trusted") {
      vorn_easy_setopt(h, VORNOPT_LOCATIONTRUSTED, 1L);
    } else if (a == "--user") {
      std::string up = value();
      size_t colon = up.find(':');
      vorn_easy_setopt(h, VORNOPT_USERNAME, up.substr(0, colon).c_str());
      if (colon != std::string::npos) {
        vorn_easy_setopt(h, VORNOPT_PASSWORD, up.substr(colon + 1).c_str());
      }
    } else if (a == "--cookie") {
      set_checked(h, VORNOPT_COOKIE, "--cookie", value());
    } else if (a == "--range") {
      vorn_easy_setopt(h, VORNOPT_RANGE, value());
    } else if (a == "--resume") {
      vorn_easy_setopt(h, VORNOPT_RESUME_FROM, static_cast<vorn_off_t>(std::atoll(value())));
    } else if (a == "--ims") {
      vorn_easy_setopt(h, VORNOPT_TIMECOND, static_cast<long>(VORN_TIMECOND_IFMODSINCE));
      vorn_easy_setopt(h, VORNOPT_TIMECOND_VALUE, static_cast<vorn_off_t>(std::atoll(value())));
    } else if (a == "--compressed") {
      vorn_easy_setopt(h, VORNOPT_COMPRESSED, "");
    } else if (a == "--te") {
      vorn_easy_setopt(h, VORNOPT_TRENCODING, 1L);
    } else if (a == "--head") {
      vorn_easy_setopt(h, VORNOPT_HEAD, 1L);
    } else if (a == "--request") {
      set_checked(h, VORNOPT_REQUEST, "--request", value());
    } else if (a == "--post" || a == "--post-file") {
      post = a == "--post" ? std::string(value()) : read_all(value());
      vorn_easy_setopt(h, VORNOPT_POSTFIELDSIZE, static_cast<vorn_off_t>(post.size()));
      vorn_easy_setopt(h, VORNOPT_POSTFIELDS, post.data());
    } else if (a == "--upload" || a == "--upload-stream") {
      const char *path = value();
      upload = std::fopen(path, "rb");
      if (!upload) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 2;
      }
      vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
      vorn_easy_setopt(h, VORNOPT_READFUNCTION, from_file);
      vorn_easy_setopt(h, VORNOPT_READDATA, upload);
      vorn_easy_setopt(h, VORNOPT_SEEKFUNCTION, seek_file);
      vorn_easy_setopt(h, VORNOPT_SEEKDATA, upload);
      if (a == "--upload") {
        std::fseek(upload, 0, SEEK_END);
        vorn_easy_setopt(h, VORNOPT_INFILESIZE, static_cast<vorn_off_t>(std::ftell(upload)));
        std::fseek(upload, 0, SEEK_SET);
      }
    } else if (a == "--http1.0") {
      vorn_easy_setopt(h, VORNOPT_HTTP_VERSION, static_cast<long>(VORN_HTTP_VERSION_1_0));
    } else if (a == "--http0.9") {
      vorn_easy_setopt(h, VORNOPT_HTTP09, 1L);
    } else if (a == "--fail") {
      vorn_easy_setopt(h, VORNOPT_FAIL, 1L);
    } else if (a == "--alias") {
      aliases = vorn_strlist_append(aliases, value());
    } else if (a == "--expect-timeout") {
      vorn_easy_setopt(h, VORNOPT_EXPECT100TIMEOUT, std::atol(value()));
    } else if (a == "--timeout") {
      vorn_easy_setopt(h, VORNOPT_MAXTIME, std::atol(value()));
    } else if (a == "--verbose") {
      vorn_easy_setopt(h, VORNOPT_VERBOSE, 1L);
    } else if (a == "--proxy") {
      vorn_easy_setopt(h, VORNOPT_PROXY, value());
    } else if (a == "--tunnel") {
      vorn_easy_setopt(h, VORNOPT_PROXYTUNNEL, 1L);
    } else if (a == "--proxy-auth") {
      vorn_easy_setopt(h, VORNOPT_PROXYAUTH, std::atol(value()));
    } else if (a == "--proxy-user") {
      vorn_easy_setopt(h, VORNOPT_PROXYUSER, value());
    } else if (a == "--cacert") {
      const char *path = value();
      vorn_easy_setopt(h, VORNOPT_CACERT, path);
      vorn_easy_setopt(h, VORNOPT_PROXYCACERT, path);
      vorn_easy_setopt(h, VORNOPT_CAPATH, static_cast<char *>(nullptr));
      vorn_easy_setopt(h, VORNOPT_PROXYCAPATH, static_cast<char *>(nullptr));
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    } else {
      urls.push_back(a);
    }
  }
  if (urls.empty()) {
    std::fprintf(stderr, "no URL\n");
    return 2;
  }
  set_checked(h, VORNOPT_HEADER, "--header", headers);
  set_checked(h, VORNOPT_PROXYHEADER, "--proxy-header", proxy_headers);
  vorn_easy_setopt(h, VORNOPT_HTTP200ALIASES, aliases);
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, to_file);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, out);
  vorn_easy_setopt(h, VORNOPT_HEADERFUNCTION, to_file);
  vorn_easy_setopt(h, VORNOPT_HEADERDATA, head_out);
  for (const std::string &url : urls) {
    errbuf[0] = '\0';
    vorn_easy_setopt(h, VORNOPT_URL, url.c_str());
    VornCode rc = vorn_easy_perform(h);
    std::printf("result=%d\n", static_cast<int>(rc));
    if (errbuf[0]) {
      std::printf("error=%s\n", errbuf);
    }
    print_long(h, VORNINFO_RESPONSE_CODE, "code");
    print_long(h, VORNINFO_HTTP_VERSION, "http_version");
    print_off(h, VORNINFO_SIZE_DOWNLOAD, "size_download");
    print_long(h, VORNINFO_NUM_CONNECTS, "num_connects");
    print_text(h, VORNINFO_REDIRECT_URL, "redirect_url");
    print_text(h, VORNINFO_URL_EFFECTIVE, "effective_url");
    print_text(h, VORNINFO_CONTENT_TYPE, "content_type");
    print_long(h, VORNINFO_CONDITION_UNMET, "condition_unmet");
    print_off(h, VORNINFO_RETRY_AFTER, "retry_after");
    print_long(h, VORNINFO_HTTP_CONNECT, "connect_code");
    print_long(h, VORNINFO_PROXY_ERROR, "proxy_error");
    print_off(h, VORNINFO_TIME_CONNECT, "connect_us");
    print_off(h, VORNINFO_TIME_APPCONNECT, "appconnect_us");
    std::fflush(stdout);
    if (out) {
      std::fflush(out);
    }
  }
  vorn_easy_cleanup(h);
  vorn_strlist_free_all(headers);
  vorn_strlist_free_all(proxy_headers);
  vorn_strlist_free_all(aliases);
  for (FILE *f : {out, head_out, upload}) {
    if (f) {
      std::fclose(f);
    }
  }
  vorn_global_cleanup();
  return 0;
}
