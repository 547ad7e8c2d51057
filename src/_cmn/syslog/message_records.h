// The catalogue's message records, compiled into the module, and their exported getters
// tamo_msg_rec_orbin_<name>_getfn(), through which code outside the module finds a record.
#pragma once

#include <cstddef>

#include "message_catalogue.h"
#include "tamo.h"

#define ORBIN_SYSLOG_GETTER_DECL(name, ...) const tamo_msg_rec_t *tamo_msg_rec_orbin_##name##_getfn(void);
extern "C" {
ORBIN_SYSLOG_CATALOGUE(ORBIN_SYSLOG_GETTER_DECL)
}
#undef ORBIN_SYSLOG_GETTER_DECL

namespace orbin::syslog
{

// The record of the message at this catalogue position, as its getter returns it.
const tamo_msg_rec_t *message_record(Position pos);

} // namespace orbin::syslog
