/*
 * The codec tables, wexl::table_<message>, all expanded from the schema in wexl.h.
 */
#ifndef ORBIN_WEXL_TABLES_H
#define ORBIN_WEXL_TABLES_H

#include <cstddef>

#include "wexl_engine.h"

namespace wexl
{

// Fields are written in table order, which must be number order.
constexpr bool in_number_order(const MsgDesc &d)
{
    for (unsigned i = 1; i < d.count; ++i)
        if (d.fields[i - 1].key >> 3 >= d.fields[i].key >> 3)
            return false;
    return true;
}

#define WEXL_TABLE_SUB_U32(sub) nullptr
#define WEXL_TABLE_SUB_U64(sub) nullptr
#define WEXL_TABLE_SUB_STR(sub) nullptr
#define WEXL_TABLE_SUB_MSG(sub) &table_##sub
#define WEXL_TABLE_FIELD(m, num, name, kind, sub)                                                                      \
    field(num, Kind::kind, offsetof(wexl_##m, name), WEXL_TABLE_SUB_##kind(sub)),
// A member's entry is at the position of its presence bit, and its key fits one byte, though
// the wire takes two from field number 16 on.
#define WEXL_TABLE_CHECK(m, num, name, kind, sub)                                                                      \
    static_assert(fields_##m[wexl_bit_##m##_##name].offset == offsetof(wexl_##m, name) && num > 0 && num < 32);

// Whether the record holds a string at some depth: what WEXL_OWNS_STRINGS in the message list
// says, and what gives its functions their allocate and free arguments.
constexpr bool owns_strings(const MsgDesc &d)
{
    for (unsigned i = 0; i < d.count; ++i)
        if (d.fields[i].kind == Kind::STR || (d.fields[i].kind == Kind::MSG && owns_strings(*d.fields[i].sub)))
            return true;
    return false;
}
constexpr bool WEXL_OWNS_STRINGS = true;
constexpr bool WEXL_OWNS_NOTHING = false;

// The message list gives each record's presence set type and ownership by hand, as the C
// declarations need them; both are checked against the fields here: the set has a bit for every
// member and is the smallest that has, and the ownership is what the fields hold.
#define WEXL_TABLE(m, present_type, owns)                                                                              \
    inline constexpr FieldDesc fields_##m[] = {WEXL_FIELDS_##m(WEXL_TABLE_FIELD, m)};                                  \
    inline constexpr MsgDesc table_##m =                                                                               \
        describe(fields_##m, sizeof(wexl_##m), offsetof(wexl_##m, present), sizeof(present_type));                     \
    static_assert(in_number_order(table_##m) && sizeof(wexl_##m) < 65536);                                             \
    static_assert(table_##m.count <= 8 * sizeof(present_type) &&                                                       \
                      (sizeof(present_type) == 1 || table_##m.count > 4 * sizeof(present_type)),                       \
                  "the presence set of " #m " must be the smallest with a bit for every member");                      \
    static_assert(owns_strings(table_##m) == owns,                                                                     \
                  #m " must be marked WEXL_OWNS_STRINGS exactly when it holds a string");                              \
    WEXL_FIELDS_##m(WEXL_TABLE_CHECK, m)
WEXL_MESSAGES(WEXL_TABLE)

#undef WEXL_TABLE
#undef WEXL_TABLE_CHECK
#undef WEXL_TABLE_FIELD
#undef WEXL_TABLE_SUB_MSG
#undef WEXL_TABLE_SUB_STR
#undef WEXL_TABLE_SUB_U64
#undef WEXL_TABLE_SUB_U32

} // namespace wexl

#endif
