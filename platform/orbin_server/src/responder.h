// What the reference server answers to one received message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbin_server
{

enum class AnswerKind {
    Matching,      // the response that matches the request
    Undecodable,   // bytes that do not decode as a message
    MissingMember, // a get-stats response without its required `pids`
    Silent,        // nothing
};

struct Behaviour {
    AnswerKind kind = AnswerKind::Matching;
    uint32_t status = 0; // status of every matching response
};

// Encoded answer to the message data[0..len); empty when there is none. A message that is
// not a valid request is answered with ERROR_RESP carrying the decoder's code (or
// ORBIN_ERR_INVALID_MSG for a response) and the request id it had, if any.
std::vector<uint8_t> answer(const uint8_t *data, size_t len, const Behaviour &behaviour);

} // namespace orbin_server
