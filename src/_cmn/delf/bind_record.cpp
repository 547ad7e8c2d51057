/*
 * Converts one flow's Python values to the fixed-width native record; bind and unbind share it, so
 * for equal values their records differ only in op.
 */
#include "bind_record.h"

#include <cstring>

#include "native_int.h"

namespace orbin::delf
{

namespace
{
constexpr uint32_t kMatchFlags = 1;
constexpr int32_t kAnyIfindex = -1;
constexpr uint8_t kRank = 40;
} // namespace

pa_bind_rec_t bind_record(uint32_t op, const Flow &f)
{
    pa_bind_rec_t rec;
    // Clears padding too, which empty braces need not do; must precede the assignments.
    std::memset(&rec, 0, sizeof rec);
    rec.op = op;
    rec.vrf_id = to_unsigned<uint32_t>(f.vrf_id);
    rec.match_flags = kMatchFlags;
    rec.l3proto = to_unsigned<uint8_t>(f.l3protocol);
    rec.l4proto = to_unsigned<uint8_t>(f.l4protocol);
    rec.ifindex = kAnyIfindex;
    rec.client_id = kClientIdTpaOrbin;
    // A port of 65536 throws here, before the caller sends anything or changes bind_list.
    rec.lport = to_unsigned<uint16_t>(f.local_port);
    rec.rport = to_unsigned<uint16_t>(f.remote_port);
    rec.flow_type = to_unsigned<uint32_t>(f.flow);
    rec.rank = kRank;
    return rec;
}

} // namespace orbin::delf
