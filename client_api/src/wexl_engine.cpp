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

size_t varint_size(uint64_t v)
{
    return ((63 - __builtin_clzll(v | 1)) * 9 + 73) / 64;
}

uint8_t *put_varint(uint8_t *p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
}

// True when no presence bit is set anywhere in the record: then nothing in it is written.
bool nothing_present(const MsgDesc &d, const uint8_t *rec)
{
    for (unsigned i = 0; i < d.presence_count; ++i)
        if (rec[d.presence[i]] != 0)
            return false;
    return true;
}

struct Planned {
    Step *next;  // where the plan goes on
    size_t size; // encoded size of the record planned
};

// Size pass over one record: plans a step for every field written, in field order, then the
// record's end mark, from `next` on. With depth > 0 only the members in masks[0] are looked
// at, and masks[1] applies inside them, and so on (the caller knows that the others are
// absent); at depth 0 every member is.
Planned plan_record(const MsgDesc &d, const uint8_t *rec, Step *next, const uint32_t *masks, unsigned depth)
{
    uint32_t present = load_present(d, rec);
    uint32_t candidates = depth > 0 ? masks[0] : (d.count == 32 ? ~0u : (1u << d.count) - 1);
    size_t size = 0;
    for (; candidates != 0; candidates &= candidates - 1) {
        const FieldDesc &f = d.fields[__builtin_ctz(candidates)]; // a member's bit is its position
        const uint8_t *member = rec + f.offset;
        bool bit = present & f.mask;
        switch (f.kind) {
        case Kind::U32:
        case Kind::U64:
            if (bit) {
                uint64_t v = f.kind == Kind::U32 ? load<uint32_t>(member) : load<uint64_t>(member);
                *next++ = Step{&f, v, nullptr};
                size += f.key_len + varint_size(v);
            }
            break;
        case Kind::STR: {
            const char *s = load<const char *>(member);
            if (bit && s != nullptr) {
                size_t n = strlen(s);
                *next++ = Step{&f, n, s};
                size += f.key_len + varint_size(n) + n;
            }
            break;
        }
        case Kind::MSG: {
            // An embedded message is written when its own bit is set or its size is nonzero.
            if (!bit && depth == 0 && nothing_present(*f.sub, member))
                break;
            Planned sub = depth > 0 ? plan_record(*f.sub, member, next + 1, masks + 1, depth - 1)
                                    : plan_record(*f.sub, member, next + 1, nullptr, 0);
            if (sub.size == 0 && !bit)
                break;
            *next = Step{&f, sub.size, nullptr};
            next = sub.next;
            size += f.key_len + varint_size(sub.size) + sub.size;
            break;
        }
        }
    }
    *next++ = Step{nullptr, size, nullptr};
    return {next, size};
}

// Write pass into a buffer that may be short or absent, with the segment list: a byte is
// stored only below the buffer's length, a string only when all of it fits, and the position
// advances regardless. Segments are stored while their index is below the capacity and counted
// in any case, innermost first.
struct BoundedWriter {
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
    void varint(uint64_t v)
    {
        while (v >= 0x80) {
            byte(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        byte(static_cast<uint8_t>(v));
    }
    // Writes the message whose steps start at s, leaving s on its end mark; start is where the
    // message's encoder was given the buffer.
    void message(const Step *&s, uint8_t *start)
    {
        size_t begin = pos;
        for (; s->field != nullptr; ++s) {
            const FieldDesc &f = *s->field;
            for (unsigned i = 0; i < f.key_len; ++i)
                byte(f.key[i]);
            varint(s->value);
            if (f.kind == Kind::STR) {
                if (s->value != 0 && pos + s->value <= len)
                    memcpy(buf + pos, s->str, s->value);
                pos += s->value;
            } else if (f.kind == Kind::MSG) {
                ++s;
                message(s, pos < len ? buf + pos : nullptr);
            }
        }
        size_t size = pos - begin;
        if (size != 0) {
            if (segment_count < capacity)
                segs[segment_count] = wexl_segment_t{start, size};
            ++segment_count;
        }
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

int32_t decode_fields(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, wexl_alloc_fn alloc, void *ctx,
                      wexl_free_fn release_replaced, uint32_t &present);

// Decodes into a record whose members are already cleared.
int32_t decode_cleared(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, wexl_alloc_fn alloc, void *ctx,
                       wexl_free_fn release_replaced)
{
    if (len == 0)
        return 0;
    uint32_t present = 0;
    int32_t result = decode_fields(d, rec, in, len, alloc, ctx, release_replaced, present);
    store_present(d, rec, present);
    return result;
}

int32_t skip_unlisted(uint32_t wire, const uint8_t *in, size_t len, size_t &pos)
{
    switch (wire) {
    case 0: {
        uint64_t ignored;
        return read_u64(in, len, pos, ignored) ? 0 : kTruncated;
    }
    case 1:
        pos += 8;
        return 0;
    case 2: {
        uint32_t n;
        if (!read_u32(in, len, pos, n))
            return kTruncated;
        pos += n;
        return 0;
    }
    case 5:
        pos += 4;
        return 0;
    default:
        return kBadSkip;
    }
}

int32_t decode_fields(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, wexl_alloc_fn alloc, void *ctx,
                      wexl_free_fn release_replaced, uint32_t &present)
{
    size_t pos = 0;
    do {
        uint32_t key;
        if (!read_u32(in, len, pos, key))
            return kTruncated;
        uint32_t number = key >> 3, wire = key & 7;
        int index = number <= kMaxFieldNumber ? d.index[number] : -1;
        if (index < 0) {
            if (int32_t r = skip_unlisted(wire, in, len, pos))
                return r;
            continue;
        }
        const FieldDesc &f = d.fields[index];
        uint8_t *member = rec + f.offset;
        uint32_t mask = 1u << f.bit;
        if (wire != wire_type(f.kind))
            return kWrongWireType;
        switch (f.kind) {
        case Kind::U32: {
            uint32_t v;
            if (!read_u32(in, len, pos, v))
                return kTruncated;
            store(member, v);
            break;
        }
        case Kind::U64: {
            uint64_t v;
            if (!read_u64(in, len, pos, v))
                return kTruncated;
            store(member, v);
            break;
        }
        case Kind::STR: {
            if (load<char *>(member) != nullptr)
                return kTruncated;
            if (alloc == nullptr)
                return kNoMemory;
            uint32_t n;
            if (!read_u32(in, len, pos, n))
                return kTruncated;
            if (n > len - pos)
                return kTruncated;
            auto *s = static_cast<char *>(alloc(size_t{n} + 1, ctx));
            if (s == nullptr)
                return kNoMemory;
            memcpy(s, in + pos, n);
            s[n] = '\0';
            store(member, s);
            pos += n;
            break;
        }
        case Kind::MSG: {
            uint32_t n;
            if (!read_u32(in, len, pos, n))
                return kTruncated;
            if (n > len - pos)
                return kTruncated;
            const MsgDesc &sub = *f.sub;
            if (present & mask) {
                // A later occurrence replaces the earlier one.
                if (release_replaced != nullptr)
                    release(sub, member, release_replaced, nullptr);
                memset(member, 0, sub.record_size);
            }
            if (int32_t r = decode_cleared(sub, member, in + pos, n, alloc, ctx, release_replaced))
                return r;
            pos += n;
            break;
        }
        }
        present |= mask;
    } while (pos < len);
    return 0;
}

} // namespace

void standard_free(void *ptr, void *)
{
    free(ptr);
}

size_t plan(const MsgDesc &d, const void *rec, Plan &out)
{
    return plan_sparse(d, rec, nullptr, 0, out);
}

size_t plan_sparse(const MsgDesc &d, const void *rec, const uint32_t *masks, unsigned depth, Plan &out)
{
    Planned planned = plan_record(d, static_cast<const uint8_t *>(rec), out.steps, masks, depth);
    out.end = planned.next;
    return planned.size;
}

size_t write(const Plan &plan, uint8_t *buf)
{
    uint8_t *p = buf;
    for (const Step *s = plan.steps; s != plan.end; ++s) {
        const FieldDesc *f = s->field;
        if (f == nullptr)
            continue; // an embedded message's content simply follows its length
        p[0] = f->key[0];
        p[1] = f->key[1];
        p += f->key_len;
        p = put_varint(p, s->value);
        if (f->kind == Kind::STR) {
            memcpy(p, s->str, s->value);
            p += s->value;
        }
    }
    return static_cast<size_t>(p - buf);
}

size_t encode(const MsgDesc &d, const void *rec, uint8_t *buf, size_t len, wexl_segment_t *segs, uint32_t *num_segs)
{
    Plan p;
    size_t size = plan(d, rec, p);
    if (num_segs == nullptr && buf != nullptr && len >= size) {
        write(p, buf);
        return size;
    }
    if (buf == nullptr)
        len = 0;
    BoundedWriter out{buf, len, segs, num_segs != nullptr && segs != nullptr ? *num_segs : 0};
    const Step *s = p.steps;
    out.message(s, buf);
    if (num_segs != nullptr)
        *num_segs = out.segment_count;
    return out.pos;
}

int32_t decode(const MsgDesc &d, void *record, const uint8_t *buf, size_t len, wexl_alloc_fn alloc, void *ctx,
               wexl_free_fn release_replaced)
{
    auto *rec = static_cast<uint8_t *>(record);
    memset(rec, 0, d.record_size);
    return decode_cleared(d, rec, buf, len, alloc, ctx, release_replaced);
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
        uint32_t mask = 1u << f.bit;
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

void release(const MsgDesc &d, void *record, wexl_free_fn free_fn, void *ctx)
{
    if (free_fn == nullptr)
        return;
    auto *rec = static_cast<uint8_t *>(record);
    for (unsigned i = 0; i < d.string_count; ++i) {
        uint8_t *member = rec + d.strings[i];
        if (char *s = load<char *>(member)) {
            free_fn(s, ctx);
            store<char *>(member, nullptr);
        }
    }
}

void release_decoded(const MsgDesc &d, void *record, wexl_free_fn free_fn, void *ctx)
{
    auto *rec = static_cast<uint8_t *>(record);
    for (uint32_t bits = load_present(d, rec); bits != 0; bits &= bits - 1) {
        const FieldDesc &f = d.fields[__builtin_ctz(bits)]; // the bit of a member is its position
        uint8_t *member = rec + f.offset;
        if (f.kind == Kind::STR) {
            if (char *s = load<char *>(member)) { // null when taken over since
                free_fn(s, ctx);
                store<char *>(member, nullptr);
            }
        } else if (f.kind == Kind::MSG) {
            release_decoded(*f.sub, member, free_fn, ctx);
        }
    }
}

} // namespace wexl
