// The identifier of the container this process runs in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace nsferry
{

// A container identifier has exactly this many characters.
inline constexpr size_t containerIDLength = 64;

// The identifier of the container this process runs in, from /proc/1/cpuset.
Result<std::string> getContainerID();
// The identifier at the end of a cpuset path: its last element when that is exactly 64
// decimal digits and lower-case letters; ContainerIDError otherwise.
Result<std::string> containerIDFromCpuset(std::string_view cpusetPath);

} // namespace nsferry
