// The rights nsferry cannot work without.
#pragma once

#include <string>
#include <vector>

namespace nsferry
{

// The names of the capabilities that nsferry needs (to enter namespaces, CAP_SYS_ADMIN; to make,
// move and address links, CAP_NET_ADMIN) and that are missing from the process's effective set.
std::vector<std::string> missingCapabilities();

} // namespace nsferry
