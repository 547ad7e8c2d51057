// The native callbacks _tvcl gives the broker library. Each takes the interpreter lock, finds
// the client through the module global ctx, and reports an exception it raises as unraisable
// (it is cleared, never left pending for the code that dispatches the event manager).
#pragma once

#include <cstdint>

#include "tv_client.h"

namespace tvcl
{

// Init parameters carrying the seven callbacks.
tv_client_init_params_type broker_params(uint32_t client_id, evm_t *evm);

} // namespace tvcl
