// IPC buffers: memory handed out by ipc_get_buffer_v2 for small sends, and received
// messages lent to the application during their event.
#include <cstdlib>

#include "ipc.h"
#include "ipc_state.h"

namespace ipc
{

// Registers the bytes in place, without a copy and marked as not owned: ipc_get_buffer_datap finds
// them, while ipc_release_buffer and ipc_send_v2 refuse the handle.
ipc_buf_hdl_t lend_buffer(const uint8_t *data, size_t len)
{
    State &s = state();
    ipc_buf_hdl_t hdl = s.next_buffer++;
    s.buffers.emplace(hdl, Buffer{const_cast<uint8_t *>(data), len, false});
    return hdl;
}

// Drops the table entry alone; the bytes stay with whoever lent them.
void forget_buffer(ipc_buf_hdl_t buf_hdl)
{
    state().buffers.erase(buf_hdl);
}

} // namespace ipc

using namespace ipc;

extern "C" {

uint32_t ipc_get_buffer_v2(uint32_t len, ipc_buf_hdl_t *buf_hdl, void **datap)
{
    if (!buf_hdl || !datap || len > IPC_MAX_MSG_SIZE)
        return IPC_ERR_INVALID;
    // malloc(0) may return null, which would pass for exhausted memory, so a zero length takes one
    // byte.
    auto *data = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!data)
        return IPC_ERR_NO_BUFFER;
    State &s = state();
    ipc_buf_hdl_t hdl = s.next_buffer++;
    s.buffers.emplace(hdl, Buffer{data, len, true});
    ++s.stats.buffers_live;
    *buf_hdl = hdl;
    *datap = data;
    return 0;
}

// Call it once the send is over: ipc_send_v2 queues pointers into this memory, not a copy.
uint32_t ipc_release_buffer(uint32_t unsent_len, ipc_buf_hdl_t buf_hdl)
{
    State &s = state();
    auto it = s.buffers.find(buf_hdl);
    // Lent bytes may lie inside the stream's read area, where free() would corrupt the heap.
    if (it == s.buffers.end() || !it->second.owned)
        return IPC_ERR_NO_BUFFER;
    free(it->second.data);
    s.buffers.erase(it);
    --s.stats.buffers_live;
    s.stats.unsent_bytes += unsent_len;
    return 0;
}

uint32_t ipc_get_buffer_datap(ipc_buf_hdl_t buf_hdl, void **datap)
{
    if (!datap)
        return IPC_ERR_INVALID;
    State &s = state();
    auto it = s.buffers.find(buf_hdl);
    if (it == s.buffers.end())
        return IPC_ERR_NO_BUFFER;
    *datap = it->second.data;
    return 0;
}

} // extern "C"
