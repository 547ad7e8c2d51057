// What both transport benchmarks need: an orbin-server process of their own, encoded requests
// and framing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orbin_api_gpb.h"

namespace bench
{

[[noreturn]] void die(const char *what);
// The encoded bytes of a message.
std::vector<uint8_t> encode(const orbin_msg_t &msg);
// A frame: the 4-byte little-endian length, then the bytes.
std::vector<uint8_t> framed(const std::vector<uint8_t> &bytes);
// Starts orbin-server on the platform directory dir and waits for its ready line.
pid_t start_server(const std::string &dir);

} // namespace bench
