// Memory for large messages, and its one policy. The library keeps three buffers, process-wide
// and out of every public record: one that sends are encoded into, one that received messages
// are read into, and one for the strings of the received message being delivered. Each is
// kept from one message to the next, grown as messages need, and given back when the
// connection closes. A buffer serves one message at a time and is busy from when a message
// takes it until that message is done with it (a send until its status, a received message
// until the IPC library releases it, a delivered message's strings until its callback
// returns). A message that finds it busy (a send or a delivery made from inside a callback,
// one that arrives during a close) gets memory of its own, released with it; a busy buffer is
// neither reused, grown nor freed, and one whose connection closed meanwhile is freed when
// its message is done. So a stream of large messages takes no fresh pages in the library,
// and a record handed to a callback stays intact until the callback returns, whatever the
// callback dispatches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbin_api_comms.h"

// size bytes to encode a send into: the send buffer when it is free, else memory of its own.
// Released with comms_release_send_memory (the transport does that for what it takes).
uint8_t *comms_send_memory(size_t size);
void comms_release_send_memory(const orbin_comms_end_point_t *ep, uint8_t *data);

// size zero-filled bytes for the IPC library to read a received message into; NULL without
// memory (the size is the peer's choice). Released with comms_release_receive_memory.
void *comms_receive_memory(size_t size);
void comms_release_receive_memory(const orbin_comms_end_point_t *ep, void *ptr);

// Gives the buffers back that no message holds (ep's connection closed); a busy one goes when
// its message releases it.
void comms_free_memory(void);

// At least size bytes for the strings of one delivered message (size 0 included): the strings
// buffer when it is free, else memory of its own; NULL without memory. *size_out is what the
// block holds. Released with strings_memory_release once the delivery is done.
uint8_t *strings_memory_take(size_t size, size_t *size_out);
void strings_memory_release(uint8_t *block);
// The connection closed: the strings buffer goes now, or when the delivery holding it ends.
void strings_memory_free(void);
