// Memory for large messages, and its one policy: it belongs to the record whose messages use
// it, which keeps it from one message to the next, grows it as they need and gives it back
// when its connection closes. The end point keeps one buffer that sends are encoded into and
// one that received messages are read into (orbin_comms_end_point_t); the client keeps one for
// the strings of the received message it delivers (orbin_client_t). A buffer serves one
// message at a time: a message that finds it busy gets memory of its own, released with it.
// So a stream of large messages takes no fresh pages in the library, whatever the application
// keeps of its answers, and nothing is kept outside these records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbin_api_comms.h"

// Grows *buf (of *size bytes; its contents are not kept) to hold at least need bytes; false
// without memory (*buf is then NULL).
bool message_memory_grow(uint8_t **buf, size_t *size, size_t need);
// Frees *buf and sets it and *size to 0.
void message_memory_free(uint8_t **buf, size_t *size);

// size bytes to encode a send into: the send buffer when it is free, else memory of its own.
// Released with comms_release_send_memory (the transport does that for what it takes).
uint8_t *comms_send_memory(orbin_comms_end_point_t *ep, size_t size);
void comms_release_send_memory(orbin_comms_end_point_t *ep, uint8_t *data);

// size zero-filled bytes for the IPC library to read a received message into; NULL without
// memory (the size is the peer's choice). Released with comms_release_receive_memory.
void *comms_receive_memory(orbin_comms_end_point_t *ep, size_t size);
void comms_release_receive_memory(orbin_comms_end_point_t *ep, void *ptr);

// Gives the end point's buffers back, those that no message holds (its connection closed).
void comms_free_memory(orbin_comms_end_point_t *ep);
