// The command line both package commands read.
#include "tools/bxpackage/Arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using bxpackage::PackageArguments;

constexpr char kArgumentsUsage[] = "usage: bxpackage test ...\n";

// What one ReadArguments call left behind: its return value, the filled-in arguments, the handler
// calls and the text printed to each stream. An empty exit means that the command line was
// accepted.
struct Outcome {
    std::optional<int> exit;
    PackageArguments package;
    std::vector<std::string> taken;  // "--name=value" in the order the handlers saw them
    std::string out, err;
};

// Takes the words by value because argv needs writable char pointers; they point into this copy,
// which lives until the call is over.
Outcome readArguments(std::vector<std::string> arguments) {
    Outcome o;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    // Makes a handler that remembers its option's name, so one list shows both the values and the
    // order of the calls across options and flags.
    const auto record = [&o](const char* name) {
        return [&o, name](const std::string& value) { o.taken.push_back(std::string(name) + "=" + value); };
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.exit = bxpackage::ReadArguments("test", static_cast<int>(argv.size()), argv.data(), kArgumentsUsage, o.package,
                                      {{"--version", record("--version")}, {"--unsigned", record("--unsigned")}},
                                      {{"--cms", record("--cms")}});
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

// A complete set of the required options. Cases built on it can fail only through the words they
// add.
const std::vector<std::string> kFour = {"--parts", "p", "--key", "k.pem", "--chain", "c.pem", "--output", "o.pkg"};

std::vector<std::string> withFour(std::vector<std::string> more) {
    // The required options go in front, so an added word at the end is the last one on the line,
    // and an added "--key" comes after the valid one and replaces its value.
    more.insert(more.begin(), kFour.begin(), kFour.end());
    return more;
}

TEST(PackageArgumentsTest, TakesTheFourOptionsFlagsAndRepeatedOptionsInOrder) {
    const auto o = readArguments(withFour({"--unsigned", "a.xml", "--cms", "--version", "--odd", "--unsigned", "b"}));
    EXPECT_FALSE(o.exit);
    EXPECT_EQ(o.package.parts, "p");
    EXPECT_EQ(o.package.key, "k.pem");
    EXPECT_EQ(o.package.chain, "c.pem");
    EXPECT_EQ(o.package.output, "o.pkg");
    // An option's value is the next word whatever it looks like; a flag takes none.
    EXPECT_EQ(o.taken, (std::vector<std::string>{"--unsigned=a.xml", "--cms=", "--version=--odd", "--unsigned=b"}));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

// Pins down the exit code and the exact text on both streams. Help gives 0 and prints the usage to
// stdout; mistakes give 2 and print a message followed by the usage to stderr.
TEST(PackageArgumentsTest, MistakesAndHelp) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exit;
        std::string out, err;
    };
    const std::string usage = kArgumentsUsage;
    // The first help case ends in an unknown option and lacks three required ones, yet expects
    // success, so help must take effect as soon as it is reached. An empty value for a required
    // option counts as a missing one.
    const Case cases[] = {
        {"help", {"--parts", "p", "--help", "--bogus"}, 0, usage, ""},
        {"short help", {"-h"}, 0, usage, ""},
        {"unknown option", withFour({"--bogus", "x"}), 2, "", "bxpackage test: unknown option --bogus\n" + usage},
        {"unknown last word", withFour({"--bogus"}), 2, "", "bxpackage test: unknown option --bogus\n" + usage},
        {"a value is missing", withFour({"--version"}), 2, "", "bxpackage test: --version needs a value\n" + usage},
        {"one of the four without its value",
         {"--key", "k", "--chain", "c", "--output", "o", "--parts"},
         2,
         "",
         "bxpackage test: --parts needs a value\n" + usage},
        {"one of the four missing",
         {"--parts", "p", "--key", "k", "--chain", "c"},
         2,
         "",
         "bxpackage test: --parts, --key, --chain and --output are required\n" + usage},
        {"one of the four empty", withFour({"--key", ""}), 2, "",
         "bxpackage test: --parts, --key, --chain and --output are required\n" + usage},
        {"nothing", {}, 2, "", "bxpackage test: --parts, --key, --chain and --output are required\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = readArguments(c.arguments);
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(o.exit);
        EXPECT_EQ(*o.exit, c.exit);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

}  // namespace
