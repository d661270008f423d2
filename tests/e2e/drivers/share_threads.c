/* share_threads.c: many threads running transfers on one share handle,
 * through the public interface, in C.
 *
 *   drv_share_threads [options] URL BODYFILE [URL BODYFILE ...]
 *   --threads N     threads (default 4)
 *   --transfers N   transfers per thread (default 50)
 *   --mode M        easy: vorn_easy_perform, a fresh handle every tenth
 *                   transfer and the thread's handle again between;
 *                   multi: one multi handle per thread
 *   --parallel N    multi: transfers running at once per multi (default 8)
 *   --share LIST    comma-separated kinds: cookie, dns, tls, connect, hsts
 *   --cacert F      the CA file for HTTPS
 *
 * Transfer I of thread T fetches URL number (T + I) modulo their count and
 * must answer 200 with exactly the bytes of its BODYFILE. The share's lock
 * callbacks take one error-checking mutex per kind, so a kind locked twice
 * by one thread or unlocked by a thread that does not hold it is counted.
 * At the end "transfers=N ok=M lock_errors=E"; up to 20 failures are shown
 * before it as "fail thread=T transfer=I code=C http=H body=ok|bad: TEXT".
 * The exit status is 0 when every transfer succeeded and no lock call went
 * wrong. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn/vorn.h"

/* Hammers one share handle from several threads and checks both the received bytes and the lock
   discipline. The main thread fills config, loads the expected bodies and sets up the mutexes
   before it starts a thread, and nothing writes config after that, so the threads read it without
   a lock. Each thread runs the easy or the multi loop, and both bracket a transfer with
   transfer_begin and transfer_end while write_cb compares data in between. Results meet in three
   counters guarded by report_lock, which the main thread reads only after joining the threads. */
enum { MAX_URLS = 8, MAX_PARALLEL = 64, MAX_SHOWN = 20 };

struct Body {
  const char *url;
  char *data;
  size_t len;
};

struct Config {
  int threads;
  int transfers;
  int multi;
  int parallel;
  const char *cacert;
  struct Body bodies[MAX_URLS];
  int num_bodies;
  ShareHandle *share;
};

/* Positional values: their order must follow the fields of Config, so a field added in the middle
   shifts the defaults after it. */
static struct Config config = {4, 50, 0, 8, NULL, {{NULL, NULL, 0}}, 0, NULL};

/* Indexed by lock kind; error-checking, so a wrong lock or unlock returns a code instead of
   hanging. */
static pthread_mutex_t kind_locks[VORN_LOCK_DATA_LAST];
/* Guards lock_errors, ok_count and shown, and keeps failure lines from different threads apart. */
static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
static long lock_errors;
static long ok_count;
static long shown;

static void count_lock_error(void) {
  pthread_mutex_lock(&report_lock);
  lock_errors++;
  pthread_mutex_unlock(&report_lock);
}

static void on_lock(TransferHandle *h, VornLockData kind, VornLockAccess access, void *user) {
  (void)h;
  (void)user;
  /* The range test comes first so that a bad kind never indexes kind_locks. When the access is not
     single the mutex stays untaken, so a matching unlock is counted as an error too. */
  if (kind <= VORN_LOCK_DATA_NONE || kind >= VORN_LOCK_DATA_LAST ||
      access != VORN_LOCK_ACCESS_SINGLE || pthread_mutex_lock(&kind_locks[kind]) != 0) {
    count_lock_error();
  }
}

static void on_unlock(TransferHandle *h, VornLockData kind, void *user) {
  (void)h;
  (void)user;
  if (kind <= VORN_LOCK_DATA_NONE || kind >= VORN_LOCK_DATA_LAST ||
      pthread_mutex_unlock(&kind_locks[kind]) != 0) {
    count_lock_error();
  }
}

/* One transfer's received body, compared as it arrives. */
struct Transfer {
  TransferHandle *handle;
  const struct Body *want;
  size_t got;
  /* Sticky for the whole transfer: set by write_cb at the first mismatch and reset only by
     transfer_begin. */
  int differs;
  int thread;
  int index;
  char error[256];
};

static size_t write_cb(char *data, size_t size, size_t count, void *user) {
  struct Transfer *t = (struct Transfer *)user;
  size_t n = size * count;
  /* The length test guards the memcmp: with 10 bytes wanted, 8 received and a chunk of 4, 12 > 10
     marks a difference without reading past the expected data. A body that ends too early passes
     here and is caught by the length comparison in transfer_end. */
  if (t->got + n > t->want->len || memcmp(t->want->data + t->got, data, n) != 0) {
    t->differs = 1;
  }
  t->got += n;
  /* Accepts the chunk even after a mismatch, so the transfer runs on and reports its own result
     code beside body=bad. */
  return n;
}

/* Prepares a new or reused handle, resetting the per-transfer state each time. The handle keeps
   pointers to t and its error buffer, so t must stay in place until the transfer is over. */
static void transfer_begin(struct Transfer *t, int thread, int index) {
  t->thread = thread;
  t->index = index;
  /* With 3 bodies, thread 2 at index 5 takes body 7 % 3 = 1; neighbouring threads thus start on
     different URLs when there are several. */
  t->want = &config.bodies[(thread + index) % config.num_bodies];
  t->got = 0;
  t->differs = 0;
  t->error[0] = '\0';
  vorn_easy_setopt(t->handle, VORNOPT_ERRORBUFFER, t->error);
  vorn_easy_setopt(t->handle, VORNOPT_URL, t->want->url);
  vorn_easy_setopt(t->handle, VORNOPT_WRITEFUNCTION, write_cb);
  vorn_easy_setopt(t->handle, VORNOPT_WRITEDATA, t);
  vorn_easy_setopt(t->handle, VORNOPT_SHARE, config.share);
  vorn_easy_setopt(t->handle, VORNOPT_NOSIGNAL, 1L);
  vorn_easy_setopt(t->handle, VORNOPT_MAXTIME_SECS, 60L);
  if (config.cacert) {
    vorn_easy_setopt(t->handle, VORNOPT_CACERT, config.cacert);
  }
}

static void transfer_end(struct Transfer *t, VornCode code) {
  long http = 0;
  /* Queried before report_lock is taken, since a failing lock callback needs that same mutex in
     count_lock_error. */
  vorn_easy_getinfo(t->handle, VORNINFO_RESPONSE_CODE, &http);
  int body_ok = !t->differs && t->got == t->want->len;
  pthread_mutex_lock(&report_lock);
  if (code == VORNE_OK && http == 200 && body_ok) {
    /* The increment runs for each failure, also those past the limit, which are then counted but
       not printed. */
    ok_count++;
  } else if (shown++ < MAX_SHOWN) {
    printf("fail thread=%d transfer=%d code=%d http=%ld body=%s: %s\n", t->thread, t->index,
           (int)code, http, body_ok ? "ok" : "bad",
           t->error[0] ? t->error : vorn_easy_strerror(code));
  }
  pthread_mutex_unlock(&report_lock);
}

static void run_easy(int thread) {
  struct Transfer t;
  TransferHandle *kept = NULL;
  for (int i = 0; i < config.transfers; ++i) {
    /* Indexes 9, 19, 29 and so on get a handle of their own, so 50 transfers use 5 fresh handles
       and run the other 45 on the kept one. */
    int fresh = i % 10 == 9;
    if (!kept) {
      kept = vorn_easy_init();
    }
    t.handle = fresh ? vorn_easy_init() : kept;
    transfer_begin(&t, thread, i);
    VornCode code = vorn_easy_perform(t.handle);
    transfer_end(&t, code);
    if (fresh) {
      vorn_easy_cleanup(t.handle);
    }
  }
  vorn_easy_cleanup(kept);
}

static void run_multi(int thread) {
  MultiHandle *m = vorn_multi_init();
  /* The handles hold pointers into this array, so it must not move and they are cleaned up before
     the function returns. */
  struct Transfer slots[MAX_PARALLEL];
  int started = 0;
  int running_slots = 0;
  for (int s = 0; s < config.parallel; ++s) {
    slots[s].handle = vorn_easy_init();
    vorn_easy_setopt(slots[s].handle, VORNOPT_PRIVATE, &slots[s]);
  }
  /* With 3 transfers and 8 slots only three handles are added here; the other five stay idle until
     the cleanup below. */
  for (int s = 0; s < config.parallel && started < config.transfers; ++s) {
    transfer_begin(&slots[s], thread, started++);
    vorn_multi_add_handle(m, slots[s].handle);
    running_slots++;
  }
  /* Counts this function's own unfinished slots rather than relying on running, so finished
     transfers are still collected before the loop ends. */
  while (running_slots > 0) {
    int running = 0;
    if (vorn_multi_perform(m, &running) != VORNM_OK) {
      break;
    }
    VornMsg *msg;
    int left;
    while ((msg = vorn_multi_info_read(m, &left)) != NULL) {
      if (msg->kind != VORNMSG_DONE) {
        continue;
      }
      TransferHandle *h = msg->handle;
      VornCode code = msg->result;
      struct Transfer *t = NULL;
      /* Gets back the slot stored as private data, which links the finished handle to its
         Transfer. */
      vorn_easy_getinfo(h, VORNINFO_PRIVATE, (void **)&t);
      transfer_end(t, code);
      /* The handle leaves the multi before transfer_begin changes its options, and is added again
         for the next transfer. */
      vorn_multi_remove_handle(m, h);
      running_slots--;
      if (started < config.transfers) {
        transfer_begin(t, thread, started++);
        vorn_multi_add_handle(m, h);
        running_slots++;
      }
    }
    if (running_slots > 0) {
      vorn_multi_poll(m, NULL, 0, 100, NULL);
    }
  }
  for (int s = 0; s < config.parallel; ++s) {
    vorn_multi_remove_handle(m, slots[s].handle);
    vorn_easy_cleanup(slots[s].handle);
  }
  vorn_multi_cleanup(m);
}

static void *thread_main(void *arg) {
  int thread = (int)(long)arg;
  if (config.multi) {
    run_multi(thread);
  } else {
    run_easy(thread);
  }
  return NULL;
}

static int share_kinds(ShareHandle *share, const char *list) {
  static const struct {
    const char *name;
    VornLockData kind;
  } kinds[] = {{"cookie", VORN_LOCK_DATA_COOKIE},
               {"dns", VORN_LOCK_DATA_DNS},
               {"tls", VORN_LOCK_DATA_TLS_SESSION},
               {"connect", VORN_LOCK_DATA_CONNECT},
               {"hsts", VORN_LOCK_DATA_HSTS}};
  char copy[256];
  /* Works on a copy because strtok_r overwrites the separators. */
  snprintf(copy, sizeof(copy), "%s", list);
  char *save = NULL;
  for (char *word = strtok_r(copy, ",", &save); word; word = strtok_r(NULL, ",", &save)) {
    size_t k = 0;
    while (k < sizeof(kinds) / sizeof(kinds[0]) && strcmp(kinds[k].name, word) != 0) {
      ++k;
    }
    if (k == sizeof(kinds) / sizeof(kinds[0]) ||
        vorn_share_setopt(share, VORNSHOPT_SHARE, (int)kinds[k].kind) != VORNSHE_OK) {
      fprintf(stderr, "cannot share %s\n", word);
      return 0;
    }
  }
  return 1;
}

static int read_body(struct Body *b, const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    return 0;
  }
  size_t room = 4096;
  b->data = malloc(room);
  b->len = 0;
  size_t n;
  while (b->data && (n = fread(b->data + b->len, 1, room - b->len, f)) > 0) {
    b->len += n;
    /* Growing as soon as the buffer is full keeps the next fread size above zero; a zero-size read
       would return 0 and look like the end of the file. A 5000-byte file reads 4096, doubles the
       room to 8192, then reads 904. */
    if (b->len == room) {
      room *= 2;
      char *more = realloc(b->data, room);
      if (!more) {
        /* A failed realloc leaves the old block allocated, so it is freed here; the NULL stored
           next ends the loop and makes the function return 0. */
        free(b->data);
      }
      b->data = more;
    }
  }
  fclose(f);
  return b->data != NULL;
}

int main(int argc, char **argv) {
  const char *kinds = "";
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const char *v = argv[i + 1];
    if (strcmp(argv[i], "--threads") == 0) {
      config.threads = atoi(v);
    } else if (strcmp(argv[i], "--transfers") == 0) {
      config.transfers = atoi(v);
    } else if (strcmp(argv[i], "--mode") == 0) {
      config.multi = strcmp(v, "multi") == 0;
    } else if (strcmp(argv[i], "--parallel") == 0) {
      config.parallel = atoi(v);
    } else if (strcmp(argv[i], "--share") == 0) {
      kinds = v;
    } else if (strcmp(argv[i], "--cacert") == 0) {
      config.cacert = v;
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  for (; i + 1 < argc && config.num_bodies < MAX_URLS; i += 2) {
    struct Body *b = &config.bodies[config.num_bodies++];
    b->url = argv[i];
    if (!read_body(b, argv[i + 1])) {
      fprintf(stderr, "cannot read %s\n", argv[i + 1]);
      return 2;
    }
  }
  /* Leftover arguments mean a URL without its file or more than MAX_URLS pairs. The parallel limit
     keeps run_multi inside its slots array. */
  if (i != argc || config.num_bodies == 0 || config.threads < 1 || config.parallel < 1 ||
      config.parallel > MAX_PARALLEL) {
    fprintf(stderr, "usage: drv_share_threads [options] URL BODYFILE [URL BODYFILE ...]\n");
    return 2;
  }
  if (vorn_global_init(3) != VORNE_OK) {
    return 2;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  for (int k = 0; k < VORN_LOCK_DATA_LAST; ++k) {
    pthread_mutex_init(&kind_locks[k], &attr);
  }
  config.share = vorn_share_init();
  vorn_share_setopt(config.share, VORNSHOPT_LOCK_CALLBACK, on_lock);
  vorn_share_setopt(config.share, VORNSHOPT_UNLOCK_CALLBACK, on_unlock);
  if (!share_kinds(config.share, kinds)) {
    return 2;
  }
  pthread_t *ids = calloc((size_t)config.threads, sizeof(pthread_t));
  for (int t = 0; t < config.threads; ++t) {
    /* The thread number travels as the pointer value itself, so no thread reads the changing loop
       variable. */
    pthread_create(&ids[t], NULL, thread_main, (void *)(long)t);
  }
  for (int t = 0; t < config.threads; ++t) {
    /* The joins must precede the share cleanup and the unlocked reads of the counters below. */
    pthread_join(ids[t], NULL);
  }
  VornSHcode cleanup = vorn_share_cleanup(config.share);
  long total = (long)config.threads * config.transfers;
  printf("transfers=%ld ok=%ld lock_errors=%ld\n", total, ok_count, lock_errors);
  if (cleanup != VORNSHE_OK) {
    printf("share cleanup: %s\n", vorn_share_strerror(cleanup));
  }
  free(ids);
  for (int b = 0; b < config.num_bodies; ++b) {
    free(config.bodies[b].data);
  }
  vorn_global_cleanup();
  /* Comparing with total also catches transfers that never reached transfer_end, as when run_multi
     breaks off, which leave no failure line. */
  return ok_count == total && lock_errors == 0 && cleanup == VORNSHE_OK ? 0 : 1;
}
