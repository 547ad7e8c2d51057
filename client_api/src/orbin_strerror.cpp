// One line of text per error code that liborbin_api, its codec or the platform's IPC library
// and service directory return: the code's name and what it means for the caller.
#include <cstddef>

#include "ipc.h"
#include "orbin_errors.h"
#include "zarq.h"

namespace
{

// Turns a numeric status into fixed text by scanning a constant table from top to bottom. Each row
// pairs a code with a string literal, so a lookup allocates nothing and changes no state, and it
// needs no earlier initialisation call. The text has static storage: callers may keep the pointer
// but must not free or modify it.
struct CodeText {
    uint32_t code;
    const char *text;
};

// CODE(name, meaning): the name is the macro's own, so a table row cannot misname its code.
#define CODE(name, meaning)                                                                                            \
    {                                                                                                                  \
        uint32_t(name), #name ", " meaning                                                                             \
    }

// CODE stringizes the name before any macro expansion and joins it to the meaning, which therefore
// has to be a string literal. The row for ORBIN_ERR_INVALID_ARG reads "ORBIN_ERR_INVALID_ARG, a
// required argument is missing". A new error code needs its own row here, or its lookup ends in
// the unknown text.
constexpr CodeText kCodes[] = {
    // liborbin_api
    CODE(ORBIN_ERR_INVALID_MSG, "not a request, a type outside the tables, or a response without a member it needs"),
    CODE(ORBIN_ERR_UNDECODABLE_MSG, "received bytes that do not decode into a known message"),
    CODE(ORBIN_ERR_INVALID_ARG, "a required argument is missing"),
    CODE(ORBIN_ERR_ZARQ_INIT, "the service directory could not be reached at initialisation"),
    CODE(ORBIN_ERR_NOT_CONNECTED, "no connection to orbin-server: connect first and wait for CONNECT"),
    CODE(ORBIN_ERR_SERVICE_NOT_ACTIVE, "the registered 'orbin' service is not the active one"),
    CODE(ORBIN_ERR_SERVICE_NOT_FOUND, "the service directory gave no entry for 'orbin' (is orbin-server running?)"),
    CODE(ORBIN_ERR_SERVICE_BAD_ENDPOINT, "the end point registered for 'orbin' is unusable"),
    // the codec (wexl.h)
    CODE(WEXL_ERR_TRUNCATED, "the bytes end inside a field"),
    CODE(WEXL_ERR_BAD_SKIP, "an unknown field with wire type 3, 4, 6 or 7"),
    CODE(WEXL_ERR_WRONG_WIRE_TYPE, "a known field with another wire type than the schema's"),
    CODE(WEXL_ERR_NO_MEMORY, "no memory for the decoded message"),
    CODE(WEXL_ERR_REPEATED_STRING, "a string field occurs twice in one record"),
    // service directory (zarq.h)
    CODE(ZARQ_ERR_INVALID, "a malformed argument or record given to the service directory"),
    CODE(ZARQ_ERR_NOT_INIT, "the service directory is not initialised yet (wait for INIT_STATUS)"),
    CODE(ZARQ_ERR_NOT_FOUND,
         "no such service is registered: is orbin-server running with the same ORBIN_PLATFORM_DIR?"),
    CODE(ZARQ_ERR_IO, "the platform directory (ORBIN_PLATFORM_DIR) cannot be created or written"),
    CODE(ZARQ_ERR_UNSAFE_DIR, "the platform directory (ORBIN_PLATFORM_DIR) is not a private directory of this user"),
    CODE(ZARQ_ERR_UNAVAILABLE, "the service directory cannot be reached"),
    // IPC library (ipc.h)
    CODE(IPC_ERR_INVALID, "a malformed argument or record given to the IPC library"),
    CODE(IPC_ERR_NOT_INIT, "the IPC library is not initialised"),
    CODE(IPC_ERR_NO_CONN, "no such connection, or it is closing"),
    CODE(IPC_ERR_NO_BUFFER, "no such IPC buffer, or no memory for one"),
    CODE(IPC_ERR_CONN_REFUSED, "nobody accepts connections at the service's end point (is orbin-server running?)"),
    CODE(IPC_ERR_PEER_CLOSED, "the peer closed the connection or broke its framing"),
    CODE(IPC_ERR_AGAIN, "not possible now: repeat the call (a server: another live process serves the name)"),
    CODE(IPC_ERR_CLOSED, "the message was not sent: its connection closed first"),
};

#undef CODE

} // namespace

// Takes the codes that the asynchronous calls return as well as those in a notification's status:
// orbin_send_msg_async(NULL) returns ORBIN_ERR_INVALID_ARG, whose row is then found by value.
extern "C" const char *orbin_strerror(uint32_t code)
{
    // Zero is the library's success value and has no row in the table, so it is answered before
    // the search.
    if (code == 0)
        return "success";
    // The first match wins: if two names shared a value, the earlier row would supply the text.
    for (const CodeText &entry : kCodes)
        if (entry.code == code)
            return entry.text;
    // Reached when no row matches. The code's number is not formatted into the result, so a caller
    // that needs it must report it separately.
    return ORBIN_STRERROR_UNKNOWN;
}
