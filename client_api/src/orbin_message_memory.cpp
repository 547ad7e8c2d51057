#include "orbin_message_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orbin_util.h"

namespace
{

// Buffers grow in whole steps, so that messages of about the same size (an answer is a few
// bytes longer than its request) fit the same one.
constexpr size_t kGrowStep = 64 * 1024;

// Grows *buf (of *size bytes; its contents are not kept) to hold at least need bytes; false
// without memory (*buf is then NULL).
bool message_memory_grow(uint8_t **buf, size_t *size, size_t need)
{
    if (*buf != nullptr && need <= *size)
        return true;
    // Rounded up to the next whole step, unless that would wrap (near SIZE_MAX on a 32-bit
    // target, where the peer's 4-byte frame length reaches it): then exactly need, which the
    // allocation refuses.
    size_t want = need > SIZE_MAX - kGrowStep ? need : need / kGrowStep * kGrowStep + kGrowStep;
    free(*buf); // the contents need not survive: no copy
    *buf = static_cast<uint8_t *>(malloc(want));
    *size = *buf != nullptr ? want : 0;
    return *buf != nullptr;
}

// Frees *buf and sets it and *size to 0.
void message_memory_free(uint8_t **buf, size_t *size)
{
    free(*buf);
    *buf = nullptr;
    *size = 0;
}

// One kept buffer: busy while a message holds it; freed when that message is done if its
// connection closed meanwhile.
struct Kept {
    uint8_t *buf = nullptr;
    size_t size = 0;
    bool busy = false;
    bool free_when_done = false;

    // The buffer grown to need bytes and marked busy, or NULL when busy or without memory.
    uint8_t *take(size_t need)
    {
        if (busy || !message_memory_grow(&buf, &size, need))
            return nullptr;
        busy = true;
        return buf;
    }
    // True when block was this buffer (now free again).
    bool give_back(const void *block)
    {
        if (block == nullptr || block != buf)
            return false;
        busy = false;
        if (free_when_done)
            release();
        return true;
    }
    void release()
    {
        if (busy) {
            free_when_done = true;
            return;
        }
        message_memory_free(&buf, &size);
        free_when_done = false;
    }
};

// The process's buffers (one client per process).
Kept g_send, g_receive, g_strings;

} // namespace

uint8_t *comms_send_memory(size_t size)
{
    if (uint8_t *buf = g_send.take(size))
        return buf;
    return static_cast<uint8_t *>(util_infalloc_unfilled(size, nullptr));
}

void comms_release_send_memory(const orbin_comms_end_point_t *ep, uint8_t *data)
{
    if (!g_send.give_back(data))
        free(data);
    else if (ep->conn_hdl == 0)
        g_send.release(); // nothing kept without a connection
}

void *comms_receive_memory(size_t size)
{
    if (uint8_t *buf = g_receive.take(size))
        return memset(buf, 0, size); // zero-filled, as fresh memory would be
    return calloc(1, size != 0 ? size : 1);
}

void comms_release_receive_memory(const orbin_comms_end_point_t *ep, void *ptr)
{
    if (!g_receive.give_back(ptr))
        free(ptr);
    else if (ep->conn_hdl == 0)
        g_receive.release();
}

void comms_free_memory(void)
{
    g_send.release();
    g_receive.release();
}

uint8_t *strings_memory_take(size_t size, size_t *size_out)
{
    if (uint8_t *buf = g_strings.take(size)) {
        *size_out = g_strings.size;
        return buf;
    }
    auto *own = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    *size_out = own != nullptr ? size : 0;
    return own;
}

void strings_memory_release(uint8_t *block)
{
    if (!g_strings.give_back(block))
        free(block);
}

void strings_memory_free(void)
{
    g_strings.release();
}
