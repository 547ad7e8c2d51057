/*
 * Event manager of the platform stand-in: one epoll loop with fd watches, timers and posted
 * calls. Platform client libraries deliver every callback of theirs through the event manager
 * they are given; the callbacks then run on the thread that dispatches it, never on a thread
 * of the library's own.
 *
 * Dispatching is split in two so that a language binding can release its interpreter lock
 * while waiting and hold it while callbacks run: evm_wait() blocks until something is ready
 * and runs nothing; evm_run_ready() runs what is ready. evm_dispatch() does both.
 *
 * Everything but evm_post() must be called on the dispatching thread.
 */
#ifndef ORBIN_PLATFORM_EVM_H
#define ORBIN_PLATFORM_EVM_H

#include <stdint.h>

#include "kerrno.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evm evm_t;

enum {
    EVM_READ = 1u << 0,
    EVM_WRITE = 1u << 1,
    EVM_ERROR = 1u << 2, /* reported only: error or hang-up on the fd */
};

typedef void (*evm_fd_cb)(evm_t *evm, int fd, uint32_t events, void *ctx);
typedef void (*evm_timer_cb)(evm_t *evm, uint64_t timer_id, void *ctx);
typedef void (*evm_call_cb)(evm_t *evm, void *ctx);
/* Asked after each callback of evm_run_ready(); nonzero stops the run there, leaving the
 * rest ready for the next one (a binding stops when a callback left an exception pending). */
typedef int (*evm_stop_fn)(void *ctx);

/* Returns NULL when the kernel refuses an epoll or eventfd descriptor (errno tells). */
evm_t *evm_create(void);
/* Drops every watch, timer and posted call without running them. */
void evm_destroy(evm_t *evm);

/* Watches fd for the given EVM_READ / EVM_WRITE set; one watch per fd. 0 or -errno. */
PLATFORM_NODISCARD int evm_fd_watch(evm_t *evm, int fd, uint32_t events, evm_fd_cb cb, void *ctx);
PLATFORM_NODISCARD int evm_fd_modify(evm_t *evm, int fd, uint32_t events);
/* Safe from inside any callback, including the fd's own. 0 or -ENOENT. */
PLATFORM_NODISCARD int evm_fd_unwatch(evm_t *evm, int fd);

/* Fires after delay_ms, then every interval_ms when interval_ms > 0 (one-shot otherwise).
 * Returns a nonzero timer id. */
uint64_t evm_timer_add(evm_t *evm, uint64_t delay_ms, uint64_t interval_ms, evm_timer_cb cb, void *ctx);
/* Safe from inside any callback, including the timer's own. 0 or -ENOENT. */
PLATFORM_NODISCARD int evm_timer_cancel(evm_t *evm, uint64_t timer_id);

/* Queues cb to run on the dispatching thread, in posting order. Thread-safe. 0 or -errno. */
PLATFORM_NODISCARD int evm_post(evm_t *evm, evm_call_cb cb, void *ctx);

/* Blocks for at most timeout_ms (-1: no limit, 0: just look) until something is ready.
 * Returns 1 when something is ready, 0 on time-out, -errno on failure. Runs nothing. */
PLATFORM_NODISCARD int evm_wait(evm_t *evm, int timeout_ms);
/* Runs what is ready now: due timers, fd events found by the last wait, posted calls.
 * Returns how many callbacks ran. stop may be NULL. */
int evm_run_ready(evm_t *evm, evm_stop_fn stop, void *stop_ctx);
/* evm_wait() then evm_run_ready(); returns how many callbacks ran, or -errno. */
PLATFORM_NODISCARD int evm_dispatch(evm_t *evm, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
