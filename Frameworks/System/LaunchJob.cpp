/*
 * Turns a job file into a checked Job, or refuses it at the first problem with a reason. Control
 * runs from readJobFile, which checks the opened file's kind, owner, mode and size, through
 * jobFromBytes, which parses the bytes, to jobFromDictionary, which checks keys and values. The
 * reason travels back the same way, and readJobFile puts the file's path in front of it.
 */
#include "Frameworks/System/LaunchJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "Frameworks/Foundation/PropertyList.h"

namespace sys::launchd {

namespace {

// Looks at single bytes; those of 0x80 and above pass, so UTF-8 text is accepted.
bool hasControl(std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Always returns false, so a bool function can report and return in one statement. Functions that
// return an optional write "fail(...), std::nullopt", where the comma operator drops the false. A
// null reason is allowed.
bool fail(std::string* reason, std::string text) {
    if (reason) *reason = std::move(text);
    return false;
}

// A whole number of seconds in [0, kMaxJobSeconds].
bool readSeconds(const ns::Value& value, const char* key, std::chrono::seconds& into, std::string* reason) {
    if (!value.isInteger()) return fail(reason, std::string(key) + " is not an integer");
    const auto number = value.int64Value();
    if (!number || *number < 0 || *number > kMaxJobSeconds)
        return fail(reason, std::string(key) + " is not between 0 and " + std::to_string(kMaxJobSeconds));
    // Written only after the range check, so a refused value leaves the target as it was.
    into = std::chrono::seconds(*number);
    return true;
}

bool readBool(const ns::Value& value, const char* key, bool& into, std::string* reason) {
    if (!value.isBool()) return fail(reason, std::string(key) + " is not a boolean");
    into = *value.boolValue();
    return true;
}

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because folders carry execute bits too, and access() then asks whether this process's real user
// may execute the file.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0 &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool validLabel(const std::string& label) {
    return !label.empty() && label.size() <= kMaxLabelBytes && label.find('/') == std::string::npos &&
           !hasControl(label);
}

std::optional<Job> jobFromDictionary(const ns::Dictionary& dictionary, std::string* reason) {
    static const std::set<std::string, std::less<>> known{"Label",       "ProgramArguments", "KeepAlive",
                                                          "RunAtLoad",   "ExitTimeOut",      "ThrottleInterval",
                                                          "ProcessType", "MachServices"};
    // An unknown key refuses the whole job, so a misspelled or unsupported setting is reported
    // instead of being silently ignored. A new key must be added to the set above as well as read
    // below.
    for (const auto& [key, value] : dictionary)
        if (!known.contains(key)) {
            // A key with a control character is described, not quoted, which keeps such characters
            // out of the reason.
            fail(reason, "the key " + (hasControl(key) ? std::string("with a control character") : "\"" + key + "\"") +
                             " is not supported");
            return std::nullopt;
        }
    Job job;
    const auto label = dictionary.find("Label");
    if (label == dictionary.end() || !label->second.isString())
        return fail(reason, "Label is missing or not a string"), std::nullopt;
    if (!validLabel(*label->second.string()))
        return fail(reason, "Label is empty, too long, or holds a \"/\" or a control character"), std::nullopt;
    job.label = *label->second.string();

    const auto arguments = dictionary.find("ProgramArguments");
    // The order matters: the array is looked into only after the key is known to exist and to hold
    // one. The empty test is what allows front() further down.
    if (arguments == dictionary.end() || !arguments->second.isArray() || arguments->second.array()->empty())
        return fail(reason, "ProgramArguments is missing, empty or not an array"), std::nullopt;
    for (const auto& argument : *arguments->second.array()) {
        if (!argument.isString())
            return fail(reason, "ProgramArguments holds a value that is not a string"), std::nullopt;
        job.programArguments.push_back(*argument.string());
    }
    // The reference stays valid because no argument is added after this point.
    const std::string& program = job.programArguments.front();
    if (program.empty() || program.front() != '/')
        return fail(reason, "the program is not an absolute path"), std::nullopt;
    if (!isExecutableFile(program)) return fail(reason, "the program is not an executable file"), std::nullopt;

    // An absent key keeps the default in Job, since the && calls the reader only for a key that is
    // present. The next three keys work the same way.
    if (const auto it = dictionary.find("KeepAlive");
        it != dictionary.end() && !readBool(it->second, "KeepAlive", job.keepAlive, reason))
        return std::nullopt;
    if (const auto it = dictionary.find("RunAtLoad");
        it != dictionary.end() && !readBool(it->second, "RunAtLoad", job.runAtLoad, reason))
        return std::nullopt;
    if (const auto it = dictionary.find("ExitTimeOut");
        it != dictionary.end() && !readSeconds(it->second, "ExitTimeOut", job.exitTimeOut, reason))
        return std::nullopt;
    if (const auto it = dictionary.find("ThrottleInterval");
        it != dictionary.end() && !readSeconds(it->second, "ThrottleInterval", job.throttleInterval, reason))
        return std::nullopt;
    if (const auto it = dictionary.find("ProcessType"); it != dictionary.end()) {
        if (!it->second.isString() || hasControl(*it->second.string()))
            return fail(reason, "ProcessType is not a string"), std::nullopt;
        job.processType = *it->second.string();
    }
    if (const auto it = dictionary.find("MachServices"); it != dictionary.end()) {
        if (!it->second.isDictionary()) return fail(reason, "MachServices is not a dictionary"), std::nullopt;
        // Only the names are kept. A value must be a boolean or a dictionary, but what it holds is
        // not looked at.
        for (const auto& [name, value] : *it->second.dictionary()) {
            // Checked before the next test, which quotes the name in its reason.
            if (name.empty() || hasControl(name))
                return fail(reason, "MachServices holds an empty name or one with a control character"), std::nullopt;
            if (!value.isBool() && !value.isDictionary())
                return fail(reason, "MachServices value of \"" + name + "\" is neither a boolean nor a dictionary"),
                       std::nullopt;
            job.machServices.push_back(name);
        }
    }
    return job;
}

std::optional<Job> jobFromBytes(const void* bytes, std::size_t length, std::string* reason) {
    // Refused by length before any parsing. readJobFile relies on this check for a file that has
    // grown past the bound.
    if (length > kMaxJobFileBytes)
        return fail(reason, "larger than " + std::to_string(kMaxJobFileBytes) + " bytes"), std::nullopt;
    ns::ErrorPtr error;
    const auto value = ns::PropertyListSerialization::propertyListWithBytes(bytes, length, &error);
    if (!value) return fail(reason, "not a property list"), std::nullopt;
    if (!value->isDictionary()) return fail(reason, "not a dictionary"), std::nullopt;
    return jobFromDictionary(*value->dictionary(), reason);
}

std::optional<Job> readJobFile(const std::filesystem::path& file, std::string* reason) {
    // Collects the inner reason apart from the caller's, so that the path is put in front once and
    // a null reason needs no special case.
    std::string why;
    const auto refuse = [&](const std::string& text) {
        if (reason) *reason = file.string() + ": " + text;
        return std::nullopt;
    };
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a symbolic link.
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both kinds are then refused by the file-type
    // check.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return refuse(errno == ELOOP ? "a symbolic link" : std::string(std::strerror(errno)));
    // Closes the descriptor on each return below. The refusals build their text from errno before
    // this destructor runs, so close() cannot disturb it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asks the open descriptor, not the path, so the checks concern the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
    if (info.st_uid != 0) return refuse("not owned by root (owner " + std::to_string(info.st_uid) + ")");
    // Mode 0644 passes and 0664 is refused; together with the owner test, the mode bits then give
    // write access to root alone.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return refuse("writable by group or others");
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxJobFileBytes)
        return refuse("larger than " + std::to_string(kMaxJobFileBytes) + " bytes");
    // Read at most one byte past the bound, so a file that grows meanwhile is still refused.
    std::string bytes(kMaxJobFileBytes + 1, '\0');
    std::size_t have = 0;
    // read() may give fewer bytes than asked for, so the loop goes on until the end of the file or
    // a full buffer, and repeats a call that a signal interrupted.
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::strerror(errno));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // Passes the count really read, not the buffer's size, so the zero bytes after the content
    // stay out of the parse.
    auto job = jobFromBytes(bytes.data(), have, &why);
    if (!job) return refuse(why);
    // The path is recorded only here; a job made directly from bytes or a dictionary does not get
    // one.
    job->file = file;
    return job;
}

}  // namespace sys::launchd
