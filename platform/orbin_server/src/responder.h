// What the reference server answers to one received message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "orbin_api_gpb.h"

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

// Encoded bytes from malloc (released with free), or none.
struct Reply {
    std::unique_ptr<uint8_t, void (*)(void *)> bytes{nullptr, &free};
    size_t len = 0;
};

// Answers the messages of the server, one at a time.
class Responder
{
  public:
    explicit Responder(const Behaviour &behaviour) : behaviour_(behaviour) {}

    // Answer to the message data[0..len); none when silent. A message that is not a valid
    // request is answered with ERROR_RESP carrying the decoder's code (or
    // ORBIN_ERR_INVALID_MSG for a response) and the request id it had, if any.
    Reply answer(const uint8_t *data, size_t len);

  private:
    Behaviour behaviour_;
};

} // namespace orbin_server
