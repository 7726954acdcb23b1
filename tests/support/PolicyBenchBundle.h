#pragma once
// What the benchmarks that read a committed policy share: the program runs itself again as the client of a
// test bundle (the secure store double as its service, every folder private to the run), stores a console
// certificate and commits containers signed by it through the policy store.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/bxpackage/SigningIdentity.h"

namespace benchbundle {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Parts = std::map<std::string, Bytes>;

Bytes BytesOf(const std::string& text);

// The root the client finds in the variable `marker`, or null outside the bundle.
const char* BundleRoot(const char* marker);
// Starts this program again, with its arguments, as the client of a new test bundle; prints what it printed
// and returns its status.
int RunAsBundleClient(int argc, char** argv, const char* marker);

// Inside the bundle: the data folder under the root, a console certificate in the secure store and a
// signer of containers as that console.
class Console {
public:
    explicit Console(const fs::path& root);
    // Signs the parts and commits the container as the policy; its size in *size.
    bool Commit(const Parts& parts, uintmax_t* size = nullptr) const;
    const fs::path& data() const { return m_data; }

private:
    fs::path m_root;
    fs::path m_data;
    std::unique_ptr<bxpackage::SigningIdentity> m_identity;
};

// Inside the bundle: commits a policy named `policyName` (`policyId`) whose agent settings trust the manifest
// signer of a fresh root, and keeps `manifestXml` as the agent's manifest, signed by that signer. The kept
// file's path, or empty when the policy was not committed.
std::string KeepSignedManifest(const fs::path& root, const std::string& manifestXml, const std::string& policyName,
                               const std::string& policyId);

// Trace lines kept instead of logged (the newest kMaxLines, from any thread), shown when the set-up fails.
class QuietLog {
public:
    QuietLog();
    ~QuietLog();
    void PrintKept() const;

private:
    struct Kept {
        static constexpr size_t kMaxLines = 2000;
        std::mutex mutex;
        std::deque<std::string> lines;
    };
    std::shared_ptr<Kept> m_kept;
};

}  // namespace benchbundle
