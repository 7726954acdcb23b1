#pragma once
// Signing a program file in place, and the development identity the build signs its programs with.

#include <string>

namespace codesign {

// Appends a signature for `identifier` to the program at `path`, made with the PEM private key and the PEM
// chain (signing certificate first). A signature the file already carries is replaced, so signing twice
// gives the same image with one signature. A disk image (DiskImageFormat.h) gets its signature before its
// trailer instead, which then names it. The file is replaced atomically and keeps its mode.
// Throws std::runtime_error with a readable text on any failure.
void signFile(const std::string& path, const std::string& identifier, const std::string& keyPath,
              const std::string& chainPath);

// Paths of a development identity inside its folder.
struct IdentityPaths {
    std::string anchorsFolder;  // <folder>/anchors, holding anchor.pem
    std::string chain;          // <folder>/signing-chain.pem: leaf, then the anchor
    std::string key;            // <folder>/signing-key.pem, mode 0600
};
IdentityPaths identityPaths(const std::string& folder);

// Makes a development anchor and a code-signing leaf whose subject OU (and UID) is the team identifier,
// unless the folder already holds a complete identity for that team. The folder is made 0700.
void makeDevelopmentIdentity(const std::string& folder, const std::string& teamIdentifier);

}  // namespace codesign
