// mime_post.cpp: posts multipart forms through the public interface.
//
//   drv_mime_post mime URL FILE    a MIME tree: a value, FILE, a callback part
//                                  of unknown size that pauses once (resumed
//                                  with vorn_easy_pause), a base64 part and a
//                                  nested multipart; run on a multi handle
//   drv_mime_post form URL FILE    the legacy list: a value cut to 3 bytes,
//                                  FILE twice in one field, a binary buffer,
//                                  a field read through VORNOPT_READFUNCTION
//   drv_mime_post dup URL FILE     a tree handed to a handle, the handle
//                                  duplicated, tree and original freed, the
//                                  copy performed
//   drv_mime_post follow URL FILE  FILE and a callback part with a seek
//                                  callback, following redirects
//   drv_mime_post noseek URL FILE  the same without the seek callback
//
// Two more arguments, SIGV4 and KEY:SECRET, sign every request with AWS
// Signature Version 4 (VORNOPT_AWSSIGV4 SIGV4, the date fixed at
// 20240102T030405Z) in verbose mode.
//
// Writes the answer's body, then "result=N", "error=TEXT" and, for mime,
// "paused=N" (the times the callback paused and was resumed). Exit status 0
// when the perform succeeded.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/vorn.h"

namespace {

size_t to_stdout(char *data, size_t size, size_t count, void *) {
  return std::fwrite(data, size, count, stdout);
}

// A callback source: hands out its text in pieces of at most `step` bytes,
// pausing once before the second piece when asked to.
struct Source {
  std::string text;
  size_t pos = 0;
  size_t step = 5;
  bool pause_once = false;
  bool paused = false;  // a pause waits to be lifted
  int pauses = 0;
};

size_t source_read(char *buf, size_t size, size_t count, void *arg) {
  auto *s = static_cast<Source *>(arg);
  if (s->pause_once && s->pos > 0 && s->pauses == 0) {
    s->pauses++;
    s->paused = true;
    return VORN_READ_PAUSE;
  }
  size_t n = s->text.size() - s->pos;
  n = n < s->step ? n : s->step;
  n = n < size * count ? n : size * count;
  std::memcpy(buf, s->text.data() + s->pos, n);
  s->pos += n;
  return n;
}

int source_seek(void *arg, vorn_off_t offset, int origin) {
  auto *s = static_cast<Source *>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > s->text.size()) {
    return VORN_SEEK_FAIL;
  }
  s->pos = static_cast<size_t>(offset);
  return VORN_SEEK_OK;
}

bool ok(VornCode rc, const char *what) {
  if (rc != VORNE_OK) {
    std::printf("setup_failed=%s:%d\n", what, static_cast<int>(rc));
    return false;
  }
  return true;
}

const char *g_sigv4 = nullptr;
const char *g_keys = nullptr;
StringList *g_headers = nullptr;

TransferHandle *new_handle(const char *url, char *errbuf) {
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, url);
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, to_stdout);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  if (g_sigv4) {
    vorn_easy_setopt(h, VORNOPT_AWSSIGV4, g_sigv4);
    vorn_easy_setopt(h, VORNOPT_USER, g_keys);
    vorn_easy_setopt(h, VORNOPT_HEADER, g_headers);
    vorn_easy_setopt(h, VORNOPT_VERBOSE, 1L);
  }
  return h;
}

int finish(VornCode rc, const char *errbuf) {
  std::fflush(stdout);
  std::printf("result=%d\n", static_cast<int>(rc));
  if (errbuf[0]) {
    std::printf("error=%s\n", errbuf);
  }
  return rc == VORNE_OK ? 0 : 1;
}

// Runs the handle on a multi handle, lifting the source's pause from
// outside every callback.
VornCode run_multi(TransferHandle *h, Source *src) {
  MultiHandle *m = vorn_multi_init();
  vorn_multi_add_handle(m, h);
  VornCode result = VORNE_OK;
  for (;;) {
    int running = 0;
    vorn_multi_perform(m, &running);
    if (src->paused) {
      src->paused = false;
      vorn_easy_pause(h, VORNPAUSE_CONTINUE);
      continue;
    }
    int left = 0;
    VornMsg *msg = vorn_multi_info_read(m, &left);
    if (msg && msg->kind == VORNMSG_DONE) {
      result = msg->result;
      break;
    }
    int numfds = 0;
    vorn_multi_poll(m, nullptr, 0, 100, &numfds);
  }
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  return result;
}

int post_mime(const char *url, const char *file) {
  char errbuf[256] = "";
  TransferHandle *h = new_handle(url, errbuf);
  Source src;
  src.text = "callback data in pieces";
  src.pause_once = true;
  Mime *tree = vorn_mime_create(h);
  MimePart *p = vorn_mime_add_part(tree);
  bool good = ok(vorn_mime_part_set_name(p, "text"), "name") &&
              ok(vorn_mime_part_set_data(p, "hello", VORN_ZERO_TERMINATED), "data");
  p = vorn_mime_add_part(tree);
  good = good && ok(vorn_mime_part_set_name(p, "file"), "name") &&
         ok(vorn_mime_part_set_file(p, file), "file");
  p = vorn_mime_add_part(tree);
  good = good && ok(vorn_mime_part_set_name(p, "cb"), "name") &&
         ok(vorn_mime_part_set_callbacks(p, -1, source_read, nullptr, nullptr, &src), "cb");
  p = vorn_mime_add_part(tree);
  static const char kBinary[] = "\x00\x01\x02\xfe\xff binary";
  good = good && ok(vorn_mime_part_set_name(p, "b64"), "name") &&
         ok(vorn_mime_part_set_data(p, kBinary, sizeof(kBinary) - 1), "data") &&
         ok(vorn_mime_part_set_encoder(p, "base64"), "encoder");
  p = vorn_mime_add_part(tree);
  Mime *inner = vorn_mime_create(h);
  MimePart *q = vorn_mime_add_part(inner);
  good = good && ok(vorn_mime_part_set_data(q, "inner one", VORN_ZERO_TERMINATED), "data") &&
         ok(vorn_mime_part_set_filename(q, "one.txt"), "filename");
  q = vorn_mime_add_part(inner);
  good = good && ok(vorn_mime_part_set_data(q, "<i>two</i>", VORN_ZERO_TERMINATED), "data") &&
         ok(vorn_mime_part_set_type(q, "text/html"), "type") &&
         ok(vorn_mime_part_set_name(p, "nested"), "name") &&
         ok(vorn_mime_part_set_subparts(p, inner), "subparts") &&
         ok(vorn_easy_setopt(h, VORNOPT_MIMEPOST, tree), "setopt");
  VornCode rc = good ? run_multi(h, &src) : VORNE_FAILED_INIT;
  vorn_easy_cleanup(h);
  vorn_mime_free(tree);
  int status = finish(rc, errbuf);
  std::printf("paused=%d\n", src.pauses);
  return status;
}

size_t stream_read(char *buf, size_t size, size_t count, void *arg) {
  return source_read(buf, size, count, arg);
}

int post_form(const char *url, const char *file) {
  char errbuf[256] = "";
  TransferHandle *h = new_handle(url, errbuf);
  Source src;
  src.text = "streamed field";
  FormPost *first = nullptr, *last = nullptr;
  static const char kBuffer[] = "bin\0ary";
  int codes[] = {
      vorn_form_add(&first, &last, FORMADD_NAME_COPY, "value", FORMADD_VALUE_COPY, "abcdef",
                    FORMADD_VALUE_LENGTH, 3L, FORMADD_END),
      vorn_form_add(&first, &last, FORMADD_NAME_COPY, "files", FORMADD_UPLOAD_FILE, file,
                    FORMADD_UPLOAD_FILE, file, FORMADD_TYPE, "text/x-second",
                    FORMADD_SHOWN_NAME, "second.txt", FORMADD_END),
      vorn_form_add(&first, &last, FORMADD_NAME_COPY, "buffer", FORMADD_BUFFER_DATA, kBuffer,
                    FORMADD_BUFFER_LENGTH, static_cast<long>(sizeof(kBuffer) - 1),
                    FORMADD_SHOWN_NAME, "buffer.bin", FORMADD_END),
      vorn_form_add(&first, &last, FORMADD_NAME_COPY, "stream", FORMADD_USER_STREAM, &src,
                    FORMADD_END),
  };
  for (int c : codes) {
    if (c != FORMADD_OK) {
      std::printf("form_add=%d\n", c);
      return 2;
    }
  }
  vorn_easy_setopt(h, VORNOPT_READFUNCTION, stream_read);
  vorn_easy_setopt(h, VORNOPT_FORMPOST_LIST, first);
  VornCode rc = vorn_easy_perform(h);
  vorn_easy_cleanup(h);
  vorn_form_free(first);
  return finish(rc, errbuf);
}

int post_duplicate(const char *url, const char *file) {
  char errbuf[256] = "";
  TransferHandle *h = new_handle(url, errbuf);
  Mime *tree = vorn_mime_create(h);
  MimePart *p = vorn_mime_add_part(tree);
  vorn_mime_part_set_name(p, "copied");
  vorn_mime_part_set_data(p, "value", VORN_ZERO_TERMINATED);
  p = vorn_mime_add_part(tree);
  vorn_mime_part_set_name(p, "file");
  vorn_mime_part_set_file(p, file);
  StringList *headers = vorn_strlist_append(nullptr, "X-Part: kept");
  vorn_mime_part_set_headers(p, headers, 1);
  vorn_easy_setopt(h, VORNOPT_MIMEPOST, tree);
  TransferHandle *copy = vorn_easy_duplicate(h);
  vorn_easy_cleanup(h);
  vorn_mime_free(tree);  // the copy holds a tree of its own
  vorn_easy_setopt(copy, VORNOPT_ERRORBUFFER, errbuf);
  VornCode rc = vorn_easy_perform(copy);
  vorn_easy_cleanup(copy);
  return finish(rc, errbuf);
}

int post_follow(const char *url, const char *file, bool seek) {
  char errbuf[256] = "";
  TransferHandle *h = new_handle(url, errbuf);
  vorn_easy_setopt(h, VORNOPT_LOCATION, 1L);
  Source src;
  src.text = "callback part, sent twice";
  Mime *tree = vorn_mime_create(h);
  MimePart *p = vorn_mime_add_part(tree);
  vorn_mime_part_set_name(p, "file");
  vorn_mime_part_set_file(p, file);
  p = vorn_mime_add_part(tree);
  vorn_mime_part_set_name(p, "cb");
  vorn_mime_part_set_callbacks(p, static_cast<vorn_off_t>(src.text.size()), source_read,
                               seek ? source_seek : nullptr, nullptr, &src);
  vorn_easy_setopt(h, VORNOPT_MIMEPOST, tree);
  VornCode rc = vorn_easy_perform(h);
  vorn_easy_cleanup(h);
  vorn_mime_free(tree);
  return finish(rc, errbuf);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr,
                 "usage: drv_mime_post mime|form|dup|follow|noseek URL FILE [SIGV4 KEY:SECRET]\n");
    return 2;
  }
  vorn_global_init(3);
  if (argc == 6) {
    g_sigv4 = argv[4];
    g_keys = argv[5];
    g_headers = vorn_strlist_append(nullptr, "X-Amz-Date: 20240102T030405Z");
  }
  std::string mode = argv[1];
  int status = 2;
  if (mode == "mime") {
    status = post_mime(argv[2], argv[3]);
  } else if (mode == "form") {
    status = post_form(argv[2], argv[3]);
  } else if (mode == "dup") {
    status = post_duplicate(argv[2], argv[3]);
  } else if (mode == "follow" || mode == "noseek") {
    status = post_follow(argv[2], argv[3], mode == "follow");
  }
  vorn_strlist_free_all(g_headers);
  vorn_global_cleanup();
  return status;
}
