/*
 * Turns exceptions into ns::Error objects and log lines, and reads the stored details back out of
 * such errors. The wrappers capture the caller's place, run the work and catch whatever it throws.
 * For the error-returning wrappers, Classify then rethrows the exception to find its kind, picks
 * the code and texts, and builds the full error through errorWithDomain; the wrapper logs it and
 * returns either that error or a shorter one. The logging wrapper skips classification and returns
 * nothing.
 */
#include "Mac/Common/Bridge/XplatExceptionSupport.h"

#include <typeinfo>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/RebootLockException.h"
#include "Mac/Common/Bridge/TextRepair.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

// Exception texts may carry bytes from outside; the error keeps them readable rather than dropping them.
ns::Value PlatformText(const std::string& text) { return ns::Value(bridge_details::ReplaceInvalidUtf8(text)); }

// Returns a copy, so the text stays valid after the error is gone. An entry of another kind counts
// as absent, since string() would have nothing to point to.
std::optional<std::string> StringEntry(const ns::Error& error, std::string_view key) {
    const auto found = error.userInfo().find(key);
    if (found == error.userInfo().end() || !found->second.isString()) return std::nullopt;
    return *found->second.string();
}

ns::ErrorPtr DescriptionOnly(std::string_view domain, int64_t code, const std::string& description) {
    return ns::Error::make(domain, code,
                           ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), PlatformText(description)}});
}

// Which exception was caught, and how it is answered.
struct Caught {
    // Classify fills these fields by position, so their order must match its return lists; a list
    // that stops before rebootLock leaves it false.
    bool unknown;  // not an exception object
    int64_t code;
    std::string logText;      // full text for the log line
    ns::ErrorPtr fullError;   // errorWithDomain form
    std::string description;  // plain error text
    bool rebootLock = false;  // a reboot control failure: code is its result, description its full text
};

// Rethrowing lets the handlers sort the exception by type. The first matching handler wins, so
// derived types must stand before pk::CException, and that before std::exception; otherwise a
// reboot control failure would lose its own result as code.
Caught Classify(std::string_view domain, std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const CRebootLockException& e) {
        // The engine acts on reboot control's own result, so it is the code; the full text names the call.
        const std::string text = e.GetMessage().empty() ? std::string("unknown error") : e.GetExceptionMessage();
        // GetResult is unsigned, so widening keeps the code positive: 0x80004005 becomes
        // 2147500037, not -2147467259, in line with the BXErrorCode constants.
        return {false, int64_t(e.GetResult()), text, DescriptionOnly(domain, int64_t(e.GetResult()), text), text, true};
    } catch (const pk::CArgumentException& e) {
        return {false, BXErrorCodeInvalidArgument, e.GetExceptionMessage(),
                errorWithDomain(domain, BXErrorCodeInvalidArgument, e), e.GetErrorMessage()};
    } catch (const pk::CNotImplementedException& e) {
        return {false, BXErrorCodeNotImplemented, e.GetExceptionMessage(),
                errorWithDomain(domain, BXErrorCodeNotImplemented, e), e.GetErrorMessage()};
    } catch (const pk::CException& e) {
        return {false, BXErrorCodeGeneralFailure, e.GetExceptionMessage(), errorWithDomain(domain, e),
                e.GetErrorMessage()};
    } catch (const std::exception& e) {
        const std::exception& asStd = e;
        return {false, BXErrorCodeGeneralFailure, e.what(), errorWithDomain(domain, asStd), e.what()};
    } catch (...) {
        // There is no object to ask for a message or type here, so the error holds only a fixed
        // description.
        return {true, BXErrorCodeGeneralFailure, std::string(),
                DescriptionOnly(domain, BXErrorCodeGeneralFailure, "unknown error"), "unknown error"};
    }
}

// Shared by both error-returning wrappers; fullError decides which form of the error comes back,
// while the log line is the same for both.
BXReturnExceptionAsNSError MakeReturner(const char* function, const char* file, int line, bool fullError) {
    // The place is copied into strings because the returned function may outlive the pointers.
    // Null becomes "", as building a std::string from a null pointer is undefined.
    const std::string functionName(function ? function : "");
    const std::string filePath(file ? file : "");
    return [functionName, filePath, line, fullError](std::string_view category, std::string_view domain,
                                                     const BXWork& work) -> ns::ErrorPtr {
        std::exception_ptr thrown;
        try {
            // Calling an empty std::function throws, so missing work is skipped and counts as
            // completed.
            if (work) work();
            return nullptr;
        } catch (...) {
            // The exception_ptr keeps the exception alive after this handler ends, so it can be
            // classified under a separate try.
            thrown = std::current_exception();
        }
        // Classifying, logging and building the error all allocate and may throw themselves; this
        // second try keeps that from reaching the caller.
        try {
            Caught caught = Classify(domain, thrown);
            if (caught.rebootLock)
                writeToLog(category, BXLogLevelError, filePath, line, functionName.c_str(),
                           "RebootLock API failed (%u): %@", uint32_t(caught.code), caught.logText);
            else if (caught.unknown)
                writeToLog(category, BXLogLevelError, filePath, line, functionName.c_str(), "Got an unknown error");
            else
                writeToLog(category, BXLogLevelError, filePath, line, functionName.c_str(), "Got an error: %s",
                           caught.logText);
            if (fullError) return caught.fullError;
            // The code is the same as in the full error, but type, function, file and line are
            // left out and stay only in the log's reach.
            return DescriptionOnly(domain, caught.code, caught.description);
        } catch (...) {
            // Building the answer failed (out of memory): still answer with an error.
            return std::make_shared<const ns::Error>(std::string(domain), BXErrorCodeGeneralFailure);
        }
    };
}

}  // namespace

ns::ErrorPtr errorWithDomain(std::string_view domain, int64_t code, const pk::CException& xplatException) {
    ns::Dictionary info;
    info[std::string(ns::NSLocalizedDescriptionKey)] = PlatformText(xplatException.GetErrorMessage());
    info[std::string(BXExceptionInfo)] = PlatformText(xplatException.GetExceptionMessage());
    // typeid on a reference gives the type of the object actually thrown, not the parameter's
    // type. The spelling of name() depends on the compiler.
    info[std::string(BXExceptionType)] = PlatformText(typeid(xplatException).name());
    info[std::string(BXMethodName)] = PlatformText(xplatException.GetFunctionName());
    info[std::string(BXSourceFile)] = PlatformText(xplatException.GetSourceFileName());
    // Stored as a number, because bxSourceLine ignores entries of any other kind.
    info[std::string(BXSourceLine)] = ns::Value(static_cast<int32_t>(xplatException.GetLine()));
    return ns::Error::make(domain, code, std::move(info));
}

ns::ErrorPtr errorWithDomain(std::string_view domain, const pk::CException& xplatException) {
    return errorWithDomain(domain, BXErrorCodeGeneralFailure, xplatException);
}

ns::ErrorPtr errorWithDomain(std::string_view domain, int64_t code, const std::exception& stdException) {
    // A pk::CException may arrive through a std::exception reference; the cast finds it at run
    // time, so its function, file and line are not lost.
    if (const auto* xplat = dynamic_cast<const pk::CException*>(&stdException))
        return errorWithDomain(domain, code, *xplat);
    ns::Dictionary info;
    info[std::string(ns::NSLocalizedDescriptionKey)] = PlatformText(stdException.what());
    info[std::string(BXExceptionType)] = PlatformText(typeid(stdException).name());
    return ns::Error::make(domain, code, std::move(info));
}

ns::ErrorPtr errorWithDomain(std::string_view domain, const std::exception& stdException) {
    return errorWithDomain(domain, BXErrorCodeGeneralFailure, stdException);
}

std::optional<std::string> bxExceptionInfo(const ns::Error& error) { return StringEntry(error, BXExceptionInfo); }
std::optional<std::string> bxExceptionType(const ns::Error& error) { return StringEntry(error, BXExceptionType); }
std::optional<std::string> bxMethodName(const ns::Error& error) { return StringEntry(error, BXMethodName); }
std::optional<std::string> bxSourceFile(const ns::Error& error) { return StringEntry(error, BXSourceFile); }

// Zero stands for a missing entry, one that is not a number, or one without an integer value, so
// callers cannot tell these from a stored 0.
int32_t bxSourceLine(const ns::Error& error) {
    const auto found = error.userInfo().find(BXSourceLine);
    if (found == error.userInfo().end() || !found->second.isNumber()) return 0;
    return static_cast<int32_t>(found->second.int64Value().value_or(0));
}

BXReturnExceptionAsNSError __GetReturnExceptionAsNSErrorImp(const char* function, const char* file, int line) {
    return MakeReturner(function, file, line, true);
}

BXReturnExceptionAsNSError __GetLogAndReturnExceptionAsNSErrorImp(const char* function, const char* file, int line) {
    return MakeReturner(function, file, line, false);
}

BXLogExceptions __GetLogExceptionsImp(const char* function, const char* file, int line) {
    const std::string functionName(function ? function : "");
    const std::string filePath(file ? file : "");
    // Since nothing is returned, the caller cannot tell from the call whether the work completed
    // or threw.
    return [functionName, filePath, line](std::string_view category, const std::string& context, const BXWork& work) {
        try {
            if (work) work();
        } catch (const std::exception& e) {
            // Logging can throw too, and an exception leaving this handler would escape the
            // wrapper, so the log line is given up instead.
            try {
                writeToLog(category, BXLogLevelError, filePath, line, functionName.c_str(), "%@: %s", context,
                           e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                writeToLog(category, BXLogLevelError, filePath, line, functionName.c_str(), "%@: unknown error",
                           context);
            } catch (...) {
            }
        }
    };
}
