#include "privileges.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nsferry
{

std::vector<std::string> missingCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    bool known = syscall(SYS_capget, &header, data) == 0;
    auto effective = [&](int cap) { return known && (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0; };

    std::vector<std::string> missing;
    for (auto [cap, name] : {std::pair{CAP_NET_ADMIN, "CAP_NET_ADMIN"}, std::pair{CAP_SYS_ADMIN, "CAP_SYS_ADMIN"}})
        if (!effective(cap))
            missing.emplace_back(name);
    return missing;
}

} // namespace nsferry
