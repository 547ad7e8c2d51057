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
inline constexpr const char *kNamedNamespaceDir = "/run/netns";

// Runs cb with the calling thread inside the network namespace ns (an open namespace
// descriptor) and puts the thread back afterwards. Returns cb's error, or its own when the
// switch fails (cb does not run then).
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
