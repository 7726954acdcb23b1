/*
 * Works out which installation the running engine belongs to from the path it was started with.
 * getManufacturerId takes the first command line entry from programArgument0, cuts the folder name
 * out of it and falls back to the mock id. Both values are computed on first use and kept for the
 * life of the process.
 */
#include "bxEngineSDK/EngineEnvironment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bxEngineSDK {
namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string readArgument0() {
    // Not argv of a main we own: engines are programs of their makers, so the kernel's record is the source.
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        if (text.find('\0') != std::string::npos || text.size() > 64 * 1024) break;
    }
    ::close(fd);
    // Without a NUL, find gives npos and the whole text is returned.
    return text.substr(0, text.find('\0'));
}

}  // namespace

// "/usr/local/abc/<agent folder>/bin/tool" gives "abc". The slash after the agent folder is
// required, so a longer folder name that merely starts the same is refused. A doubled slash after
// the root gives an empty id, which manufacturerIdForProgram replaces.
std::optional<std::string> EngineEnvironment::fetchManufacturerFromPath(std::string_view path) {
    constexpr std::string_view root = "/usr/local/";
    constexpr std::string_view agentFolder = "brellixagent";
    if (path.size() < root.size() || !equalsIgnoringCase(path.substr(0, root.size()), root)) return std::nullopt;
    const std::string_view rest = path.substr(root.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view after = rest.substr(slash + 1);
    if (after.size() <= agentFolder.size() || after[agentFolder.size()] != '/' ||
        !equalsIgnoringCase(after.substr(0, agentFolder.size()), agentFolder))
        return std::nullopt;
    return std::string(rest.substr(0, slash));
}

std::string EngineEnvironment::manufacturerIdForProgram(std::string_view programPath) {
    auto id = fetchManufacturerFromPath(programPath);
    return id && !id->empty() ? *id : std::string(kMockManufacturerId);
}

const std::string& EngineEnvironment::programArgument0() {
    // Never deleted, so the returned reference stays valid while other statics are destroyed at
    // exit.
    static const std::string* argument = new std::string(readArgument0());
    return *argument;
}

const std::string& EngineEnvironment::getManufacturerId() {
    static const std::string* id = new std::string(manufacturerIdForProgram(programArgument0()));
    return *id;
}

}  // namespace bxEngineSDK
