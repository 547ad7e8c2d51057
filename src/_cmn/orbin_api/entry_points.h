// The two native entry points that the client library calls: notif_cb for notifications and
// resp_cb for responses. Each takes the interpreter lock and reaches its client through the
// callback context (a _ClientCallbackCtx) that init() handed to the library.
#pragma once

#include <Python.h>

#include "orbin_async_api.h"

namespace orbin_api
{

// The library's initialisation parameters: the event manager, both entry points, and ctx as
// the context of each.
orbin_init_params_t library_init_params(evm_t *evm, PyObject *ctx);

} // namespace orbin_api
