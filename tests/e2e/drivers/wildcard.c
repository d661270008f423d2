/* wildcard.c: a wildcard FTP transfer through the public interface, in C.
 *
 *   drv_wildcard [--skip NAME] [--again] [--verbose] URL OUTDIR
 *
 * Sets VORNOPT_WILDCARDMATCH and the chunk callbacks. Every file the
 * chunk-begin callback is offered is printed as "begin NAME type=T size=S
 * remains=R"; a regular file is then written to OUTDIR/NAME (names holding
 * '/' are refused), and the chunk-end callback prints "end". --skip makes
 * chunk-begin answer "skip" for that name. At the end "result=N" and the
 * error text as "error=TEXT"; with --again the same handle performs a
 * second time and prints its lines too. The exit status is 0 when every
 * perform succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn/vorn.h"

struct State {
  const char *outdir;
  const char *skip;
  FILE *out;
  int failed;
};

static size_t write_cb(char *data, size_t size, size_t count, void *user) {
  struct State *s = (struct State *)user;
  if (!s->out) {
    return 0; /* data outside a file: fails the transfer */
  }
  return fwrite(data, size, count, s->out);
}

static long chunk_begin(const void *info_ptr, void *user, int remains) {
  const FileInfo *info = (const FileInfo *)info_ptr;
  struct State *s = (struct State *)user;
  printf("begin %s type=%d size=%lld remains=%d\n", info->filename, info->filetype,
         (long long)info->size, remains);
  fflush(stdout);
  if (s->skip && strcmp(s->skip, info->filename) == 0) {
    return VORN_CHUNK_BGN_FUNC_SKIP;
  }
  if (info->filetype != VORNFILETYPE_FILE) {
    return VORN_CHUNK_BGN_FUNC_OK; /* the library passes it over itself */
  }
  if (strchr(info->filename, '/')) {
    return VORN_CHUNK_BGN_FUNC_FAIL;
  }
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", s->outdir, info->filename);
  s->out = fopen(path, "wb");
  if (!s->out) {
    s->failed = 1;
    return VORN_CHUNK_BGN_FUNC_FAIL;
  }
  return VORN_CHUNK_BGN_FUNC_OK;
}

static long chunk_end(void *user) {
  struct State *s = (struct State *)user;
  if (s->out) {
    fclose(s->out);
    s->out = NULL;
  }
  printf("end\n");
  fflush(stdout);
  return VORN_CHUNK_END_FUNC_OK;
}

int main(int argc, char **argv) {
  struct State state = {NULL, NULL, NULL, 0};
  int verbose = 0;
  int again = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (strcmp(argv[i], "--skip") == 0 && i + 1 < argc) {
      state.skip = argv[++i];
    } else if (strcmp(argv[i], "--again") == 0) {
      again = 1;
    } else if (strcmp(argv[i], "--verbose") == 0) {
      verbose = 1;
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i != 2) {
    fprintf(stderr, "usage: drv_wildcard [--skip NAME] [--again] [--verbose] URL OUTDIR\n");
    return 2;
  }
  state.outdir = argv[i + 1];
  if (vorn_global_init(3) != VORNE_OK) {
    return 1;
  }
  TransferHandle *h = vorn_easy_init();
  char errbuf[256] = "";
  vorn_easy_setopt(h, VORNOPT_URL, argv[i]);
  vorn_easy_setopt(h, VORNOPT_WILDCARDMATCH, 1L);
  vorn_easy_setopt(h, VORNOPT_CHUNK_BGN_FUNCTION, chunk_begin);
  vorn_easy_setopt(h, VORNOPT_CHUNK_END_FUNCTION, chunk_end);
  vorn_easy_setopt(h, VORNOPT_CHUNK_DATA, &state);
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, write_cb);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &state);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_VERBOSE, verbose ? 1L : 0L);
  VornCode rc = VORNE_OK;
  for (int round = 0; round <= again && rc == VORNE_OK; ++round) {
    errbuf[0] = '\0';
    rc = vorn_easy_perform(h);
    printf("result=%d\n", (int)rc);
    if (errbuf[0]) {
      printf("error=%s\n", errbuf);
    }
  }
  if (state.out) {
    fclose(state.out);
  }
  vorn_easy_cleanup(h);
  vorn_global_cleanup();
  return rc == VORNE_OK && !state.failed ? 0 : 1;
}
