#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "tests/support/Processes.h"
#include "tests/support/TestBundle.h"

namespace bxtest {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

TemporaryDomain::TemporaryDomain()
    : previousRoot_(variable("BX_XPC_ROOT")), previousIdleExit_(variable("BX_XPC_SERVICE_IDLE_EXIT")) {
    char pattern[] = "/tmp/bxxpc-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error(std::string("cannot make a domain root: ") + std::strerror(errno));
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);  // children that drop to another user traverse it
    ::setenv("BX_XPC_ROOT", root_.c_str(), 1);
    ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "2", 1);  // services started by a test end soon after it
}

TemporaryDomain::~TemporaryDomain() {
    stopProgramsUnder(root_);  // the bundled services its tests started
    // Whatever is made from here on (listeners of objects that outlive the test) lands in a domain that stays.
    restore("BX_XPC_ROOT", previousRoot_);
    restore("BX_XPC_SERVICE_IDLE_EXIT", previousIdleExit_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void copyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

}  // namespace bxtest
