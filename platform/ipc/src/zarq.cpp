// Client side of the stand-in service directory: initialisation with its notification, and
// lookups of registered services.
#include "zarq.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>

#include "ipc_state.h"
#include "zarq_files.h"

namespace ipc
{

namespace
{

// Delivers the result of initialisation from a zero-delay timer, and turns registration files into
// heap results that the caller gives back to zarq_free_service_info. zarq_init_v2 sets the
// initialised mark and queues a notification for notify_init; lookups need the mark but do not
// wait for the notification. Registering and unregistering work on the files directly, without the
// mark.
struct PendingInit {
    evm_t *evm;
    zarq_notify_cb_t cb;
    void *ctx;
    zarq_init_status_t status;
};

struct Directory {
    bool initialised = false;
    // A list, because each timer holds the address of its element, which must stay put while
    // others come and go.
    std::list<PendingInit> pending; // notifications not yet delivered
};

Directory &directory()
{
    static Directory d;
    return d;
}

void notify_init(evm_t *, uint64_t, void *ctx)
{
    Directory &d = directory();
    for (auto it = d.pending.begin(); it != d.pending.end(); ++it) {
        if (&*it != ctx)
            continue;
        // Copied and erased before the callback runs, so the callback may start another
        // initialisation; the status it gets points into this local copy.
        PendingInit p = *it;
        d.pending.erase(it);
        p.cb(ZARQ_NOTIFY_IPC_INIT_STATUS, &p.status, p.ctx, 1);
        return;
    }
}

} // namespace

} // namespace ipc

using namespace ipc;

extern "C" {

const char *zarq_platform_dir(void)
{
    const char *dir = getenv("ORBIN_PLATFORM_DIR");
    return dir && dir[0] ? dir : ZARQ_DEFAULT_DIR;
}

const char *zarq_platform_dir_error(void)
{
    return platform_dir_error().c_str();
}

uint32_t zarq_init_v2(evm_t *evm, zarq_notify_cb_t cb, void *ctx)
{
    if (!evm || !cb)
        return ZARQ_ERR_INVALID;
    if (uint32_t code = take_failure(IPC_SIM_ZARQ_INIT))
        return code;
    Directory &d = directory();
    d.initialised = true;
    // The planned status is taken now, not at delivery, and a failing one still leaves the
    // directory initialised.
    PendingInit &p = d.pending.emplace_back(PendingInit{evm, cb, ctx, {take_failure(IPC_SIM_ZARQ_INIT_STATUS)}});
    evm_timer_add(evm, 0, 0, &notify_init, &p);
    return 0;
}

uint32_t zarq_lookup_ipc_service(const uint32_t *service_type, const zarq_service_info_t *query, uint32_t *status,
                                 uint32_t max_results, zarq_service_info_t **results, uint32_t *num_results)
{
    // The terminator is sought within the name field before valid_service_name reads it as a
    // string.
    if (!service_type || *service_type != ZARQ_SERVICE_IPC || !query || !status || max_results == 0 || !results ||
        !num_results || !memchr(query->name, '\0', sizeof query->name) || !valid_service_name(query->name))
        return ZARQ_ERR_INVALID;
    if (!directory().initialised)
        return ZARQ_ERR_NOT_INIT;
    if (uint32_t code = take_failure(IPC_SIM_ZARQ_LOOKUP))
        return code;
    *results = nullptr;
    *num_results = 0;
    *status = ZARQ_ERR_NOT_FOUND;

    std::optional<Registration> reg;
    // A missing platform directory counts as no registration: the call returns 0 and status stays
    // ZARQ_ERR_NOT_FOUND.
    if (uint32_t rc = find_registration(query->name, &reg))
        return rc;
    if (!reg)
        return 0;
    ipc_sim_lookup_answer_t answer = ipc::state().lookup_answer;
    if (answer == IPC_SIM_LOOKUP_NO_RESULT) {
        *status = 0;
        return 0;
    }
    auto *info = static_cast<zarq_service_info_t *>(calloc(1, sizeof(zarq_service_info_t)));
    char *ep = strdup(reg->socket_path.c_str());
    if (!info || !ep) {
        free(info);
        free(ep);
        return ZARQ_ERR_IO;
    }
    info->ep_desc = ep;
    // The length counts the terminator: a path of 11 characters gives 12.
    info->ep_desc_len = answer == IPC_SIM_LOOKUP_NEGATIVE_LENGTH ? -1 : int32_t(reg->socket_path.size() + 1);
    info->owner_pid = reg->pid;
    memcpy(info->name, query->name, sizeof info->name);
    info->ha_role = reg->ha_role;
    *results = info;
    *num_results = 1;
    *status = 0;
    return 0;
}

void zarq_free_service_info(zarq_service_info_t *results, uint32_t num_results)
{
    if (!results)
        return;
    // The count must be the one the lookup returned, as each entry owns its ep_desc.
    for (uint32_t i = 0; i < num_results; ++i)
        free(results[i].ep_desc);
    free(results);
}

uint32_t zarq_register_ipc_service(const char *name, const char *socket_path, uint32_t ha_role)
{
    // A newline would split the socket line of the registration file.
    if (!valid_service_name(name) || !socket_path || !socket_path[0] || strchr(socket_path, '\n'))
        return ZARQ_ERR_INVALID;
    return write_registration(name, Registration{socket_path, ha_role, uint64_t(getpid())});
}

uint32_t zarq_unregister_ipc_service(const char *name)
{
    if (!valid_service_name(name))
        return ZARQ_ERR_INVALID;
    remove_registration(name);
    return 0;
}

} // extern "C"
