#pragma once
// `installer -pkg <file> -target /`: installs a signed installer package (PackageFormat.h) whose signer's
// chain ends in a code-signing anchor. Every component's texts and every path are checked against the
// disk before anything is written; then, component by component: preinstall, the payload (root:root,
// each file written beside its target and renamed), postinstall, the receipts.

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace pkginstall {

inline constexpr char kReceiptsFolder[] = "/var/db/receipts";

struct InstallerSettings {
    std::filesystem::path receiptsFolder = kReceiptsFolder;
    // How long a preinstall or postinstall script may run before it is killed (with its process group).
    std::chrono::milliseconds scriptTimeout = std::chrono::minutes(10);
};

// The tool's whole run: 0 when the install was successful, else 1 with the reason.
int runInstaller(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 const InstallerSettings& settings = {});

}  // namespace pkginstall
