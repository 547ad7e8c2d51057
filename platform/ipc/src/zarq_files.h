// Registration files of the stand-in service directory, shared with the IPC server.
//
// The platform directory belongs to one user: every file in it is trusted only when the
// directory is a real directory of the calling user (root's for root), not writable by group
// or others, and only files of that owner are read. A registration file is written to a new
// temporary file and renamed into place, so that nothing planted in the directory is followed.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ipc
{

struct Registration {
    std::string socket_path;
    uint32_t ha_role = 0;
    uint64_t pid = 0; // 1 to the largest pid_t
};

// 1 to 255 characters of [A-Za-z0-9_.-], not starting with a dot: safe as a file name.
bool valid_service_name(const char *name);

// <platform dir>/<file>.
std::string platform_path(const std::string &file);

// Creates the platform directory (0700) when missing and checks it. 0, or ZARQ_ERR_UNSAFE_DIR /
// ZARQ_ERR_IO with the reason in platform_dir_error().
uint32_t make_platform_dir();

// Why the platform directory was last refused: it names the directory and what is wrong.
const std::string &platform_dir_error();

// The service's registration into *reg (absent when there is none, or when its file fails a
// check). 0, or the code of a platform directory that cannot be trusted.
uint32_t find_registration(const std::string &service, std::optional<Registration> *reg);
// The same, with an untrusted directory taken as no registration.
std::optional<Registration> read_registration(const std::string &service);
// 0, ZARQ_ERR_UNSAFE_DIR or ZARQ_ERR_IO.
uint32_t write_registration(const std::string &service, const Registration &reg);
void remove_registration(const std::string &service);

// Binds fd to addr with the socket file readable and writable by its owner only, whatever
// the umask. bind()'s result.
int bind_socket_file(int fd, const sockaddr_un &addr);

} // namespace ipc
