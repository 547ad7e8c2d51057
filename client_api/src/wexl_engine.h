/*
 * The one codec engine behind every wexl_<message>_* function: each message is a table of
 * fields (number, kind, offset in the record, presence bit, embedded table), and a generic
 * encoder, decoder, copy and release walk those tables.
 */
#ifndef ORBIN_WEXL_ENGINE_H
#define ORBIN_WEXL_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "wexl.h"

namespace wexl {

enum class Kind : uint8_t { U32, U64, STR, MSG };

// Highest field number in the schema (resp.app_set_ports_priority_resp).
inline constexpr unsigned kMaxFieldNumber = 17;

struct MsgDesc;

struct FieldDesc {
    uint8_t number;
    Kind kind;
    uint8_t bit;      // presence bit in the record's `present`
    uint16_t offset;  // of the member in the record
    const MsgDesc *sub;  // table of the embedded message, MSG only
    uint8_t key[2];   // the field's key, pre-encoded
    uint8_t key_len;
};

struct MsgDesc {
    const FieldDesc *fields;
    uint8_t count;
    uint8_t present_size;  // 1, 2 or 4 bytes
    uint16_t present_offset;
    uint16_t record_size;
    bool owns_strings;     // a string member at some depth
    int8_t index[kMaxFieldNumber + 1];  // field number -> position in fields, -1 when unlisted
};

constexpr uint8_t wire_type(Kind kind) { return kind == Kind::U32 || kind == Kind::U64 ? 0 : 2; }

constexpr FieldDesc field(unsigned number, Kind kind, unsigned bit, size_t offset, const MsgDesc *sub)
{
    FieldDesc f{static_cast<uint8_t>(number), kind, static_cast<uint8_t>(bit),
                static_cast<uint16_t>(offset), sub, {0, 0}, 1};
    unsigned key = number * 8 + wire_type(kind);
    if (key < 0x80) {
        f.key[0] = static_cast<uint8_t>(key);
    } else {
        f.key[0] = static_cast<uint8_t>(key | 0x80);
        f.key[1] = static_cast<uint8_t>(key >> 7);
        f.key_len = 2;
    }
    return f;
}

template <size_t N>
constexpr MsgDesc describe(const FieldDesc (&fields)[N], size_t record_size, size_t present_offset,
                           size_t present_size)
{
    MsgDesc d{fields, static_cast<uint8_t>(N), static_cast<uint8_t>(present_size),
              static_cast<uint16_t>(present_offset), static_cast<uint16_t>(record_size), false, {}};
    for (auto &i : d.index)
        i = -1;
    for (size_t i = 0; i < N; ++i) {
        d.index[fields[i].number] = static_cast<int8_t>(i);
        if (fields[i].kind == Kind::STR || (fields[i].kind == Kind::MSG && fields[i].sub->owns_strings))
            d.owns_strings = true;
    }
    return d;
}

// Encodes into buf[0, len) with the segment list when num_segs is given; returns the full size.
size_t encode(const MsgDesc &d, const void *rec, uint8_t *buf, size_t len, wexl_segment_t *segs,
              uint32_t *num_segs);
// Encoded size, touching no output.
size_t encoded_size(const MsgDesc &d, const void *rec);
// Decodes into rec (cleared first). When release_replaced is given, the strings of an embedded
// occurrence that a later one replaces are handed to it (with a null context).
int32_t decode(const MsgDesc &d, void *rec, const uint8_t *buf, size_t len, wexl_alloc_fn alloc,
               void *ctx, wexl_free_fn release_replaced);
int32_t duplicate(const MsgDesc &d, void *dst, const void *src, wexl_alloc_fn alloc, void *ctx);
void release(const MsgDesc &d, void *rec, wexl_free_fn free_fn, void *ctx);

// The table of `msg`, for the library's own users of the engine.
extern const MsgDesc desc_msg;

}  // namespace wexl

#endif
