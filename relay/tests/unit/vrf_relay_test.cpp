#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <system_error>

#include "log.hpp"
#include "namespaces.hpp"
#include "netlink.hpp"
#include "scratch_namespace.hpp"
#include "vrf_relay.hpp"

namespace nsferry
{
namespace
{

// A relay whose first stage fails by throwing what the set-up may meet: a thread that cannot
// be started or memory that cannot be had.
class ThrowingRelay : public VRFRelay
{
  public:
    explicit ThrowingRelay(std::exception_ptr fault) : fault_(std::move(fault)) {}
    Error SetupVethPair() override { std::rethrow_exception(fault_); }

  private:
    std::exception_ptr fault_;
};

struct FaultCase {
    const char *name;
    std::exception_ptr fault;
    std::string message;
};
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}
class SetupFault : public testing::TestWithParam<FaultCase>
{
};

TEST_P(SetupFault, EndsLikeAnyOtherStageError)
{
    auto relay = std::make_shared<ThrowingRelay>(GetParam().fault);
    testing::internal::CaptureStderr();
    Error err = relay->Setup();
    logging::flush();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), GetParam().message);
    // The stage's record, then the clean-up.
    size_t record = log.find("Error setting up virtual ethernet devices: " + GetParam().message);
    ASSERT_NE(record, std::string::npos) << log;
    EXPECT_NE(log.find("Removing virtual ethernet devices", record), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupFault,
                         testing::Values(FaultCase{"ThreadNotStarted",
                                                   std::make_exception_ptr(std::system_error(EAGAIN,
                                                                                             std::generic_category())),
                                                   "Resource temporarily unavailable"},
                                         FaultCase{"OutOfMemory", std::make_exception_ptr(std::bad_alloc()),
                                                   "allocation: Cannot allocate memory"}),
                         [](const auto &info) { return info.param.name; });

// Whether a link of this name is in the namespace ns, and its index.
Result<int> linkIndexIn(int ns, const std::string &name)
{
    Result<int> index;
    index.err = withNetNamespace(ns, [&] {
        auto found = lookUpLink(name);
        index.value = found.err ? 0 : found.value.link->index();
        return found.err;
    });
    return index;
}

TEST(VethDeviceRemove, TakesOnlyThisRunsLinkAndOnlyANotFoundAsGone)
{
    ScratchNamespace scratch;
    if (scratch.fd() < 0)
        GTEST_SKIP() << "cannot create network namespaces";
    ASSERT_FALSE(withNetNamespace(scratch.fd(), [] {
        auto nl = Netlink::open();
        return nl.err ? nl.err : nl.value->addVethPair("vethtest0", "vethtest1");
    }));
    auto index = linkIndexIn(scratch.fd(), "vethtest0");
    ASSERT_FALSE(index.err) << index.err.message();

    VethDevice end;
    end.netns = scratch.fd();
    end.ifName = "vethtest0";
    end.ifIndex = 0; // this run moved nothing there
    EXPECT_FALSE(end.Remove());
    end.ifIndex = index.value + 100; // another relay's link of the same name
    EXPECT_FALSE(end.Remove());
    EXPECT_FALSE(linkIndexIn(scratch.fd(), "vethtest0").err);

    end.ifIndex = index.value;
    EXPECT_FALSE(end.Remove());
    EXPECT_EQ(linkIndexIn(scratch.fd(), "vethtest0").err.kind(), ErrorKind::LinkNotFound);
    EXPECT_FALSE(end.Remove()) << "a link that is gone is no error";

    end.ifName = std::string(20, 'x'); // a lookup the kernel refuses: not a sign of a link gone
    Error err = end.Remove();
    EXPECT_TRUE(err);
    EXPECT_NE(err.kind(), ErrorKind::LinkNotFound) << err.message();
}

} // namespace
} // namespace nsferry
