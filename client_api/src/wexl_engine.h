/*
 * The one codec engine behind every wexl_<message>_* function: each message is a table of
 * fields (number, kind, offset in the record, presence bit, embedded table), and a generic
 * encoder, decoder, copy and release walk those tables.
 *
 * Encoding runs in two passes. The size pass walks the record and writes down a plan: every
 * field that will be written, in wire order, with its value, string length or embedded size,
 * and an end mark after each message. The write pass carries the plan out into the buffer.
 * So string lengths and embedded sizes are computed once, and the write pass touches only what
 * is written.
 */
#ifndef ORBIN_WEXL_ENGINE_H
#define ORBIN_WEXL_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "wexl.h"

#include <cstring>

namespace wexl
{

// Unaligned reads and writes of record members at byte offsets.
template <typename T> T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(uint8_t *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

enum class Kind : uint8_t { U32, U64, STR, MSG };

// Bounds of the schema, checked against every table where the tables are built.
inline constexpr unsigned kMaxFieldNumber = 17;   // resp.app_set_ports_priority_resp
inline constexpr unsigned kMaxPresenceBytes = 56; // presence bytes in one record, nested ones included
inline constexpr unsigned kMaxStrings = 32;       // string members in one record, nested ones included
inline constexpr unsigned kMaxPlanSteps = 160;    // fields and end marks in one encoding plan

struct MsgDesc;

struct FieldDesc {
    uint8_t number;
    Kind kind;
    uint8_t bit;        // presence bit in the record's `present`
    uint32_t mask;      // 1 << bit
    uint16_t offset;    // of the member in the record
    const MsgDesc *sub; // table of the embedded message, MSG only
    uint8_t key[2];     // the field's key, pre-encoded
    uint8_t key_len;
};

struct MsgDesc {
    const FieldDesc *fields;
    uint8_t count;
    uint8_t present_size; // 1, 2 or 4 bytes
    uint16_t present_offset;
    uint16_t record_size;
    int8_t index[kMaxFieldNumber + 1]; // field number -> position in fields, -1 when unlisted
    // The offset of every byte of every presence set in the record and in the records nested
    // in it: when all are zero, nothing in the record can be written. (Read byte by byte, as
    // the sets are written, so that a read right after a write is served from the store.)
    uint8_t presence_count;
    uint16_t presence[kMaxPresenceBytes];
    // Every string member at every depth, in member order.
    uint8_t string_count;
    uint16_t strings[kMaxStrings];
    uint16_t plan_steps; // most steps an encoding plan of the record can take
};

constexpr uint8_t wire_type(Kind kind)
{
    return kind == Kind::U32 || kind == Kind::U64 ? 0 : 2;
}

constexpr FieldDesc field(unsigned number, Kind kind, unsigned bit, size_t offset, const MsgDesc *sub)
{
    FieldDesc f{static_cast<uint8_t>(number),
                kind,
                static_cast<uint8_t>(bit),
                1u << bit,
                static_cast<uint16_t>(offset),
                sub,
                {0, 0},
                1};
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
constexpr MsgDesc describe(const FieldDesc (&fields)[N], size_t record_size, size_t present_offset, size_t present_size)
{
    MsgDesc d{};
    d.fields = fields;
    d.count = static_cast<uint8_t>(N);
    d.present_size = static_cast<uint8_t>(present_size);
    d.present_offset = static_cast<uint16_t>(present_offset);
    d.record_size = static_cast<uint16_t>(record_size);
    for (auto &i : d.index)
        i = -1;
    for (size_t i = 0; i < present_size; ++i)
        d.presence[d.presence_count++] = static_cast<uint16_t>(present_offset + i);
    d.plan_steps = N + 1;
    for (size_t i = 0; i < N; ++i) {
        const FieldDesc &f = fields[i];
        d.index[f.number] = static_cast<int8_t>(i);
        if (f.kind == Kind::STR)
            d.strings[d.string_count++] = f.offset;
        if (f.kind != Kind::MSG)
            continue;
        for (unsigned j = 0; j < f.sub->presence_count; ++j)
            d.presence[d.presence_count++] = static_cast<uint16_t>(f.offset + f.sub->presence[j]);
        for (unsigned j = 0; j < f.sub->string_count; ++j)
            d.strings[d.string_count++] = static_cast<uint16_t>(f.offset + f.sub->strings[j]);
        d.plan_steps += f.sub->plan_steps;
    }
    return d;
}

// One step of an encoding plan: a field to write (its value, or the length of its string or
// embedded message), or, with a null field, the end of a message.
struct Step {
    const FieldDesc *field;
    uint64_t value;
    const char *str;
};

struct Plan {
    Step steps[kMaxPlanSteps];
    const Step *end;
};

// Size pass: plans the encoding of rec and returns its size.
size_t plan(const MsgDesc &d, const void *rec, Plan &out);
// The same for a record of which the caller knows that only some members can be present: at
// the top only the members whose bits are in masks[0], inside those only masks[1], and so on
// for depth levels; everything below that depth is looked at as plan() does.
size_t plan_sparse(const MsgDesc &d, const void *rec, const uint32_t *masks, unsigned depth, Plan &out);
// Write pass: writes a planned encoding into buf, which holds at least the planned size;
// returns the number of bytes written.
size_t write(const Plan &plan, uint8_t *buf);
// Encodes into buf[0, len) with the segment list when num_segs is given; returns the full size.
size_t encode(const MsgDesc &d, const void *rec, uint8_t *buf, size_t len, wexl_segment_t *segs, uint32_t *num_segs);
// Decodes into rec (cleared first). When release_replaced is given, the strings of an embedded
// occurrence that a later one replaces are handed to it (with a null context).
int32_t decode(const MsgDesc &d, void *rec, const uint8_t *buf, size_t len, wexl_alloc_fn alloc, void *ctx,
               wexl_free_fn release_replaced);
int32_t duplicate(const MsgDesc &d, void *dst, const void *src, wexl_alloc_fn alloc, void *ctx);
void release(const MsgDesc &d, void *rec, wexl_free_fn free_fn, void *ctx);
// Release of a record that decode filled without error: there a string is non-null exactly when
// its bit is set, and an embedded record holds strings only when its bit is set, so only the
// members present are visited.
void release_decoded(const MsgDesc &d, void *rec, wexl_free_fn free_fn, void *ctx);

// Release function for memory that goes back with the standard free: what the library's own
// allocators (orbin_util.h) hand out.
void standard_free(void *ptr, void *ctx);

// The table of `msg`, for the library's own users of the engine.
extern const MsgDesc desc_msg;

} // namespace wexl

#endif
