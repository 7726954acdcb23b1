/*
 * Pins down how the command line parser chooses a line, what it extracts, how it words its errors
 * and how it lays out usage text. Most parsing tests go through a small registry: lines are added
 * with a number, a run parses the arguments and executes the result, and the number that comes
 * back tells which line was chosen. Error and tag state is then read from the same parser object,
 * so those checks have to follow the run they belong to. The usage tests compare whole strings,
 * including trailing spaces and newlines, so a change in layout shows up here.
 */
#include "Mac/Common/ParseCommandLine/CommandLineParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// A registry whose handlers return the number of their line, so a test sees which line was chosen.
struct Registry {
    CommandLineParse parse;
    // Registration order matters to the tests, because an earlier line is preferred when several
    // match.
    void add(int32_t id, OptionTagList required, OptionTagList optional = {},
             std::optional<std::string> help = std::nullopt) {
        // The number is captured by value, as the handler outlives this call inside the parser.
        parse.addValidCommandLine([id](const ExtractedTags&) { return id; }, std::move(required), std::move(optional),
                                  std::move(help));
    }
    // The chosen line's number, or -1 when the parse failed.
    int32_t run(Args args) {
        // The parser takes the first element as the program name, so without this the first real
        // argument would be skipped.
        args.insert(args.begin(), "/usr/local/bin/tool");
        // The result is not checked here: after a failed parse executeFunction returns -1, which
        // is what the callers compare with. Line numbers in the tests are therefore positive.
        parse.parseCommandLine(args);
        return parse.executeFunction({});
    }
};

// Both registration orders are tried with the same two lines, so neither the shorter nor the
// longer line may depend on being registered first.
TEST(CommandLineParse, FirstRegisteredLineThatMatchesWins) {
    auto a = OptionTag::initTag("a", "a");
    auto b = OptionTag::initTag("b", "b");

    Registry forward;  // A (a) before AB (a b)
    forward.add(1, {a});
    forward.add(2, {a, b});
    EXPECT_EQ(forward.run({"a", "b"}), 2);  // A stops at b, AB matches
    EXPECT_EQ(forward.parse.extractedTags(), (ExtractedTags{{"a", "YES"}, {"b", "YES"}}));
    EXPECT_EQ(forward.run({"a"}), 1);
    EXPECT_EQ(forward.run({"b", "a"}), 2);  // order of arguments does not matter

    Registry reverse;  // AB first: one required tag short, then A matches
    reverse.add(2, {a, b});
    reverse.add(1, {a});
    // Only "a" is given, so the first line lacks b; that shortage must not end the search before
    // the second line is tried.
    EXPECT_EQ(reverse.run({"a"}), 1);
    EXPECT_EQ(reverse.run({"a", "b"}), 2);
}

// A tag without a parameter is extracted as "YES", while a tag with one takes the whole next
// argument as its value, whatever that looks like.
TEST(CommandLineParse, TagsWithValuesAndOptionalTags) {
    auto install = OptionTag::initTag("install", "install");
    auto path = OptionTag::initTag("path", {"-p", "--path"}, std::string("folder"));
    auto verbose = OptionTag::initTag("verbose", {"-v"}, false, std::string("more output"));
    Registry r;
    r.add(1, {install, path}, {verbose});

    // The option pair comes before the command word here, and the result is the same line:
    // arguments are matched by tag, not by position.
    EXPECT_EQ(r.run({"--path", "/tmp/x", "install"}), 1);
    EXPECT_EQ(r.parse.extractedTags(), (ExtractedTags{{"install", "YES"}, {"path", "/tmp/x"}}));
    EXPECT_EQ(r.run({"install", "-v", "-p", "-v"}), 1);  // a value that looks like a switch is a value
    EXPECT_EQ(r.parse.extractedTags(), (ExtractedTags{{"install", "YES"}, {"path", "-v"}, {"verbose", "YES"}}));
    EXPECT_EQ(r.run({"install", "--path=/tmp/x"}), -1);  // only whole arguments match
    EXPECT_EQ(r.run({"Install", "-p", "x"}), -1);        // case-sensitive
}

TEST(CommandLineParse, LineWithoutRequiredTagsMatchesWhatReachesIt) {
    auto a = OptionTag::initTag("a", "a");
    auto help = OptionTag::initTag("help", {"-h"}, false, std::nullopt);
    Registry r;
    r.add(1, {a});
    r.add(9, {}, {help});
    EXPECT_EQ(r.run({}), 9);
    EXPECT_EQ(r.run({"zzz"}), 9);
    EXPECT_EQ(r.run({"-h", "zzz", "a"}), 9);  // scanning stops at zzz
    EXPECT_EQ(r.parse.extractedTags(), (ExtractedTags{{"help", "YES"}}));
    EXPECT_EQ(r.run({"a"}), 1);
}

// One failing command line and what the parser must report about it, both as text and as the tag
// the error is attached to.
struct ErrorCase {
    const char* name;
    Args args;
    std::optional<std::string> error;
    // This is the name of the command's tag, not of the faulty option: for "set -v 1 -k" the text
    // speaks of <key>, while the tag is "set".
    const char* errorTagName;  // null: no tag named
};

TEST(CommandLineParse, ErrorTexts) {
    auto status = OptionTag::initTag("status", "status");
    auto set = OptionTag::initTag("set", "set");
    auto key = OptionTag::initTag("key", {"-k", "--key"}, std::string("key"));
    auto value = OptionTag::initTag("value", {"-v"}, std::string("value"));
    auto json = OptionTag::initTag("json", {"-j", "--json"}, false, std::nullopt);

    // Each case runs against the two lines registered in the loop: "status" and "set" with key and
    // value, both allowing json. With {"-j"} an optional tag is recognised but no required one, so
    // the argument is reported as invalid and no tag is named. With {"set", "-k", "x"} two of the
    // three required tags are there, so the report is about what "set" still lacks.
    const std::vector<ErrorCase> cases = {
        {"no arguments", {}, "Missing arguments.", nullptr},
        {"unknown first argument", {"bogus", "status"}, "Invalid argument: bogus", nullptr},
        {"unknown argument after a match", {"status", "bogus"}, "Invalid argument 'bogus'", "status"},
        {"the line with most required matches is reported",
         {"set", "-k", "x", "bogus"},
         "Invalid argument 'bogus'",
         "set"},
        {"required tags missing", {"set", "-k", "x"}, "Missing arguments for set", "set"},
        {"optional tags only", {"-j"}, "Invalid argument: -j", nullptr},
        {"missing parameter", {"set", "-v", "1", "-k"}, "Missing <key> parameter for '-k'", "set"},
        {"tag given twice",
         {"status", "-j", "--json"},
         "<json> parameter specified multiple times using '--json'",
         "status"},
        {"required tag given twice",
         {"set", "-k", "a", "-v", "b", "--key", "c"},
         "<key> parameter specified multiple times using '--key'",
         "set"},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, as the assertions below are the same for all
        // cases.
        SCOPED_TRACE(c.name);
        // A new registry for each case is needed because the error tag survives into later parses;
        // a shared one could show the tag of an earlier case where none is expected.
        Registry r;
        r.add(1, {status}, {json});
        r.add(2, {set, key, value}, {json});
        EXPECT_EQ(r.run(c.args), -1);
        EXPECT_EQ(r.parse.errorDescription(), c.error);
        if (c.errorTagName) {
            // Guards the dereference below; on failure it leaves the whole test, so the remaining
            // cases do not run.
            ASSERT_TRUE(r.parse.errorTag());
            EXPECT_EQ(r.parse.errorTag()->tagName(), c.errorTagName);
        } else {
            EXPECT_FALSE(r.parse.errorTag());
        }
        // After a failure no handler may stay selected, otherwise a caller could execute a line
        // that was not matched.
        EXPECT_FALSE(r.parse.commandFunction());
    }
}

TEST(CommandLineParse, AnErrorStopsLaterLinesFromBeingChosen) {
    auto a = OptionTag::initTag("a", "a");
    auto o = OptionTag::initTag("o", {"-o"}, false, std::nullopt);
    Registry r;
    r.add(1, {a}, {o});
    r.add(2, {}, {o});  // would match "-o -o" if the duplicate error did not stay set
    EXPECT_EQ(r.run({"a", "-o", "-o"}), -1);
    EXPECT_EQ(r.parse.errorDescription(), "<o> parameter specified multiple times using '-o'");
    // A later parse starts clean.
    EXPECT_EQ(r.run({"a"}), 1);
    EXPECT_FALSE(r.parse.errorDescription());
    EXPECT_EQ(r.parse.errorTag()->tagName(), "a");  // kept from the failure before
}

// Covers the path from registration to execution: the handler gets the extracted tags as its
// argument and reads the context back from the parser while it runs.
TEST(CommandLineParse, ExecuteFunctionHandsOverContextAndTags) {
    CommandLineParse parse;
    auto name = OptionTag::initTag("name", {"-n"}, std::string("name"));
    std::string seen;
    parse.addValidCommandLine(
        [&](const ExtractedTags& tags) {
            // The cast needs the exact stored type: the context is passed as std::string below,
            // and a bare string literal would make std::any_cast throw std::bad_any_cast.
            seen = tags.at("name") + "/" + std::any_cast<std::string>(parse.context());
            return 7;
        },
        {name}, {}, std::nullopt);
    // Without a parse there is no chosen line, so the handler is not called and this context does
    // not reach it.
    EXPECT_EQ(parse.executeFunction(std::string("unused")), -1);  // nothing parsed yet
    // Parsing directly, without the registry helper, means that the program name has to be given
    // here.
    ASSERT_TRUE(parse.parseCommandLine({"tool", "-n", "x"}));
    EXPECT_EQ(parse.executeFunction(std::string("ctx")), 7);
    EXPECT_EQ(seen, "x/ctx");
}

// In the three-argument form the help text decides whether a tag takes a parameter: with a text it
// does, with an empty optional it does not. The four-argument form used elsewhere states it
// separately, so a switch can have help too.
TEST(OptionTag, ConstructorsAndDescription) {
    auto hinted = OptionTag::initTag("file", {"-f", "--file"}, std::string("a file"));
    EXPECT_TRUE(hinted->hasParameter());
    EXPECT_EQ(hinted->help(), "a file");
    auto plain = OptionTag::initTag("quiet", {"-q"}, std::optional<std::string>());
    EXPECT_FALSE(plain->hasParameter());
    EXPECT_FALSE(plain->help());
    // The two-string form makes a plain command word: one option, no parameter.
    auto command = OptionTag::initTag("run", "run");
    EXPECT_EQ(command->options(), std::vector<std::string>{"run"});
    EXPECT_FALSE(command->hasParameter());
    EXPECT_EQ(hinted->description(), "file : [ -f --file ]");
}

TEST(CommandLineParseUsage, BuildOptions) {
    auto cmd = OptionTag::initTag("cmd", "checkin");
    auto url = OptionTag::initTag("url", {"-u", "--url"}, std::string("server URL\nwith two lines"));
    auto quiet = OptionTag::initTag("quiet", {"-q"}, false, std::string("no output"));
    // The last argument is a minimum width for the option column. The widest list, "-u, --url",
    // has 2 + 2 + 5 = 9 characters, so 3 gives way to 9, while the 20 passed further down wins
    // over the short command.
    auto usage = CommandLineParse::buildOptions({cmd, url}, {quiet}, 3);
    // The command shows its option text "checkin", not its tag name "cmd"; the tag name appears
    // only as the placeholder of a parameter, as in <url>.
    EXPECT_EQ(usage.commandLine, "checkin -u|--url <url> [-q] ");
    EXPECT_EQ(usage.optionHeaderWidth, 9u);  // "-u, --url"
    // Tags without help get no row. Help text starts after 8 spaces of indent, the 9 wide column,
    // a colon and a space, so at column 19, and a second line of help is indented to the same
    // place.
    EXPECT_EQ(usage.parameterHelp,
              "\n        -u, --url: server URL"
              "\n                   with two lines"
              "\n        -q:        no output");
    EXPECT_EQ(CommandLineParse::buildOptions({cmd}, {}, 20).optionHeaderWidth, 20u);
    // An optional tag is bracketed together with its placeholder, since the value cannot stand
    // without the option.
    auto optionalWithValue = CommandLineParse::buildOptions({}, {url}, 0);
    EXPECT_EQ(optionalWithValue.commandLine, "[-u|--url <url>] ");
}

// "status" is registered before "checkin" but is expected after it, which separates sorting from
// registration order.
TEST(CommandLineParseUsage, LayoutSortedAlignedAndFiltered) {
    CommandLineParse parse;
    auto status = OptionTag::initTag("status", "status");
    auto checkin = OptionTag::initTag("checkin", "checkin");
    // Sets the shared column for both lines: "-t, --timeout-seconds" is 2 + 2 + 17 = 21 characters
    // wide, so the help of the short "-j" is padded to match it.
    auto longName = OptionTag::initTag("timeout", {"-t", "--timeout-seconds"}, std::string("seconds"));
    auto json = OptionTag::initTag("json", {"-j"}, false, std::string("JSON output"));
    auto f = [](const ExtractedTags&) { return 0; };
    parse.addValidCommandLine(f, {status}, {json}, std::string("Shows the status."));
    parse.addValidCommandLine(f, {checkin}, {longName}, std::string("Checks in.\nNow."));
    // The expected texts are built from the parser's own program name, because the test binary's
    // name is not fixed.
    const std::string p = CommandLineParse::programName();
    ASSERT_FALSE(p.empty());

    // Sorted by the first command word; every line's help aligned on the widest option list plus one.
    EXPECT_EQ(parse.fetchUsage(std::nullopt), "Usage:\n" + p +
                                                  " checkin [-t|--timeout-seconds <timeout>] \n"
                                                  "    Checks in.\n"
                                                  "    Now."
                                                  "\n        -t, --timeout-seconds: seconds"
                                                  "\n\n" +
                                                  p +
                                                  " status [-j] \n"
                                                  "    Shows the status."
                                                  "\n        -j:                    JSON output"
                                                  "\n\n");
    // The filter is matched against option texts, so "-j" picks only the line that has it. The
    // second argument asks for the short form, which drops the rows for single options and ends
    // each entry with one newline instead of two.
    EXPECT_EQ(parse.fetchUsage(std::string("-j"), true), "Usage:\n" + p + " status [-j] \n    Shows the status.\n");
    EXPECT_EQ(parse.fetchUsage(std::nullopt, true),
              "Usage:\n" + p + " checkin [-t|--timeout-seconds <timeout>] \n    Checks in.\n    Now.\n" + p +
                  " status [-j] \n    Shows the status.\n");
    // An unknown filter is answered with a message naming it; a parser without lines and without a
    // filter gives the message without a name.
    EXPECT_EQ(parse.fetchUsage(std::string("--nope")), "No help available for '--nope'");
    CommandLineParse empty;
    EXPECT_EQ(empty.fetchUsage(std::nullopt), "No help available");
}

}  // namespace
