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

#define WEXL_TABLE(m, present_type, owns)                                                                              \
    inline constexpr FieldDesc fields_##m[] = {WEXL_FIELDS_##m(WEXL_TABLE_FIELD, m)};                                  \
    inline constexpr MsgDesc table_##m =                                                                               \
        describe(fields_##m, sizeof(wexl_##m), offsetof(wexl_##m, present), sizeof(present_type));                     \
    static_assert(in_number_order(table_##m) && sizeof(wexl_##m) < 65536);                                             \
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
