// The machine's facts for the portable environment, from the System stand-in.
#include "Common/PlatformKit/core/PlatformFacts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Frameworks/System/Host.h"
#include "Frameworks/System/Tools.h"
#include "Frameworks/System/Users.h"
#include "Mac/Common/Utility/CommandLine.h"

namespace {

// Caches nothing: each method asks the system again, so a changed host name or address shows on
// the next call. Missing facts come back as an empty string or an empty optional instead of an
// exception from this class.
class PlatformFacts final : public pk::IPlatformFacts {
public:
    std::string HostName() const override { return sys::hostName(); }
    std::string ComputerName() const override { return sys::computerName(); }
    std::string PlatformUUID() const override { return sys::platformUUID(); }
    pk::COSVersionFacts OSVersion() const override {
        auto v = sys::osVersion();
        return {v.major, v.minor, v.patch, v.versionString, v.productName};
    }
    std::string Model() const override { return sys::model(); }
    std::string PreferredLanguage() const override {
        // The POSIX locale's language as a language tag ("en_US.UTF-8" gives "en-US").
        const char* lang = std::getenv("LANG");
        // An unset LANG is treated like an empty one, because a std::string may not be built from
        // a null pointer.
        std::string tag = lang ? lang : "";
        // Cutting the encoding and modifier first lets the next test catch "C.UTF-8" too, which
        // becomes "C" and gives no language. "de_DE@euro" becomes "de_DE" and then "de-DE";
        // without either mark the whole text stays.
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag == "C" || tag == "POSIX") return "";
        for (auto& c : tag) {
            if (c == '_') c = '-';
        }
        return tag;
    }
    std::optional<int64_t> BootTime() const override { return sys::bootTime(); }
    std::vector<std::string> IpAddresses() const override { return sys::ipAddresses(); }
    std::string ConsoleLogins() const override {
        const auto tool = sys::toolPath("last");
        // Without the tool there is nothing to run, and the result is the same empty text as when
        // the command yields no output.
        if (tool.empty()) return "";
        CommandLine command;
        command.run(ns::URL::fileURLWithPath(tool.string()), std::vector<std::string>{"-t", "console"});
        return command.standardOutResult().value_or("");
    }
    std::optional<std::string> UserShell(const std::string& name) const override {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when it has no fixed limit, so a size of 16384 bytes is used instead.
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        // For an unknown user getpwnam_r returns 0 and leaves the result pointer null, so both
        // have to be tested. A lookup error and an unknown user give the same empty optional.
        if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        // The shell points into the local buffer and must be copied before returning. An account
        // without a shell gives an empty string, which differs from no account at all.
        return std::string(found->pw_shell ? found->pw_shell : "");
    }
    uint32_t EffectiveUserId() const override { return ::geteuid(); }
    std::string UserName(uint32_t uid) const override {
        auto info = sys::userInfo(uid);
        return info ? info->name : "";
    }
    // No translation layer runs programs here: the query does not exist.
    pk::CIntegerQuery ProcessTranslated() const override { return {0, ENOENT}; }
    std::string Machine() const override { return sys::machine(); }
};

}  // namespace

namespace pk {

std::unique_ptr<IPlatformFacts> CreatePlatformFacts() { return std::make_unique<PlatformFacts>(); }

}  // namespace pk
