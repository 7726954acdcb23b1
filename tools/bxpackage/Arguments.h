#pragma once
// The command line both package commands read: "--name value" options and flags, the four every package
// needs (parts, key, chain, output) and --help, with one wording for every mistake.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bxpackage {

// What every package is written from.
struct PackageArguments {
    std::string parts, key, chain, output;
};

// Option name -> what takes its value (a flag's gets "").
using OptionHandlers = std::map<std::string, std::function<void(const std::string&)>, std::less<>>;

// Reads the arguments after the command word. Empty when the command goes on; otherwise the exit code:
// 0 after --help or -h (the usage on standard output), 2 for an unknown option, an option without its
// value or a missing one of the four (what is wrong and the usage on standard error).
std::optional<int> ReadArguments(std::string_view command, int argc, char** argv, std::string_view usage,
                                 PackageArguments& package, const OptionHandlers& options,
                                 const OptionHandlers& flags = {});

}  // namespace bxpackage
