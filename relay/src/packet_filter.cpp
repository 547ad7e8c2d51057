#include "packet_filter.hpp"

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "log.hpp"
#include "text.hpp"

namespace nsferry
{

namespace
{

// A table of ifName with two base chains; each drops, after what admit accepts, everything
// that arrives on ifName. Every rule matches the interface, so the table never touches the
// traffic of any other link (nor that of another relay's pair). The leading "add" and
// "delete" make the whole replace a table of that name that a killed relay left behind.
std::string filterTable(const std::string &ifName, const std::string &admit)
{
    const char *name = ifName.c_str();
    return formatText("add table inet %s\n"
                      "delete table inet %s\n"
                      "table inet %s {\n"
                      "  chain input {\n"
                      "    type filter hook input priority filter; policy accept;\n"
                      "    iifname \"%s\" ct state established,related accept\n"
                      "%s"
                      "    iifname \"%s\" drop\n"
                      "  }\n"
                      "  chain forward {\n"
                      "    type filter hook forward priority filter; policy accept;\n"
                      "    iifname \"%s\" drop\n"
                      "  }\n"
                      "}\n",
                      name, name, name, name, admit.c_str(), name, name);
}

} // namespace

std::string destinationFilter(const std::string &ifName, IPv4 source, uint64_t port)
{
    const char *name = ifName.c_str();
    return filterTable(ifName, formatText("    iifname \"%s\" ip saddr %s tcp dport %llu ct state new accept\n"
                                          "    iifname \"%s\" icmp type echo-request accept\n",
                                          name, source.str().c_str(), static_cast<unsigned long long>(port), name));
}

std::string sourceFilter(const std::string &ifName)
{
    return filterTable(ifName, "");
}

std::string filterRemoval(const std::string &ifName)
{
    return formatText("add table inet %s\ndelete table inet %s\n", ifName.c_str(), ifName.c_str());
}

Error runNft(const std::string &commands)
{
    // The library ends the whole process when it cannot open its netlink socket, as on a kernel
    // without netfilter: that case is caught here first.
    int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (probe < 0)
        return Error::fromErrno("netfilter netlink socket", errno);
    close(probe);
    std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> nft(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
    if (!nft)
        return Error::platform("nftables: cannot create a context");
    // Kept out of standard error, which belongs to the logger.
    if (nft_ctx_buffer_output(nft.get()) != 0 || nft_ctx_buffer_error(nft.get()) != 0)
        return Error::platform("nftables: cannot buffer its output");
    if (nft_run_cmd_from_buffer(nft.get(), commands.c_str()) == 0)
        return {};
    std::string report = nft_ctx_get_error_buffer(nft.get());
    report = report.substr(0, report.find('\n'));
    return Error::platform(report.empty() ? "nftables: commands refused" : report);
}

Error checkPacketFiltering()
{
    // A kernel without nftables refuses any request of its netlink family; a list is the
    // cheapest one. (A dry run of a relay's table would also check each kind of match, but the
    // kernel takes tens of milliseconds to throw a transaction away, all of it start-up time.)
    return runNft("list tables");
}

Error checkIsolation(bool isolate)
{
    if (!isolate) {
        logging::warning("No packet filter (--no-isolation): the veth pair joins the two VRFs while the relay runs");
        return {};
    }
    if (Error err = checkPacketFiltering())
        return logging::logged(err, "nftables is needed to keep the two VRFs apart (--no-isolation joins them): ");
    return {};
}

} // namespace nsferry
