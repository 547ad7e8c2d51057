// The message model's translation in memory of the caller's choosing, for the library's own
// send and receive paths (see orbin_message_memory.h); the public calls use the standard
// allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbin_api_gpb.h"
#include "wexl.h"

// orbin_gpb_serialize_msg, encoding into what reserve(size, ctx) returns (never NULL).
[[nodiscard]] uint32_t orbin_gpb_serialize_into(const orbin_msg_t *msg, uint8_t *(*reserve)(size_t size, void *ctx),
                                                void *ctx, uint8_t **buf, size_t *len);
// orbin_gpb_deserialize_msg with every string from alloc(size, ctx), where it stays: the strings
// belong to alloc's owner, and msg must not go to orbin_gpb_free_contents.
[[nodiscard]] uint32_t orbin_gpb_deserialize_with(const uint8_t *buf, size_t len, orbin_msg_t *msg, wexl_alloc_fn alloc,
                                                  void *ctx);
