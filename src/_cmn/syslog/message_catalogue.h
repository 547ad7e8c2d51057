// The manager's catalogue of system messages, described once. Records, exported record getters
// and Python functions are all generated from ORBIN_SYSLOG_CATALOGUE.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// X(function name, index, severity, flags, mnemonic, format text, parameters...)
//   flags: kEnc (the Python function is wrapped by _str_to_bytes), kAlarm (raised with an alarm
//   state); parameters: TEXT(name), U16(name), U32(name), in the order of the Python arguments.
#define ORBIN_SYSLOG_CATALOGUE(X)                                                                                      \
    X(docker_daemon_unreachable, 16, 2, kPlain, "DOCKER_DAEMON_UNREACHABLE", "Unable to connect to docker daemon.")    \
    X(docker_daemon_started, 10, 6, kPlain, "DOCKER_DAEMON_STARTED", "Docker daemon started.")                         \
    X(docker_daemon_stopped, 14, 6, kPlain, "DOCKER_DAEMON_STOPPED", "Docker daemon stopped.")                         \
    X(docker_rm_failed, 19, 3, kEnc, "DOCKER_RM_FAILED", "Unable to remove docker container, %s: %s", TEXT(name),      \
      TEXT(err))                                                                                                       \
    X(docker_rmi_failed, 20, 3, kEnc, "DOCKER_RMI_FAILED", "Unable to remove docker image, %s: %s", TEXT(name),        \
      TEXT(err))                                                                                                       \
    X(conflicting_container_remove, 4, 4, kEnc, "CONFLICTING_CONTAINER_REMOVE", "Removing conflicting container, %s",  \
      TEXT(name))                                                                                                      \
    X(app_activate_failed, 0, 3, kEnc, "APP_ACTIVATE_FAILED", "Application activate failed for application %s: %s",    \
      TEXT(name), TEXT(err))                                                                                           \
    X(app_recovery_failed, 3, 3, kEnc, "APP_RECOVERY_FAILED", "Application recovery failed for application %s: %s",    \
      TEXT(name), TEXT(err))                                                                                           \
    X(app_cleanup_failed, 1, 3, kEnc, "APP_CLEANUP_FAILED",                                                            \
      "Unable to cleanup an application, %s, running on the old active prior to switchover: %s", TEXT(name),           \
      TEXT(err))                                                                                                       \
    X(daemon_recovery_failed, 8, 3, kEnc, "DAEMON_RECOVERY_FAILED",                                                    \
      "Process script recovery failed for application %s: %s", TEXT(name), TEXT(err))                                  \
    X(daemon_op_timeout, 7, 3, kEnc, "DAEMON_OP_TIMEOUT", "Process script %s operation timed out for application %s",  \
      TEXT(operation), TEXT(name))                                                                                     \
    X(daemon_deactivate_failed, 5, 3, kEnc, "DAEMON_DEACTIVATE_FAILED",                                                \
      "Process script deactivation failed for application %s: %s", TEXT(name), TEXT(err))                              \
    X(daemon_execution_aborted, 6, 3, kEnc, "DAEMON_EXECUTION_ABORTED",                                                \
      "Active execution aborted by Script Agent. Deactivating process-script %s", TEXT(name))                          \
    X(daemon_script_not_found, 9, 3, kEnc, "DAEMON_SCRIPT_NOT_FOUND", "Script %s not found in scriptdb.", TEXT(name))  \
    X(rsync_failed, 29, 2, kEnc | kAlarm, "RSYNC_FAILED", "Rsync failed to standby node alarm %s", U32(state),         \
      TEXT(msg_context), TEXT(flag))                                                                                   \
    X(relay_activate_failed, 24, 3, kEnc, "RELAY_ACTIVATE_FAILED", "Relay activate failed for application %s: %s",     \
      TEXT(name), TEXT(err))                                                                                           \
    X(relay_recovery_failed, 26, 3, kEnc, "RELAY_RECOVERY_FAILED", "Relay recovery failed for application %s: %s",     \
      TEXT(name), TEXT(err))                                                                                           \
    X(relay_cleanup_failed, 25, 3, kEnc, "RELAY_CLEANUP_FAILED",                                                       \
      "Unable to cleanup relay, %s, running on the old active prior to switchover: %s", TEXT(name), TEXT(err))         \
    X(install_failed, 21, 3, kPlain, "INSTALL_FAILED", "Failed to install rpm %s on %s RP", TEXT(rpm), TEXT(node))     \
    X(uninstall_failed, 30, 3, kEnc, "UNINSTALL_FAILED", "Failed to uninstall rpm %s on %s RP", TEXT(package),         \
      TEXT(node))                                                                                                      \
    X(rpm_unsigned, 28, 4, kEnc, "RPM_UNSIGNED", "Installing an unsigned rpm, %s", TEXT(rpm))                          \
    X(rpm_sig_check_failed, 27, 4, kEnc, "RPM_SIG_CHECK_FAILED", "Could not verify signature for rpm %s", TEXT(rpm))   \
    X(docker_daemon_start_failed, 11, 2, kPlain, "DOCKER_DAEMON_START_FAILED", "Unable to start Docker daemon.")       \
    X(docker_daemon_start_timeout, 12, 2, kPlain, "DOCKER_DAEMON_START_TIMEOUT",                                       \
      "Docker daemon start operation timed out.")                                                                      \
    X(docker_daemon_stop_failed, 13, 2, kPlain, "DOCKER_DAEMON_STOP_FAILED", "Unable to stop Docker daemon.")          \
    X(docker_daemon_stop_timeout, 15, 2, kPlain, "DOCKER_DAEMON_STOP_TIMEOUT",                                         \
      "Docker daemon stop operation timed out.")                                                                       \
    X(docker_daemon_vrf_wait_timeout, 17, 2, kPlain, "DOCKER_DAEMON_VRF_WAIT_TIMEOUT",                                 \
      "One or more configured VRFs took too long to be up and ready. Docker daemon will be started anyway.")           \
    X(makedirs_failed, 22, 2, kPlain, "MAKEDIRS_FAILED", "Unable to create directories.")                              \
    X(docker_load_failed, 18, 3, kEnc, "DOCKER_LOAD_FAILED",                                                           \
      "Current disk usage is more than %s%, therefore Docker Load is not supported.", TEXT(disk_limit))                \
    X(orbin_init_failed, 2, 3, kPlain, "ORBIN_INIT_FAILED", "Initializing orbin failed.")                              \
    X(port_registration_failed, 23, 3, kEnc, "PORT_REGISTRATION_FAILED",                                               \
      "Port registration with travin failed for port %d , error %s", U16(port), TEXT(err))

namespace orbin::syslog
{

// Decides how convert() checks an argument and which type describe() names in the docstring. U16
// and U32 differ in the width they are converted to, but both reach tamo_errmsg() as unsigned int,
// while Text travels as a char pointer.
enum class Kind : uint8_t { Text, U16, U32 };

// One Python argument of a message. The order of an entry's parameters is both the positional
// order in Python and the order in which the values follow the severity in the tamo_errmsg() call,
// so swapping two of them changes both at once.
struct Param {
    // The spelling of the macro argument in the catalogue. bind_arguments() compares keyword names
    // with it, and errors and docstrings show it.
    const char *name;
    Kind kind;
};

// Single bits, so that an entry can combine them: rsync_failed has kEnc | kAlarm, which is 1 | 2 =
// 3. The enum is unscoped, so the combined value converts to the unsigned flags field without a
// cast.
enum Flags : unsigned { kPlain = 0, kEnc = 1u << 0, kAlarm = 1u << 1 };

// Reached by rsync_failed, which has three parameters. It sizes the argument arrays of the Python
// module and also ends the recursion of send() there.
constexpr size_t kMaxParams = 3;

// The compile-time form of one catalogue entry. Its pointers refer to string literals, so a copy
// of a Message stays valid for the whole run.
struct Message {
    // Also the name of the Python function and part of the exported getter's symbol, so renaming
    // an entry changes both interfaces.
    const char *name;
    // Goes into the low 16 bits of the record's message code. It is independent of the catalogue
    // position: docker_daemon_unreachable stands at position 0 but has index 16.
    uint16_t index;
    // Read twice: record_for() shifts it into the record's attributes, and raise_message() passes
    // it to tamo_errmsg(). Having one field keeps the two equal.
    uint8_t severity;
    unsigned flags;
    const char *mnemonic;
    const char *text;
    // Slots from param_count on are zeroed: their name is null and their kind reads as Text, the
    // enumerator with value 0. Loops must therefore stop at param_count, not at the array's size.
    // docker_rm_failed fills slots 0 and 1 and leaves slot 2 empty.
    std::array<Param, kMaxParams> params;
    size_t param_count;
};

// Collects the Param values of one entry and takes param_count from the length of the pack, so the
// count cannot drift from the list. port_registration_failed passes two and gets 2;
// docker_daemon_started passes none and gets 0.
template <class... P>
constexpr Message make_message(const char *name, uint16_t index, uint8_t severity, unsigned flags, const char *mnemonic,
                               const char *text, P... params)
{
    // A fourth parameter in an entry stops the build here; the arrays sized by kMaxParams have no
    // room for it.
    static_assert(sizeof...(P) <= kMaxParams);
    return Message{name, index, severity, flags, mnemonic, text, {params...}, sizeof...(P)};
}

// TEXT(err) becomes Param{"err", Kind::Text}. The macros can be defined after the catalogue
// because its body is expanded only where ORBIN_SYSLOG_CATALOGUE is used. They are undefined again
// below, so any later expansion of the catalogue has to drop the parameter list, as the getter
// macros do.
#define TEXT(n)                                                                                                        \
    Param                                                                                                              \
    {                                                                                                                  \
#n, Kind::Text                                                                                                 \
    }
// The value is converted as uint16_t, so 65535 is the largest number a parameter of this kind can
// carry.
#define U16(n)                                                                                                         \
    Param                                                                                                              \
    {                                                                                                                  \
#n, Kind::U16                                                                                                  \
    }
// The value is converted as uint32_t; in the catalogue only the state of rsync_failed uses it.
#define U32(n)                                                                                                         \
    Param                                                                                                              \
    {                                                                                                                  \
#n, Kind::U32                                                                                                  \
    }

// Position of each message in the catalogue (the order of definition).
enum Position : size_t {
// Keeps the name and discards the other fields. The comma after each enumerator lets kMessageCount
// follow the last one.
#define ORBIN_SYSLOG_POSITION(name, ...) pos_##name,
    // Numbering starts at 0, so pos_docker_daemon_unreachable is 0, pos_docker_daemon_started is
    // 1, and kMessageCount, coming after the last entry, equals the number of entries.
    ORBIN_SYSLOG_CATALOGUE(ORBIN_SYSLOG_POSITION)
#undef ORBIN_SYSLOG_POSITION
        kMessageCount
};

// Expanded from the same list as Position, so kMessages[pos_x] is the message x. __VA_OPT__ writes
// the comma before the parameters only when an entry has some; without it, the call for
// docker_daemon_started would end in a stray comma.
inline constexpr Message kMessages[kMessageCount] = {
#define ORBIN_SYSLOG_MESSAGE(name, index, severity, flags, mnemonic, text, ...)                                        \
    make_message(#name, index, severity, flags, mnemonic, text __VA_OPT__(, ) __VA_ARGS__),
    ORBIN_SYSLOG_CATALOGUE(ORBIN_SYSLOG_MESSAGE)
#undef ORBIN_SYSLOG_MESSAGE
};

#undef TEXT
#undef U16
#undef U32

// Adding or removing an entry means changing this number as well. Only the count is checked: the
// entries now use each index from 0 to 30 once, and nothing here would notice a new entry that
// repeats one.
static_assert(kMessageCount == 31);

} // namespace orbin::syslog
