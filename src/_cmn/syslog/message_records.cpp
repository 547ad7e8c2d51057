/*
 * Builds one constant tamo_msg_rec_t per catalogue message at compile time and hands out pointers
 * to them. The exported C getters and message_record() lead to the same kRecords array, so a
 * message has one record address whichever way it is found. The array and the getters follow the
 * catalogue's order, which is what makes a Position a valid subscript for both.
 */
#include "message_records.h"

#include <array>

namespace orbin::syslog
{
namespace
{

constexpr uint32_t kComponentId = 0x1f16;

constexpr tamo_msg_rec_t record_for(const Message &m)
{
    // The cast comes before the shift, so the 8-bit severity is shifted as a 32-bit value.
    uint32_t attrs = uint32_t(m.severity) << TAMO_ATTR_SEVERITY_SHIFT | ((m.flags & kAlarm) ? TAMO_ATTR_ALARM : 0u);
    // The code has the component in its high half and the index in its low half: index 16 gives
    // 0x1f160010.
    return tamo_msg_rec_t{0, m.text, 0, "ORBIN", "INFRA", m.mnemonic, attrs, 0, 0, kComponentId << 16 | m.index, 0};
}

constexpr std::array<tamo_msg_rec_t, kMessageCount> make_records()
{
    std::array<tamo_msg_rec_t, kMessageCount> records{};
    for (size_t i = 0; i < kMessageCount; ++i)
        records[i] = record_for(kMessages[i]);
    return records;
}

constexpr std::array<tamo_msg_rec_t, kMessageCount> kRecords = make_records();

} // namespace
} // namespace orbin::syslog

#define ORBIN_SYSLOG_GETTER(name, ...)                                                                                 \
    extern "C" __attribute__((visibility("default"))) const tamo_msg_rec_t *tamo_msg_rec_orbin_##name##_getfn(void)    \
    {                                                                                                                  \
        return &orbin::syslog::kRecords[orbin::syslog::pos_##name];                                                    \
    }
ORBIN_SYSLOG_CATALOGUE(ORBIN_SYSLOG_GETTER)
#undef ORBIN_SYSLOG_GETTER

namespace orbin::syslog
{

const tamo_msg_rec_t *message_record(Position pos)
{
    using Getter = const tamo_msg_rec_t *(*)(void);
    static constexpr Getter getters[kMessageCount] = {
#define ORBIN_SYSLOG_GETTER_REF(name, ...) &tamo_msg_rec_orbin_##name##_getfn,
        ORBIN_SYSLOG_CATALOGUE(ORBIN_SYSLOG_GETTER_REF)
#undef ORBIN_SYSLOG_GETTER_REF
    };
    // The subscript is unchecked, so pos must be below kMessageCount.
    return getters[pos]();
}

} // namespace orbin::syslog
