// Fingerprints of the tables Python code may change behind the module's back: a sum of the
// mixed addresses of the objects a table holds changes with any object replaced, added or
// removed, as long as the objects it sums are kept alive (so that no address is used again).
#pragma once

#include <cstdint>

namespace tvcl
{

// An address's part of a fingerprint (splitmix64's finaliser).
inline uint64_t mixed(const void *object)
{
    uint64_t z = reinterpret_cast<uintptr_t>(object);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace tvcl
