// Namespaces, container identity and interface names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "ipv4.hpp"

namespace nsferry
{

struct AddressPair;

// Directory of the named network namespaces.
inline constexpr const char *namedNamespaceDir = "/run/netns";

// Runs cb inside the network namespace ns (an open namespace descriptor), on a thread of its
// own that ends with cb, and waits for it; the calling thread never changes namespace.
// Returns cb's error (an exception of cb is rethrown here), or its own when the thread cannot
// be started or the switch fails (cb does not run then).
Error withNetNamespace(int ns, const std::function<Error()> &cb);

struct NamespaceHandles {
    int src = 0;
    int dst = 0;
};
// Opens /run/netns/<srcVRF> and /run/netns/<dstVRF>. A name that is not a plain file name
// inside that directory is refused like a name without a file.
Result<NamespaceHandles> getNSFromNames(const std::string &srcVRF, const std::string &dstVRF);
// Whether name may be looked up inside /run/netns: not empty, not "." or "..", no '/'.
bool isPlainNamespaceName(std::string_view name);

// The identifier of the container this process runs in, from /proc/1/cpuset.
Result<std::string> getContainerID();
// The identifier at the end of a cpuset path: its last element when that is exactly 64
// decimal digits and lower-case letters; ContainerIDError otherwise.
Result<std::string> containerIDFromCpuset(std::string_view cpusetPath);

// The address as a 32-bit number in lower-case hexadecimal without leading zeros.
std::string ipv4ToHexString(IPv4 ip);
// "<prefix><hex of srcAddr>" and "<prefix><hex of dstAddr>".
std::pair<std::string, std::string> generateVethPairName(const std::string &vethPrefix, const AddressPair &addrPair);

} // namespace nsferry
