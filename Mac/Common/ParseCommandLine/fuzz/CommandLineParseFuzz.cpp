// Any arguments (the input split at NUL bytes) against a registry shaped like a control tool's: a parse
// either chooses a line whose required tags were all given, extracting only tags of that line, or says
// why not; usage texts can always be built.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Mac/Common/ParseCommandLine/CommandLineParse.h"

namespace {

// One accepted command line as the fuzz target needs it later: the same two lists are registered
// with the parser and then used to check its answer.
struct Line {
    OptionTagList required;
    OptionTagList optional;
};

// The lines share tag objects and overlap on purpose of coverage: "install" alone is the third
// line, while "install -p x" is the second, so the parser has to tell a partial match from a full
// one.
std::vector<Line> makeLines() {
    auto status = OptionTag::initTag("status", "status");
    auto install = OptionTag::initTag("install", "install");
    auto path = OptionTag::initTag("path", {"-p", "--path"}, std::string("folder"));
    auto verbose = OptionTag::initTag("verbose", {"-v", "--verbose"}, false, std::string("more output"));
    auto level = OptionTag::initTag("level", {"-l"}, true, std::nullopt);
    auto help = OptionTag::initTag("help", {"-h", "--help", "help"}, false, std::string("this text"));
    return {{{status}, {verbose}}, {{install, path}, {verbose, level}}, {{install}, {}}, {{help}, {}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once per process and only read afterwards; the parser itself is new for each input, so
    // no parse state carries over between inputs.
    static const std::vector<Line> lines = makeLines();
    std::vector<std::string> arguments{"/usr/local/bin/tool"};
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The bound is inclusive, so there is at least one argument after the program name: empty
    // input gives one empty string, "a\0b" gives "a" and "b", and a trailing NUL adds an empty
    // argument at the end.
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\0', start), input.size());
        arguments.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    CommandLineParse parse;
    // Each handler returns its own index, which lets executeFunction reveal the chosen line.
    for (size_t i = 0; i < lines.size(); ++i)
        parse.addValidCommandLine([i](const ExtractedTags&) { return static_cast<int32_t>(i); }, lines[i].required,
                                  lines[i].optional, std::string("line"));
    if (parse.parseCommandLine(arguments)) {
        const int32_t chosen = parse.executeFunction({});
        if (chosen < 0 || static_cast<size_t>(chosen) >= lines.size()) std::abort();
        const Line& line = lines[static_cast<size_t>(chosen)];
        std::set<std::string> names;
        // Extracted tags are keyed by tag name, not by the option text typed, so the allowed set
        // is built from names as well.
        for (const auto& tag : line.required) names.insert(tag->tagName());
        for (const auto& tag : line.optional) names.insert(tag->tagName());
        const ExtractedTags tags = parse.extractedTags();
        for (const auto& tag : line.required)
            if (!tags.count(tag->tagName())) std::abort();
        for (const auto& [name, value] : tags)
            if (!names.count(name)) std::abort();
    } else {
        // A failed parse must explain itself with a non-empty text and must leave nothing to
        // execute, which shows as -1.
        const auto why = parse.errorDescription();
        if (!why || why->empty()) std::abort();
        if (parse.executeFunction({}) != -1) std::abort();
    }
    // The first input argument serves as the usage filter whether or not it is a known option; the
    // texts are dropped, since only building them is under test.
    parse.fetchUsage(arguments.size() > 1 ? std::optional<std::string>(arguments[1]) : std::nullopt, false);
    parse.fetchUsage(std::nullopt, true);
    return 0;
}
