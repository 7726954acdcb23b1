#pragma once
// Package receipts ("<folder>/<identifier>.plist" and ".bom") and `pkgutil --pkgs | --files <id> |
// --forget <id>` over them.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/pkginstall/PackageFormat.h"

namespace pkginstall {

// Writes both files of a component's receipt (0644, each atomically); false with the reason.
bool writeReceipt(const std::filesystem::path& folder, const PackageInfo& info, const std::string& bomText,
                  const std::string& packageFileName, std::string& error);

// The identifiers that have a receipt, in byte order.
std::vector<std::string> receiptIdentifiers(const std::filesystem::path& folder);

// The paths the receipt's Bom lists; nothing when there is no readable receipt.
std::optional<std::vector<std::string>> receiptFiles(const std::filesystem::path& folder,
                                                     const std::string& identifier);

int runPkgutil(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
               const std::filesystem::path& folder = "/var/db/receipts");

}  // namespace pkginstall
