#pragma once
// The command-line parser: a program registers every command line it accepts (required tags, optional
// tags, help and a handler); a parse picks the first registered line that the arguments satisfy,
// collects the tag values and lets the caller run that line's handler. Usage texts are built from the
// same registrations.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One element of a command line: a command word or a switch, with or without a value.
class OptionTag {
public:
    // A tag; `options` are the words that select it, the first one is its display name.
    static std::shared_ptr<OptionTag> initTag(std::string tagName, std::vector<std::string> options, bool hasParameter,
                                              std::optional<std::string> help);
    // A tag that takes a value exactly when a hint is given; the hint is its help.
    static std::shared_ptr<OptionTag> initTag(std::string tagName, std::vector<std::string> options,
                                              std::optional<std::string> parameterHint);
    // A command word: one option word, no value, no help.
    static std::shared_ptr<OptionTag> initTag(std::string tagName, std::string forCommand);

    OptionTag(std::string tagName, std::vector<std::string> options, bool hasParameter,
              std::optional<std::string> help);

    std::string tagName() const;
    void setTagName(std::string tagName);
    std::vector<std::string> options() const;
    void setOptions(std::vector<std::string> options);
    std::optional<std::string> help() const;
    void setHelp(std::optional<std::string> help);
    bool hasParameter() const;
    void setHasParameter(bool hasParameter);

    // "<name> : [ <option> <option> ]"
    std::string description() const;

private:
    mutable std::mutex mutex_;
    std::string tagName_;
    std::vector<std::string> options_;
    std::optional<std::string> help_;
    bool hasParameter_ = false;
};

using OptionTagPtr = std::shared_ptr<OptionTag>;
using OptionTagList = std::vector<OptionTagPtr>;
// Tag values by tag name: the value that followed a tag with a parameter, else "YES".
using ExtractedTags = std::map<std::string, std::string>;
using CommandFunction = std::function<int32_t(const ExtractedTags&)>;

// One registered command line.
class PossibleCommandLine {
public:
    static std::shared_ptr<PossibleCommandLine> commandWithFunction(CommandFunction function,
                                                                    OptionTagList requiredTags,
                                                                    OptionTagList optionalTags,
                                                                    std::optional<std::string> help);

    PossibleCommandLine(CommandFunction function, OptionTagList requiredTags, OptionTagList optionalTags,
                        std::optional<std::string> help);

    CommandFunction function() const;
    void setFunction(CommandFunction function);
    OptionTagList requiredTags() const;
    void setRequiredTags(OptionTagList tags);
    OptionTagList optionalTags() const;
    void setOptionalTags(OptionTagList tags);
    std::optional<std::string> help() const;
    void setHelp(std::optional<std::string> help);

private:
    mutable std::mutex mutex_;
    CommandFunction function_;
    OptionTagList requiredTags_;
    OptionTagList optionalTags_;
    std::optional<std::string> help_;
};

using PossibleCommandLinePtr = std::shared_ptr<PossibleCommandLine>;

class CommandLineParse {
public:
    // An empty registry (the program's context holds the process's one).
    CommandLineParse() = default;
    CommandLineParse(const CommandLineParse&) = delete;
    CommandLineParse& operator=(const CommandLineParse&) = delete;

    void addValidCommandLine(CommandFunction function, OptionTagList requiredParameters,
                             OptionTagList optionalParameters, std::optional<std::string> help);

    // Element 0 is the program and is skipped. True when a registered line was chosen; otherwise
    // errorDescription() tells why and errorTag() names the tag it is about.
    bool parseCommandLine(const std::vector<std::string>& arguments);

    // Runs the handler the last parse chose with the extracted tags, after storing the context for it;
    // -1 without a chosen line.
    int32_t executeFunction(std::any context);

    // The usage of every line, or of the lines that know `option`; skipDetails leaves the parameter help out.
    std::string fetchUsage(const std::optional<std::string>& option, bool skipDetails);
    std::string fetchUsage(const std::optional<std::string>& option);

    // One line's usage parts. commandLine always ends with a blank; optionHeaderWidth is the widest
    // ", "-joined option list (at least the width given); parameterHelp is the aligned help of its tags.
    struct LineUsage {
        std::string commandLine;
        std::size_t optionHeaderWidth = 0;
        std::string parameterHelp;
    };
    static LineUsage buildOptions(const OptionTagList& requiredTags, const OptionTagList& optionalTags,
                                  std::size_t optionHeaderWidth);

    // The name usage lines start with: the last path component of the running executable.
    static std::string programName();

    std::optional<std::string> errorDescription() const;
    OptionTagPtr errorTag() const;
    std::any context() const;
    CommandFunction commandFunction() const;
    std::vector<PossibleCommandLinePtr> validCommands() const;
    ExtractedTags extractedTags() const;

private:
    static OptionTagPtr helperParseParameterList(const OptionTagList& tags, const std::string& argument);
    // Takes the tag found at arguments[index]; returns how many following arguments it consumed (0 or 1).
    int helperExtractTag(const std::vector<std::string>& arguments, const OptionTag& tag, std::size_t index);

    mutable std::mutex mutex_;
    std::optional<std::string> errorDescription_;
    OptionTagPtr errorTag_;
    std::any context_;
    CommandFunction commandFunction_;
    std::vector<PossibleCommandLinePtr> validCommands_;
    ExtractedTags extractedTags_;
};
