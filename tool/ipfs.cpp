// ipfs.cpp: turning ipfs:// and ipns:// URLs into URLs on an HTTP gateway.
#include <cstdlib>
#include <cstring>

#include "tool/messages.h"
#include "tool/params.h"
#include "tool/toolbuf.h"
#include "vorn/vorn.h"

// Finds a gateway in the section's option, else in IPFS_GATEWAY, else in the gateway file, and
// moves the URL onto it. ipfs_rewrite edits the caller's handle step by step but replaces
// *url_text only at the end, so after a failure the handle may be partly changed while the text is
// still the old one. Library strings go to vorn_free and malloc()ed ones to std::free. When
// url_add_trailing_slash runs out of memory it frees the text and sets it to NULL, so callers may
// free it again.
int url_add_trailing_slash(char **text) {
  size_t len = std::strlen(*text);
  if (len == 0 || (*text)[len - 1] == '/') {
    return 0;
  }
  char *grown = static_cast<char *>(std::realloc(*text, len + 2));
  if (!grown) {
    std::free(*text);
    *text = nullptr;
    return 27;
  }
  grown[len] = '/';
  grown[len + 1] = '\0';
  *text = grown;
  return 0;
}

namespace {

// A malloc()ed copy of a library text, which the library allocated.
char *own_copy(char *library_text) {
  char *copy = library_text ? strdup(library_text) : nullptr;
  vorn_free(library_text);
  return copy;
}

// The first line of "<dir>gateway" in the IPFS directory, or NULL.
char *gateway_from_file() {
  char *dir = nullptr;
  // An empty variable counts as unset, here and for HOME.
  if (const char *path = std::getenv("IPFS_PATH"); path && *path) {
    dir = strdup(path);
  } else if (const char *home = std::getenv("HOME"); home && *home) {
    dir = own_copy(vorn_aprintf("%s/.ipfs/", home));
  }
  if (!dir || url_add_trailing_slash(&dir) != 0) {
    std::free(dir);
    return nullptr;
  }
  char *file_name = own_copy(vorn_aprintf("%sgateway", dir));
  std::free(dir);
  if (!file_name) {
    return nullptr;
  }
  FILE *file = std::fopen(file_name, "r");
  std::free(file_name);
  if (!file) {
    return nullptr;
  }
  ToolBuffer line;
  toolbuf_init(&line, 10000);
  bool ok = toolbuf_append(&line, "", 0);
  // Stopping at a carriage return as well keeps it out of the URL when the file has CRLF line
  // ends.
  for (int c = std::fgetc(file); ok && c != EOF && c != '\n' && c != '\r';
       c = std::fgetc(file)) {
    char ch = static_cast<char>(c);
    ok = toolbuf_append(&line, &ch, 1);
  }
  std::fclose(file);
  // A failed append gives up the line altogether, so a cut-off gateway is never used.
  if (!ok || line.len == 0) {
    toolbuf_reset(&line);
    return nullptr;
  }
  return toolbuf_take(&line);
}

int ipfs_fail(int result) {
  // Code 27 has no text here and is passed on without a message.
  const char *text = result == 37   ? "IPFS automatic gateway detection failed"
                     : result == 43 ? "--ipfs-gateway was given a malformed URL"
                                    : result == 3 ? "malformed target URL" : nullptr;
  if (text) {
    help_hint_message(message_stream(), "%s", text);
  }
  return result;
}

}  // namespace

int ipfs_rewrite(UrlHandle *url, const char *scheme, char **url_text, SectionOptions *section) {
  char *cid = nullptr;
  if (vorn_url_get(url, VORNUPART_HOST, &cid, VORNU_URLDECODE) != VORNUE_OK || !cid) {
    vorn_free(cid);
    return ipfs_fail(3);
  }
  UrlHandle *gateway = vorn_url_new();
  char *gateway_text = nullptr;
  int result = 0;
  // Declared before the jumps that follow, since C++ forbids a goto past an initialised variable;
  // the NULLs let the common exit free whatever was made so far.
  char *gw_path = nullptr;
  char *own_path = nullptr;
  char *query = nullptr;
  char *new_path = nullptr;
  char *rebuilt = nullptr;
  if (!gateway) {
    result = 27;
    goto done;
  }
  if (section->ipfs_gateway) {
    gateway_text = strdup(section->ipfs_gateway);
    if (!gateway_text || url_add_trailing_slash(&gateway_text) != 0) {
      result = 27;
      goto done;
    }
    if (vorn_url_set(gateway, VORNUPART_URL, gateway_text, VORNU_GUESS_SCHEME) != VORNUE_OK) {
      // A malformed gateway from the option gives 43, one from the environment or the file gives
      // 3.
      result = 43;
      goto done;
    }
  } else {
    if (const char *env = std::getenv("IPFS_GATEWAY"); env && *env) {
      gateway_text = strdup(env);
    } else {
      gateway_text = gateway_from_file();
    }
    if (!gateway_text || url_add_trailing_slash(&gateway_text) != 0) {
      result = 37;
      goto done;
    }
    if (vorn_url_set(gateway, VORNUPART_URL, gateway_text, VORNU_GUESS_SCHEME) != VORNUE_OK) {
      result = 3;
      goto done;
    }
  }
  // A gateway with a query cannot take the identifier in its path.
  if (vorn_url_get(gateway, VORNUPART_QUERY, &query, 0) != VORNUE_NO_QUERY) {
    result = 3;
    goto done;
  }
  {
    char *part = nullptr;
    static const VornUPart kCopied[] = {VORNUPART_SCHEME, VORNUPART_HOST, VORNUPART_PORT};
    for (VornUPart which : kCopied) {
      VornUcode rc = vorn_url_get(gateway, which, &part, 0);
      if (rc == VORNUE_OK) {
        rc = vorn_url_set(url, which, part, 0);
      } else if (which == VORNUPART_PORT && rc == VORNUE_NO_PORT) {
        // A gateway without a port must clear any port the original URL had, or the request would
        // go to that port on the gateway.
        rc = vorn_url_set(url, which, nullptr, 0);
      }
      vorn_free(part);
      part = nullptr;
      if (rc != VORNUE_OK) {
        result = rc == VORNUE_OUT_OF_MEMORY ? 27 : 3;
        goto done;
      }
    }
  }
  if (vorn_url_get(gateway, VORNUPART_PATH, &gw_path, 0) != VORNUE_OK ||
      vorn_url_get(url, VORNUPART_PATH, &own_path, 0) != VORNUE_OK) {
    result = 3;
    goto done;
  }
  {
    size_t gw_len = std::strlen(gw_path);
    const char *slash = (gw_len && gw_path[gw_len - 1] == '/') ? "" : "/";
    // With gateway path "/gw/", scheme "ipfs", identifier "abc" and own path "/a.txt", the result
    // is "/gw/ipfs/abc/a.txt". An own path of just "/" is dropped, which gives "/gw/ipfs/abc".
    const char *tail = std::strcmp(own_path, "/") == 0 ? "" : own_path;
    new_path = vorn_aprintf("%s%s%s/%s%s", gw_path, slash, scheme, cid, tail);
  }
  if (!new_path) {
    result = 27;
    goto done;
  }
  if (vorn_url_set(url, VORNUPART_PATH, new_path, 0) != VORNUE_OK ||
      vorn_url_get(url, VORNUPART_URL, &rebuilt, 0) != VORNUE_OK) {
    result = 3;
    goto done;
  }
  {
    // Copied before the old text is freed, so running out of memory leaves the caller's text
    // intact.
    char *copy = strdup(rebuilt);
    if (!copy) {
      result = 27;
      goto done;
    }
    std::free(*url_text);
    *url_text = copy;
  }
done:
  vorn_free(cid);
  vorn_free(query);
  vorn_free(gw_path);
  vorn_free(own_path);
  vorn_free(new_path);
  vorn_free(rebuilt);
  std::free(gateway_text);
  vorn_url_free(gateway);
  return result ? ipfs_fail(result) : 0;
}
