// Registration files of the stand-in service directory, shared with the IPC server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ipc
{

struct Registration {
    std::string socket_path;
    uint32_t ha_role = 0;
    uint64_t pid = 0;
};

// 1 to 255 characters of [A-Za-z0-9_.-], not starting with a dot: safe as a file name.
bool valid_service_name(const char *name);

// <platform dir>/<file>.
std::string platform_path(const std::string &file);

// Creates the platform directory when missing. false when it cannot be used.
bool make_platform_dir();

std::optional<Registration> read_registration(const std::string &service);
bool write_registration(const std::string &service, const Registration &reg);
void remove_registration(const std::string &service);

} // namespace ipc
