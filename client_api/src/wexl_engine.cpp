#include "wexl_engine.h"

#include <cstdlib>
#include <cstring>

namespace wexl
{
namespace
{

constexpr int32_t kTruncated = WEXL_ERR_TRUNCATED;
constexpr int32_t kBadSkip = WEXL_ERR_BAD_SKIP;
constexpr int32_t kWrongWireType = WEXL_ERR_WRONG_WIRE_TYPE;
constexpr int32_t kNoMemory = WEXL_ERR_NO_MEMORY;
constexpr int32_t kRepeatedString = WEXL_ERR_REPEATED_STRING;

uint32_t load_present(const MsgDesc &d, const uint8_t *rec)
{
    const uint8_t *p = rec + d.present_offset;
    switch (d.present_size) {
    case 1:
        return *p;
    case 2:
        return load<uint16_t>(p);
    default:
        return load<uint32_t>(p);
    }
}

void store_present(const MsgDesc &d, uint8_t *rec, uint32_t present)
{
    uint8_t *p = rec + d.present_offset;
    switch (d.present_size) {
    case 1:
        *p = static_cast<uint8_t>(present);
        break;
    case 2:
        store<uint16_t>(p, static_cast<uint16_t>(present));
        break;
    default:
        store<uint32_t>(p, present);
        break;
    }
}

// Every member's bit (a message has one member at least).
uint32_t all_members(const MsgDesc &d)
{
    return ~0u >> (32 - d.count);
}

// The one varint writer, over either writing sink (the buffer sink's is below it).
template <typename Sink> [[gnu::always_inline]] inline void put_varint(Sink &out, uint64_t v)
{
    while (v >= 0x80) {
        out.byte(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.byte(static_cast<uint8_t>(v));
}

// GCC would clone the recursive size pass into one that takes the table's members one by one,
// passed on the stack at every recursion; clang has no such clone, and no attribute to stop it.
#ifdef __clang__
#define WEXL_NO_CLONE
#else
#define WEXL_NO_CLONE [[gnu::noclone]]
#endif

// Size pass over one record: plans a step for every field written, in field order, then the
// record's end mark, from `next` on, and returns where that plan ends. An integer or a string
// is written when its bit is set (a string also needs a pointer); an embedded message when its
// bit is set or anything inside it is written. So the members looked at are those whose bit is
// set and the embedded ones.
WEXL_NO_CLONE Plan plan_record(const MsgDesc &d, const uint8_t *rec, Step *next)
{
    uint32_t present = load_present(d, rec);
    uint32_t candidates = all_members(d) & (present | d.embedded);
    size_t size = 0;
    for (; candidates != 0; candidates &= candidates - 1) {
        unsigned i = __builtin_ctz(candidates);
        const FieldDesc &f = d.fields[i];
        const uint8_t *member = rec + f.offset;
        size_t key_size = 1 + (size_t{f.key} >> 7); // the tables keep keys below 256
        switch (f.kind) {
        case Kind::U32:
        case Kind::U64: {
            uint64_t v = f.kind == Kind::U32 ? load<uint32_t>(member) : load<uint64_t>(member);
            *next++ = Step{nullptr, v, f.key};
            size += key_size + varint_size(v);
            break;
        }
        case Kind::STR:
            if (const char *s = load<const char *>(member)) {
                size_t n = strlen(s);
                *next++ = Step{s, n, f.key};
                size += key_size + varint_size(n) + n;
            }
            break;
        case Kind::MSG: {
            bool bit = present & (1u << i);
            Plan sub = plan_record(*f.sub, member, next + 1);
            if (sub.size == 0 && !bit)
                break; // nothing of it is written: its steps are dropped
            *next = Step{nullptr, sub.size, f.key};
            next = sub.end;
            size += key_size + varint_size(sub.size) + sub.size;
            break;
        }
        }
    }
    *next++ = Step{nullptr, size, 0};
    return {next, size};
}

// Write pass: carries out a plan in one loop over its steps, into either writing sink; the sink
// hears where each message ends and how long it is. (The sink is a local copy, so that its
// position stays in a register while bytes are stored.)
template <typename Sink> Sink replay(const Step *s, const Step *end, Sink out)
{
    for (; s != end; ++s) {
        if (s->key == 0) {
            out.message_end(s->value);
            continue;
        }
        put_varint(out, s->key);
        put_varint(out, s->value);
        if (s->str != nullptr)
            out.bytes(s->str, s->value);
    }
    return out;
}

// The writing sinks. Into a buffer that holds the whole encoding:
struct BufferSink {
    uint8_t *p;

    void byte(uint8_t b) { *p++ = b; }
    void bytes(const char *s, size_t n)
    {
        memcpy(p, s, n);
        p += n;
    }
    void message_end(size_t) {}
};

[[gnu::always_inline]] inline void put_varint(BufferSink &out, uint64_t v)
{
    out.p = wexl::put_varint(out.p, v);
}

// Into a buffer that may be short or absent, with the segment list: a byte is stored only
// below the buffer's length, a string only when all of it fits, and the position advances
// regardless. Segments are stored while their index is below the capacity and counted in any
// case, innermost first (a message ends after the ones inside it). A segment starts where its
// message's encoder was given the buffer: the whole message at the buffer, an embedded one
// where it begins when that is inside the buffer, and nowhere otherwise.
struct BoundedSink {
    uint8_t *buf;
    size_t len;
    wexl_segment_t *segs;
    uint32_t capacity;
    size_t pos = 0;
    uint32_t segment_count = 0;

    void byte(uint8_t b)
    {
        if (pos < len)
            buf[pos] = b;
        ++pos;
    }
    void bytes(const char *s, size_t n)
    {
        if (n != 0 && pos <= len && n <= len - pos)
            memcpy(buf + pos, s, n);
        pos += n;
    }
    void message_end(size_t size)
    {
        if (size == 0)
            return;
        size_t begin = pos - size; // 0 only for the whole message: an embedded one follows a key
        if (segment_count < capacity)
            segs[segment_count] = wexl_segment_t{begin == 0 || begin < len ? buf + begin : nullptr, size};
        ++segment_count;
    }
};

// Varint of which the first max_bytes bytes carry value bits; further continuation bytes are
// skipped. False when the input ends inside it.
template <typename T, unsigned max_bytes>
[[gnu::always_inline]] inline bool read_varint(const uint8_t *in, size_t len, size_t &pos, T &out)
{
    if (pos < len && in[pos] < 0x80) {
        out = in[pos++];
        return true;
    }
    T v = 0;
    for (unsigned i = 0;; ++i) {
        if (pos >= len)
            return false;
        uint8_t b = in[pos++];
        if (i < max_bytes)
            v |= static_cast<T>(static_cast<T>(b & 0x7f) << (7 * i));
        if (!(b & 0x80))
            break;
    }
    out = v;
    return true;
}

[[gnu::always_inline]] inline bool read_u32(const uint8_t *in, size_t len, size_t &pos, uint32_t &out)
{
    return read_varint<uint32_t, 5>(in, len, pos, out);
}

[[gnu::always_inline]] inline bool read_u64(const uint8_t *in, size_t len, size_t &pos, uint64_t &out)
{
    return read_varint<uint64_t, 10>(in, len, pos, out);
}

// A length (of a string, an embedded message or a skipped field), read whole: a value beyond 64
// bits reads as UINT64_MAX, so that no length is ever cut to a shorter one. Callers compare it
// with what is left of the input (`n > len - pos`), never add it to the position first, so the
// result is the same whatever the width of size_t. False when the input ends inside it.
[[gnu::always_inline]] inline bool read_length(const uint8_t *in, size_t len, size_t &pos, uint64_t &out)
{
    if (pos < len && in[pos] < 0x80) {
        out = in[pos++];
        return true;
    }
    uint64_t v = 0;
    bool beyond = false;
    for (unsigned i = 0;; ++i) {
        if (pos >= len)
            return false;
        uint8_t b = in[pos++];
        uint64_t bits = b & 0x7f;
        if (i < 9)
            v |= bits << (7 * i);
        else if (i == 9 && bits <= 1)
            v |= bits << 63;
        else if (bits != 0)
            beyond = true;
        if (!(b & 0x80))
            break;
    }
    out = beyond ? UINT64_MAX : v;
    return true;
}

// Whether n more bytes are left of the input after pos.
[[gnu::always_inline]] inline bool bytes_left(size_t len, size_t pos, uint64_t n)
{
    return n <= uint64_t{len - pos};
}

// What every record of one decoding shares: the allocate function and its context, and the
// release function of replaced occurrences (may be null). Passed by address, so the recursive
// calls keep their arguments in registers.
struct Allocation {
    wexl_alloc_fn alloc;
    void *ctx;
    wexl_free_fn release_replaced;
};

// The result of decoding a record's fields, and the bits of the members it met (on failure too).
struct Decoded {
    int32_t result;
    uint32_t present;
};

Decoded decode_fields(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, const Allocation &a);

// Decodes into a record whose members need not be cleared: a member is written, and its bit
// set, only when its field is met, and the presence set is always written.
int32_t decode_record(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, const Allocation &a)
{
    Decoded decoded = len == 0 ? Decoded{0, 0} : decode_fields(d, rec, in, len, a);
    store_present(d, rec, decoded.present);
    return decoded.result;
}

// The position of the field with that number, or the count of fields when there is none.
[[gnu::noinline, gnu::cold]] uint32_t search_field(const MsgDesc &d, uint32_t number)
{
    uint32_t i = 0;
    while (i < d.count && d.fields[i].key >> 3 != number)
        ++i;
    return i;
}

// A skip that runs past the end of the input ends decoding (with success), as the position then
// reaches the end.
int32_t skip_unlisted(uint32_t wire, const uint8_t *in, size_t len, size_t &pos)
{
    uint64_t n;
    switch (wire) {
    case 0: {
        uint64_t ignored;
        return read_u64(in, len, pos, ignored) ? 0 : kTruncated;
    }
    case 1:
        n = 8;
        break;
    case 2:
        if (!read_length(in, len, pos, n))
            return kTruncated;
        break;
    case 5:
        n = 4;
        break;
    default:
        return kBadSkip;
    }
    pos = bytes_left(len, pos, n) ? pos + static_cast<size_t>(n) : len;
    return 0;
}

// The bits are kept in a local, a register, rather than in the caller's frame: a store to
// memory for every field, read back by the next, cost more than the rest of a small message.
Decoded decode_fields(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, const Allocation &a)
{
    uint32_t present = 0;
    // In locals, which the stores into the record cannot change.
    const FieldDesc *fields = d.fields;
    const uint32_t count = d.count;
    size_t pos = 0;
    do {
        uint32_t key;
        if (!read_u32(in, len, pos, key))
            return {kTruncated, present};
        // Fields are mostly numbered from 1 without gaps: the one numbered n is looked for at
        // position n - 1 first, and found there when its key matches, wire type included.
        uint32_t index = (key >> 3) - 1;
        if (index >= count || fields[index].key != key) [[unlikely]] {
            index = search_field(d, key >> 3);
            if (index == count) {
                if (int32_t r = skip_unlisted(key & 7, in, len, pos))
                    return {r, present};
                continue;
            }
            if (fields[index].key != key)
                return {kWrongWireType, present};
        }
        const FieldDesc &f = fields[index];
        uint8_t *member = rec + f.offset;
        uint32_t mask = 1u << index;
        switch (f.kind) {
        case Kind::U32: {
            uint32_t v;
            if (!read_u32(in, len, pos, v))
                return {kTruncated, present};
            store(member, v);
            break;
        }
        case Kind::U64: {
            uint64_t v;
            if (!read_u64(in, len, pos, v))
                return {kTruncated, present};
            store(member, v);
            break;
        }
        case Kind::STR: {
            if (present & mask) // the field occurred before in this record
                return {kRepeatedString, present};
            if (a.alloc == nullptr)
                return {kNoMemory, present};
            uint64_t length;
            if (!read_length(in, len, pos, length))
                return {kTruncated, present};
            if (!bytes_left(len, pos, length))
                return {kTruncated, present};
            size_t n = static_cast<size_t>(length);
            auto *s = static_cast<char *>(a.alloc(n + 1, a.ctx));
            if (s == nullptr)
                return {kNoMemory, present};
            memcpy(s, in + pos, n);
            s[n] = '\0';
            store(member, s);
            pos += n;
            break;
        }
        case Kind::MSG: {
            uint64_t length;
            if (!read_length(in, len, pos, length))
                return {kTruncated, present};
            if (!bytes_left(len, pos, length))
                return {kTruncated, present};
            size_t n = static_cast<size_t>(length);
            const MsgDesc &sub = *f.sub;
            if (present & mask) {
                // A later occurrence replaces the earlier one, which decoded without error.
                if (a.release_replaced != nullptr)
                    release(sub, member, a.release_replaced, nullptr, Visit::MEMBERS_PRESENT);
                memset(member, 0, sub.record_size);
            }
            // The bit is set before the embedded record is decoded, so that after a failure
            // inside it a release of the members present still finds what it holds.
            present |= mask;
            if (int32_t r = decode_record(sub, member, in + pos, n, a))
                return {r, present};
            pos += n;
            continue;
        }
        }
        present |= mask;
    } while (pos < len);
    return {0, present};
}

} // namespace

void standard_free(void *ptr, void *)
{
    free(ptr);
}

Plan plan(const MsgDesc &d, const void *rec, Step *steps)
{
    return plan_record(d, static_cast<const uint8_t *>(rec), steps);
}

size_t write(const Step *steps, const Plan &plan, uint8_t *buf)
{
    return static_cast<size_t>(replay(steps, plan.end, BufferSink{buf}).p - buf);
}

size_t encode(const MsgDesc &d, const void *rec, uint8_t *buf, size_t len, wexl_segment_t *segs, uint32_t *num_segs,
              Step *steps)
{
    Plan p = plan(d, rec, steps);
    if (num_segs == nullptr && buf != nullptr && len >= p.size)
        return write(steps, p, buf);
    if (buf == nullptr)
        len = 0;
    BoundedSink out =
        replay(steps, p.end, BoundedSink{buf, len, segs, num_segs != nullptr && segs != nullptr ? *num_segs : 0});
    if (num_segs != nullptr)
        *num_segs = out.segment_count;
    return out.pos;
}

int32_t decode(const MsgDesc &d, void *record, const uint8_t *buf, size_t len, wexl_alloc_fn alloc, void *ctx,
               wexl_free_fn release_replaced)
{
    memset(record, 0, d.record_size);
    return decode_in_place(d, record, buf, len, alloc, ctx, release_replaced);
}

int32_t decode_in_place(const MsgDesc &d, void *rec, const uint8_t *buf, size_t len, wexl_alloc_fn alloc, void *ctx,
                        wexl_free_fn release_replaced)
{
    return decode_record(d, static_cast<uint8_t *>(rec), buf, len, Allocation{alloc, ctx, release_replaced});
}

void clear_absent(const MsgDesc &d, void *record, bool present)
{
    auto *rec = static_cast<uint8_t *>(record);
    uint32_t bits = present ? load_present(d, rec) : 0;
    if (!present)
        store_present(d, rec, 0);
    for (uint32_t embedded = d.embedded; embedded != 0; embedded &= embedded - 1) {
        unsigned i = __builtin_ctz(embedded);
        clear_absent(*d.fields[i].sub, rec + d.fields[i].offset, bits & (1u << i));
    }
}

int32_t duplicate(const MsgDesc &d, void *destination, const void *source, wexl_alloc_fn alloc, void *ctx)
{
    auto *dst = static_cast<uint8_t *>(destination);
    auto *src = static_cast<const uint8_t *>(source);
    uint32_t src_present = load_present(d, src);
    // The destination's own set is never read: it may be indeterminate (a fresh record), and
    // every bit that a member owns is written below; the others stay clear.
    uint32_t dst_present = 0;
    int32_t result = 0;
    for (unsigned i = 0; i < d.count; ++i) {
        const FieldDesc &f = d.fields[i];
        uint32_t mask = 1u << i;
        bool copied = true;
        switch (f.kind) {
        case Kind::U32:
            store(dst + f.offset, load<uint32_t>(src + f.offset));
            break;
        case Kind::U64:
            store(dst + f.offset, load<uint64_t>(src + f.offset));
            break;
        case Kind::STR: {
            const char *s = load<const char *>(src + f.offset);
            char *copy = nullptr;
            if (s != nullptr) {
                size_t size = strlen(s) + 1;
                copy = alloc != nullptr ? static_cast<char *>(alloc(size, ctx)) : nullptr;
                if (copy != nullptr)
                    memcpy(copy, s, size);
                else
                    copied = false;
            }
            store(dst + f.offset, copy);
            if (!copied && result == 0)
                result = kNoMemory;
            break;
        }
        case Kind::MSG: {
            int32_t r = duplicate(*f.sub, dst + f.offset, src + f.offset, alloc, ctx);
            if (result == 0)
                result = r;
            break;
        }
        }
        dst_present = copied ? (dst_present & ~mask) | (src_present & mask) : dst_present & ~mask;
    }
    store_present(d, dst, dst_present);
    return result;
}

void release(const MsgDesc &d, void *record, wexl_free_fn free_fn, void *ctx, Visit visit)
{
    if (free_fn == nullptr)
        return;
    auto *rec = static_cast<uint8_t *>(record);
    uint32_t members = d.strings | d.embedded;
    if (visit == Visit::MEMBERS_PRESENT)
        members &= load_present(d, rec);
    for (; members != 0; members &= members - 1) {
        const FieldDesc &f = d.fields[__builtin_ctz(members)];
        uint8_t *member = rec + f.offset;
        if (f.kind == Kind::MSG) {
            release(*f.sub, member, free_fn, ctx, visit);
        } else if (char *s = load<char *>(member)) { // null when taken over since
            free_fn(s, ctx);
            store<char *>(member, nullptr);
        }
    }
}

} // namespace wexl
