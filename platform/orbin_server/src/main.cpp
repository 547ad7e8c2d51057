// orbin-server: reference server of the orbin request protocol on the stand-in platform.
//
// Registers a service (default "orbin", HA role active) in the platform directory
// ($ORBIN_PLATFORM_DIR or --platform-dir) and answers every request with its matching
// response, encoded with liborbin_api's own serializer: status 0 (or --status), exec echoes
// its command in stdout with exit code 0, get-info answers conf_state 1 and state 3, get-stats
// fixed strings. Fault options make it misbehave for tests:
//
//   --status CODE        every response carries CODE (decimal or 0x hex)
//   --undecodable        answer with bytes that do not decode (a lone 0x80)
//   --missing-member     answer every request with a get-stats response without its `pids`
//   --silent             never answer
//   --close-after N      close each connection once N messages have been answered
//                        (with --silent: once N have been received); 0 closes at once
//   --role active|standby|none   HA role of the registration
//   --service NAME       service name to register
//
// Limits that keep a client from making it hold unbounded memory (defaults of ipc_server.h):
//
//   --max-connections N      connections above N are closed at once (1024)
//   --frame-timeout-ms MS    a connection holding part of a message that gets no byte more for
//                            MS to 2 MS milliseconds is closed (10000)
//   --output-limit BYTES     a connection is not read while more than BYTES of answers wait
//                            to be written to it (4 MiB)
//
// An answer that cannot be sent (larger than a message may be) closes the connection, so that
// the client is not left waiting for it.
//
// Once registered it prints one line "orbin-server ready <socket path>" on stdout. SIGTERM or
// SIGINT make it close every connection, remove its registration and socket, and exit 0.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "evm.h"
#include "ipc_server.h"
#include "orbin_errors.h"
#include "responder.h"
#include "zarq.h"

namespace
{

struct Server {
    std::unique_ptr<orbin_server::Responder> responder;
    long close_after = -1; // -1: never
    std::map<ipc_server_conn_t, long> answered;
    bool stop = false;
};

// Called from the connection's own callbacks, where it is live: the close cannot be refused.
void close_conn(Server &s, ipc_server_t *server, ipc_server_conn_t conn)
{
    s.answered.erase(conn);
    (void)ipc_server_close_conn(server, conn);
}

void count_and_maybe_close(Server &s, ipc_server_t *server, ipc_server_conn_t conn)
{
    long n = ++s.answered[conn];
    if (s.close_after >= 0 && n >= s.close_after)
        close_conn(s, server, conn);
}

void on_accepted(ipc_server_t *server, ipc_server_conn_t conn, void *ctx)
{
    auto &s = *static_cast<Server *>(ctx);
    s.answered[conn] = 0;
    if (s.close_after == 0)
        close_conn(s, server, conn);
}

void on_message(ipc_server_t *server, ipc_server_conn_t conn, const uint8_t *data, size_t len, void *ctx)
{
    auto &s = *static_cast<Server *>(ctx);
    orbin_server::Reply reply = s.responder->answer(data, len);
    if (reply.bytes && ipc_server_send_buffer(server, conn, reply.bytes.release(), reply.len) != 0) {
        close_conn(s, server, conn);
        return;
    }
    count_and_maybe_close(s, server, conn);
}

void on_closed(ipc_server_t *, ipc_server_conn_t conn, void *ctx)
{
    static_cast<Server *>(ctx)->answered.erase(conn);
}

void on_signal(evm_t *, int fd, uint32_t, void *ctx)
{
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == sizeof info)
        static_cast<Server *>(ctx)->stop = true;
}

// The process's one memory policy. A large exchange takes and frees blocks of about the
// message's size for each message (the body read, the decoded request, the encoded answer):
// blocks under kHeapBlockMax come from the heap, where up to kKeptFree freed at its top stays
// for the next message instead of going back to the kernel, so that an exchange does not fault
// in fresh pages; larger blocks get pages of their own, which go back as they are freed.
void set_memory_policy()
{
    constexpr int kHeapBlockMax = 4 << 20, kKeptFree = 8 << 20;
    mallopt(M_MMAP_THRESHOLD, kHeapBlockMax);
    mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

uint32_t parse_role(const std::string &role)
{
    if (role == "standby")
        return HAROLE_STANDBY;
    if (role == "none")
        return HAROLE_NONE;
    return HAROLE_ACTIVE;
}

} // namespace

int main(int argc, char **argv)
{
    Server s;
    orbin_server::Behaviour behaviour;
    std::string service = "orbin", role = "active", platform_dir, status_text = "0";
    bool undecodable = false, missing_member = false, silent = false;

    CLI::App app{"Reference server of the orbin request protocol on the stand-in platform.", "orbin-server"};
    app.add_option("--service", service, "Service name to register")->capture_default_str();
    app.add_option("--role", role, "HA role of the registration")
        ->check(CLI::IsMember({"active", "standby", "none"}))
        ->capture_default_str();
    app.add_option("--platform-dir", platform_dir,
                   "Platform directory (default: $ORBIN_PLATFORM_DIR or " ZARQ_DEFAULT_DIR ")");
    app.add_option("--status", status_text, "Status code of every response (decimal or 0x hex)")->capture_default_str();
    app.add_flag("--undecodable", undecodable, "Answer with bytes that do not decode");
    app.add_flag("--missing-member", missing_member, "Answer every request with a get-stats response without its required pids");
    app.add_flag("--silent", silent, "Never answer");
    app.add_option("--close-after", s.close_after, "Close each connection after N answered messages (0: at once)")
        ->check(CLI::NonNegativeNumber);
    ipc_server_limits_t limits{IPC_SERVER_DEFAULT_MAX_CONNECTIONS, IPC_SERVER_DEFAULT_FRAME_TIMEOUT_MS,
                               IPC_SERVER_DEFAULT_OUTPUT_LIMIT};
    app.add_option("--max-connections", limits.max_connections, "Connections above N are closed at once")
        ->capture_default_str();
    app.add_option("--frame-timeout-ms", limits.frame_timeout_ms,
                   "Close a connection holding part of a message that gets no byte more for this long")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--output-limit", limits.output_limit,
                   "Stop reading a connection while more than this many bytes of answers wait for it")
        ->capture_default_str();
    app.footer("Prints \"orbin-server ready <socket>\" once registered; SIGTERM/SIGINT: unregister and exit 0.");
    CLI11_PARSE(app, argc, argv);

    if ((undecodable + missing_member + silent) > 1) {
        fprintf(stderr, "orbin-server: --undecodable, --missing-member and --silent exclude each other\n");
        return 2;
    }
    char *end = nullptr;
    unsigned long status = strtoul(status_text.c_str(), &end, 0);
    if (status_text.empty() || *end != '\0' || status > UINT32_MAX) {
        fprintf(stderr, "orbin-server: --status: not a 32-bit code: %s\n", status_text.c_str());
        return 2;
    }
    behaviour.status = uint32_t(status);
    if (undecodable)
        behaviour.kind = orbin_server::AnswerKind::Undecodable;
    else if (missing_member)
        behaviour.kind = orbin_server::AnswerKind::MissingMember;
    else if (silent)
        behaviour.kind = orbin_server::AnswerKind::Silent;
    s.responder = std::make_unique<orbin_server::Responder>(behaviour);
    set_memory_policy();
    if (!platform_dir.empty())
        setenv("ORBIN_PLATFORM_DIR", platform_dir.c_str(), 1);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    evm_t *evm = evm_create();
    if (sigfd < 0 || !evm || evm_fd_watch(evm, sigfd, EVM_READ, &on_signal, &s) < 0) {
        perror("orbin-server: event manager");
        return 1;
    }

    ipc_server_callbacks_t cbs{&on_accepted, &on_message, &on_closed};
    ipc_server_t *server = nullptr;
    uint32_t rc = ipc_server_open(evm, service.c_str(), parse_role(role), &cbs, &s, &server);
    if (rc != 0) {
        const char *why = rc == ZARQ_ERR_UNSAFE_DIR ? zarq_platform_dir_error() : orbin_strerror(rc);
        fprintf(stderr, "orbin-server: cannot serve %s in %s: %s (code 0x%08X)\n", service.c_str(), zarq_platform_dir(),
                why, rc);
        return 1;
    }
    if (rc = ipc_server_set_limits(server, &limits); rc != 0) {
        fprintf(stderr, "orbin-server: limits refused: %s (code 0x%08X)\n", orbin_strerror(rc), rc);
        ipc_server_close(server);
        return 1;
    }
    printf("orbin-server ready %s/%s.sock\n", zarq_platform_dir(), service.c_str());
    fflush(stdout);

    int exit_code = 0;
    while (!s.stop) {
        int ran = evm_dispatch(evm, -1);
        if (ran < 0) {
            fprintf(stderr, "orbin-server: dispatch failed: %d\n", ran);
            exit_code = 1;
            break;
        }
    }
    ipc_server_close(server);
    evm_destroy(evm);
    close(sigfd);
    return exit_code;
}
