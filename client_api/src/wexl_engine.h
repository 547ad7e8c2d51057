/*
 * The one codec engine behind every wexl_<message>_* function: each message is a table of
 * fields (key, kind, offset in the record, embedded table), and a generic encoder, decoder,
 * copy and release walk those tables. A field's position in its table is its presence bit;
 * everything else a walk needs follows from the entries.
 *
 * Encoding runs in two passes. The size pass walks the record and writes down a plan: every
 * field that will be written, in wire order, with its key, value, string length or embedded
 * size, and an end mark after each message. The write pass carries the plan out into a sink:
 * a buffer known to be large enough, or one that may be short (with the segment list); the
 * two differ only in where a byte goes. So string lengths and embedded sizes are computed
 * once, and the write pass touches only what is written.
 */
#ifndef ORBIN_WEXL_ENGINE_H
#define ORBIN_WEXL_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wexl.h"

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

struct MsgDesc;

struct FieldDesc {
    uint16_t key; // as the wire has it: the field number and the wire type of its kind
    Kind kind;
    uint16_t offset;    // of the member in the record
    const MsgDesc *sub; // table of the embedded message, MSG only
};

struct MsgDesc {
    const FieldDesc *fields; // in field-number order; position i has presence bit i
    uint8_t count;
    uint8_t present_size; // 1, 2 or 4 bytes
    uint16_t present_offset;
    uint16_t record_size;
    // The bits of the string members and of the embedded ones, worked out from the fields:
    // together the members a release visits; the embedded ones are also the members that the
    // size pass looks into when their bit is clear, as something inside may be present.
    uint32_t strings;
    uint32_t embedded;
};

// Varint (0) for integers, length-delimited (2) for strings and embedded messages.
constexpr uint32_t wire_type(Kind kind)
{
    return kind == Kind::U32 || kind == Kind::U64 ? 0 : 2;
}

constexpr FieldDesc field(unsigned number, Kind kind, size_t offset, const MsgDesc *sub)
{
    return FieldDesc{static_cast<uint16_t>(number << 3 | wire_type(kind)), kind, static_cast<uint16_t>(offset), sub};
}

template <size_t N>
constexpr MsgDesc describe(const FieldDesc (&fields)[N], size_t record_size, size_t present_offset, size_t present_size)
{
    static_assert(N <= 32, "a presence set holds 32 bits at most");
    MsgDesc d{fields,
              static_cast<uint8_t>(N),
              static_cast<uint8_t>(present_size),
              static_cast<uint16_t>(present_offset),
              static_cast<uint16_t>(record_size),
              0,
              0};
    for (size_t i = 0; i < N; ++i) {
        if (fields[i].kind == Kind::STR)
            d.strings |= 1u << i;
        else if (fields[i].kind == Kind::MSG)
            d.embedded |= 1u << i;
    }
    return d;
}

// One step of an encoding plan: a field to write, with its key and its value (the length of a
// string or embedded message), and its string; or, with key 0, the end of a message, with the
// message's size as value. An embedded message's steps follow its own.
struct Step {
    const char *str;
    uint64_t value;
    uint32_t key;
};

// The most steps that a plan of the record takes: one per field and one end mark per message,
// at every depth. The caller of plan and encode provides room for them.
constexpr size_t steps_of(const MsgDesc &d)
{
    size_t n = d.count + 1;
    for (unsigned i = 0; i < d.count; ++i)
        if (d.fields[i].kind == Kind::MSG)
            n += steps_of(*d.fields[i].sub);
    return n;
}

// What the size pass planned: the steps up to end, and the encoded size.
struct Plan {
    Step *end;
    size_t size;
};

// Size pass: plans the encoding of rec into steps, which has room for steps_of(d).
Plan plan(const MsgDesc &d, const void *rec, Step *steps);
// Write pass: writes the planned encoding into buf, which holds at least the planned size;
// returns the number of bytes written.
size_t write(const Step *steps, const Plan &plan, uint8_t *buf);

// The varint routines of both passes, for a caller that frames a planned message in fields of
// its own: the size of a varint, and the writing of one at p (returning where it ends).
inline size_t varint_size(uint64_t v)
{
    return ((63 - __builtin_clzll(v | 1)) * 9 + 73) / 64;
}

[[gnu::always_inline]] inline uint8_t *put_varint(uint8_t *p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
}
// Encodes into buf[0, len) with the segment list when num_segs is given, planning into steps
// (room for steps_of(d)); returns the full size.
size_t encode(const MsgDesc &d, const void *rec, uint8_t *buf, size_t len, wexl_segment_t *segs, uint32_t *num_segs,
              Step *steps);
// Decodes into rec (cleared first). When release_replaced is given, the strings of an embedded
// occurrence that a later one replaces are handed to it (with a null context). After a failure
// the bit of the embedded member whose decoding failed is set.
int32_t decode(const MsgDesc &d, void *rec, const uint8_t *buf, size_t len, wexl_alloc_fn alloc, void *ctx,
               wexl_free_fn release_replaced);
// The same without clearing rec first, for a caller that reads only the members present: a
// member is written only when its field is met, so afterwards the members whose bits are set,
// and the presence sets of rec and of every embedded record whose bit is set, are defined; the
// rest is left as it was. A release with Visit::MEMBERS_PRESENT gives back all that was
// allocated, after success and after failure. (Clearing a large record costs more than a
// small message's whole decoding.)
int32_t decode_in_place(const MsgDesc &d, void *rec, const uint8_t *buf, size_t len, wexl_alloc_fn alloc, void *ctx,
                        wexl_free_fn release_replaced);
// Makes the presence sets of a record filled by decode_in_place read as in a cleared one, for a
// caller that tests the bits of members below an embedded record that may be absent: with
// present false the record's set is zeroed, and inside it, at every depth, the set of each
// embedded record whose bit is clear.
void clear_absent(const MsgDesc &d, void *rec, bool present);
int32_t duplicate(const MsgDesc &d, void *dst, const void *src, wexl_alloc_fn alloc, void *ctx);

// Which members a release visits: all, for every non-null string at every depth; or, in a
// record that decode or decode_in_place filled, with or without error, only those present
// (there a string was allocated only when its bit is set, and an embedded record holds strings
// only when its bit is set).
enum class Visit : uint8_t { EVERY_MEMBER, MEMBERS_PRESENT };
void release(const MsgDesc &d, void *rec, wexl_free_fn free_fn, void *ctx, Visit visit = Visit::EVERY_MEMBER);

// Release function for memory that goes back with the standard free: what the library's own
// allocators (orbin_util.h) hand out.
void standard_free(void *ptr, void *ctx);

} // namespace wexl

#endif
