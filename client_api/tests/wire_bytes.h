/*
 * Test helpers: byte strings written as hex, protobuf fields built by hand (independently of
 * the codec under test), and an allocator that counts and can be told to fail.
 */
#ifndef ORBIN_TESTS_WIRE_BYTES_H
#define ORBIN_TESTS_WIRE_BYTES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "08 01 1A" -> {0x08, 0x01, 0x1A}
inline Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::string to_hex(const Bytes &bytes)
{
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", v);
        out += b;
    }
    return out;
}

inline Bytes varint(uint64_t v)
{
    Bytes out;
    for (; v >= 0x80; v >>= 7)
        out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A varint field, a length-delimited field holding bytes, and one holding a string.
inline Bytes pb_uint(unsigned number, uint64_t v)
{
    return varint(number * 8) + varint(v);
}
inline Bytes pb_bytes(unsigned number, const Bytes &body)
{
    return varint(number * 8 + 2) + varint(body.size()) + body;
}
inline Bytes pb_str(unsigned number, const std::string &s)
{
    return pb_bytes(number, Bytes(s.begin(), s.end()));
}

// Encodes a record with a wexl_<message>_encode_ext function, sized first as callers do.
template <typename Record, typename Encode> Bytes encode_record(Encode encode, const Record &rec)
{
    size_t size = encode(&rec, nullptr, 0, nullptr, nullptr);
    Bytes out(size);
    size_t written = encode(&rec, out.data(), out.size(), nullptr, nullptr);
    if (written != size)
        abort();
    return out;
}

// Allocate and free functions that count their calls; the allocation numbered fail_at
// (counted from 1) returns null.
struct CountingHeap {
    int allocs = 0;
    int frees = 0;
    int fail_at = 0;

    static void *alloc(size_t size, void *ctx)
    {
        auto *heap = static_cast<CountingHeap *>(ctx);
        if (++heap->allocs == heap->fail_at)
            return nullptr;
        return malloc(size);
    }
    static void release(void *ptr, void *ctx)
    {
        ++static_cast<CountingHeap *>(ctx)->frees;
        free(ptr);
    }
};

#endif
