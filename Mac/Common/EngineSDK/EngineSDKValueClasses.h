// The value classes the daemon and the engine framework exchange over the engine SDK interfaces (a digest
// to check a download against, a download's result, a managed content lookup's result), and the holder of
// protected bytes that stays inside the engine. Both sides compile these, so a class cannot differ between
// them. Coded fields are the properties' names; an absent key decodes as nil, 0 or NO, and a key of the
// wrong kind refuses the object (the coder then refuses the message) while a value of the right kind is
// taken as it comes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Value.h"

inline constexpr const char* OCDigestHashAlgorithmNameSHA256 = "SHA256";
inline constexpr const char* OCDigestHashAlgorithmNameSHA384 = "SHA384";
inline constexpr const char* OCDigestHashAlgorithmNameSHA512 = "SHA512";

// The expected digest of a download.
struct OCDigest {
    static constexpr std::string_view kClassName = "OCDigest";
    std::optional<std::string> hashAlgorithm;
    std::optional<ns::Data> data;

    static OCDigest digestWithAlgorithm(std::string algorithm, ns::Data data);
    ns::Value encode() const;
    static std::optional<OCDigest> decode(const ns::Value& value);
    // "<algorithm>:<digest in upper-case hex>"; "(null)" for a nil part.
    std::string description() const;
    friend bool operator==(const OCDigest&, const OCDigest&) = default;
};

// The file a download delivered and the index of the source that delivered it.
struct OCDownloadResult {
    static constexpr std::string_view kClassName = "OCDownloadResult";
    std::optional<ns::URL> fileURL;
    int64_t downloadSourceIndex = 0;

    static OCDownloadResult downloadResultWithFile(ns::URL fileURL, int64_t sourceIndex);
    static OCDownloadResult downloadResultWithFilePath(std::string_view path, int64_t sourceIndex);
    // The path of the file URL (escapes undone); nullopt without one.
    std::optional<std::string> filePath() const;
    ns::Value encode() const;
    static std::optional<OCDownloadResult> decode(const ns::Value& value);
    // "{ fileUrl: <absolute URL>, sourceIndex: <n> }".
    std::string description() const;
    friend bool operator==(const OCDownloadResult&, const OCDownloadResult&) = default;
};

// A managed content lookup's answer: status 0 current, 1 stale, 2 missing.
struct OCManagedContentResultInternal {
    static constexpr std::string_view kClassName = "OCManagedContentResultInternal";
    int32_t status = 0;
    std::optional<std::string> contentFilePath;
    // False: the path is a copy the receiving side deletes once it has opened it.
    bool isManagedFile = false;
    std::optional<ns::Date> contentDateTime;
    std::optional<ns::Date> expirationDateTime;

    ns::Value encode() const;
    static std::optional<OCManagedContentResultInternal> decode(const ns::Value& value);
    // "OCManagedContentResultInternal{<status name>, <path>, managed|unmanaged, <date>, <date>}".
    std::string description() const;
    friend bool operator==(const OCManagedContentResultInternal&, const OCManagedContentResultInternal&) = default;
};

// Protected bytes and the context the daemon needs to unprotect them; never coded.
struct OCQVProtectedData {
    std::optional<ns::Data> protectedData;
    std::optional<ns::Data> encryptionContext;
};

namespace enginesdk {
// Registers the coded classes with the XPC coder (once; the interfaces that carry them call it).
void registerValueClasses();
}  // namespace enginesdk
