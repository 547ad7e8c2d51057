/**
 * evm - event manager of the platform
 *
 * Event manager of the platform stand-in: one epoll loop with fd watches, timers and posted
 * calls. Platform client libraries, and liborbin_api through them, deliver every callback of
 * theirs through the event manager they are given; the callbacks then run on the thread that
 * dispatches it, never on a thread of the library's own.
 *
 * A client of liborbin_api needs three of its calls: evm_create() before orbin_init_async(),
 * evm_dispatch() in its loop (every notification and response of liborbin_api is delivered
 * from it), and evm_destroy() once the client is done (after DISCONNECT).
 *
 *   evm_t *evm = evm_create();
 *   ... orbin_init_async(&params) with params.evm = evm ...
 *   while (!done)
 *       if (evm_dispatch(evm, 100) < 0)
 *           break;
 *   evm_destroy(evm);
 *
 * Dispatching is split in two so that a language binding can release its interpreter lock
 * while waiting and hold it while callbacks run: evm_wait() blocks until something is ready
 * and runs nothing; evm_run_ready() runs what is ready. evm_dispatch() does both. A callback
 * may dispatch again (to wait for something inside a callback): the nested dispatch runs
 * what is ready then, the outer one goes on when it returns.
 *
 * One thread: every call of liborbin_api and of the event manager, except evm_post(), is made
 * on the thread that dispatches the event manager given to orbin_init_async(), and every
 * callback runs on that thread, inside evm_dispatch(). Nothing takes a lock.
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

/** A new event manager, owned by the caller until evm_destroy(). NULL when the kernel
 * refuses an epoll or eventfd descriptor (errno tells). */
evm_t *evm_create(void);

/** Drops every watch, timer and posted call without running them, and frees evm. Call it on
 * the dispatching thread, outside any of its callbacks, once nothing uses it any more: for a
 * client of liborbin_api, after the DISCONNECT notification (a connection still open would
 * deliver to an event manager that is gone). NULL: nothing. */
void evm_destroy(evm_t *evm);

/** Watches fd for the given EVM_READ / EVM_WRITE set (one watch per fd), modifies the set,
 * or ends the watch (safe from inside any callback, including the fd's own). 0 or -errno
 * (-ENOENT: no such watch). cb and ctx are the caller's and must stay valid while watched. */
PLATFORM_NODISCARD int evm_fd_watch(evm_t *evm, int fd, uint32_t events, evm_fd_cb cb, void *ctx);
PLATFORM_NODISCARD int evm_fd_modify(evm_t *evm, int fd, uint32_t events);
PLATFORM_NODISCARD int evm_fd_unwatch(evm_t *evm, int fd);

/** A timer that fires after delay_ms, then every interval_ms when interval_ms > 0 (one-shot
 * otherwise): returns its nonzero id. evm_timer_cancel() ends it (safe
 * from inside any callback, including the timer's own): 0 or -ENOENT. */
uint64_t evm_timer_add(evm_t *evm, uint64_t delay_ms, uint64_t interval_ms, evm_timer_cb cb, void *ctx);
PLATFORM_NODISCARD int evm_timer_cancel(evm_t *evm, uint64_t timer_id);

/** Queues cb to run on the dispatching thread, in posting order: the one call that any thread
 * may make. 0 or -errno. */
PLATFORM_NODISCARD int evm_post(evm_t *evm, evm_call_cb cb, void *ctx);

/** evm_wait() blocks for at most timeout_ms (-1: no limit, 0: just look) until something is
 * ready: 1 when something is ready, 0 on time-out, -errno on failure; it runs nothing.
 * evm_run_ready() runs what is ready now (due timers, fd events found by the last wait,
 * posted calls) and returns how many callbacks ran; stop may be NULL. */
PLATFORM_NODISCARD int evm_wait(evm_t *evm, int timeout_ms);
int evm_run_ready(evm_t *evm, evm_stop_fn stop, void *stop_ctx);
/** evm_wait() then evm_run_ready(): waits at most timeout_ms (-1: no limit, 0: just look)
 * and runs every callback that is ready, liborbin_api's notifications and responses among
 * them. Returns how many callbacks ran (0 on time-out), or -errno when the event manager
 * failed, after which nothing more arrives through it. May be called from inside one of its
 * callbacks. */
PLATFORM_NODISCARD int evm_dispatch(evm_t *evm, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
