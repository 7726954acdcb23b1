#pragma once
// The seam between the portable environment (pk::CEnvironment, Common/PlatformKit/environment) and the
// machine: the facts it reads, whose platform implementation CreatePlatformFacts makes (defined by the
// platform layer, Mac/Common/Utility). Only pk_environment calls the factory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pk {

struct COSVersionFacts {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string versionString;  // human-readable
    std::string productName;    // empty: "macOS"
};

// A kernel query's integer: its value, or the errno of the failed query.
struct CIntegerQuery {
    int value = 0;
    int error = 0;
};

class IPlatformFacts {
public:
    virtual ~IPlatformFacts() = default;
    virtual std::string HostName() const = 0;
    virtual std::string ComputerName() const = 0;
    // Empty when unknown.
    virtual std::string PlatformUUID() const = 0;
    virtual COSVersionFacts OSVersion() const = 0;
    virtual std::string Model() const = 0;
    virtual std::string PreferredLanguage() const = 0;
    // Seconds since the epoch; empty when unknown.
    virtual std::optional<int64_t> BootTime() const = 0;
    virtual std::vector<std::string> IpAddresses() const = 0;
    // The console logins tool's output ("last -t console"); empty when it did not run.
    virtual std::string ConsoleLogins() const = 0;
    // The login shell of a user of the user database; empty when there is no such user.
    virtual std::optional<std::string> UserShell(const std::string& name) const = 0;
    virtual uint32_t EffectiveUserId() const = 0;
    // Empty when the user database has no entry.
    virtual std::string UserName(uint32_t uid) const = 0;
    // Whether the process runs translated (1) or natively (0); error ENOENT where no translation exists.
    virtual CIntegerQuery ProcessTranslated() const = 0;
    // The hardware's machine name as the platform names it ("x86_64", "arm64"); empty when unknown.
    virtual std::string Machine() const = 0;
};

std::unique_ptr<IPlatformFacts> CreatePlatformFacts();

}  // namespace pk
