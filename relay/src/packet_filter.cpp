/*
 * Builds nftables transactions as netlink messages in memory, sends each in one piece and reads
 * the kernel's verdict. RuleBuilder strings expressions into a rule, Batch lays tables, chains and
 * rules one after another in its buffer, and PacketFilter sends the result through commit(). Order
 * matters throughout: a table precedes its chains, chains precede their rules, and the accepting
 * rules precede the drop. The sequence counter belongs to PacketFilter and runs on from one batch
 * to the next. Allocation failures are thrown, while socket and kernel failures come back as
 * Error.
 */
#include "packet_filter.hpp"

// The C library's network headers first: the kernel's then leave out what they also define.
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "log.hpp"

namespace nsferry
{

namespace
{

// Masks for ctState(). NF_CT_STATE_BIT shifts 1 by the state plus one, so established (0) and
// related (1) give 2 | 4 = 6, and new (2) gives 8.
constexpr uint32_t establishedOrRelated = NF_CT_STATE_BIT(IP_CT_ESTABLISHED) | NF_CT_STATE_BIT(IP_CT_RELATED);
constexpr uint32_t newFlow = NF_CT_STATE_BIT(IP_CT_NEW);
// Room for the largest transaction (a destination table) several times over.
constexpr size_t batchRoom = 8192;

// Turns a null from a C allocator into an exception, since constructors and chained calls have no
// error value to return.
template <typename T> T *allocated(T *object)
{
    if (!object)
        throw std::bad_alloc();
    return object;
}

// One rule of a table, expression by expression, in the order nft itself would write them.
class RuleBuilder
{
  public:
    // The rule finds its chain by family, table and chain name, so the batch must create that
    // chain before this rule.
    RuleBuilder(const std::string &table, const char *chain) : rule_(allocated(nftnl_rule_alloc()))
    {
        nftnl_rule_set_u32(rule_, NFTNL_RULE_FAMILY, NFPROTO_INET);
        nftnl_rule_set_str(rule_, NFTNL_RULE_TABLE, table.c_str());
        nftnl_rule_set_str(rule_, NFTNL_RULE_CHAIN, chain);
    }
    ~RuleBuilder() { nftnl_rule_free(rule_); }
    RuleBuilder(const RuleBuilder &) = delete;
    RuleBuilder &operator=(const RuleBuilder &) = delete;

    // iifname "name": the whole name, zero-padded, as the kernel keeps it.
    RuleBuilder &arrivesOn(const std::string &name)
    {
        // All 16 bytes are compared: a comparison of only the name's own length would match a
        // prefix, so veth1 would also take veth10. At most 15 characters are copied, which keeps
        // the last byte zero.
        char padded[IFNAMSIZ] = {};
        std::memcpy(padded, name.data(), std::min(name.size(), sizeof padded - 1));
        meta(NFT_META_IIFNAME);
        return compare(NFT_CMP_EQ, padded, sizeof padded);
    }
    // ct state: any of the bits of states.
    RuleBuilder &ctState(uint32_t states)
    {
        nftnl_expr *ct = add("ct");
        nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
        nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_DREG, NFT_REG_1);
        // Computes (state & states) ^ 0 and then requires a result other than 0. With the mask 6,
        // an established packet (2) gives 2 and matches, while a new one (8) gives 0 and does not.
        nftnl_expr *bits = add("bitwise");
        const uint32_t none = 0;
        nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
        nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
        nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_LEN, sizeof states);
        nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_MASK, &states, sizeof states);
        nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_XOR, &none, sizeof none);
        return compare(NFT_CMP_NEQ, &none, sizeof none);
    }
    // An IPv4 packet of the transport protocol l4proto (the dependencies of its header fields).
    RuleBuilder &ipv4Protocol(uint8_t l4proto)
    {
        // An inet table sees IPv6 as well; without this test the fixed header offsets used later
        // would be read from IPv6 headers too.
        const uint8_t ipv4 = NFPROTO_IPV4;
        meta(NFT_META_NFPROTO);
        compare(NFT_CMP_EQ, &ipv4, sizeof ipv4);
        meta(NFT_META_L4PROTO);
        return compare(NFT_CMP_EQ, &l4proto, sizeof l4proto);
    }
    // The len bytes at offset of the header base equal value (in network byte order).
    RuleBuilder &field(uint32_t base, uint32_t offset, const void *value, uint32_t len)
    {
        // A packet too short to hold these bytes ends the rule without a match.
        nftnl_expr *payload = add("payload");
        nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
        nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_BASE, base);
        nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
        nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_LEN, len);
        return compare(NFT_CMP_EQ, value, len);
    }
    // Has to be the last call on a rule: expressions run in order, and the verdict is reached only
    // if each comparison before it held.
    RuleBuilder &verdict(int code)
    {
        nftnl_expr *immediate = add("immediate");
        nftnl_expr_set_u32(immediate, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
        nftnl_expr_set_u32(immediate, NFTNL_EXPR_IMM_VERDICT, static_cast<uint32_t>(code));
        return *this;
    }
    nftnl_rule *get() const { return rule_; }

  private:
    nftnl_expr *add(const char *kind)
    {
        nftnl_expr *expr = allocated(nftnl_expr_alloc(kind));
        nftnl_rule_add_expr(rule_, expr); // the rule owns it from here
        return expr;
    }
    // Loads a packet property into register 1 for the compare() that follows. The matchers all
    // reuse that register, so a load and its comparison must stay next to each other.
    void meta(uint32_t key)
    {
        nftnl_expr *meta = add("meta");
        nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, key);
        nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
    }
    // Ends the rule for this packet when the comparison fails. libnftnl copies value into the
    // expression, so callers may pass the address of a local variable.
    RuleBuilder &compare(uint32_t op, const void *value, uint32_t len)
    {
        nftnl_expr *cmp = add("cmp");
        nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
        nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, op);
        nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, value, len);
        return *this;
    }

    // Owned together with its expressions; get() only lends it, so the builder must outlive the
    // call that serializes the rule.
    nftnl_rule *rule_;
};

// One transaction of the inet family: its messages between a batch begin and a batch end,
// each asking for an acknowledgement.
class Batch
{
  public:
    // Opens the transaction at once, so the messages added afterwards fall inside it until end()
    // closes it.
    explicit Batch(uint32_t &seq) : seq_(seq), batch_(allocated(mnl_nlmsg_batch_start(buf_, sizeof buf_)))
    {
        nftnl_batch_begin(static_cast<char *>(mnl_nlmsg_batch_current(batch_)), seq_++);
        next();
    }
    ~Batch() { mnl_nlmsg_batch_stop(batch_); }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    void table(uint16_t type, const std::string &name, uint16_t flags)
    {
        nftnl_table *table = allocated(nftnl_table_alloc());
        nftnl_table_set_str(table, NFTNL_TABLE_NAME, name.c_str());
        // The payload is written into the batch buffer right behind the header, so the table
        // object can be freed straight away.
        nftnl_table_nlmsg_build_payload(header(type, flags), table);
        nftnl_table_free(table);
        next();
    }
    // A base chain of the filter type on hook, priority filter (0), policy accept.
    void baseChain(const std::string &table, const char *name, uint32_t hook)
    {
        nftnl_chain *chain = allocated(nftnl_chain_alloc());
        nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, table.c_str());
        nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, name);
        nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
        nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, hook);
        nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, 0);
        // The chain sees the hook's traffic for all links, while the rules match one interface. A
        // drop policy would cut off the others; with accept, their packets pass through this table
        // untouched.
        nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, NF_ACCEPT);
        nftnl_chain_nlmsg_build_payload(header(NFT_MSG_NEWCHAIN, NLM_F_CREATE), chain);
        nftnl_chain_free(chain);
        next();
    }
    void rule(const RuleBuilder &rule)
    {
        // NLM_F_APPEND puts the rule at the end of its chain, so the order of the calls is the
        // order of evaluation.
        nftnl_rule_nlmsg_build_payload(header(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND), rule.get());
        next();
    }
    // Ends the transaction; its bytes are then data() and size().
    void end()
    {
        nftnl_batch_end(static_cast<char *>(mnl_nlmsg_batch_current(batch_)), seq_++);
        next();
    }
    const char *data() const { return static_cast<const char *>(mnl_nlmsg_batch_head(batch_)); }
    size_t size() const { return mnl_nlmsg_batch_size(batch_); }

  private:
    // Starts a message at the batch's current position. NLM_F_ACK is added here because commit()
    // treats a transaction without any answer as failed.
    nlmsghdr *header(uint16_t type, uint16_t flags)
    {
        return nftnl_nlmsg_build_hdr(static_cast<char *>(mnl_nlmsg_batch_current(batch_)), type, NFPROTO_INET,
                                     flags | NLM_F_ACK, seq_++);
    }
    // Steps past the message just written; without it the next one would be built over it.
    void next()
    {
        if (!mnl_nlmsg_batch_next(batch_))
            throw std::length_error("nftables transaction too large");
    }

    // A reference to PacketFilter's counter, so numbers used here are not reused by its next
    // request.
    uint32_t &seq_;
    char buf_[batchRoom];
    mnl_nlmsg_batch *batch_;
};

// The leading add and delete make the transaction take a table of that name that is already
// there with it (as nft's "add table" then "delete table" do), without failing when there is
// none.
void dropTable(Batch &batch, const std::string &name)
{
    // Without NLM_F_EXCL an existing table is accepted as it is, so the delete that follows finds
    // a table in either case.
    batch.table(NFT_MSG_NEWTABLE, name, NLM_F_CREATE);
    batch.table(NFT_MSG_DELTABLE, name, 0);
}

} // namespace

FilterTable destinationFilter(const std::string &ifName, IPv4 source, uint64_t port)
{
    return {ifName, FilterTable::Admission{source, port}};
}

// Without an admission, install() writes only the established-or-related accept and the two drops.
FilterTable sourceFilter(const std::string &ifName)
{
    return {ifName, std::nullopt};
}

Result<std::unique_ptr<PacketFilter>> PacketFilter::open()
{
    mnl_socket *sock = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!sock)
        return {nullptr, Error::fromErrno("netfilter netlink socket", errno)};
    if (mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) != 0) {
        // errno is captured before closing the socket, which could overwrite it.
        Error err = Error::fromErrno("netfilter netlink socket", errno);
        mnl_socket_close(sock);
        return {nullptr, err};
    }
    // Acknowledgements of failures without a copy of the request.
    int on = 1;
    (void)mnl_socket_setsockopt(sock, NETLINK_CAP_ACK, &on, sizeof on);
    return {std::unique_ptr<PacketFilter>(new PacketFilter(sock)), {}};
}

PacketFilter::~PacketFilter()
{
    mnl_socket_close(sock_);
}

// The kernel applies the batch as a whole or not at all, so replacing an old table leaves no
// moment without a filter. On the destination end, a new TCP connection from the admitted source
// misses the first rule and is accepted by the second; a UDP packet of a new flow misses all the
// accepts and reaches the drop.
Error PacketFilter::install(const FilterTable &table)
{
    const std::string &name = table.ifName;
    Batch batch(seq_);
    dropTable(batch, name);
    batch.table(NFT_MSG_NEWTABLE, name, NLM_F_CREATE);
    batch.baseChain(name, "input", NF_INET_LOCAL_IN);
    batch.baseChain(name, "forward", NF_INET_FORWARD);
    {
        RuleBuilder rule(name, "input");
        batch.rule(rule.arrivesOn(name).ctState(establishedOrRelated).verdict(NF_ACCEPT));
    }
    if (table.admission) {
        // Payload comparisons work on raw header bytes, hence network order: port 8080 (0x1F90) is
        // compared as the bytes 1F 90. The cast keeps 16 bits, so the port must not exceed 65535.
        const uint32_t source = table.admission->source.networkOrder();
        const uint16_t port = htons(static_cast<uint16_t>(table.admission->port));
        const uint8_t echoRequest = ICMP_ECHO;
        // Offset 12 of the IPv4 header is the source address, and offset 2 of the TCP header is
        // the destination port.
        RuleBuilder connection(name, "input");
        batch.rule(connection.arrivesOn(name)
                       .ipv4Protocol(IPPROTO_TCP)
                       .field(NFT_PAYLOAD_NETWORK_HEADER, 12, &source, sizeof source)
                       .field(NFT_PAYLOAD_TRANSPORT_HEADER, 2, &port, sizeof port)
                       .ctState(newFlow)
                       .verdict(NF_ACCEPT));
        // Offset 0 of the ICMP header is the one-byte type. The replies need no rule like this at
        // the other end, where they count as established.
        RuleBuilder echo(name, "input");
        batch.rule(echo.arrivesOn(name)
                       .ipv4Protocol(IPPROTO_ICMP)
                       .field(NFT_PAYLOAD_TRANSPORT_HEADER, 0, &echoRequest, sizeof echoRequest)
                       .verdict(NF_ACCEPT));
    }
    // Must stay behind the accepts, as the first verdict reached decides within the chain. IPv6 of
    // a new flow ends here too; ARP does not pass through inet tables, so address resolution goes
    // on working.
    RuleBuilder dropInput(name, "input");
    batch.rule(dropInput.arrivesOn(name).verdict(NF_DROP));
    // The forward chain has no accept before this, so even established flows arriving on the link
    // are not routed onward.
    RuleBuilder dropForward(name, "forward");
    batch.rule(dropForward.arrivesOn(name).verdict(NF_DROP));
    batch.end();
    return commit(batch.data(), batch.size());
}

Error PacketFilter::remove(const std::string &ifName)
{
    Batch batch(seq_);
    dropTable(batch, ifName);
    batch.end();
    return commit(batch.data(), batch.size());
}

Error PacketFilter::commit(const char *buf, size_t len)
{
    if (mnl_socket_sendto(sock_, buf, len) < 0)
        return Error::fromErrno("nftables", errno);
    // The kernel has handled the whole transaction when the send returns: its answers wait on
    // the socket. Each message is acknowledged, or the first that failed has its error.
    char reply[MNL_SOCKET_BUFFER_SIZE];
    // The first error is kept but reading goes on, so that no answers stay queued to be mistaken
    // for those of the next request.
    Error failure;
    bool answered = false;
    while (true) {
        // MSG_DONTWAIT lets the loop end with EAGAIN once the queue is empty; a blocking read
        // would hang after the last answer.
        ssize_t n = recv(mnl_socket_get_fd(sock_), reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
            return Error::fromErrno("nftables", errno);
        int left = static_cast<int>(n);
        for (auto *nlh = reinterpret_cast<nlmsghdr *>(reply); mnl_nlmsg_ok(nlh, left);
             nlh = mnl_nlmsg_next(nlh, &left)) {
            if (nlh->nlmsg_type != NLMSG_ERROR)
                continue;
            answered = true;
            auto *ack = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
            // An error of 0 is a plain acknowledgement. Otherwise it is a negated errno, so -2
            // becomes 2, ENOENT.
            if (ack->error != 0 && !failure)
                failure = Error::fromErrno("nftables", -ack->error);
        }
    }
    // Silence is reported as a failure, since nothing then shows that the rules are in place.
    if (!failure && !answered)
        return Error::platform("nftables: the transaction was not answered");
    return failure;
}

Error PacketFilter::probe()
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // No acknowledgement is asked for, because the generation message is itself the answer. buf
    // holds the request first and is then reused for the reply.
    nlmsghdr *request = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETGEN, AF_UNSPEC, 0, seq_++);
    if (mnl_socket_sendto(sock_, request, request->nlmsg_len) < 0)
        return Error::fromErrno("nftables", errno);
    // Answered, like every request, before the send returns.
    ssize_t n;
    do {
        n = recv(mnl_socket_get_fd(sock_), buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // EAGAIN here means that nothing was answered; ENODATA says so better than a message about
    // trying again.
    if (n < 0)
        return Error::fromErrno("nftables", errno == EAGAIN ? ENODATA : errno);
    int left = static_cast<int>(n);
    for (auto *nlh = reinterpret_cast<nlmsghdr *>(buf); mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != NLMSG_ERROR)
            continue;
        auto *ack = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
        if (ack->error != 0)
            return Error::fromErrno("nftables", -ack->error);
    }
    return {};
}

// The socket lives only for this check and is closed when filter goes out of scope.
Error checkPacketFiltering()
{
    auto filter = PacketFilter::open();
    if (filter.err)
        return filter.err;
    return filter.value->probe();
}

Error checkIsolation(bool isolate)
{
    // Without isolation no netfilter socket is opened, so the relay can also start where the
    // kernel lacks nftables.
    if (!isolate) {
        logging::warning("No packet filter (--no-isolation): the veth pair joins the two VRFs while the relay runs");
        return {};
    }
    if (Error err = checkPacketFiltering())
        return logging::logged(err, "nftables is needed to keep the two VRFs apart (--no-isolation joins them): ");
    return {};
}

} // namespace nsferry
