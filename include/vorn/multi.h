/* vorn/multi.h: part of the public interface. Include <vorn/vorn.h>, which
 * includes the parts in order: mprintf, options, easy, multi, share, info,
 * urlapi; each part may use what vorn.h and the earlier parts declare. */
#ifndef VORN_MULTI_H
#define VORN_MULTI_H

#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Actions told to the socket callback. */
#define VORN_POLL_NONE 0
#define VORN_POLL_IN 1
#define VORN_POLL_OUT 2
#define VORN_POLL_INOUT 3
#define VORN_POLL_REMOVE 4

/* The socket argument of vorn_multi_socket_action that means "a timer". */
#define VORN_SOCKET_TIMEOUT (-1)
#define VORN_SOCKET_BAD (-1)

/* Readiness bits given to vorn_multi_socket_action. */
#ifndef VORN_CSELECT_IN
#define VORN_CSELECT_IN 0x01
#endif
#ifndef VORN_CSELECT_OUT
#define VORN_CSELECT_OUT 0x02
#endif
#ifndef VORN_CSELECT_ERR
#define VORN_CSELECT_ERR 0x04
#endif

/* Extra descriptors for vorn_multi_wait and vorn_multi_poll. */
#define VORN_WAIT_POLLIN 0x0001
#define VORN_WAIT_POLLPRI 0x0002
#define VORN_WAIT_POLLOUT 0x0004

typedef struct WaitFd {
  int fd;
  short events;
  short revents; /* set by the wait: the ready VORN_WAIT_* bits */
} WaitFd;

/* A completion message. It lives inside its transfer handle and stays valid
 * until the transfer is removed from the multi handle or freed. */
typedef struct VornMsg {
  VornMsgKind kind; /* VORNMSG_DONE */
  TransferHandle *handle;
  VornCode result;
} VornMsg;

typedef enum {
  VORNMOPT_MULTIPLEXING = 3,
  VORNMOPT_MAX_CACHED_CONNECTIONS = 6,
  VORNMOPT_MAX_HOST_CONNECTIONS = 7,
  VORNMOPT_MAX_PIPELINE_LENGTH = 8,
  VORNMOPT_MAX_TOTAL_CONNECTIONS = 13,
  VORNMOPT_MAX_CONCURRENT_STREAMS = 16,
  VORNMOPT_SOCKET_DATA = 10002,
  VORNMOPT_TIMER_DATA = 10005,
  VORNMOPT_PIPELINING_SITE_BL = 10011,
  VORNMOPT_PIPELINING_SERVER_BL = 10012,
  VORNMOPT_PUSH_DATA = 10015,
  VORNMOPT_SOCKET_CALLBACK = 20001,
  VORNMOPT_TIMER_CALLBACK = 20004,
  VORNMOPT_PUSH_CALLBACK = 20014,
  VORNMOPT_CONTENT_LENGTH_PENALTY_SIZE = 30009,
  VORNMOPT_CHUNK_LENGTH_PENALTY_SIZE = 30010
} VornMoption;

/* Bit of VORNMOPT_MULTIPLEXING's value that allows multiplexing. */
#define VORNPIPE_MULTIPLEX 2

/* Told which sockets to watch: action VORN_POLL_*; socketp is what
 * vorn_multi_assign attached. Answering -1 makes the multi handle dead. */
typedef int (*vorn_socket_callback)(MultiHandle *multi, int socket, int action, void *user,
                                    void *socketp);
/* Told when the next timer expires: ms from now, or -1 for none. Answering
 * -1 makes the multi handle dead. */
typedef int (*vorn_timer_callback)(MultiHandle *multi, long timeout_ms, void *user);
/* Server push (stored; nothing calls it). */
typedef int (*vorn_push_callback)(TransferHandle *parent, TransferHandle *child,
                                  size_t num_headers, void *headers, void *user);

MultiHandle *vorn_multi_init(void) VORN_NOEXCEPT;
VornMCode vorn_multi_add_handle(MultiHandle *multi, TransferHandle *handle) VORN_NOEXCEPT;
VornMCode vorn_multi_remove_handle(MultiHandle *multi, TransferHandle *handle) VORN_NOEXCEPT;
/* Runs every transfer once; *running gets the transfers not completed. */
VornMCode vorn_multi_perform(MultiHandle *multi, int *running) VORN_NOEXCEPT;
VornMCode vorn_multi_socket_action(MultiHandle *multi, int socket, int readiness,
                                   int *running) VORN_NOEXCEPT;
VornMCode vorn_multi_socket(MultiHandle *multi, int socket, int *running) VORN_NOEXCEPT;
VornMCode vorn_multi_socket_all(MultiHandle *multi, int *running) VORN_NOEXCEPT;
/* Marks the sockets below 256 that the transfers wait on; *max_fd gets the
 * highest (-1 for none). The exception set is not touched. */
VornMCode vorn_multi_fdset(MultiHandle *multi, fd_set *read_set, fd_set *write_set,
                           fd_set *exc_set, int *max_fd) VORN_NOEXCEPT;
/* Waits up to timeout_ms for activity on the transfers' sockets or the
 * extra ones. wait returns at once when there is nothing to wait on; poll
 * sleeps instead. */
VornMCode vorn_multi_wait(MultiHandle *multi, WaitFd *extra, unsigned int num_extra,
                          int timeout_ms, int *out_ready) VORN_NOEXCEPT;
VornMCode vorn_multi_poll(MultiHandle *multi, WaitFd *extra, unsigned int num_extra,
                          int timeout_ms, int *out_ready) VORN_NOEXCEPT;
/* Not supported: VORNM_WAKEUP_FAILURE for a good handle. */
VornMCode vorn_multi_wakeup(MultiHandle *multi) VORN_NOEXCEPT;
/* The oldest completion message, or NULL; *remaining gets the rest. */
VornMsg *vorn_multi_info_read(MultiHandle *multi, int *remaining) VORN_NOEXCEPT;
/* The option is a VornMoption; it is passed as an int so that the variable
 * arguments after it are well defined. */
VornMCode vorn_multi_setopt(MultiHandle *multi, int option, ...) VORN_NOEXCEPT;
/* Milliseconds until the next timer: -1 none, 0 due now. */
VornMCode vorn_multi_timeout(MultiHandle *multi, long *out_ms) VORN_NOEXCEPT;
VornMCode vorn_multi_assign(MultiHandle *multi, int socket, void *socketp) VORN_NOEXCEPT;
VornMCode vorn_multi_cleanup(MultiHandle *multi) VORN_NOEXCEPT;
/* A NULL-terminated array of the running transfers for vorn_free, or NULL. */
TransferHandle **vorn_multi_get_handles(MultiHandle *multi) VORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VORN_MULTI_H */
