/*
 * The exported wexl_<message>_* functions, all expanded from the schema in wexl.h, each a call
 * of the engine with its message's table.
 */
#include "wexl_tables.h"
#include "orbin_util.h"

namespace wexl
{
namespace
{

// The library's own allocators hand out memory that goes back with the standard free, so a
// decoder given it can release the strings of an embedded occurrence that a later one replaces.
wexl_free_fn partner_of(wexl_alloc_fn alloc)
{
    // Compared by function address: for any other allocator, null included, the decoder gets no
    // release function and hands nothing back itself when an occurrence is replaced.
    return alloc == util_infalloc || alloc == util_infalloc_unfilled ? standard_free : nullptr;
}

} // namespace
} // namespace wexl

// The plan lives on the stack, sized at compile time for the worst case: two integers and an
// embedded message of one integer take 3 + 1 steps plus 1 + 1, so 6. The free function uses the
// default visit, which reads the string pointers at every depth whatever the presence bits say, so
// the record must have been cleared, decoded or duplicated into before. Released pointers become
// null, so a repeated call finds nothing left.
#define WEXL_DEFINE_ENCODE(m)                                                                                          \
    size_t wexl_##m##_encode_ext(const wexl_##m *rec, uint8_t *buf, size_t len, wexl_segment_t *segs,                  \
                                 uint32_t *num_segs)                                                                   \
    {                                                                                                                  \
        wexl::Step steps[wexl::steps_of(wexl::table_##m)];                                                             \
        return wexl::encode(wexl::table_##m, rec, buf, len, segs, num_segs, steps);                                    \
    }                                                                                                                  \
    void wexl_##m##_free_ext(wexl_##m *rec, wexl_free_fn free_fn, void *ctx)                                           \
    {                                                                                                                  \
        wexl::release(wexl::table_##m, rec, free_fn, ctx);                                                             \
    }
// Both functions overwrite their target without releasing strings it already holds. A failed
// decode leaves the strings read so far in the record, for the free function to give back. A
// duplicate goes on after a failed allocation: that string becomes null with its bit clear, and
// the first error is returned.
#define WEXL_DEFINE_WEXL_OWNS_STRINGS(m)                                                                               \
    WEXL_DEFINE_ENCODE(m)                                                                                              \
    int32_t wexl_##m##_decode_ext(wexl_##m *rec, const uint8_t *buf, size_t len, wexl_alloc_fn alloc, void *ctx)       \
    {                                                                                                                  \
        return wexl::decode(wexl::table_##m, rec, buf, len, alloc, ctx, wexl::partner_of(alloc));                      \
    }                                                                                                                  \
    int32_t wexl_##m##_duplicate(wexl_##m *dst, const wexl_##m *src, wexl_alloc_fn alloc, void *ctx)                   \
    {                                                                                                                  \
        return wexl::duplicate(wexl::table_##m, dst, src, alloc, ctx);                                                 \
    }
// With no allocator, a string field would end decoding with WEXL_ERR_NO_MEMORY, so this form suits
// messages without strings at any depth.
#define WEXL_DEFINE_WEXL_OWNS_NOTHING(m)                                                                               \
    WEXL_DEFINE_ENCODE(m)                                                                                              \
    int32_t wexl_##m##_decode_ext(wexl_##m *rec, const uint8_t *buf, size_t len)                                       \
    {                                                                                                                  \
        return wexl::decode(wexl::table_##m, rec, buf, len, nullptr, nullptr, nullptr);                                \
    }                                                                                                                  \
    int32_t wexl_##m##_duplicate(wexl_##m *dst, const wexl_##m *src)                                                   \
    {                                                                                                                  \
        return wexl::duplicate(wexl::table_##m, dst, src, nullptr, nullptr);                                           \
    }
// The owns argument is pasted into a macro name, so it must match one of the two suffixes above;
// present_type goes unused, as the table holds the presence size.
#define WEXL_DEFINE_FUNCTIONS(m, present_type, owns) WEXL_DEFINE_##owns(m)
WEXL_MESSAGES(WEXL_DEFINE_FUNCTIONS)
