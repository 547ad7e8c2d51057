/*
 * Starts a server child process and turns messages into bytes and frames for the transport
 * benchmarks. Failures do not return to the caller: they print a message and exit through die.
 * start_server sends the child's standard output into a pipe and returns only when the output
 * begins with the ready line, within 10 seconds. The caller then owns the process and has to
 * signal it and wait for it.
 */
#include "bench_support.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace bench
{

void die(const char *what)
{
    perror(what);
    exit(1);
}

std::vector<uint8_t> encode(const orbin_msg_t &msg)
{
    uint8_t *buf = nullptr;
    size_t len = 0;
    if (orbin_gpb_serialize_msg(&msg, &buf, &len) != 0)
        die("serialize");
    std::vector<uint8_t> out(buf, buf + len);
    free(buf);
    return out;
}

std::vector<uint8_t> framed(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> f(4 + bytes.size());
    uint32_t n = uint32_t(bytes.size());
    // Lowest byte first, whatever the byte order of the machine: a length of 300 is written as 44,
    // 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        f[size_t(i)] = uint8_t(n >> (8 * i));
    memcpy(f.data() + 4, bytes.data(), bytes.size());
    return f;
}

pid_t start_server(const std::string &dir)
{
    int out[2];
    if (pipe(out) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(ORBIN_SERVER_PATH, ORBIN_SERVER_PATH, "--platform-dir", dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    // The parent must drop its write end. Otherwise a child that exits early would not cause an
    // end of file, and the poll below would wait for the full time.
    close(out[1]);
    char line[512];
    pollfd ready{out[0], POLLIN, 0};
    ssize_t n = poll(&ready, 1, 10000) == 1 ? read(out[0], line, sizeof line - 1) : -1;
    close(out[0]);
    if (n <= 0 || strncmp(line, "orbin-server ready", 18) != 0)
        die("orbin-server did not get ready");
    return pid;
}

} // namespace bench
