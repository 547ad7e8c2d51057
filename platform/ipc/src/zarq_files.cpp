#include "zarq_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <utility>

#include "zarq.h"

namespace ipc
{

namespace
{

constexpr size_t kMaxRegistrationSize = 4096;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kRegistrationMode = 0600;
constexpr mode_t kSocketFileMode = 0600;
constexpr int kTempAttempts = 16;

std::string g_dir_error;

class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, for the result (a write error can show only here).
    int close_now() { return close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// The platform directory once checked: an open descriptor (every file is reached through it,
// so a later swap of the path changes nothing) and its owner.
struct TrustedDir {
    Fd fd;
    uid_t owner = 0;
};

std::string service_file(const std::string &service)
{
    return service + ".service";
}

std::string octal(mode_t mode)
{
    std::ostringstream out;
    out << '0' << std::oct << (mode & 07777);
    return out.str();
}

uint32_t refuse(uint32_t code, const std::string &problem)
{
    g_dir_error = "platform directory " + std::string(zarq_platform_dir()) + " " + problem;
    if (code == ZARQ_ERR_UNSAFE_DIR)
        g_dir_error += "; set ORBIN_PLATFORM_DIR to a private directory of your own (mode 0700)";
    return code;
}

bool make_dirs(const std::string &path)
{
    if (mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || !make_dirs(path.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST;
}

int open_dir(const std::string &dir)
{
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why the directory could not be opened: the path itself as lstat sees it, or errno.
uint32_t refuse_unopened(const std::string &dir, int err)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return refuse(ZARQ_ERR_UNSAFE_DIR, "is a symbolic link, not a real directory");
    if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return refuse(ZARQ_ERR_UNSAFE_DIR, "is not a directory");
    return refuse(ZARQ_ERR_IO, std::string("cannot be opened: ") + strerror(err));
}

// Opens the platform directory, creating it when asked, and checks that it belongs to this
// user alone. 0 with *out; ZARQ_ERR_NOT_FOUND when it is missing and was not to be created;
// otherwise a refusal with its reason in g_dir_error.
uint32_t open_platform_dir(bool create, TrustedDir *out)
{
    std::string dir = zarq_platform_dir();
    Fd fd(open_dir(dir));
    if (fd.get() < 0 && errno == ENOENT) {
        if (!create)
            return ZARQ_ERR_NOT_FOUND;
        if (!make_dirs(dir))
            return refuse(ZARQ_ERR_IO, std::string("cannot be created: ") + strerror(errno));
        fd = Fd(open_dir(dir));
    }
    if (fd.get() < 0)
        return refuse_unopened(dir, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return refuse(ZARQ_ERR_IO, std::string("cannot be examined: ") + strerror(errno));
    if (st.st_uid != geteuid())
        return refuse(ZARQ_ERR_UNSAFE_DIR, "is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                                               std::to_string(geteuid()) + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(ZARQ_ERR_UNSAFE_DIR, "is writable by group or others (mode " + octal(st.st_mode) + ")");
    out->fd = std::move(fd);
    out->owner = st.st_uid;
    return 0;
}

// A decimal number from min to max, nothing else.
bool parse_number(const std::string &text, uint64_t min, uint64_t max, uint64_t *out)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// The three lines of a registration; a record missing one, or with a value out of range, is none.
std::optional<Registration> parse_registration(const std::string &text)
{
    Registration reg;
    uint64_t role = 0;
    bool have_socket = false, have_role = false, have_pid = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "socket" && !value.empty()) {
            reg.socket_path = value;
            have_socket = true;
        } else if (key == "role") {
            have_role = parse_number(value, 0, std::numeric_limits<uint32_t>::max(), &role);
        } else if (key == "pid") {
            have_pid = parse_number(value, 1, uint64_t(std::numeric_limits<pid_t>::max()), &reg.pid);
        }
    }
    if (!have_socket || !have_role || !have_pid)
        return std::nullopt;
    reg.ha_role = uint32_t(role);
    return reg;
}

// Only a regular file of the directory's owner is read; opening never follows a symlink nor
// waits for a writer (a FIFO).
std::optional<Registration> read_registration_file(const TrustedDir &dir, const std::string &service)
{
    Fd fd(openat(dir.fd.get(), service_file(service).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != dir.owner)
        return std::nullopt;
    std::string text(kMaxRegistrationSize, '\0');
    ssize_t n;
    do {
        n = read(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::nullopt;
    text.resize(size_t(n));
    return parse_registration(text);
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A new file that did not exist before under a name that nobody could guess: *name and its fd.
Fd create_temp(const TrustedDir &dir, const std::string &service, std::string *name)
{
    std::random_device random;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        *name = "." + service + "." + std::to_string(getpid()) + "." + std::to_string(random()) + ".tmp";
        Fd fd(openat(dir.fd.get(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kRegistrationMode));
        if (fd.get() >= 0 || errno != EEXIST)
            return fd;
    }
    return Fd();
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

uint32_t make_platform_dir()
{
    TrustedDir dir;
    return open_platform_dir(true, &dir);
}

const std::string &platform_dir_error()
{
    return g_dir_error;
}

uint32_t find_registration(const std::string &service, std::optional<Registration> *reg)
{
    reg->reset();
    TrustedDir dir;
    uint32_t rc = open_platform_dir(false, &dir);
    if (rc == ZARQ_ERR_NOT_FOUND)
        return 0;
    if (rc == 0)
        *reg = read_registration_file(dir, service);
    return rc;
}

std::optional<Registration> read_registration(const std::string &service)
{
    std::optional<Registration> reg;
    find_registration(service, &reg);
    return reg;
}

uint32_t write_registration(const std::string &service, const Registration &reg)
{
    if (reg.socket_path.empty() || reg.socket_path.find('\n') != std::string::npos)
        return ZARQ_ERR_INVALID;
    TrustedDir dir;
    if (uint32_t rc = open_platform_dir(true, &dir))
        return rc;
    std::string tmp;
    Fd fd = create_temp(dir, service, &tmp);
    if (fd.get() < 0)
        return ZARQ_ERR_IO;
    std::string text = "socket " + reg.socket_path + "\nrole " + std::to_string(reg.ha_role) + "\npid " +
                       std::to_string(reg.pid) + "\n";
    bool ok = write_all(fd.get(), text) && fd.close_now() == 0;
    if (!ok || renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), service_file(service).c_str()) != 0) {
        unlinkat(dir.fd.get(), tmp.c_str(), 0);
        return ZARQ_ERR_IO;
    }
    return 0;
}

void remove_registration(const std::string &service)
{
    TrustedDir dir;
    if (open_platform_dir(false, &dir) == 0)
        unlinkat(dir.fd.get(), service_file(service).c_str(), 0);
}

int bind_socket_file(int fd, const sockaddr_un &addr)
{
    // Linux gives a new socket file the mode of the socket itself, less the umask: set that
    // first, so that the file is never wider than owner-only, then make it exactly that.
    if (fchmod(fd, kSocketFileMode) != 0 || bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    return chmod(addr.sun_path, kSocketFileMode);
}

} // namespace ipc
