/*
 * Checks how command lines turn into Options and which CLI11 exit code a refused one gives. The
 * helper parse runs a list of words through declareOptions and parseCommandLine on an app of its
 * own, so no case sees what an earlier one set. The parameterised suites feed it one case at a
 * time from their tables. The help and version tests build the app themselves, since they need its
 * texts rather than an exit code.
 */
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "cli.hpp"
#include "veth_names.hpp"

namespace nsferry
{
namespace
{

// Parses args (without the program name) into fresh options.
struct Parsed {
    Options options;
    // CLI11 ends parsing with an exception for --help and --version as well, so these show here as
    // Success and not as none.
    std::optional<CLI::ExitCodes> error; // none when parsing succeeded
};
Parsed parse(std::vector<std::string> args)
{
    Parsed out;
    CLI::App app{"test", "nsferry"};
    declareOptions(app, out.options);
    // CLI11 takes the first word as the program's name and does not parse it, so without this the
    // first option would be lost. The insert must come before the pointers below are taken,
    // because it may move the strings.
    args.insert(args.begin(), "nsferry");
    std::vector<const char *> argv;
    for (auto &a : args)
        argv.push_back(a.c_str());
    // Only CLI11's parse errors become a code; another exception type leaves parse and fails the
    // test that called it.
    try {
        parseCommandLine(app, static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        out.error = static_cast<CLI::ExitCodes>(e.get_exit_code());
    }
    return out;
}

TEST(Cli, ReadsAllSevenOptionsInBothSpellings)
{
    auto p = parse({"--app-name", "web", "--src-vrf=red", "--src-port", "8080", "--dst-vrf", "blue", "--dst-port=80",
                    "--addr-pool", "10.200.0.0/24", "--verbose"});
    // Stops the test here on a refusal, since the fields are only worth comparing after a
    // successful parse.
    ASSERT_FALSE(p.error);
    EXPECT_EQ(p.options.appName, "web");
    EXPECT_EQ(p.options.srcVRF, "red");
    EXPECT_EQ(p.options.srcPort, 8080u);
    EXPECT_EQ(p.options.dstVRF, "blue");
    EXPECT_EQ(p.options.dstPort, 80u);
    EXPECT_EQ(p.options.addrPool, "10.200.0.0/24");
    EXPECT_TRUE(p.options.verbose);
}

TEST(Cli, MissingOptionsAreEmptyZeroAndOff)
{
    // Leaving an option out is not a parse error. As a port of 0 is refused when given, a srcPort
    // of 0 after a successful parse means that the option was absent.
    auto p = parse({});
    ASSERT_FALSE(p.error);
    EXPECT_EQ(p.options.appName, "");
    EXPECT_EQ(p.options.srcPort, 0u);
    EXPECT_EQ(p.options.addrPool, "");
    EXPECT_FALSE(p.options.verbose);
}

TEST(Cli, AnEmptyValueIsEmptyInBothSpellings)
{
    // "=" stands for --name= in one word, " " for --name followed by an empty word of its own. The
    // options follow each other directly, so a dropped empty word would leave an option without
    // its value.
    for (const char *empty : {"=", " "}) {
        std::vector<std::string> args;
        for (const char *name : {"--app-name", "--src-vrf", "--dst-vrf", "--addr-pool"}) {
            if (*empty == '=') {
                args.push_back(std::string(name) + "=");
            } else {
                args.push_back(name);
                args.push_back("");
            }
        }
        args.push_back("--verbose"); // not taken as the value of the option before it
        auto p = parse(args);
        ASSERT_FALSE(p.error) << "spelling '" << empty << "'";
        EXPECT_EQ(p.options.appName, "");
        EXPECT_EQ(p.options.srcVRF, "");
        EXPECT_EQ(p.options.dstVRF, "");
        EXPECT_EQ(p.options.addrPool, "");
        EXPECT_TRUE(p.options.verbose);
    }
    // The "=" already completes the option with an empty value, so the next word is not taken as
    // the pool but is left over as a positional.
    EXPECT_EQ(parse({"--addr-pool=", "10.200.0.0/24"}).error, CLI::ExitCodes::ExtrasError);
    // After "--" words are positionals even when they look like options, so this one is left over
    // too.
    EXPECT_EQ(parse({"--", "--addr-pool="}).error, CLI::ExitCodes::ExtrasError);
}

// Ports are decimal 1 to 65535: no octal, no wrap, no sign, no 0.
struct PortCase {
    const char *value;
    std::optional<uint64_t> port; // none: refused by the parser
};
class CliPort : public testing::TestWithParam<PortCase>
{
};

TEST_P(CliPort, IsDecimalFrom1To65535)
{
    for (const char *option : {"--src-port", "--dst-port"}) {
        auto p = parse({option, GetParam().value});
        // A case without a port expects a refusal. Comparing the optional error with the code also
        // fails when the value was accepted, because an empty optional equals no code.
        if (!GetParam().port) {
            EXPECT_EQ(p.error, CLI::ExitCodes::ValidationError) << option;
            continue;
        }
        ASSERT_FALSE(p.error) << option;
        // Picks the field that belongs to the option under test, so a port stored in the other
        // end's field is caught.
        EXPECT_EQ(std::string(option) == "--src-port" ? p.options.srcPort : p.options.dstPort, *GetParam().port);
    }
}

// The refused values are ones a looser conversion would let through: 73616 is 65536 + 8080 and
// would become 8080 in 16 bits, 18446744073709551616 is 2^64 and would become 0 in 64 bits, 010
// read as octal is 8, and 0x50 is 80.
INSTANTIATE_TEST_SUITE_P(Cases, CliPort,
                         testing::Values(PortCase{"1", 1}, PortCase{"65535", 65535}, PortCase{"8080", 8080},
                                         PortCase{"65536", {}}, PortCase{"0", {}}, PortCase{"010", {}},
                                         PortCase{"08", {}}, PortCase{"73616", {}},
                                         PortCase{"18446744073709551616", {}}, PortCase{"-1", {}}, PortCase{"+80", {}},
                                         PortCase{"0x50", {}}, PortCase{" 80", {}}));

TEST(Cli, TheRelaysIdentityAndBounds)
{
    auto defaults = parse({});
    EXPECT_EQ(defaults.options.relayUser, "");
    EXPECT_EQ(defaults.options.maxConnections, 256u);
    // 0 is the value of an option left out; given explicitly it is refused, as the list below
    // shows.
    EXPECT_EQ(defaults.options.idleTimeout, 0u);
    auto given = parse({"--relay-user", "daemon", "--max-connections=1", "--idle-timeout", "600"});
    ASSERT_FALSE(given.error);
    EXPECT_EQ(given.options.relayUser, "daemon");
    EXPECT_EQ(given.options.maxConnections, 1u);
    EXPECT_EQ(given.options.idleTimeout, 600u);
    // The highest values accepted, 65535 here and 2^31 - 1 for the time-out; the list below has
    // the first value beyond each.
    EXPECT_EQ(parse({"--max-connections", "65535"}).options.maxConnections, 65535u);
    EXPECT_EQ(parse({"--idle-timeout", "2147483647"}).options.idleTimeout, 2147483647u);
    // No limit and no time-out are not numbers the options take: 0 would mean either.
    for (auto args : std::vector<std::vector<std::string>>{{"--max-connections", "0"},
                                                           {"--max-connections", "65536"},
                                                           {"--max-connections", "010"},
                                                           {"--idle-timeout", "0"},
                                                           {"--idle-timeout", "2147483648"},
                                                           {"--idle-timeout", "-5"}})
        EXPECT_EQ(parse(args).error, CLI::ExitCodes::ValidationError) << args[0] << " " << args[1];
}

TEST(Cli, AnAppNameLongerThanTheAliasAllowsIsRefused)
{
    // The last check pins maxAppNameLength from both sides. IFALIASZ counts the terminating zero
    // byte, so an alias holds IFALIASZ - 1 characters, and the longest name with its role and
    // identifier must fill exactly that many.
    std::string longest(maxAppNameLength, 'a');
    EXPECT_EQ(parse({"--app-name", longest}).options.appName, longest);
    EXPECT_EQ(parse({"--app-name", longest + "a"}).error, CLI::ExitCodes::ValidationError);
    // The limit leaves room for the role and a full container identifier.
    EXPECT_EQ(vethLinkAlias(longest, "src", std::string(containerIDLength, '0')).size(), size_t{IFALIASZ - 1});
}

// A command line that ends in an exit code instead of usable options; help and version count among
// them, with Success.
struct Refused {
    std::vector<std::string> args;
    CLI::ExitCodes error;
};
class CliRefuses : public testing::TestWithParam<Refused>
{
};

TEST_P(CliRefuses, WithTheParsersError)
{
    EXPECT_EQ(parse(GetParam().args).error, GetParam().error);
}

// An empty port, in either spelling, is a value that fails validation, whereas --src-port as the
// last word has no value at all and gives ArgumentMismatch. Unknown options and stray words both
// end as extras.
INSTANTIATE_TEST_SUITE_P(Cases, CliRefuses,
                         testing::Values(Refused{{"--src-port", "-1"}, CLI::ExitCodes::ValidationError},
                                         Refused{{"--dst-port", "80a"}, CLI::ExitCodes::ValidationError},
                                         Refused{{"--dst-port", ""}, CLI::ExitCodes::ValidationError},
                                         Refused{{"--dst-port="}, CLI::ExitCodes::ValidationError},
                                         Refused{{"--bogus", "1"}, CLI::ExitCodes::ExtrasError},
                                         Refused{{"positional"}, CLI::ExitCodes::ExtrasError},
                                         Refused{{"--src-port"}, CLI::ExitCodes::ArgumentMismatch},
                                         Refused{{"--help"}, CLI::ExitCodes::Success},
                                         Refused{{"--version"}, CLI::ExitCodes::Success}));

TEST(Cli, HelpListsTheOptionsWithTheirUsageTexts)
{
    Options options;
    CLI::App app{"test", "nsferry"};
    declareOptions(app, options);
    // The help text comes from the declarations alone, so nothing is parsed here.
    std::string help = app.help();
    for (const char *text :
         {"--app-name", "Associated application name", "--src-vrf", "Source network namespace", "--src-port",
          "Source port", "--dst-vrf", "Destination network namespace", "--dst-port", "Destination port", "--addr-pool",
          "Address pool for veth devices", "--verbose", "Enable verbose logging", "--relay-user", "--max-connections",
          "--idle-timeout", "--version"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    // Each value is named as a user reads it.
    for (const char *text : {"--app-name NAME", "--src-vrf VRF", "--src-port PORT", "--dst-vrf VRF", "--dst-port PORT",
                             "--addr-pool CIDR", "--relay-user USER", "--max-connections N", "--idle-timeout SECONDS"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    // UINT and TEXT are the type names CLI11 prints for numbers and strings by default; finding
    // either means that an option was declared without a value name of its own.
    EXPECT_EQ(help.find("UINT"), std::string::npos);
    EXPECT_EQ(help.find("TEXT"), std::string::npos);
}

TEST(Cli, VersionNamesTheProgramAndItsVersion)
{
    // The helper parse would keep only the exit code, and the version text is in the exception, so
    // the app is run directly here.
    Options options;
    CLI::App app{"test", "nsferry"};
    declareOptions(app, options);
    const char *argv[] = {"nsferry", "--version"};
    try {
        parseCommandLine(app, 2, argv);
        FAIL() << "no version";
    } catch (const CLI::CallForVersion &e) {
        std::string version = e.what();
        ASSERT_TRUE(version.starts_with("nsferry ")) << version;
        // Cuts the 8 characters of "nsferry ", seven letters and the space, which the assertion
        // above has just confirmed.
        version.erase(0, 8);
        // Digits and dots only: 1.2.3 would pass, while 1.2.3-rc1 would fail at the hyphen. The
        // failure message prints e.what() because version has lost its prefix by now.
        EXPECT_TRUE(!version.empty() && version.find_first_not_of("0123456789.") == std::string::npos) << e.what();
    }
}

} // namespace
} // namespace nsferry
