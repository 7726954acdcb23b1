/*
 * Turns one command line into one handler call and one exit status. macParse has the command table
 * registered, lets the parser pick a line and runs its handler; secrets given as "-" are read from
 * standard input before that handler starts. Replies formed by the daemon connection or built here
 * for help are dictionaries with "status" and "description", which one helper prints; another
 * prints a text with its errors. Logging help is read from the engine's folder, and its
 * placeholders are filled from the installation.
 */
#include "qvagentctl/AgentCtl.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include "Frameworks/Foundation/Text.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

namespace {

constexpr std::string_view kHelpErrorDomain = "Help";
// A logging help text beyond this is not a help text.
constexpr std::uintmax_t kMaxLoggingHelpBytes = 1u << 20;
// The longest secret line read from standard input.
constexpr std::size_t kMaxSecretBytes = 64u * 1024;

// The search resumes behind the inserted value, so a value that itself contains the placeholder is
// not expanded again and the loop ends. The placeholder must not be empty: an empty one would
// match at every position without end.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

}  // namespace

// Settings that are absent become empty strings, except the cloud URI, which stays optional.
// loggingHelpReply relies on this and treats an empty engines folder as having no engines.
AgentCtlInstallation AgentCtlInstallation::from(const AgentConfiguration& configuration) {
    return {configuration.defaultCloudURI(), configuration.manufacturerID().value_or(""),
            configuration.subsystem().value_or(""), configuration.logsFolder().value_or(""),
            configuration.enginesFolder() ? configuration.enginesFolder()->path() : std::string()};
}

// The arguments include the program's own path at index 0, so the command word is at index 1. The
// streams are held by reference and must outlive this object.
AgentCtl::AgentCtl(std::vector<std::string> arguments, AgentCtlStreams streams, AgentCtlInstallation installation,
                   AgentXPCConnection::ConnectionFactory connections)
    : arguments_(std::move(arguments)),
      io_(streams),
      installation_(std::move(installation)),
      connections_(std::move(connections)) {}

std::string AgentCtl::programFileName() const {
    return arguments_.empty() ? std::string() : std::filesystem::path(arguments_.front()).filename().string();
}

int AgentCtl::macParse(CommandLineParse& parser) {
    // Kept because showHelp, run later by executeFunction, asks this same parser for the usage
    // text. The parser must therefore live until the handler has returned.
    parser_ = &parser;
    registerCommandLines(parser);
    if (parser.parseCommandLine(arguments_)) return parser.executeFunction({});
    if (auto description = parser.errorDescription()) {
        io_.err << *description << "\n";
        if (auto tag = parser.errorTag(); tag && !tag->options().empty())
            io_.err << "Run \"" << programFileName() << " help --command " << tag->options().front()
                    << "\" for usage information\n";
        else
            io_.err << "Run \"" << programFileName() << " help\" for usage information\n";
    } else {
        io_.out << parser.fetchUsage(std::nullopt, true);
    }
    io_.out.flush();
    io_.err.flush();
    return 1;
}

// A reply without a status, or with one that is not an integer, counts as success with 0.
int AgentCtl::helperOptionalDisplayResultAndReport(const ns::Dictionary& reply, bool report, bool display) {
    int status = 0;
    if (auto it = reply.find("status"); it != reply.end())
        status = static_cast<int>(it->second.int64Value().value_or(0));
    if (display) {
        // The daemon out of reach is the tool's own failure: an error, not an answer.
        const bool failed = reply.find(std::string(AgentXPCConnection::kConnectionErrorKey)) != reply.end();
        std::ostream& stream = failed ? io_.err : io_.out;
        if (auto it = reply.find("description"); it != reply.end()) stream << controlReplyText(it->second) << "\n";
        stream.flush();
    }
    // The answer is already flushed and the status already fixed, so the telemetry call can
    // neither delay the output nor change the result.
    if (report) helperWriteTelemetry();
    return status;
}

// Both errors are printed when both are given. The agent error is handled second, so its code
// replaces that of the connection error, and the text is still printed after either.
int AgentCtl::helperDisplayResultV2(const std::optional<std::string>& text, const ns::ErrorPtr& agentError,
                                    const ns::ErrorPtr& connectionError) {
    int64_t status = 0;
    if (connectionError) {
        io_.err << "Internal Agent Error: " << connectionError->localizedDescription() << "\n";
        status = connectionError->code();
    }
    if (agentError) {
        io_.err << agentError->localizedDescription() << "\n";
        status = agentError->code();
    }
    if (text && !text->empty()) io_.out << *text << "\n";
    io_.out.flush();
    io_.err.flush();
    helperWriteTelemetry();
    // Keeps the low 32 bits of the code: -50 becomes 4294967246 and then -50 again, while
    // 4294967297 becomes 1.
    return static_cast<int>(static_cast<uint32_t>(status));
}

// ---- help ----

int AgentCtl::showHelp(const ExtractedTags& tags) {
    ns::Dictionary reply;
    if (tags.count("LoggingHelp")) {
        auto engine = tags.find("Engine");
        reply = loggingHelpReply(engine == tags.end() ? std::nullopt : std::optional<std::string>(engine->second));
    } else {
        auto command = tags.find("Command");
        const auto asked = command == tags.end() ? std::nullopt : std::optional<std::string>(command->second);
        // The comparison below depends on the parser's exact wording; if that sentence changes on
        // one side only, an unknown command is printed as ordinary help with status 0.
        const std::string usage = parser_->fetchUsage(asked, false);
        // A command no line knows is an error, with the usage's own text.
        if (asked && usage == "No help available for '" + *asked + "'") {
            // Printed here because the shared helper would send a reply without the connection
            // error key to standard output.
            io_.err << usage << "\n";
            io_.err.flush();
            helperWriteTelemetry();
            return 1;
        }
        reply = {{"status", ns::Value(0)}, {"description", ns::Value(usage)}};
    }
    return helperOptionalDisplayResultAndReport(reply, true, true);
}

// Builds the same kind of dictionary a daemon call yields, so showHelp can print either sort of
// help through one path.
ns::Dictionary AgentCtl::loggingHelpReply(const std::optional<std::string>& engine) const {
    ns::ErrorPtr error;
    std::string text;
    if (!engine) {
        text = agentLoggingHelpText();
    } else if (engine->find('/') != std::string::npos || *engine == "." || *engine == ".." || engine->empty()) {
        // "." and ".." would name the engines folder or the agent folder.
        error = ns::Error::make(kHelpErrorDomain, -50, "Invalid engine name");
    } else {
        // The name is a single path component by now: "Foo" leads to Foo/LoggingHelp.txt directly
        // below the engines folder.
        const std::filesystem::path folder = std::filesystem::path(installation_.enginesFolder) / *engine;
        const std::filesystem::path file = folder / "LoggingHelp.txt";
        std::error_code ec;
        // Without the test for an empty folder setting, the path would be relative and looked up
        // in the current directory.
        if (installation_.enginesFolder.empty() || !std::filesystem::is_directory(folder, ec)) {
            error = ns::Error::make(kHelpErrorDomain, -120, "Not a valid engine");
        } else if (!std::filesystem::is_regular_file(file, ec)) {
            // On failure file_size returns the largest uintmax_t and sets ec, so this branch is
            // taken and ec picks the error. On success ec is clear and only the size matters:
            // 1048576 bytes pass, 1048577 give EFBIG.
            error = ns::Error::make(kHelpErrorDomain, -43, "Engine does not provide logging help");
        } else if (std::filesystem::file_size(file, ec) > kMaxLoggingHelpBytes || ec) {
            error = ec ? ns::Error::posix(ec.value()) : ns::Error::posix(EFBIG);
        } else {
            std::ifstream in(file, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), {});
            // A file that could not be opened has the fail bit without the end-of-file bit and an
            // empty text; this reports it instead of showing blank help.
            if (!in && !in.eof())
                error = ns::Error::posix(EIO);
            else if (!ns::isValidUTF8(text))
                error = ns::Error::make(ns::NSCocoaErrorDomain, 261,
                                        "The file \"LoggingHelp.txt\" couldn't be opened using text encoding "
                                        "Unicode (UTF-8).");
        }
    }
    // An error whose code is 0 is given status 1, so that a failure never looks like success to
    // the caller.
    if (error) {
        const std::string description = error->localizedDescription();
        return {{"status", ns::Value(error->code() ? error->code() : 1)},
                {"description", ns::Value(description.empty() ? std::string("Unknown error") : description)}};
    }
    return {{"status", ns::Value(0)},
            {"description", ns::Value(replaceLoggingHelpPlaceholders(std::move(text), installation_))}};
}

// The daemon's subsystem is the tool's with its last component exchanged: "a.b.qvagentctl" gives
// "a.b.qvagentd", and a name without a dot gives plain "qvagentd". The replacements run in turn,
// so a placeholder inside an inserted value is still seen by the later ones.
std::string replaceLoggingHelpPlaceholders(std::string text, const AgentCtlInstallation& installation) {
    const std::string& subsystem = installation.subsystem;
    std::string daemonSubsystem = subsystem;
    if (auto dot = daemonSubsystem.rfind('.'); dot != std::string::npos)
        daemonSubsystem = daemonSubsystem.substr(0, dot + 1) + "qvagentd";
    else
        daemonSubsystem = "qvagentd";
    replaceAll(text, "###MANUFACTURER_ID###", installation.manufacturerID);
    replaceAll(text, "###QVAGENTD_LOG_SUBSYSTEM###", daemonSubsystem);
    replaceAll(text, "###QVAGENTCTL_LOG_SUBSYSTEM###", subsystem);
    replaceAll(text, "###AGENT_LOG_FOLDER###", installation.logsFolder);
    return text;
}

// ---- secrets ----

bool AgentCtl::resolveSecrets(ExtractedTags& tags) {
    // Lines are consumed in the order of this list, not in the order of the command line. With
    // both the passphrase and the cookie given as "-", the first line is the passphrase.
    for (const char* name : {"Passphrase", "Cookie", "Enrollment Key", "Activation Key"}) {
        auto it = tags.find(name);
        if (it == tags.end() || it->second != "-") continue;
        auto secret = readSecretLine(name);
        if (!secret) {
            io_.err << "Error: no value for <" << name << "> on standard input.\n";
            io_.err.flush();
            return false;
        }
        it->second = std::move(*secret);
    }
    return true;
}

std::optional<std::string> AgentCtl::readSecretLine(const std::string& tagName) {
    termios saved{};
    // Echo is touched only if the current settings could be read, since those are what gets
    // restored afterwards.
    const bool hideEcho =
        io_.terminalInput >= 0 && ::isatty(io_.terminalInput) && ::tcgetattr(io_.terminalInput, &saved) == 0;
    if (hideEcho) {
        // Only ECHO is cleared and the other modes stay as they were. TCSAFLUSH also discards
        // input typed before the prompt.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(io_.terminalInput, TCSAFLUSH, &quiet);
        // The prompt goes to standard error, which leaves standard output to the command's answer.
        io_.err << tagName << ": ";
        io_.err.flush();
    }
    auto line = readAgentCtlSecretLine(io_.in);
    if (hideEcho) {
        ::tcsetattr(io_.terminalInput, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line break is supplied here.
        io_.err << "\n";
        io_.err.flush();
    }
    return line;
}

// The line ends at a line feed or at the end of the stream, so a last line without a line feed is
// accepted. The character stays an int until it is stored, which keeps the byte 0xFF distinct from
// the end of the stream.
std::optional<std::string> readAgentCtlSecretLine(std::istream& in) {
    std::string line;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        if (c == '\n') break;
        // Longer is no secret of ours: refused rather than cut.
        if (line.size() == kMaxSecretBytes) return std::nullopt;
        line.push_back(static_cast<char>(c));
    }
    // One CR is removed, and only after the length check: it counts towards the limit, and a line
    // holding just a CR ends up empty and is refused.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

// ---- value readings ----

bool agentCtlBoolValue(const std::string& text) {
    // Only the first character after the sign decides: "-1" and "tomato" are true, while "0", "01"
    // and "on" are false. Blanks are not skipped after the sign, so "- 1" is false.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Tells whether the text is clear, not what it says: "no" gives true here but false in
// agentCtlBoolValue.
bool agentCtlPlainBool(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    std::string word;
    for (std::size_t i = first; i < last; ++i)
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    for (const char* plain : {"yes", "no", "true", "false", "y", "n", "t", "f"})
        if (word == plain) return true;
    // Skips one sign before the digits. "-12" passes; "+" alone and an empty text have no digits
    // left and fail.
    std::size_t i = word.empty() || (word[0] != '+' && word[0] != '-') ? 0 : 1;
    if (i == word.size()) return false;
    for (; i < word.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
    return true;
}
