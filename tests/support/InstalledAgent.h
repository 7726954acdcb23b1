#pragma once

// An installed agent for tests: a private mount and PID namespace (its /proc its own, so the daemon's
// single-instance check sees only its processes, and parallel tests share the installed paths) with empty
// /usr/local, /Library, /var/run/xpc, notification folder and log store; the built qvagentd.app (with its
// secure-store and download services) in the manufacturer's bin folder, a Config.plist and the build's
// anchor. Private /etc/passwd and /etc/group add an administrator and a plain user. Programs run inside
// as a chosen user; the test reads and writes the namespace's files through root().

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace bxtest {

class InstalledAgent {
public:
    // Needs root; available() is false (with the reason in whyNot()) where namespaces are refused.
    explicit InstalledAgent(std::string manufacturerId = "com.brellix");
    // Ends every process of the namespace.
    ~InstalledAgent();
    InstalledAgent(const InstalledAgent&) = delete;
    InstalledAgent& operator=(const InstalledAgent&) = delete;

    bool available() const { return pid_ > 0; }
    const std::string& whyNot() const { return whyNot_; }

    // The namespace's root as seen from the test: prefix a path inside with it.
    std::filesystem::path root() const;
    std::filesystem::path outside(const std::filesystem::path& inside) const { return root() / inside.relative_path(); }
    // /usr/local/<manufacturer id>/BrellixAgent
    std::filesystem::path agentFolder() const;
    const std::string& manufacturerId() const { return manufacturerId_; }

    // The accounts only the namespace knows: an administrator ("admin" group) and a plain user.
    uid_t adminUid() const { return adminUid_; }
    uid_t userUid() const { return userUid_; }

    // `launch` started inside the namespace (as `uid`, root by default).
    Launch inside(Launch launch, uid_t uid = 0) const;

private:
    std::string manufacturerId_;
    TempDir accounts_{"agent-accounts", 0755};
    uid_t adminUid_ = 0, userUid_ = 0;
    std::unique_ptr<Child> holder_;
    pid_t pid_ = -1;
    std::string whyNot_;
};

}  // namespace bxtest
