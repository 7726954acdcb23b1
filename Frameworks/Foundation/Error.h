// ns::Error: the platform's error object (domain, code, user info, underlying errors).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Value.h"

namespace ns {

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

// Domains.
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view NSURLErrorDomain = "NSURLErrorDomain";

// User-info keys.
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view NSLocalizedFailureErrorKey = "NSLocalizedFailure";
inline constexpr std::string_view NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr std::string_view NSLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
inline constexpr std::string_view NSDebugDescriptionErrorKey = "NSDebugDescription";
inline constexpr std::string_view NSFilePathErrorKey = "NSFilePath";
inline constexpr std::string_view NSURLErrorKey = "NSURL";
inline constexpr std::string_view NSHelpAnchorErrorKey = "NSHelpAnchor";
// Underlying errors are kept beside the user info (Error::underlyingErrors); these two names are
// the keys they travel under when an error is encoded.
inline constexpr std::string_view NSUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr std::string_view NSMultipleUnderlyingErrorsKey = "NSMultipleUnderlyingErrorsKey";

// NSCocoaErrorDomain codes the stand-ins produce.
inline constexpr int64_t NSFileNoSuchFileError = 4;
inline constexpr int64_t NSFileReadUnknownError = 256;
inline constexpr int64_t NSFileReadNoPermissionError = 257;
inline constexpr int64_t NSFileReadCorruptFileError = 259;
inline constexpr int64_t NSFileReadNoSuchFileError = 260;
inline constexpr int64_t NSFileReadTooLargeError = 263;
inline constexpr int64_t NSFileWriteUnknownError = 512;
inline constexpr int64_t NSFileWriteNoPermissionError = 513;
inline constexpr int64_t NSFileWriteInvalidFileNameError = 514;
inline constexpr int64_t NSFileWriteFileExistsError = 516;
inline constexpr int64_t NSFileWriteOutOfSpaceError = 640;
inline constexpr int64_t NSPropertyListReadCorruptError = 3840;
inline constexpr int64_t NSPropertyListWriteInvalidError = 3852;
inline constexpr int64_t NSXPCConnectionInterrupted = 4097;
inline constexpr int64_t NSXPCConnectionInvalid = 4099;
inline constexpr int64_t NSXPCConnectionReplyInvalid = 4101;

class Error {
public:
    Error(std::string domain, int64_t code, Dictionary userInfo = {}, std::vector<ErrorPtr> underlyingErrors = {});

    static ErrorPtr make(std::string_view domain, int64_t code, Dictionary userInfo = {},
                         std::vector<ErrorPtr> underlyingErrors = {});
    // An error with just a description: the common "domain, code, NSLocalizedDescriptionKey" form.
    static ErrorPtr make(std::string_view domain, int64_t code, std::string_view localizedDescription);
    // NSPOSIXErrorDomain with the errno value, described by the system's text for it.
    static ErrorPtr posix(int err);

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const Dictionary& userInfo() const { return userInfo_; }
    const std::vector<ErrorPtr>& underlyingErrors() const { return underlying_; }

    // The user info's NSLocalizedDescriptionKey when it is a string, else
    // "The operation couldn’t be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;
    std::optional<std::string> localizedFailureReason() const;
    std::optional<std::string> localizedRecoverySuggestion() const;
    // Error Domain=<domain> Code=<code> "<localizedDescription>" UserInfo={...}
    std::string description() const;

    // The error as a coded object of class "NSError" (fields "NSDomain", "NSCode", "NSUserInfo" and,
    // when there are underlying errors, NSMultipleUnderlyingErrorsKey), so that it can travel
    // as a value; decode gives nullptr for anything else.
    Value encode() const;
    static ErrorPtr decode(const Value& value);

    friend bool operator==(const Error& a, const Error& b);

private:
    std::string domain_;
    int64_t code_;
    Dictionary userInfo_;
    std::vector<ErrorPtr> underlying_;
};

// Stores the error into an optional out-parameter, the way the platform's error out-arguments work.
inline void setError(ErrorPtr* out, ErrorPtr error) {
    if (out) *out = std::move(error);
}

}  // namespace ns
