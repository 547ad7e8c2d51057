#include "wexl_engine.h"

#include <cstring>

namespace wexl {
namespace {

// Decoder results.
constexpr int32_t kTruncated = -1;      // input ends too early, or a string field repeats
constexpr int32_t kBadSkip = -2;        // unlisted field of wire type 3, 4, 6 or 7
constexpr int32_t kWrongWireType = -3;  // listed field with another wire type than the schema's
constexpr int32_t kNoMemory = -4;       // no allocate function, or it returned null

template <typename T>
T load(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(uint8_t *p, T v)
{
    memcpy(p, &v, sizeof v);
}

uint32_t load_present(const MsgDesc &d, const uint8_t *rec)
{
    const uint8_t *p = rec + d.present_offset;
    switch (d.present_size) {
    case 1: return *p;
    case 2: return load<uint16_t>(p);
    default: return load<uint32_t>(p);
    }
}

void store_present(const MsgDesc &d, uint8_t *rec, uint32_t present)
{
    uint8_t *p = rec + d.present_offset;
    switch (d.present_size) {
    case 1: *p = static_cast<uint8_t>(present); break;
    case 2: store<uint16_t>(p, static_cast<uint16_t>(present)); break;
    default: store<uint32_t>(p, present); break;
    }
}

size_t varint_size(uint64_t v) { return ((63 - __builtin_clzll(v | 1)) * 9 + 73) / 64; }

// Output that stores a byte only below the buffer's length and counts every byte.
struct Writer {
    uint8_t *buf;
    size_t len;
    size_t pos = 0;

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
    void key(const FieldDesc &f)
    {
        for (unsigned i = 0; i < f.key_len; ++i)
            byte(f.key[i]);
    }
    // The bytes go in only when all of them fit; the position advances by their count anyway.
    void bytes(const char *s, size_t n)
    {
        if (n != 0 && pos + n <= len)
            memcpy(buf + pos, s, n);
        pos += n;
    }
};

// Varint of which the first max_bytes bytes carry value bits; further continuation bytes are
// skipped. False when the input ends inside it.
template <typename T, unsigned max_bytes>
bool read_varint(const uint8_t *in, size_t len, size_t &pos, T &out)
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

bool read_u32(const uint8_t *in, size_t len, size_t &pos, uint32_t &out)
{
    return read_varint<uint32_t, 5>(in, len, pos, out);
}

bool read_u64(const uint8_t *in, size_t len, size_t &pos, uint64_t &out)
{
    return read_varint<uint64_t, 10>(in, len, pos, out);
}

int32_t decode_fields(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, wexl_alloc_fn alloc,
                      void *ctx, wexl_free_fn release_replaced, uint32_t &present);

// Decodes into a record whose members are already cleared.
int32_t decode_cleared(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, wexl_alloc_fn alloc,
                       void *ctx, wexl_free_fn release_replaced)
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
    case 1: pos += 8; return 0;
    case 2: {
        uint32_t n;
        if (!read_u32(in, len, pos, n))
            return kTruncated;
        pos += n;
        return 0;
    }
    case 5: pos += 4; return 0;
    default: return kBadSkip;
    }
}

int32_t decode_fields(const MsgDesc &d, uint8_t *rec, const uint8_t *in, size_t len, wexl_alloc_fn alloc,
                      void *ctx, wexl_free_fn release_replaced, uint32_t &present)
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
                if (release_replaced != nullptr && sub.owns_strings)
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

}  // namespace

size_t encoded_size(const MsgDesc &d, const void *record)
{
    auto *rec = static_cast<const uint8_t *>(record);
    uint32_t present = load_present(d, rec);
    size_t size = 0;
    for (unsigned i = 0; i < d.count; ++i) {
        const FieldDesc &f = d.fields[i];
        const uint8_t *member = rec + f.offset;
        bool bit = present & (1u << f.bit);
        switch (f.kind) {
        case Kind::U32:
            if (bit)
                size += f.key_len + varint_size(load<uint32_t>(member));
            break;
        case Kind::U64:
            if (bit)
                size += f.key_len + varint_size(load<uint64_t>(member));
            break;
        case Kind::STR: {
            const char *s = load<const char *>(member);
            if (bit && s != nullptr) {
                size_t n = strlen(s);
                size += f.key_len + varint_size(n) + n;
            }
            break;
        }
        case Kind::MSG: {
            size_t n = encoded_size(*f.sub, member);
            if (n != 0 || bit)
                size += f.key_len + varint_size(n) + n;
            break;
        }
        }
    }
    return size;
}

size_t encode(const MsgDesc &d, const void *record, uint8_t *buf, size_t len, wexl_segment_t *segs,
              uint32_t *num_segs)
{
    auto *rec = static_cast<const uint8_t *>(record);
    Writer out{buf, buf != nullptr ? len : 0};
    uint32_t capacity = num_segs != nullptr && segs != nullptr ? *num_segs : 0;
    uint32_t count = 0;
    uint32_t present = load_present(d, rec);
    for (unsigned i = 0; i < d.count; ++i) {
        const FieldDesc &f = d.fields[i];
        const uint8_t *member = rec + f.offset;
        bool bit = present & (1u << f.bit);
        switch (f.kind) {
        case Kind::U32:
            if (bit) {
                out.key(f);
                out.varint(load<uint32_t>(member));
            }
            break;
        case Kind::U64:
            if (bit) {
                out.key(f);
                out.varint(load<uint64_t>(member));
            }
            break;
        case Kind::STR: {
            const char *s = load<const char *>(member);
            if (bit && s != nullptr) {
                size_t n = strlen(s);
                out.key(f);
                out.varint(n);
                out.bytes(s, n);
            }
            break;
        }
        case Kind::MSG: {
            size_t n = encoded_size(*f.sub, member);
            if (n == 0 && !bit)
                break;
            out.key(f);
            out.varint(n);
            uint8_t *rest = out.pos < out.len ? out.buf + out.pos : nullptr;
            size_t rest_len = out.pos < out.len ? out.len - out.pos : 0;
            if (num_segs != nullptr) {
                uint32_t sub_count = count < capacity ? capacity - count : 0;
                encode(*f.sub, member, rest, rest_len, count < capacity ? segs + count : nullptr, &sub_count);
                count += sub_count;
            } else if (rest != nullptr) {
                encode(*f.sub, member, rest, rest_len, nullptr, nullptr);
            }
            out.pos += n;
            break;
        }
        }
    }
    if (num_segs != nullptr) {
        if (out.pos != 0) {
            if (count < capacity)
                segs[count] = wexl_segment_t{buf, out.pos};
            ++count;
        }
        *num_segs = count;
    }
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
    uint32_t dst_present = load_present(d, dst);
    int32_t result = 0;
    for (unsigned i = 0; i < d.count; ++i) {
        const FieldDesc &f = d.fields[i];
        uint32_t mask = 1u << f.bit;
        bool copied = true;
        switch (f.kind) {
        case Kind::U32: store(dst + f.offset, load<uint32_t>(src + f.offset)); break;
        case Kind::U64: store(dst + f.offset, load<uint64_t>(src + f.offset)); break;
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
    if (!d.owns_strings || free_fn == nullptr)
        return;
    auto *rec = static_cast<uint8_t *>(record);
    for (unsigned i = 0; i < d.count; ++i) {
        const FieldDesc &f = d.fields[i];
        uint8_t *member = rec + f.offset;
        if (f.kind == Kind::STR) {
            if (char *s = load<char *>(member)) {
                free_fn(s, ctx);
                store<char *>(member, nullptr);
            }
        } else if (f.kind == Kind::MSG) {
            release(*f.sub, member, free_fn, ctx);
        }
    }
}

}  // namespace wexl
