// Code signing: static code (a program file), running code (a process) and code requirements.
//
// A program carries its signature inside its own file (CodeSignatureFormat.h): a CMS signature over a code
// directory that names the program's identifier and the digest of its image. A code object holds the file
// open from the moment it is made, so a process is checked against the image it runs even when its path
// has since been replaced. A signature is valid when it verifies, the image matches the digest, and the
// signer's chain ends in a code-signing anchor (TrustStore::codeSigningAnchors()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecBase.h"
#include "Frameworks/Security/SecCertificate.h"

namespace sec {

using SecCSFlags = uint32_t;

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
// SecCodeCopySigningInformation: include the certificates and the identifier.
inline constexpr SecCSFlags kSecCSSigningInformation = 1u << 1;

// Keys of the signing information.
inline constexpr std::string_view kSecCodeInfoIdentifier = "identifier";
// An array of the chain's certificates as DER data, signing certificate first.
inline constexpr std::string_view kSecCodeInfoCertificates = "certificates";

// Attributes of SecCodeCopyGuestWithAttributes.
inline constexpr std::string_view kSecGuestAttributePid = "pid";
// A pidfd of that process (for example NSXPCConnection::peerProcessDescriptor()): it ties the check to
// the process that made the connection even if the pid has been reused since. Without it the process
// is whichever has the pid when the code object is made.
inline constexpr std::string_view kSecGuestAttributeProcessDescriptor = "pidfd";

// Key of the validity error's user information: what exactly failed.
inline constexpr std::string_view kSecCSErrorDetailKey = "SecCSDetail";

class SecStaticCode;
class SecCode;
class SecRequirement;
using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;
using SecCodeRef = std::shared_ptr<const SecCode>;
using SecRequirementRef = std::shared_ptr<const SecRequirement>;

// A program file, held open.
class SecStaticCode {
public:
    virtual ~SecStaticCode();
    SecStaticCode(const SecStaticCode&) = delete;
    SecStaticCode& operator=(const SecStaticCode&) = delete;
    // The path the code was found at (for a process, the path its image had when the object was made).
    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

protected:
    SecStaticCode(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

private:
    friend OSStatus SecStaticCodeCreateWithPath(const ns::URL&, SecCSFlags, SecStaticCodeRef*);
    int fd_;
    std::string path_;
};

// A running process and the image it was started from.
class SecCode : public SecStaticCode {
public:
    ~SecCode() override;
    pid_t pid() const { return pid_; }
    // The process, pinned: its checks concern this process even once the pid is reused.
    int processDescriptor() const { return pidfd_; }

private:
    friend OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef&, const ns::Dictionary&, SecCSFlags, SecCodeRef*);
    SecCode(int fd, std::string path, pid_t pid, int pidfd)
        : SecStaticCode(fd, std::move(path)), pid_(pid), pidfd_(pidfd) {}
    pid_t pid_;
    int pidfd_;
};

// The file at a file URL, or for a bundle folder its main program ("Contents/MacOS/<CFBundleExecutable>").
// errSecCSStaticCodeNotFound when there is no regular file there.
OSStatus SecStaticCodeCreateWithPath(const ns::URL& path, SecCSFlags flags, SecStaticCodeRef* staticCode);

// errSecSuccess when the signature is intact, the signer is trusted and (when given) the requirement holds;
// otherwise the status, and in *errors an NSOSStatusErrorDomain error whose user information says why.
OSStatus SecStaticCodeCheckValidityWithErrors(const SecStaticCodeRef& staticCode, SecCSFlags flags,
                                              const SecRequirementRef& requirement, ns::ErrorPtr* errors);

// The process named by the attributes (host: null, the kernel). The image is opened while the process is
// known to be alive, so it is the process's own even when its file was replaced or removed since.
OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const ns::Dictionary& attributes, SecCSFlags flags,
                                        SecCodeRef* guest);

// As for a program file, and the process must run only its signed code: errSecCSGuestInvalid when its
// dynamic loader was given libraries of the caller's choice (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH in its
// initial environment), when it is traced, when it maps executable code from a file that an account other
// than root and the checking one can write or from no file at all (an anonymous executable mapping), or
// when it cannot be inspected.
OSStatus SecCodeCheckValidityWithErrors(const SecCodeRef& code, SecCSFlags flags, const SecRequirementRef& requirement,
                                        ns::ErrorPtr* errors);

// With kSecCSSigningInformation: kSecCodeInfoIdentifier and kSecCodeInfoCertificates of a signature that
// parses and verifies over its image (trusted or not). An unsigned or broken file gives an empty dictionary
// and errSecSuccess, as the platform does.
OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags, ns::Dictionary* information);

// The requirement language's subset this system uses: clauses joined by "and", each one of
//   identifier <value>            (also "identifier = <value>")
//   anchor apple generic          (the chain ends in a code-signing anchor)
//   certificate leaf[subject.OU] = <value>   (also subject.CN, subject.O)
// where a value is a bare word of [A-Za-z0-9._-] or a double-quoted text (backslash escapes the next
// character). errSecCSReqInvalid for anything else.
OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags flags, SecRequirementRef* requirement);

// Whether certificates as a signature carries them (DER, the signer first, the rest in any order) lead to a
// code-signing anchor, with the signer's extended key usage, when present, allowing code signing: the
// trust rule of code signatures, for signed files of other formats (installer packages). `detail` says why not.
bool SecCodeSigningChainIsTrusted(const std::vector<ns::Data>& chain, std::string* detail = nullptr);

}  // namespace sec
