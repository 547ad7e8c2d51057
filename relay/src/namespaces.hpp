// Network namespaces: the named namespaces of the VRFs, and running code inside one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace nsferry
{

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
// inside that directory, or whose file is not a network namespace, is refused like a name
// without a file.
Result<NamespaceHandles> getNSFromNames(const std::string &srcVRF, const std::string &dstVRF);
// Whether name may be looked up inside /run/netns: not empty, not "." or "..", no '/'.
bool isPlainNamespaceName(std::string_view name);

} // namespace nsferry
