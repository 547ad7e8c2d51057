#include "orbin_message_memory.h"

#include <cstdlib>
#include <cstring>

#include "orbin_assert.h"
#include "orbin_util.h"

namespace
{

// Buffers grow in whole steps, so that messages of about the same size (an answer is a few
// bytes longer than its request) fit the same one.
constexpr size_t kGrowStep = 64 * 1024;

} // namespace

bool message_memory_grow(uint8_t **buf, size_t *size, size_t need)
{
    if (*buf != nullptr && need <= *size)
        return true;
    size_t want = need / kGrowStep * kGrowStep + kGrowStep;
    free(*buf); // the contents need not survive: no copy
    *buf = static_cast<uint8_t *>(malloc(want));
    *size = *buf != nullptr ? want : 0;
    return *buf != nullptr;
}

void message_memory_free(uint8_t **buf, size_t *size)
{
    free(*buf);
    *buf = nullptr;
    *size = 0;
}

uint8_t *comms_send_memory(orbin_comms_end_point_t *ep, size_t size)
{
    if (ep->send_buf_busy)
        return static_cast<uint8_t *>(util_infalloc_unfilled(size, nullptr));
    ORBIN_ASSERT(message_memory_grow(&ep->send_buf, &ep->send_buf_size, size));
    ep->send_buf_busy = 1;
    return ep->send_buf;
}

void comms_release_send_memory(orbin_comms_end_point_t *ep, uint8_t *data)
{
    if (data != nullptr && data == ep->send_buf)
        ep->send_buf_busy = 0;
    else
        free(data);
}

void *comms_receive_memory(orbin_comms_end_point_t *ep, size_t size)
{
    if (!ep->recv_buf_busy && message_memory_grow(&ep->recv_buf, &ep->recv_buf_size, size)) {
        ep->recv_buf_busy = 1;
        return memset(ep->recv_buf, 0, size); // zero-filled, as fresh memory would be
    }
    return calloc(1, size != 0 ? size : 1);
}

void comms_release_receive_memory(orbin_comms_end_point_t *ep, void *ptr)
{
    if (ptr != nullptr && ptr == ep->recv_buf)
        ep->recv_buf_busy = 0;
    else
        free(ptr);
}

void comms_free_memory(orbin_comms_end_point_t *ep)
{
    if (!ep->send_buf_busy)
        message_memory_free(&ep->send_buf, &ep->send_buf_size);
    if (!ep->recv_buf_busy)
        message_memory_free(&ep->recv_buf, &ep->recv_buf_size);
}
