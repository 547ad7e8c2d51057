/*
 * Covers what surrounds a socat process: finding the program in PATH, building its arguments,
 * splitting its output into lines, classifying those lines, and passing the outcome through a
 * bounded queue. The line tests feed a real pipe from a second thread and close its write end to
 * finish the input. One test joins the stages: an overlong line followed by a readiness line goes
 * through HandleMessage, and the notice is awaited on errorChan. The PATH tests share a fixture
 * that builds candidate programs in a temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "error_queue.hpp"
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
    // Stops here on a mismatch, so that the kind below is read only when both sides have one.
    ASSERT_EQ(result.has_value(), GetParam().kind.has_value());
    if (result) {
        EXPECT_EQ(result->kind(), *GetParam().kind);
    }
}

const std::string linePrefix = "2024/01/01 00:00:00 socat[42] ";
// Two lines match more than one test and so fix the order: "listening on" wins over "Permission
// denied", and an address in use wins over the hint about option "-h". A refused connection has no
// kind of its own and is only logged, as is "listening" without "on".
INSTANTIATE_TEST_SUITE_P(
    Cases, SocatLine,
    testing::Values(
        LineCase{linePrefix + "N listening on AF=10 [0000:0000:0000:0000:0000:0000:0000:0000]:8080", ErrorKind::None},
        LineCase{linePrefix + "E bind(5, {AF=10 [::]:8080}, 28): Address already in use", ErrorKind::AddressInUseError},
        LineCase{linePrefix + "E Address in use", ErrorKind::AddressInUseError},
        LineCase{linePrefix + "E wrong number of addresses; use option \"-h\" for help",
                 ErrorKind::InvalidArgumentError},
        LineCase{linePrefix + "E connect(): Operation timed out", ErrorKind::ConnectTimeoutError},
        LineCase{linePrefix + "E connect(): Network is unreachable", ErrorKind::NetworkUnreachableError},
        LineCase{linePrefix + "E bind(): Permission denied", ErrorKind::PermissionDeniedError},
        LineCase{linePrefix + "N listening on x: Permission denied", ErrorKind::None},
        LineCase{linePrefix + "E Address already in use; use option \"-h\" for help", ErrorKind::AddressInUseError},
        LineCase{linePrefix + "E connect(): Connection refused", std::nullopt},
        LineCase{linePrefix + "N listening", std::nullopt}, LineCase{"use option -h for help", std::nullopt},
        LineCase{"", std::nullopt}));

TEST(SocatArguments, ListenOnTheSourcePortAndConnectToTheDestinationWithinBounds)
{
    const std::string keepalive = "keepalive,keepidle=60,keepintvl=10,keepcnt=6";
    // Empty bounds give 256 children, a backlog of 1024 and no -T. The vectors are compared whole,
    // so the order of the arguments counts as well.
    EXPECT_EQ(socatArguments("/usr/bin/socat", 8080, "192.168.0.1", 80, {}),
              (std::vector<std::string>{"/usr/bin/socat", "-d", "-d", "-6",
                                        "TCP-LISTEN:8080,fork,reuseaddr,ip-tos=0xc0,max-children=256,backlog=1024," +
                                            keepalive,
                                        "TCP:192.168.0.1:80,ip-tos=0xc0,connect-timeout=10," + keepalive}));
    // A limit above the least backlog raises the backlog with it; an idle time-out is socat's
    // own option, before the addresses.
    RelayConfinement bounds{std::nullopt, 5000, 600};
    EXPECT_EQ(socatArguments("/usr/bin/socat", 8080, "192.168.0.1", 80, bounds),
              (std::vector<std::string>{"/usr/bin/socat", "-d", "-d", "-6", "-T", "600",
                                        "TCP-LISTEN:8080,fork,reuseaddr,ip-tos=0xc0,max-children=5000,backlog=5000," +
                                            keepalive,
                                        "TCP:192.168.0.1:80,ip-tos=0xc0,connect-timeout=10," + keepalive}));
}

// Offers three things called socat: a directory in a, a file without execute permission in b, and
// an executable script in c. Each test sets PATH to choose among them, and TearDown restores it
// and deletes the tree.
class LookPath : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The process ID keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("nsferry-lookpath-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ / "a" / "socat"); // a directory, not a program
        std::filesystem::create_directories(dir_ / "b");
        std::filesystem::create_directories(dir_ / "c");
        std::ofstream(dir_ / "b" / "socat") << "not executable";
        std::ofstream(dir_ / "c" / "socat") << "#!/bin/sh\n";
        // A file made by ofstream has no execute permission, so c needs this step and b goes
        // without it. The temporary stream above is already closed, and its text written, when its
        // statement ends.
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
    // The search has to pass over a directory and a file that cannot be executed before it reaches
    // c, so taking the first matching name would fail.
    setenv("PATH", (dir_ / "a").string().append(":").append(dir_ / "b").append(":").append(dir_ / "c").c_str(), 1);
    auto found = lookPath("socat");
    ASSERT_FALSE(found.err) << found.err.message();
    EXPECT_EQ(found.value, (dir_ / "c" / "socat").string());
}

TEST_F(LookPath, ReportsAProgramThatIsNotThere)
{
    // Candidates exist but none is usable, which is reported as not found.
    setenv("PATH", (dir_ / "a").string().append(":").append(dir_ / "b").c_str(), 1);
    auto found = lookPath("socat");
    EXPECT_EQ(found.err.message(), "exec: \"socat\": executable file not found in $PATH");
}

TEST_F(LookPath, NeverTakesAProgramFromTheWorkingDirectory)
{
    // The working directory holds an executable socat, and so does its subdirectory c; only
    // absolute elements of the search path count.
    std::filesystem::path saved = std::filesystem::current_path();
    // copy_file carries the permissions over, so the copy in the working directory is executable
    // too.
    std::filesystem::copy_file(dir_ / "c" / "socat", dir_ / "socat");
    std::filesystem::current_path(dir_);
    // An empty element, whether alone or beside a leading or trailing colon, traditionally means
    // the working directory. The last path has such an element after an absolute one.
    const std::vector<std::string> paths{"", ":", ".", "c", "c:", ":c", "./c", (dir_ / "a").string() + ":"};
    for (const std::string &path : paths) {
        setenv("PATH", path.c_str(), 1);
        auto found = lookPath("socat");
        EXPECT_TRUE(found.err) << "PATH=" << path << " gave " << found.value;
    }
    // The relative c is passed over and the search goes on to the absolute one, rather than
    // failing at the first bad element.
    setenv("PATH", ("c:" + (dir_ / "c").string()).c_str(), 1);
    EXPECT_EQ(lookPath("socat").value, (dir_ / "c" / "socat").string());
    // Leaves dir_ before TearDown deletes it; otherwise later calls would run in a directory that
    // no longer exists.
    std::filesystem::current_path(saved);
}

// Writes text into a pipe and scans it back.
std::vector<std::string> scan(const std::string &text)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Writes on a thread of its own because a pipe holds a limited amount: a long text would block
    // write() before the scanner had started to read.
    std::thread writer([&] {
        for (size_t off = 0; off < text.size();) {
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            // write() may take only part of the text, so the next round starts where this one
            // stopped.
            off += static_cast<size_t>(n);
        }
        // Closing the write end gives the scanner its end of file; without it the loop below would
        // wait for ever.
        close(fds[1]);
    });
    LineScanner scanner(fds[0]);
    std::vector<std::string> lines;
    // Ends at the empty optional, not at an empty line, which is an optional holding "".
    while (auto line = scanner.next())
        lines.push_back(*line);
    // Joined before the read end is closed, since a write to a pipe without a reader raises
    // SIGPIPE.
    writer.join();
    close(fds[0]);
    return lines;
}

TEST(LineScanner, SplitsAtLineFeedsAndDropsCarriageReturns)
{
    // The last line counts although no line feed ends it, and two line feeds in a row give an
    // empty line.
    EXPECT_EQ(scan("one\r\ntwo\n\nlast"), (std::vector<std::string>{"one", "two", "", "last"}));
    EXPECT_EQ(scan(""), std::vector<std::string>{});
}

TEST(LineScanner, AnOverlongLineIsSkippedAndScanningGoesOn)
{
    std::string longest(LineScanner::maxLine, 'x');
    // A line of exactly maxLine characters passes, and its carriage return does not count against
    // the limit. One more character, the y below, drops the line but not the b after it.
    EXPECT_EQ(scan("a\n" + longest + "\r\nb\n"), (std::vector<std::string>{"a", longest, "b"}));
    EXPECT_EQ(scan("a\n" + longest + "y\nb\n"), (std::vector<std::string>{"a", "b"}));
    // Skipping also works for a line several times the limit, and for an overlong last line that
    // ends with the input.
    EXPECT_EQ(scan(std::string(5 * LineScanner::maxLine, 'z') + "\nb\n" + longest + "y"),
              (std::vector<std::string>{"b"}));
}

TEST(HandleMessage, AnOverlongLineDoesNotStopTheReader)
{
    // With the reader gone, the writer (socat) would die of SIGPIPE at its next line.
    signal(SIGPIPE, SIG_IGN);
    auto socat = NewSocatSession(8080, "10.200.0.1", 80);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // HandleMessage reads until the pipe is closed, so it needs its own thread while this one
    // waits for the notice.
    std::thread reader([&] { socat->HandleMessage(LineScanner(fds[0])); });
    // The first line is one character over the limit; the second is the readiness line that must
    // still get through.
    std::string text = std::string(LineScanner::maxLine + 1, 'x') + "\nsocat[1] N listening on AF=10 [::]:8080\n";
    bool written = true;
    std::thread writer([&] {
        // Set by the writer thread and read only after the join below. A blocking write returns
        // the full length once the reader has made room for it all.
        written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fds[1]);
    });
    // The time limit turns a reader that has stopped into a failure instead of a hanging test.
    std::optional<Error> notice = socat->errorChan.receiveFor(std::chrono::seconds(10));
    ASSERT_TRUE(notice) << "no notice";
    // Readiness arrives as an Error that tests false; a real failure would test true.
    EXPECT_FALSE(*notice) << notice->message();
    writer.join();
    reader.join();
    EXPECT_TRUE(written);
}

TEST(ErrorQueue, SendsNeverWaitAndKeepTheirOrderUpToTheBound)
{
    // Nobody receives while the values are sent: each send returns at once, and values beyond
    // the bound are dropped instead of holding their sender.
    ErrorQueue queue;
    // Sends twice the capacity, so the second half finds the queue full.
    for (size_t i = 0; i < 2 * ErrorQueue::capacity; ++i)
        queue.send(Error::platform(std::to_string(i)));
    // The values kept are 0 to capacity - 1: when the queue is full the newest value is dropped,
    // not the oldest.
    for (size_t i = 0; i < ErrorQueue::capacity; ++i)
        EXPECT_EQ(queue.receive().message(), std::to_string(i));
    // A wait of zero only looks: nothing beyond the bound was kept.
    EXPECT_FALSE(queue.receiveFor(std::chrono::milliseconds(0)));
}

} // namespace
} // namespace nsferry
