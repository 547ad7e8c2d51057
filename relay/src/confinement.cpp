/*
 * Resolves the user and group for the relay's child from the system's user and group databases. A
 * given name must exist; without one the choice falls from the relay's own user to nobody, and
 * only a missing entry moves it on, while a failed look-up ends it. An identity is returned
 * without an error only after it has passed the root check.
 */
#include "confinement.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "log.hpp"

namespace nsferry
{

namespace
{

// Runs one of the reentrant name look-ups (other threads may be looking names up too) and
// gives what lookup makes of the entry; no value when the name is unknown.
template <typename Entry, typename T>
Result<std::optional<T>> lookUp(int (*lookup)(const char *, Entry *, char *, size_t, Entry **), const std::string &name,
                                T (*take)(const Entry &))
{
    std::vector<char> buffer(1024);
    Entry entry{};
    Entry *found = nullptr;
    int err;
    // ERANGE means the entry's strings did not fit, so the call is repeated with 2048 bytes, then
    // 4096, and so on.
    while ((err = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0)
        return {{}, Error::fromErrno("looking up '" + name + "'", err)};
    if (!found)
        return {};
    // take must copy the strings it needs: the entry's pointers lead into buffer, which is gone
    // after the return.
    return {take(entry), {}};
}

Result<std::optional<RelayIdentity>> user(const std::string &name)
{
    return lookUp<passwd, RelayIdentity>(getpwnam_r, name, [](const passwd &entry) {
        return RelayIdentity{entry.pw_name, entry.pw_uid, entry.pw_gid};
    });
}

Result<std::optional<gid_t>> group(const std::string &name)
{
    return lookUp<struct group, gid_t>(getgrnam_r, name, [](const struct group &entry) { return entry.gr_gid; });
}

// The relay never runs with root's rights: neither root's user id nor its group.
Error refuseRoot(const RelayIdentity &identity)
{
    if (identity.uid == 0)
        return Error::platform("relay user '" + identity.user + "' has uid 0: name an unprivileged user");
    if (identity.gid == 0)
        return Error::platform("relay user '" + identity.user + "' has gid 0: name a user outside root's group");
    return {};
}

} // namespace

Result<RelayIdentity> findRelayIdentity(const std::string &name)
{
    if (!name.empty()) {
        auto given = user(name);
        if (!given.err && !given.value)
            given.err = Error::platform("unknown relay user '" + name + "'");
        if (!given.err)
            given.err = refuseRoot(*given.value);
        // A refused user comes back with both its identity and the error, so callers must test err
        // before using the value.
        return {given.value.value_or(RelayIdentity{}), given.err};
    }
    auto own = user(relayUserName);
    if (!own.err && own.value)
        own.err = refuseRoot(*own.value);
    if (own.err || own.value)
        return {own.value.value_or(RelayIdentity{}), own.err};
    auto nobody = user("nobody");
    if (!nobody.err && !nobody.value)
        nobody.err = Error::platform(std::string("neither '") + relayUserName +
                                     "' nor 'nobody' is a user: name one with --relay-user");
    if (nobody.err)
        return {{}, nobody.err};
    auto nogroup = group("nogroup");
    if (nogroup.err)
        return {{}, nogroup.err};
    RelayIdentity identity = *nobody.value;
    // Without a group nogroup, nobody keeps its primary group. The root check comes after this
    // line so that it judges the group finally chosen.
    identity.gid = nogroup.value.value_or(identity.gid);
    if (Error err = refuseRoot(identity))
        return {{}, err};
    logging::info("No user '%s': the relay runs as 'nobody' (uid %u, gid %u)", relayUserName,
                  static_cast<unsigned>(identity.uid), static_cast<unsigned>(identity.gid));
    return {identity, {}};
}

} // namespace nsferry
