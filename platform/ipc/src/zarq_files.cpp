#include "zarq_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zarq.h"

namespace ipc
{

namespace
{

constexpr size_t kMaxRegistrationSize = 4096;

std::string registration_file(const std::string &service)
{
    return platform_path(service + ".service");
}

bool make_dirs(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || !make_dirs(path.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool valid_service_name(const char *name)
{
    if (!name || !name[0] || name[0] == '.')
        return false;
    size_t len = strnlen(name, 256);
    if (len > 255)
        return false;
    for (size_t i = 0; i < len; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::string platform_path(const std::string &file)
{
    return std::string(zarq_platform_dir()) + "/" + file;
}

bool make_platform_dir()
{
    struct stat st;
    std::string dir = zarq_platform_dir();
    if (!make_dirs(dir))
        return false;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Registration> read_registration(const std::string &service)
{
    std::ifstream in(registration_file(service));
    if (!in)
        return std::nullopt;
    std::string text(kMaxRegistrationSize, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));

    Registration reg;
    bool have_socket = false, have_role = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string key = line.substr(0, space), value = line.substr(space + 1);
        char *end = nullptr;
        errno = 0;
        if (key == "socket" && !value.empty()) {
            reg.socket_path = value;
            have_socket = true;
        } else if (key == "role") {
            unsigned long role = strtoul(value.c_str(), &end, 10);
            have_role = !value.empty() && *end == '\0' && errno == 0 && role <= UINT32_MAX;
            reg.ha_role = uint32_t(role);
        } else if (key == "pid") {
            reg.pid = strtoull(value.c_str(), &end, 10);
        }
    }
    if (!have_socket || !have_role)
        return std::nullopt;
    return reg;
}

bool write_registration(const std::string &service, const Registration &reg)
{
    if (reg.socket_path.empty() || reg.socket_path.find('\n') != std::string::npos || !make_platform_dir())
        return false;
    std::string file = registration_file(service);
    std::string tmp = platform_path("." + service + "." + std::to_string(getpid()) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "socket " << reg.socket_path << "\nrole " << reg.ha_role << "\npid " << reg.pid << "\n";
        if (!out.flush()) {
            unlink(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void remove_registration(const std::string &service)
{
    unlink(registration_file(service).c_str());
}

} // namespace ipc
