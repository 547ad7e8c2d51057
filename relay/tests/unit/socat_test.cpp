#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "channel.hpp"
#include "line_scanner.hpp"
#include "socat.hpp"

namespace nsferry
{
namespace
{

struct LineCase {
    std::string line;
    std::optional<ErrorKind> kind; // ErrorKind::None: readiness; no value: only logged
};
class SocatLine : public testing::TestWithParam<LineCase>
{
};

TEST_P(SocatLine, FirstMatchingTestDecides)
{
    auto result = classifySocatLine(GetParam().line);
    ASSERT_EQ(result.has_value(), GetParam().kind.has_value());
    if (result) {
        EXPECT_EQ(result->kind(), *GetParam().kind);
    }
}

const std::string kPrefix = "2024/01/01 00:00:00 socat[42] ";
INSTANTIATE_TEST_SUITE_P(
    Cases, SocatLine,
    testing::Values(
        LineCase{kPrefix + "N listening on AF=10 [0000:0000:0000:0000:0000:0000:0000:0000]:8080", ErrorKind::None},
        LineCase{kPrefix + "E bind(5, {AF=10 [::]:8080}, 28): Address already in use", ErrorKind::AddressInUseError},
        LineCase{kPrefix + "E Address in use", ErrorKind::AddressInUseError},
        LineCase{kPrefix + "E wrong number of addresses; use option \"-h\" for help", ErrorKind::InvalidArgumentError},
        LineCase{kPrefix + "E connect(): Operation timed out", ErrorKind::ConnectTimeoutError},
        LineCase{kPrefix + "E connect(): Network is unreachable", ErrorKind::NetworkUnreachableError},
        LineCase{kPrefix + "E bind(): Permission denied", ErrorKind::PermissionDeniedError},
        LineCase{kPrefix + "N listening on x: Permission denied", ErrorKind::None},
        LineCase{kPrefix + "E Address already in use; use option \"-h\" for help", ErrorKind::AddressInUseError},
        LineCase{kPrefix + "E connect(): Connection refused", std::nullopt},
        LineCase{kPrefix + "N listening", std::nullopt}, LineCase{"use option -h for help", std::nullopt},
        LineCase{"", std::nullopt}));

TEST(SocatArguments, ListenOnTheSourcePortAndConnectToTheDestination)
{
    EXPECT_EQ(
        socatArguments("/usr/bin/socat", 8080, "192.168.0.1", 80),
        (std::vector<std::string>{"/usr/bin/socat", "-d", "-d", "-6", "TCP-LISTEN:8080,fork,reuseaddr,ip-tos=0xc0",
                                  "TCP:192.168.0.1:80,ip-tos=0xc0"}));
}

class LookPath : public testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("nsferry-lookpath-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ / "a" / "socat"); // a directory, not a program
        std::filesystem::create_directories(dir_ / "b");
        std::filesystem::create_directories(dir_ / "c");
        std::ofstream(dir_ / "b" / "socat") << "not executable";
        std::ofstream(dir_ / "c" / "socat") << "#!/bin/sh\n";
        chmod((dir_ / "c" / "socat").c_str(), 0755);
        const char *path = std::getenv("PATH");
        savedPath_ = path ? path : "";
    }
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;

  private:
    std::string savedPath_;
};

TEST_F(LookPath, FindsTheFirstExecutableFile)
{
    setenv("PATH", (dir_ / "a").string().append(":").append(dir_ / "b").append(":").append(dir_ / "c").c_str(), 1);
    auto found = lookPath("socat");
    ASSERT_FALSE(found.err) << found.err.message();
    EXPECT_EQ(found.value, (dir_ / "c" / "socat").string());
}

TEST_F(LookPath, ReportsAProgramThatIsNotThere)
{
    setenv("PATH", (dir_ / "a").string().append(":").append(dir_ / "b").c_str(), 1);
    auto found = lookPath("socat");
    EXPECT_EQ(found.err.message(), "exec: \"socat\": executable file not found in $PATH");
}

// Writes text into a pipe and scans it back.
std::vector<std::string> scan(const std::string &text)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        for (size_t off = 0; off < text.size();) {
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    LineScanner scanner(fds[0]);
    std::vector<std::string> lines;
    while (auto line = scanner.next())
        lines.push_back(*line);
    writer.join();
    close(fds[0]);
    return lines;
}

TEST(LineScanner, SplitsAtLineFeedsAndDropsCarriageReturns)
{
    EXPECT_EQ(scan("one\r\ntwo\n\nlast"), (std::vector<std::string>{"one", "two", "", "last"}));
    EXPECT_EQ(scan(""), std::vector<std::string>{});
}

TEST(LineScanner, AnOverlongLineEndsTheScan)
{
    std::string longest(LineScanner::kMaxLine, 'x');
    EXPECT_EQ(scan("a\n" + longest + "\nb\n"), (std::vector<std::string>{"a", longest, "b"}));
    EXPECT_EQ(scan("a\n" + longest + "y\nb\n"), (std::vector<std::string>{"a"}));
}

TEST(Channel, SendWaitsUntilTheValueIsTaken)
{
    Channel<int> channel;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        channel.send(7);
        sent = true;
    });
    // The sender cannot finish before anyone receives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent);
    EXPECT_EQ(channel.receive(), 7);
    sender.join();
    EXPECT_TRUE(sent);
}

} // namespace
} // namespace nsferry
