/*
 * A response callback that waits in C the common way: it sends a follow-up request and
 * dispatches the event manager again until the follow-up's outcome arrives, then reads its own
 * record. Against a real orbin-server process (exec answers echo the command in stdout), each
 * case must leave the outer record as it was delivered:
 *
 *   shorter   the follow-up's answer is shorter than the outer one
 *   large     the follow-up's answer is 200 KB
 *   close     the server closes the connection during the nested dispatch
 *   random    random nesting depths (up to 4) and answer sizes (up to 300 KB), each level
 *             checking its record once every deeper level has returned
 *
 * Built in plain C so that the library is used as a C client uses it; run under the
 * sanitizer build too, where a freed or reused string is a heap-use-after-free report.
 * Exit status 0 when every case passes; each failure is printed.
 *
 *   nested_dispatch_check ORBIN_SERVER_PATH [CASE [SEED]]
 *
 * runs every case, or the one named; the random cases print their seed (default: the time).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "evm.h"
#include "orbin_async_api.h"
#include "orbin_errors.h"

static evm_t *evm;
static int failures;

#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "nested_dispatch_check:%d: ", __LINE__);                                                   \
            fprintf(stderr, __VA_ARGS__);                                                                              \
            fputc('\n', stderr);                                                                                       \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* ---- the server process ------------------------------------------------------------------ */

static pid_t server_pid = -1;
static char server_dir[64];

/* Starts orbin-server with one extra option pair (or none) and waits for its ready line. */
static int start_server(const char *path, const char *option, const char *value)
{
    strcpy(server_dir, "/tmp/orbin-nested-XXXXXX");
    if (!mkdtemp(server_dir))
        return 0;
    /* Under a cross build's emulator (ORBIN_EMULATOR: its command, a word at a time) the server,
     * a program of the same target, runs through it too. */
    static char emulator[256];
    char *argv[16];
    size_t argc = 0;
    snprintf(emulator, sizeof emulator, "%s", getenv("ORBIN_EMULATOR") ? getenv("ORBIN_EMULATOR") : "");
    for (char *word = strtok(emulator, " "); word && argc < 10; word = strtok(NULL, " "))
        argv[argc++] = word;
    argv[argc++] = (char *)path;
    argv[argc++] = "--platform-dir";
    argv[argc++] = server_dir;
    argv[argc++] = (char *)option;
    argv[argc++] = (char *)value;
    argv[argc] = NULL;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return 0;
    pid_t parent = getpid();
    server_pid = fork();
    if (server_pid == 0) {
        /* The server ends with this process, however it ends. */
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(127);
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    close(out[1]);
    char line[512];
    size_t got = 0;
    for (int i = 0; server_pid > 0 && i < 200 && !memchr(line, '\n', got); ++i) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(out[0], line + got, sizeof line - 1 - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(out[0]);
    setenv("ORBIN_PLATFORM_DIR", server_dir, 1);
    return server_pid > 0 && got > 0 && memchr(line, '\n', got) != NULL;
}

static void stop_server(void)
{
    if (server_pid > 0) {
        kill(server_pid, SIGTERM);
        waitpid(server_pid, NULL, 0);
    }
    server_pid = -1;
    char command[128];
    snprintf(command, sizeof command, "rm -rf %s", server_dir);
    if (system(command) != 0)
        fprintf(stderr, "nested_dispatch_check: could not remove %s\n", server_dir);
}

/* ---- the client ---------------------------------------------------------------------------- */

/* What one level of nesting waits for and what it was delivered. */
struct level {
    uint64_t request_id;
    size_t answer_len; /* the command it sent, echoed in stdout */
    int done;
    uint32_t type;
    const char *stdout_text; /* as delivered */
    char *expected;
};

static struct level levels[8];
static int disconnected, connected_ok, init_ok;
static int want_depth;        /* how many levels the current case nests */
static size_t sizes[8];       /* answer size of each level */
static int close_case;        /* the server closes during the innermost dispatch */
static uint64_t next_id = 100;

static char *command_of(size_t len, char fill)
{
    char *s = malloc(len + 1);
    memset(s, fill, len);
    s[len] = '\0';
    return s;
}

static uint32_t send_exec(struct level *l, size_t len, char fill)
{
    l->request_id = next_id++;
    l->answer_len = len;
    l->done = 0;
    l->expected = command_of(len, fill);
    orbin_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = ORBIN_MSG_TYPE_REQ;
    msg.req.type = APP_EXEC_REQ;
    msg.req.request_id = l->request_id;
    msg.req.app_exec.app_id = "app";
    msg.req.app_exec.command = l->expected;
    return orbin_send_msg_async(&msg);
}

/* Dispatches until done holds, for at most about ten seconds. */
static int run_until(const int *done)
{
    for (int i = 0; i < 1000 && !*done; ++i)
        if (evm_dispatch(evm, 10) < 0)
            return 0;
    return *done;
}

static void on_notif(const orbin_notif_t *notif, void *ctx)
{
    (void)ctx;
    if (notif->type == INIT_STATUS)
        init_ok = notif->status == 0 ? 1 : -1;
    else if (notif->type == CONNECT)
        connected_ok = notif->status == 0 ? 1 : -1;
    else if (notif->type == DISCONNECT)
        disconnected = 1;
}

static void on_resp(const orbin_resp_t *resp, void *ctx)
{
    (void)ctx;
    int depth = -1;
    for (int i = 0; i < want_depth; ++i)
        if (levels[i].request_id == resp->request_id && !levels[i].done)
            depth = i;
    if (depth < 0)
        return; /* a failed follow-up of the close case, for example */
    struct level *l = &levels[depth];
    l->type = resp->type;
    l->stdout_text = resp->type == APP_EXEC_RESP ? resp->app_exec.stdout : NULL;
    l->done = 1;
    if (resp->type != APP_EXEC_RESP)
        return;
    if (depth + 1 < want_depth) {
        /* Wait here for the follow-up. */
        struct level *inner = &levels[depth + 1];
        uint32_t rc = send_exec(inner, sizes[depth + 1], (char)('a' + depth + 1));
        CHECK(rc == 0, "follow-up send: 0x%08x", rc);
        if (rc == 0)
            run_until(&inner->done);
        CHECK(inner->done, "level %d: no outcome for the follow-up", depth + 1);
    } else if (close_case) {
        /* The server closes after this answer: wait for the end in a nested dispatch. */
        run_until(&disconnected);
        CHECK(disconnected, "no DISCONNECT during the nested dispatch");
    }
    /* The record handed to this callback is still the one delivered. */
    CHECK(resp->request_id == l->request_id && resp->type == APP_EXEC_RESP, "level %d: record header changed", depth);
    CHECK(resp->app_exec.stdout == l->stdout_text, "level %d: stdout moved", depth);
    CHECK(resp->app_exec.stdout && strlen(resp->app_exec.stdout) == l->answer_len &&
              strcmp(resp->app_exec.stdout, l->expected) == 0,
          "level %d: stdout changed under the callback (%zu bytes delivered, now %zu)", depth, l->answer_len,
          resp->app_exec.stdout ? strlen(resp->app_exec.stdout) : 0);
}

static int connect_client(void)
{
    init_ok = connected_ok = disconnected = 0;
    orbin_init_params_t params = {evm, on_notif, NULL, on_resp, NULL};
    if (orbin_init_async(&params) != 0)
        return 0;
    if (!run_until(&init_ok) || init_ok != 1)
        return 0;
    if (orbin_connect_async() != 0)
        return 0;
    return run_until(&connected_ok) && connected_ok == 1;
}

static void disconnect_client(void)
{
    if (!disconnected && orbin_disconnect_async() == 0)
        run_until(&disconnected);
}

/* One case: a first request of sizes[0] bytes, nested want_depth levels deep. */
static void run_case(const char *name, const char *server, const char *option, const char *value)
{
    if (!start_server(server, option, value)) {
        CHECK(0, "%s: orbin-server did not get ready", name);
        stop_server();
        return;
    }
    if (!connect_client()) {
        CHECK(0, "%s: no connection", name);
    } else {
        int before = failures;
        uint32_t rc = send_exec(&levels[0], sizes[0], 'a');
        CHECK(rc == 0, "%s: send: 0x%08x", name, rc);
        if (rc == 0)
            CHECK(run_until(&levels[0].done), "%s: no answer", name);
        if (failures != before)
            fprintf(stderr, "nested_dispatch_check: case %s failed\n", name);
    }
    disconnect_client();
    for (int i = 0; i < want_depth; ++i)
        free(levels[i].expected);
    memset(levels, 0, sizeof levels);
    stop_server();
}

static int wanted(const char *only, const char *name)
{
    return only == NULL || strcmp(only, name) == 0;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: nested_dispatch_check ORBIN_SERVER_PATH [CASE [SEED]]\n");
        return 2;
    }
    const char *only = argc > 2 ? argv[2] : NULL;
    evm = evm_create();
    if (!evm)
        return 1;

    if (wanted(only, "shorter")) {
        want_depth = 2, sizes[0] = 4000, sizes[1] = 20, close_case = 0;
        run_case("shorter", argv[1], NULL, NULL);
    }
    if (wanted(only, "large")) {
        want_depth = 2, sizes[0] = 4000, sizes[1] = 200 * 1024, close_case = 0;
        run_case("large", argv[1], NULL, NULL);
    }
    if (wanted(only, "close")) {
        want_depth = 1, sizes[0] = 4000, close_case = 1;
        run_case("close", argv[1], "--close-after", "1");
        close_case = 0;
    }
    if (wanted(only, "random")) {
        /* Random nesting depths and sizes: each level checks its own record. */
        unsigned seed = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : (unsigned)time(NULL);
        fprintf(stderr, "nested_dispatch_check: random cases with seed %u\n", seed);
        srand(seed);
        static const size_t size_choices[] = {0, 1, 100, 4000, 65535, 65536, 200 * 1024, 300 * 1024};
        for (int round = 0; round < 12; ++round) {
            want_depth = 1 + rand() % 4;
            for (int i = 0; i < want_depth; ++i)
                sizes[i] = size_choices[rand() % (sizeof size_choices / sizeof size_choices[0])];
            run_case("random", argv[1], NULL, NULL);
        }
    }

    evm_destroy(evm);
    if (failures)
        fprintf(stderr, "nested_dispatch_check: %d failures\n", failures);
    return failures ? 1 : 0;
}
