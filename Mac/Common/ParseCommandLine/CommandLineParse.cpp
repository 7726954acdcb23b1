/*
 * Matches arguments against command lines in the order they were registered and keeps the handler
 * and tag values of the first line whose required tags are met. Registration comes first, then a
 * parse, then the execution, which works from what the parse stored. When no handler is chosen,
 * the parse works out an error text from the line that came closest. The parser, its lines and
 * their tags each guard their fields with their own mutex, and the getters return copies, so no
 * caller holds a reference into guarded state.
 */
#include "Mac/Common/ParseCommandLine/CommandLineParse.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += separator;
        text += parts[i];
    }
    return text;
}

// Yields one more element than there are line breaks: "a\nb" gives "a" and "b", "a\n" gives "a"
// and an empty line, and an empty text gives a single empty line. The result is therefore never
// empty.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string firstOption(const OptionTag& tag) {
    // The local copy keeps the list alive while its front element is read. A tag without option
    // words yields an empty string.
    auto options = tag.options();
    return options.empty() ? std::string() : options.front();
}

}  // namespace

// ---- OptionTag ----

std::shared_ptr<OptionTag> OptionTag::initTag(std::string tagName, std::vector<std::string> options, bool hasParameter,
                                              std::optional<std::string> help) {
    return std::make_shared<OptionTag>(std::move(tagName), std::move(options), hasParameter, std::move(help));
}

std::shared_ptr<OptionTag> OptionTag::initTag(std::string tagName, std::vector<std::string> options,
                                              std::optional<std::string> parameterHint) {
    // Only the presence of the hint counts, not its text: an empty string still makes the tag take
    // a value, while nullopt makes it a plain switch.
    bool hasParameter = parameterHint.has_value();
    return initTag(std::move(tagName), std::move(options), hasParameter, std::move(parameterHint));
}

std::shared_ptr<OptionTag> OptionTag::initTag(std::string tagName, std::string forCommand) {
    return initTag(std::move(tagName), std::vector<std::string>{std::move(forCommand)}, false, std::nullopt);
}

OptionTag::OptionTag(std::string tagName, std::vector<std::string> options, bool hasParameter,
                     std::optional<std::string> help)
    : tagName_(std::move(tagName)), options_(std::move(options)), help_(std::move(help)), hasParameter_(hasParameter) {}

std::string OptionTag::tagName() const {
    std::lock_guard lock(mutex_);
    return tagName_;
}
void OptionTag::setTagName(std::string tagName) {
    std::lock_guard lock(mutex_);
    tagName_ = std::move(tagName);
}
// Returns a copy made under the lock, so a caller can iterate over it while another thread
// replaces the list.
std::vector<std::string> OptionTag::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}
void OptionTag::setOptions(std::vector<std::string> options) {
    std::lock_guard lock(mutex_);
    options_ = std::move(options);
}
std::optional<std::string> OptionTag::help() const {
    std::lock_guard lock(mutex_);
    return help_;
}
void OptionTag::setHelp(std::optional<std::string> help) {
    std::lock_guard lock(mutex_);
    help_ = std::move(help);
}
bool OptionTag::hasParameter() const {
    std::lock_guard lock(mutex_);
    return hasParameter_;
}
void OptionTag::setHasParameter(bool hasParameter) {
    std::lock_guard lock(mutex_);
    hasParameter_ = hasParameter;
}

std::string OptionTag::description() const {
    // The fields are read directly because the mutex is not recursive: calling tagName() or
    // options() here would lock it a second time. A tag "file" with the options -f and --file
    // gives "file : [ -f --file ]".
    std::lock_guard lock(mutex_);
    std::string text = tagName_ + " : [";
    for (const auto& option : options_) text += " " + option;
    return text + " ]";
}

// ---- PossibleCommandLine ----

std::shared_ptr<PossibleCommandLine> PossibleCommandLine::commandWithFunction(CommandFunction function,
                                                                              OptionTagList requiredTags,
                                                                              OptionTagList optionalTags,
                                                                              std::optional<std::string> help) {
    return std::make_shared<PossibleCommandLine>(std::move(function), std::move(requiredTags), std::move(optionalTags),
                                                 std::move(help));
}

PossibleCommandLine::PossibleCommandLine(CommandFunction function, OptionTagList requiredTags,
                                         OptionTagList optionalTags, std::optional<std::string> help)
    : function_(std::move(function)),
      requiredTags_(std::move(requiredTags)),
      optionalTags_(std::move(optionalTags)),
      help_(std::move(help)) {}

CommandFunction PossibleCommandLine::function() const {
    std::lock_guard lock(mutex_);
    return function_;
}
void PossibleCommandLine::setFunction(CommandFunction function) {
    std::lock_guard lock(mutex_);
    function_ = std::move(function);
}
// The list is a copy but its pointers are shared, so a change made to one of these tags also shows
// in the registered line.
OptionTagList PossibleCommandLine::requiredTags() const {
    std::lock_guard lock(mutex_);
    return requiredTags_;
}
void PossibleCommandLine::setRequiredTags(OptionTagList tags) {
    std::lock_guard lock(mutex_);
    requiredTags_ = std::move(tags);
}
OptionTagList PossibleCommandLine::optionalTags() const {
    std::lock_guard lock(mutex_);
    return optionalTags_;
}
void PossibleCommandLine::setOptionalTags(OptionTagList tags) {
    std::lock_guard lock(mutex_);
    optionalTags_ = std::move(tags);
}
std::optional<std::string> PossibleCommandLine::help() const {
    std::lock_guard lock(mutex_);
    return help_;
}
void PossibleCommandLine::setHelp(std::optional<std::string> help) {
    std::lock_guard lock(mutex_);
    help_ = std::move(help);
}

// ---- CommandLineParse ----

void CommandLineParse::addValidCommandLine(CommandFunction function, OptionTagList requiredParameters,
                                           OptionTagList optionalParameters, std::optional<std::string> help) {
    auto line = PossibleCommandLine::commandWithFunction(std::move(function), std::move(requiredParameters),
                                                         std::move(optionalParameters), std::move(help));
    std::lock_guard lock(mutex_);
    // Position in this list is priority, since a parse stops at the first line that fits. If one
    // line requires only "list" and a later one requires "list" and "-a", the arguments "list -a"
    // fail on the first at "-a" and go on to the second.
    validCommands_.push_back(std::move(line));
}

// Returns the first tag in list order that has the argument among its option words, or null. The
// comparison is exact, so case counts and a form such as "--file=x" matches only if it is itself
// an option word.
OptionTagPtr CommandLineParse::helperParseParameterList(const OptionTagList& tags, const std::string& argument) {
    for (const auto& tag : tags) {
        if (!tag) continue;
        // One copy is searched from begin to end. Calling options() twice would pair iterators of
        // two different vectors.
        auto options = tag->options();
        if (std::find(options.begin(), options.end(), argument) != options.end()) return tag;
    }
    return nullptr;
}

// Called with the parser's mutex held. It reports problems through errorDescription_ rather than
// its return value, and the parse goes on after them; the caller checks the description once the
// line has been walked.
int CommandLineParse::helperExtractTag(const std::vector<std::string>& arguments, const OptionTag& tag,
                                       std::size_t index) {
    const std::string name = tag.tagName();
    const std::string& argument = arguments[index];
    // Repeats are found by tag name, not by option word, so "-f a --file b" counts as a repeat
    // when both words belong to one tag. The later value still replaces the earlier one in the
    // map.
    if (extractedTags_.count(name))
        errorDescription_ = "<" + name + "> parameter specified multiple times using '" + argument + "'";
    if (tag.hasParameter()) {
        // The next argument is taken as it stands, even if it is an option word itself: "-f -v"
        // gives the tag the value "-v". With "-f" as the last argument, index + 1 equals the size
        // and the error is set instead.
        if (index + 1 >= arguments.size())
            errorDescription_ = "Missing <" + name + "> parameter for '" + argument + "'";
        else
            extractedTags_[name] = arguments[index + 1];
        return 1;
    }
    extractedTags_[name] = "YES";
    return 0;
}

// Holds the parser's mutex throughout, so nothing called from here may use this object's own
// locking getters. The calls on lines and tags take the mutexes of those objects.
bool CommandLineParse::parseCommandLine(const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    commandFunction_ = nullptr;
    errorDescription_.reset();

    // A line that matched at least one required tag and then met an argument it does not know. The
    // count ranks these attempts when the error text is chosen.
    struct Failure {
        PossibleCommandLinePtr command;
        std::size_t requiredCount;
        std::string offendingArg;
    };
    std::vector<Failure> failures;
    PossibleCommandLinePtr lastPartial;

    for (const auto& line : validCommands_) {
        const OptionTagList required = line->requiredTags();
        const OptionTagList optional = line->optionalTags();
        // Each line starts with an empty map, so values collected for a line that failed do not
        // reach the handler of a later one.
        extractedTags_.clear();
        std::size_t requiredCount = 0;
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            // Required tags are searched first, so a word listed in both groups counts as
            // required. For "prog add -n bob" with "add" and "-n <name>" required, index 1 raises
            // the count to 1, index 2 raises it to 2 and skips "bob", and the count equals the
            // list size.
            if (auto tag = helperParseParameterList(required, argument)) {
                int skip = helperExtractTag(arguments, *tag, i);
                ++requiredCount;
                lastPartial = line;
                i += static_cast<std::size_t>(skip);
            } else if (auto tag = helperParseParameterList(optional, argument)) {
                i += static_cast<std::size_t>(helperExtractTag(arguments, *tag, i));
            } else {
                if (requiredCount > 0 && !extractedTags_.empty()) failures.push_back({line, requiredCount, argument});
                // Zero makes the size test below fail for a line with required tags, even if all
                // of them had matched before the unknown argument.
                requiredCount = 0;
                break;
            }
        }
        if (required.size() == requiredCount) {
            if (!errorDescription_) commandFunction_ = line->function();
            // The search ends here even when an error was recorded, so a repeated tag or missing
            // value is reported instead of trying the remaining lines.
            break;
        }
    }

    if (!commandFunction_) {
        const Failure* best = nullptr;
        // The highest count wins, and >= lets the later line win a tie: counts of 1, 2 and 2
        // select the third. The pointer stays valid because failures no longer grows.
        for (const auto& failure : failures)
            if (!best || failure.requiredCount >= best->requiredCount) best = &failure;
        // Failures and partial matches come only from lines that matched a required tag, so they have one.
        auto firstRequired = [](const PossibleCommandLinePtr& line) { return line->requiredTags().front(); };
        // A problem recorded while taking tags keeps its text, and only the tag is looked up.
        // Otherwise an unknown argument after a partial match comes before missing arguments, and
        // the general messages apply when no required tag matched.
        if (errorDescription_) {
            if (best)
                errorTag_ = firstRequired(best->command);
            else if (lastPartial)
                errorTag_ = firstRequired(lastPartial);
        } else if (best) {
            errorDescription_ = "Invalid argument '" + best->offendingArg + "'";
            errorTag_ = firstRequired(best->command);
        } else if (lastPartial) {
            errorTag_ = firstRequired(lastPartial);
            errorDescription_ = "Missing arguments for " + firstOption(*errorTag_);
        } else if (arguments.size() < 2) {
            errorDescription_ = "Missing arguments.";
        } else {
            // Reading element 1 is within bounds because the branch above took every list shorter
            // than two.
            errorDescription_ = "Invalid argument: " + arguments[1];
        }
    }
    return static_cast<bool>(commandFunction_);
}

// Without a chosen handler the stored context stays as it was. The function and tags are copied
// under the lock, so a parse on another thread cannot change them during the call.
int32_t CommandLineParse::executeFunction(std::any context) {
    CommandFunction function;
    ExtractedTags tags;
    {
        std::lock_guard lock(mutex_);
        if (!commandFunction_) return -1;
        context_ = std::move(context);
        function = commandFunction_;
        tags = extractedTags_;
    }
    // Unlocked: the handler reads context() and extractedTags() of this instance.
    return function(tags);
}

CommandLineParse::LineUsage CommandLineParse::buildOptions(const OptionTagList& requiredTags,
                                                           const OptionTagList& optionalTags,
                                                           std::size_t optionHeaderWidth) {
    LineUsage usage;
    usage.optionHeaderWidth = optionHeaderWidth;
    // Gives the form used in the usage line: the options -f and --file with a value named "path"
    // become "-f|--file <path>". Optional tags get brackets around the same text.
    auto element = [](const OptionTag& tag) {
        std::string text = join(tag.options(), "|");
        if (tag.hasParameter()) text += " <" + tag.tagName() + ">";
        return text;
    };
    for (const auto& tag : requiredTags) usage.commandLine += element(*tag) + " ";
    for (const auto& tag : optionalTags) usage.commandLine += "[" + element(*tag) + "] ";

    OptionTagList all = requiredTags;
    all.insert(all.end(), optionalTags.begin(), optionalTags.end());
    // The width is settled over all tags before any help is laid out, because every label is
    // padded to it. Tags without help count as well.
    for (const auto& tag : all)
        usage.optionHeaderWidth = std::max(usage.optionHeaderWidth, join(tag->options(), ", ").size());
    for (const auto& tag : all) {
        auto help = tag->help();
        if (!help) continue;
        auto lines = splitLines(*help);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string label = i == 0 ? join(tag->options(), ", ") + ":" : std::string();
            // The extra 1 is for the colon. With a width of 14, "-h, --help:" has 11 characters
            // and gets 4 blanks to reach 15; further help lines have an empty label and get 15
            // blanks, so their text lines up. The test also keeps the unsigned subtraction from
            // wrapping.
            if (label.size() < usage.optionHeaderWidth + 1)
                label.append(usage.optionHeaderWidth + 1 - label.size(), ' ');
            usage.parameterHelp += "\n        " + label + " " + lines[i];
        }
    }
    return usage;
}

std::string CommandLineParse::programName() {
    std::error_code error;
    // Reads the link that Linux keeps to the running executable. The error_code overload reports
    // failure without throwing, and the name is then empty.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.filename().string();
}

std::string CommandLineParse::fetchUsage(const std::optional<std::string>& option, bool skipDetails) {
    // Works on a copy, so sorting and erasing leave the registration order, and with it the parse
    // priority, untouched. The getter takes the mutex, so this method must not be called with it
    // held.
    std::vector<PossibleCommandLinePtr> lines = validCommands();
    auto sortKey = [](const PossibleCommandLinePtr& line) {
        auto required = line->requiredTags();
        return required.empty() ? std::string() : firstOption(*required.front());
    };
    // Lines are ordered by the first option word of their first required tag, and lines without
    // one come first. The stable sort keeps registration order among equal keys.
    std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return sortKey(a) < sortKey(b); });
    if (option) {
        auto knows = [&](const PossibleCommandLinePtr& line) {
            return helperParseParameterList(line->requiredTags(), *option) ||
                   helperParseParameterList(line->optionalTags(), *option);
        };
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const auto& line) { return !knows(line); }),
                    lines.end());
    }

    // A first pass finds the widest option list among the selected lines, and the second pass lays
    // out each of them with that width. Their help columns then align across the whole text, not
    // just within one line.
    std::size_t width = 0;
    for (const auto& line : lines)
        width = std::max(width, buildOptions(line->requiredTags(), line->optionalTags(), 0).optionHeaderWidth);

    const std::string program = programName();
    const std::string header = "Usage:\n";
    std::string text = header;
    for (const auto& line : lines) {
        LineUsage usage = buildOptions(line->requiredTags(), line->optionalTags(), width);
        if (!usage.commandLine.empty()) text += program + " " + usage.commandLine + "\n";
        if (auto help = line->help()) {
            auto helpLines = splitLines(*help);
            for (std::size_t i = 0; i < helpLines.size(); ++i) {
                if (i) text += "\n";
                text += "    " + helpLines[i];
            }
            if (skipDetails) text += "\n";  // keeps the next line's entry off this help line
        }
        // Each parameter help entry begins with its own line break, so it starts below the command
        // help, which is left unterminated when details are shown.
        if (!skipDetails) text += usage.parameterHelp + "\n\n";
    }
    // Text still equal to the header means nothing was added, as when no registered line knows the
    // option.
    if (text == header) return option ? "No help available for '" + *option + "'" : std::string("No help available");
    return text;
}

std::string CommandLineParse::fetchUsage(const std::optional<std::string>& option) { return fetchUsage(option, false); }

std::optional<std::string> CommandLineParse::errorDescription() const {
    std::lock_guard lock(mutex_);
    return errorDescription_;
}
OptionTagPtr CommandLineParse::errorTag() const {
    std::lock_guard lock(mutex_);
    return errorTag_;
}
std::any CommandLineParse::context() const {
    std::lock_guard lock(mutex_);
    return context_;
}
CommandFunction CommandLineParse::commandFunction() const {
    std::lock_guard lock(mutex_);
    return commandFunction_;
}
// Copies the list but not the lines, so a setter called on a returned line changes what later
// parses and usage texts see.
std::vector<PossibleCommandLinePtr> CommandLineParse::validCommands() const {
    std::lock_guard lock(mutex_);
    return validCommands_;
}
ExtractedTags CommandLineParse::extractedTags() const {
    std::lock_guard lock(mutex_);
    return extractedTags_;
}
