#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <system_error>

#include "log.hpp"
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

} // namespace
} // namespace nsferry
