/*
 * Opens, creates and re-keys a private keychain whose password lives encrypted in a file beside
 * it. The cipher key comes from a seed kept in the settings store, so seed, password file and
 * keychain must stay in step. unlock() reads the file, tries a leftover pending file when the
 * keychain refuses the password, and builds keychain and file anew when the keychain is absent.
 * resetPassword() writes the pending file first, then changes the keychain, then renames the file
 * into place. Failures gather in errors_, which replies turn into dictionaries and a successful
 * unlock empties.
 */
#include "Keyhold/Service/KeychainManagerCore.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/Text.h"
#include "Frameworks/Security/SecBase.h"
#include "Frameworks/System/Tools.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/KeychainWrappers.h"
#include "Keyhold/Service/KeyholdQueue.h"
#include "Keyhold/Service/XPCServiceUtils.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "Mac/Common/Utility/CryptoUtilities.h"

namespace {

constexpr const char* kSeedKey = "keyholdid";
// A password file holds 48 bytes; anything far larger is not one and is not read whole.
constexpr off_t kPasswordFileLimit = 4096;
constexpr std::size_t kKeyLength = 32;

// A test manufacturer id runs the test hooks for real.
constexpr std::string_view kTestManufacturerIDs[] = {"com.brellix.agentframework.debug", "org.vozevi.marigold"};

ns::ErrorPtr posixError(int code, const std::filesystem::path& path) {
    return ns::Error::make(ns::NSPOSIXErrorDomain, code,
                           ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey),
                                           ns::Value(path.string() + ": " + std::strerror(code))},
                                          {std::string(ns::NSFilePathErrorKey), ns::Value(path.string())}});
}

// A link or another kind of file where a password file belongs: said plainly, never followed.
ns::ErrorPtr notAPasswordFile(const std::filesystem::path& path, bool link) {
    return ns::Error::make(
        ns::NSPOSIXErrorDomain, link ? ELOOP : EINVAL,
        ns::Dictionary{
            {std::string(ns::NSLocalizedDescriptionKey),
             ns::Value(path.string() + (link ? " is a symbolic link; it is not followed" : " is not a regular file"))},
            {std::string(ns::NSFilePathErrorKey), ns::Value(path.string())}});
}

ns::ErrorPtr passwordError(const std::string& description) {
    return ns::Error::make(KeychainManagerCore::kPasswordErrorDomain, KeychainManagerCore::kPasswordErrorCode,
                           description);
}

// The default argument is evaluated at the call, so the log shows the caller's file and line
// rather than this helper's. A call made inside a lambda shows the lambda's line.
void logLine(BXLogLevel level, const std::string& message,
             const std::source_location& where = std::source_location::current()) {
    writeStringToLog(BXLogCategoryKeychain, level, where.file_name(), where.line(), where.function_name(), message);
}

// A new random UUID's text, upper case.
std::string randomUUIDText() {
    // Sixteen random bytes give 32 hex digits and four hyphens, 36 characters in all. When the
    // random source fails the text is empty, which both places that make a password test before
    // using it.
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) return {};
    // Bytes 6 and 8 carry the version and variant bits of a random UUID: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = uint8_t((b[6] & 0x0f) | 0x40);
    b[8] = uint8_t((b[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[b[i] >> 4];
        text += digits[b[i] & 0x0f];
    }
    return text;
}

std::string upperCased(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Reads a whole regular file without following a link at its path; bounded by kPasswordFileLimit.
std::optional<qvstd::zeromemory_bytes> readPasswordFile(const std::filesystem::path& path, ns::ErrorPtr& error) {
    // O_NOFOLLOW makes a link at the last path part fail with ELOOP. O_NONBLOCK keeps the open
    // from waiting when a pipe without a writer stands there, so the type check below is reached.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? notAPasswordFile(path, true) : posixError(errno, path);
        return std::nullopt;
    }
    struct stat st {};
    qvstd::zeromemory_bytes bytes;
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        error = posixError(errno, path);
    } else if (!S_ISREG(st.st_mode)) {
        error = notAPasswordFile(path, false);
    } else if (st.st_size > kPasswordFileLimit) {
        error = posixError(EFBIG, path);
    } else {
        bytes.resize(std::size_t(st.st_size));
        std::size_t done = 0;
        // read() may hand over less than asked, so done counts what has arrived and the next call
        // fills in after it. An interrupted call is repeated; zero means the end of the file.
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += std::size_t(n);
        }
        bytes.resize(done);  // a file that shrank meanwhile is read as it now is
    }
    ::close(fd);
    // An empty buffer without an error is a valid answer: an empty file counts as read here and
    // fails later, in decryption.
    if (error) return std::nullopt;
    return bytes;
}

// The calling thread's stack symbols without this function and the reporter that called it.
[[gnu::noinline]] std::vector<std::string> callStack() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    std::vector<std::string> out;
    // Frame 0 is this function and frame 1 is reportState(), hence the start at 2. Both are marked
    // noinline, since an inlined one would have no frame and a real caller would be dropped
    // instead. A null symbol table gives an empty list.
    for (int i = 2; symbols && i < count; ++i) out.emplace_back(symbols.get()[i]);
    return out;
}

}  // namespace

// These texts become file extensions, so changing one orphans the password files already on disk.
std::string_view rawValue(PasswordLocation location) {
    return location == PasswordLocation::pending ? "pending" : "KeyFile";
}

std::string_view caseName(PasswordLocation location) {
    return location == PasswordLocation::pending ? "pending" : "active";
}

KeychainManagerCore::Environment KeychainManagerCore::configuredEnvironment(const AgentConfiguration& configuration) {
    return {configuration.keychainPath(),
            configuration.settingsFilePath(),
            configuration.manufacturerID(),
            {},
            sys::toolPath("security")};
}

KeychainManagerCore::KeychainManagerCore(Environment environment) : environment_(std::move(environment)) {}

// ---- error collector ----

void KeychainManagerCore::push(ns::ErrorPtr error) {
    traceWithin([&] { return "pushing error: " + error->localizedDescription(); }, BXLogCategoryKeychain);
    errors_.push_back(std::move(error));
}

// Turns a status into a collected error and answers whether the call succeeded, so the check and
// the early return fit in one condition. A caller that ignores the answer still leaves the error
// in the list.
bool KeychainManagerCore::checkAndReportError(OSStatus status, const std::string& function,
                                              const std::optional<ns::Dictionary>& additionalDetails) {
    if (status == 0) return true;
    std::string text = sec::SecCopyErrorMessageString(status);
    if (text.empty()) text = "error number " + std::to_string(status);
    ns::Dictionary userInfo{{std::string(ns::NSLocalizedFailureErrorKey), ns::Value(function)},
                            {std::string(ns::NSLocalizedDescriptionKey), ns::Value(function + ": " + text)}};
    if (additionalDetails) userInfo[std::string(kAdditionalDetailsKey)] = ns::Value(*additionalDetails);
    push(ns::Error::make(kErrorDomain, status, std::move(userInfo)));
    return false;
}

// For failures without an OSStatus of their own: they share one code and differ by text. The colon
// after the function name is what returnErrors() splits on.
void KeychainManagerCore::reportErrorDetail(const std::string& message, const std::string& function) {
    push(ns::Error::make(kErrorDomain, kDetailErrorCode, function + ": " + message));
}

// Each error becomes a one-entry dictionary, in the order collected. The key is the text before
// the first colon and the value the text after the last, so "errFetchPassword: Invalid password
// data" gives the key errFetchPassword and the value " Invalid password data", leading space
// included. Text between the first and last colon is left out.
ns::Array KeychainManagerCore::returnErrors() const {
    ns::Array report;
    for (const auto& error : errors_) {
        const std::string description = error->localizedDescription();
        const auto first = description.find(':');
        if (first == std::string::npos) {
            report.push_back(ns::Value(ns::Dictionary{{description, ns::Value(description)}}));
            continue;
        }
        const auto last = description.rfind(':');
        report.push_back(
            ns::Value(ns::Dictionary{{description.substr(0, first), ns::Value(description.substr(last + 1))}}));
    }
    return report;
}

ns::Dictionary KeychainManagerCore::replyResults() const {
    if (errors_.empty()) return {};
    return ns::Dictionary{{"Errors", ns::Value(returnErrors())}};
}

std::string KeychainManagerCore::reportText(const std::string& message, const std::vector<std::string>& backtrace) {
    std::string text = message;
    if (backtrace.empty()) return text;
    text += "\nBacktrace:";
    for (const auto& entry : backtrace) text += "\n   " + entry;
    return text;
}

// The event text starts with the source place, for example "/Some.cpp:10 message": only the last
// path part of the file is kept. The identifier and the interval travel as options of the event.
ns::Dictionary KeychainManagerCore::stateReportEventData(const std::string& text, const std::string& telemetryKey,
                                                         int64_t telemetryReportingInterval, std::string_view file,
                                                         int64_t line) {
    const std::string fileName = std::filesystem::path(file).filename().string();
    return ns::Dictionary{
        {BXTelemetryEventParamEventText, ns::Value("/" + fileName + ":" + std::to_string(line) + " " + text)},
        {BXTelemetryEventParamOrigin, ns::Value(telemetryKey)},
        {BXTelemetryEventParamOptions,
         ns::Value(
             ns::Dictionary{{BXTelemetryEventOptionIdentifier, ns::Value(telemetryKey + "::Critical")},
                            {BXTelemetryEventOptionMinReportingInterval, ns::Value(telemetryReportingInterval)}})}};
}

[[gnu::noinline]] void KeychainManagerCore::reportState(const std::string& message, BXLogLevel level, bool backtrace,
                                                        const std::optional<std::string>& telemetryKey,
                                                        int64_t telemetryReportingInterval,
                                                        const std::source_location& where) {
    const std::string text = reportText(message, backtrace ? callStack() : std::vector<std::string>{});
    writeStringToLog(BXLogCategoryKeychain, level, where.file_name(), where.line(), where.function_name(), text);
    if (!telemetryKey) return;
    const char* eventName = level == BXLogLevelCritical ? BXTelemetryEventNameCriticalError
                            : level == BXLogLevelInfo   ? BXTelemetryEventNameInfoSuccess
                                                        : nullptr;
    if (!eventName) {
        logLine(BXLogLevelWarning, "Could not determine telemetry name for log level " + description(level) +
                                       " - not sending telemetry data");
        return;
    }
    XPCServiceUtils::sendTelemetryEvent(
        environment_.manufacturerID, eventName,
        stateReportEventData(text, *telemetryKey, telemetryReportingInterval, where.file_name(), where.line()));
}

// ---- password files ----

std::optional<std::filesystem::path> KeychainManagerCore::formPasswordPath(
    PasswordLocation location, const std::optional<std::string>& keychainPath) {
    // Both files sit beside the keychain and differ from it by extension: /a/b.keychain gives
    // /a/b.KeyFile or /a/b.pending. Sharing one directory is what lets promotePendingFile() swap
    // them with a single rename.
    traceEnter(BXLogCategoryKeychain);
    if (!keychainPath || keychainPath->empty()) {
        logLine(BXLogLevelError, "No keychain path from AgentConfiguration");
        return std::nullopt;
    }
    std::filesystem::path path(*keychainPath);
    path.replace_extension(std::string(rawValue(location)));
    traceExit(BXLogCategoryKeychain);
    return path;
}

// Null means that the file now has mode 0600 or does not exist; other outcomes come back as an
// error for the caller to report.
ns::ErrorPtr KeychainManagerCore::adjustPermissions(PasswordLocation location,
                                                    const std::optional<std::string>& keychainPath) {
    const auto path = formPasswordPath(location, keychainPath);
    if (!path) return passwordError("cannot determine " + std::string(caseName(location)) + " keyfile path");
    // The descriptor pins the file that is checked and changed; a link there is refused, not followed.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        return errno == ELOOP ? notAPasswordFile(*path, true) : posixError(errno, *path);
    }
    ns::ErrorPtr error;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = posixError(errno, *path);
    } else if (!S_ISREG(st.st_mode)) {
        error = notAPasswordFile(*path, false);
    } else if ((st.st_mode & 07777) != 0600) {
        // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
        // shows as 644 in the message. Four octal digits and the terminator fit the buffer.
        char old[8];
        std::snprintf(old, sizeof old, "%o", unsigned(st.st_mode & 07777));
        logLine(BXLogLevelInfo,
                "Adjusting permissions of " + std::string(caseName(location)) + " keyfile: " + old + " -> 600");
        if (::fchmod(fd, 0600) != 0) error = posixError(errno, *path);
    }
    ::close(fd);
    return error;
}

void KeychainManagerCore::adjustPasswordFilePermissions(const std::optional<std::string>& keychainPath) {
    if (auto error = adjustPermissions(PasswordLocation::active, keychainPath))
        logLine(BXLogLevelCritical, "Error adjusting permissions of keyfile: " + error->description());
}

// The stored seed wins over a fresh one, because password files already written can be decrypted
// only with the key derived from it. Otherwise the seed is the upper-cased SHA-1 text of the
// device id, or of a random UUID when there is no device id, and is stored for the next call.
std::optional<std::string> KeychainManagerCore::fetchSeed() {
    traceEnter(BXLogCategoryKeychain);
    KeyValueManager store(environment_.settingsFile);
    if (auto stored = store.valueForKey(kSeedKey); stored && stored->string() && !stored->string()->empty())
        return *stored->string();
    std::string uuid = sys::platformUUID(environment_.host);
    const bool random = uuid.empty();
    if (random) {
        logLine(BXLogLevelWarning, "Could not retrieve device Id, falling back to UUID.");
        uuid = randomUUIDText();
    }
    const std::string seed = upperCased(sha1Base16String(uuid));
    // With a device id a failed save can be borne, since the next call hashes the same id to the
    // same seed.
    const bool stored = store.setValue(ns::Value(seed), kSeedKey) == KeyValueManager::kSuccess;
    // A random seed that is not kept would make every start derive another key.
    if (random && !stored) return std::nullopt;
    traceExit(BXLogCategoryKeychain);
    return seed;
}

std::optional<qvstd::zeromemory_string> KeychainManagerCore::encryptionKey() {
    traceEnter(BXLogCategoryKeychain);
    const auto seed = fetchSeed();
    if (!seed) {
        reportState("Could not retrieve keyholdId", BXLogLevelCritical, true, std::nullopt, kDefaultReportingInterval);
        reportErrorDetail("Could not retrieve keyholdId", "errEncryptionKey");
        return std::nullopt;
    }
    auto key = sha256Base64String(*seed);
    if (!key) return std::nullopt;
    qvstd::zeromemory_string text(key->begin(), key->end());
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    OPENSSL_cleanse(key->data(), key->size());
    traceExit(BXLogCategoryKeychain);
    return text;
}

// Operation 1 decrypts and any other value encrypts; the callers pass 1 and 0. AES-256 in CBC mode
// with EVP's default padding rounds the text up to whole 16-byte blocks, so a 36-character UUID
// becomes 48 bytes, and a text of 48 would become 64.
std::optional<qvstd::zeromemory_bytes> KeychainManagerCore::cipher(const uint8_t* data, std::size_t size,
                                                                   uint32_t operation) {
    const auto fail = [&]() -> std::optional<qvstd::zeromemory_bytes> {
        logLine(BXLogLevelError, std::string("Could not ") + (operation == 1 ? "decrypt" : "encrypt") + " data");
        return std::nullopt;
    };
    const auto key = encryptionKey();
    // EVP takes the length as an int, and the padded result may be up to 16 bytes longer, so both
    // must fit in a signed 32-bit number. AES-256 reads the first 32 bytes of the key text, hence
    // the minimum.
    if (!key || key->size() < kKeyLength || size > std::size_t(INT32_MAX) - 16) return fail();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    static const uint8_t zeroIV[16] = {};
    // EVP asks room for a block more than the input in each step.
    qvstd::zeromemory_bytes out(size + 32);
    int moved = 0, last = 0;
    const bool ok =
        context &&
        EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key->data()),
                          zeroIV, operation == 1 ? 0 : 1) == 1 &&
        EVP_CipherUpdate(context.get(), out.data(), &moved, data, int(size)) == 1 &&
        EVP_CipherFinal_ex(context.get(), out.data() + moved, &last) == 1;
    // When decrypting, the final step fails on broken padding or a length that is no multiple of
    // 16, so an empty file or one cut inside a block ends here.
    if (!ok) return fail();
    // For 36 bytes to encrypt, the update step writes 32 and the final step 16 more after them, so
    // the 68-byte buffer is cut to 48.
    out.resize(std::size_t(moved + last));
    return out;
}

std::optional<qvstd::zeromemory_string> KeychainManagerCore::fetchPassword() {
    return fetchPassword(PasswordLocation::active);
}

std::optional<qvstd::zeromemory_string> KeychainManagerCore::fetchPassword(PasswordLocation location) {
    traceEnter(BXLogCategoryKeychain);
    const auto path = formPasswordPath(location, environment_.keychainPath);
    if (!path) {
        logLine(BXLogLevelDebug, "cannot determine keyfile path");
        return std::nullopt;
    }
    const auto failed = [&](const char* message) -> std::optional<qvstd::zeromemory_string> {
        logLine(BXLogLevelCritical, message);
        reportErrorDetail(message, "errFetchPassword");
        return std::nullopt;
    };
    ns::ErrorPtr readError;
    const auto encrypted = readPasswordFile(*path, readError);
    if (!encrypted) return failed("Cannot read encrypted password");
    const auto plain = cipher(encrypted->data(), encrypted->size(), 1);
    if (!plain) return failed("Cannot decrypt password");
    qvstd::zeromemory_string password(plain->begin(), plain->end());
    // Decrypting with a wrong key can pass the padding check by chance; bytes that are not UTF-8
    // are caught here.
    if (!ns::isValidUTF8(std::string_view(password.data(), password.size()))) return failed("Invalid password data");
    traceExit(BXLogCategoryKeychain);
    return password;
}

// Callers change or create the keychain only after true, so true must mean that the encrypted
// password is already in its file.
bool KeychainManagerCore::savePassword(std::string_view password, PasswordLocation location) {
    traceEnter(BXLogCategoryKeychain);
    const auto path = formPasswordPath(location, environment_.keychainPath);
    if (!path) return false;
    const auto failed = [&](const std::string& message) {
        logLine(BXLogLevelCritical, message);
        reportErrorDetail(message, "errSavePassword");
        return false;
    };
    if (!ns::isValidUTF8(password)) return failed("Error encoding password data");
    const auto encrypted = cipher(reinterpret_cast<const uint8_t*>(password.data()), password.size(), 0);
    if (!encrypted) return failed("Error encrypting password data");

    // Private from the first byte: a unique sibling made exclusively with mode 0600, fsynced, renamed over.
    ns::ErrorPtr error;
    auto file = ns::AtomicFile::create(*path, 0600);
    if (!file || !file->write(encrypted->data(), encrypted->size()) || !file->commit(true))
        error = posixError(errno, *path);
    if (!error) error = adjustPermissions(location, environment_.keychainPath);
    if (error)
        return failed("Password file save to " + std::string(rawValue(location)) + " failed with error [" +
                      error->localizedDescription() + "]");
    traceExit(BXLogCategoryKeychain);
    return true;
}

// The pending file may hold the only copy of the keychain's password, so remove it only when the
// keychain uses another. A failed removal is logged and goes no further.
void KeychainManagerCore::removePendingFile() {
    const auto path = formPasswordPath(PasswordLocation::pending, environment_.keychainPath);
    if (!path) return;
    if (::unlink(path->c_str()) != 0)
        logLine(BXLogLevelError, "Deletion of file " + path->string() +
                                     " failed with error: " + posixError(errno, *path)->localizedDescription());
}

// ---- the keychain ----

namespace {

// The registry of live managers; `instanceIdAccess` guards both ids.
std::mutex instanceIdAccess;
std::optional<int64_t> currentInstanceId;
int64_t nextInstanceId = 1;
// Used only from the operation queue.
bool lastUnlockFailed = false;

constexpr sec::SecKeychainStatus kRequiredPermissions =
    sec::kSecUnlockStateStatus | sec::kSecReadPermStatus | sec::kSecWritePermStatus;

std::string lastOperationsText() {
    std::string text;
    for (const auto& operation : KeyholdQueue::shared().lastOperations()) {
        if (!text.empty()) text += ", ";
        text += operation.string() ? *operation.string() : operation.description();
    }
    return text;
}

// The opening bracket is one character, so a length above 1 means an entry is already there: two
// errors a and b give "[a, b]", none gives "[]".
std::string errorListText(const std::vector<ns::ErrorPtr>& errors) {
    std::string text = "[";
    for (const auto& error : errors) {
        if (text.size() > 1) text += ", ";
        text += error->localizedDescription();
    }
    return text + "]";
}

std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::string statusText(OSStatus status) {
    std::string text = sec::SecCopyErrorMessageString(status);
    return text.empty() ? "unknown error" : text;
}

}  // namespace

int64_t KeychainManagerCore::registerInstance() {
    std::optional<int64_t> registered;
    int64_t id = 0;
    {
        // The old id is read and the new one taken under one lock, so two threads cannot get the
        // same number. The lock is dropped before the report, so logging and telemetry do not hold
        // up other threads.
        std::lock_guard lock(instanceIdAccess);
        registered = currentInstanceId;
        id = nextInstanceId++;
    }
    if (registered)
        reportState("KeychainManager: instance #" + std::to_string(*registered) +
                        " still exists when registering instance #" + std::to_string(id) +
                        " [lastOperations: " + lastOperationsText() + "]",
                    BXLogLevelCritical, true, "KeychainManager::RegisterInstance", kDefaultReportingInterval);
    std::lock_guard lock(instanceIdAccess);
    currentInstanceId = id;
    return id;
}

void KeychainManagerCore::unregisterInstance(int64_t id, const std::function<void()>& action) {
    std::optional<int64_t> registered;
    {
        std::lock_guard lock(instanceIdAccess);
        registered = currentInstanceId;
    }
    if (registered != id)
        reportState("KeychainManager: instance #" + (registered ? std::to_string(*registered) : std::string("nil")) +
                        " was created before unregistering instance #" + std::to_string(id) +
                        " [lastOperations: " + lastOperationsText() + "]",
                    BXLogLevelCritical, true, "KeychainManager::UnregisterInstance", kDefaultReportingInterval);
    // Runs before the registration is cleared, so a manager made while the keychain is being
    // locked is still reported as overlapping. The mutex is not held, so a slow action does not
    // block other threads here.
    if (action) action();
    std::lock_guard lock(instanceIdAccess);
    currentInstanceId.reset();
}

// On success the handle is unlocked and validated and errors_ is empty; on failure the result is
// null and errors_ keeps what was collected. The order is open, status, create if absent, read the
// password, unlock, validate.
sec::SecKeychainRef KeychainManagerCore::unlock() {
    traceEnter(BXLogCategoryKeychain);
    sec::SecKeychainRef keychain;
    const auto fail = [&](OSStatus status) -> sec::SecKeychainRef {
        const std::string cause =
            !errors_.empty() ? errorListText(errors_) : statusText(status) + " (" + std::to_string(status) + ")";
        reportState("Failed to unlock private keychain: " + cause, BXLogLevelCritical, true, "Keyhold::UnlockKeychain",
                    kDefaultReportingInterval);
        // The keychain may already be unlocked when validation fails, so it is locked again before
        // null is returned.
        if (keychain) BXSecKeychainLock(keychain);
        lastUnlockFailed = true;
        traceExit([&] { return errorListText(errors_); }, BXLogCategoryKeychain);
        return nullptr;
    };
    const auto& path = environment_.keychainPath;
    if (!path || path->empty()) {
        logLine(BXLogLevelError, "Failed to unlock private keychain: no keychain path from AgentConfiguration");
        checkAndReportError(sec::errSecNoConfigurationPath, "AgentConfiguration.keychain");
        return fail(sec::errSecNoConfigurationPath);
    }
    // Keeps the system from asking the user for a password. The answer is unused: a failure is
    // collected, but unlocking goes on.
    checkAndReportError(BXSecKeychainSetUserInteractionAllowed(false), "SecKeychainSetUserInteractionAllowed");
    OSStatus status = BXSecKeychainOpen(*path, &keychain);
    if (!checkAndReportError(status, "SecKeychainOpen")) return fail(status);
    sec::SecKeychainStatus keychainStatus = 0;
    // Opening makes only a reference, even for a file that does not exist; the status call is what
    // finds it missing.
    status = BXSecKeychainGetStatus(keychain, &keychainStatus);
    checkAndReportError(status, "SecKeychainGetStatus");
    if (status == sec::errSecNoSuchKeychain) {
        // Only a missing file is made anew: a keychain that is there keeps its key file, whatever ails it.
        keychain = helperCreatePrivateKeychain();
        if (!keychain) return fail(sec::errSecNoSuchKeychain);
    } else if (status != 0) {
        return fail(status);
    }
    // Read after the creation step, since that step writes the key file this call reads.
    const auto password = fetchPassword();
    if (!password) return fail(sec::errSecPassphraseRequired);
    status = BXSecKeychainUnlock(keychain, uint32_t(password->size()), password->data(), true);
    if (!checkAndReportError(status, "SecKeychainUnlock")) {
        const auto pending = formPasswordPath(PasswordLocation::pending, path);
        // Only a refused password leads to the pending file; other failures say nothing about
        // which password is right.
        if (status != sec::errSecAuthFailed || !pending || !recoverPendingPassword(keychain, *pending))
            return fail(status);
    }
    status = validatePrivateKeychainPermissions(keychain);
    if (!checkAndReportError(status, "validatePrivateKeychainPermissions")) return fail(status);
    // Drops errors from steps that were overcome, such as the refused password before a recovery,
    // so that they do not reach the reply.
    errors_.clear();
    if (lastUnlockFailed) {
        lastUnlockFailed = false;
        reportState("Succeeded to unlock private keychain again after previously failed unlock", BXLogLevelInfo, true,
                    "Keyhold::UnlockKeychain::Success", kDefaultReportingInterval);
    }
    traceExit([] { return "Unlocked"; }, BXLogCategoryKeychain);
    return keychain;
}

// True means the keychain is now unlocked, even when the pending file could not become the key
// file; that file then stays, and a later unlock can try it again.
bool KeychainManagerCore::recoverPendingPassword(const sec::SecKeychainRef& keychain,
                                                 const std::filesystem::path& pendingPath) {
    struct stat st {};
    // Without this check a missing pending file would reach fetchPassword(), which logs a critical
    // line and collects an error. lstat() looks at a link itself, so a dangling one still goes on
    // to be refused there.
    if (::lstat(pendingPath.c_str(), &st) != 0) return false;
    const auto password = fetchPassword(PasswordLocation::pending);
    if (!password) return false;
    if (BXSecKeychainUnlock(keychain, uint32_t(password->size()), password->data(), true) != 0) return false;
    // A reset stopped after the keychain took the new password: the pending file holds it.
    if (auto error = promotePendingFile()) {
        logLine(BXLogLevelError, "The pending password opens the private keychain but could not become the key file: " +
                                     error->localizedDescription());
        return true;
    }
    logLine(BXLogLevelInfo, "The pending password opens the private keychain: it is now the key file");
    return true;
}

ns::ErrorPtr KeychainManagerCore::promotePendingFile() {
    const auto pending = formPasswordPath(PasswordLocation::pending, environment_.keychainPath);
    const auto active = formPasswordPath(PasswordLocation::active, environment_.keychainPath);
    if (!pending || !active) return passwordError("cannot determine active keyfile path");
    // rename() replaces the old key file in one step, so there is no moment without a key file. If
    // it fails, the pending file is still in place for a rollback or a later recovery.
    if (::rename(pending->c_str(), active->c_str()) != 0) return posixError(errno, *active);
    // The key file now holds the new password whatever its mode: a mode failure must not start a rollback.
    if (auto error = adjustPermissions(PasswordLocation::active, environment_.keychainPath))
        logLine(BXLogLevelError, "Error adjusting permissions of keyfile: " + error->localizedDescription());
    return nullptr;
}

// Uses a handle of its own and collects no errors, since a refusal is an expected answer for
// resetPassword(). Once opened, the keychain is left locked whether or not the password worked.
bool KeychainManagerCore::passwordOpensKeychain(std::string_view password) {
    if (!environment_.keychainPath) return false;
    sec::SecKeychainRef keychain;
    if (BXSecKeychainOpen(*environment_.keychainPath, &keychain) != 0) return false;
    const bool opens = BXSecKeychainUnlock(keychain, uint32_t(password.size()), password.data(), true) == 0;
    BXSecKeychainLock(keychain);
    return opens;
}

// The new keychain is returned locked; unlock() goes on to open it with the password read back
// from the file, so the stored copy is tested at once.
sec::SecKeychainRef KeychainManagerCore::helperCreatePrivateKeychain() {
    traceEnter(BXLogCategoryKeychain);
    const auto& path = environment_.keychainPath;
    if (!path || path->empty()) {
        logLine(BXLogLevelError, "Failed to create private keychain: no keychain path from AgentConfiguration");
        return nullptr;
    }
    qvstd::zeromemory_string password;
    {
        const std::string text = randomUUIDText();
        password.assign(text.begin(), text.end());
    }
    sec::SecKeychainRef keychain;
    // The key file comes first: if creation then fails, a file without a keychain is replaced at
    // the next attempt. The other order could leave a keychain whose password was never stored.
    if (!password.empty() &&
        savePassword(std::string_view(password.data(), password.size()), PasswordLocation::active)) {
        const OSStatus status =
            BXSecKeychainCreate(*path, uint32_t(password.size()), password.data(), false, nullptr, &keychain);
        if (checkAndReportError(status, "SecKeychainCreate")) {
            // Removes the errSecNoSuchKeychain error that unlock() collected on its way here.
            errors_.clear();
            BXSecKeychainLock(keychain);
        } else {
            keychain = nullptr;
        }
    }
    if (!keychain)
        reportState("Failed to create private keychain. Agent cannot recover. - " + errorListText(errors_),
                    BXLogLevelCritical, true, "Keyhold::CreatePrivateKeychain", kDefaultReportingInterval);
    traceExit(BXLogCategoryKeychain);
    return keychain;
}

OSStatus KeychainManagerCore::validatePrivateKeychainPermissions(const sec::SecKeychainRef& keychain) {
    sec::SecKeychainStatus status = 0;
    const OSStatus result = BXSecKeychainGetStatus(keychain, &status);
    if (result != 0) {
        logLine(BXLogLevelError,
                "Error getting keychain status: " + std::to_string(result) + " - " + statusText(result));
        checkAndReportError(result, "validatePrivateKeychainPermissions.SecKeychainGetStatus");
        return result;
    }
    // Comparing with the whole mask demands all three bits: a keychain that is unlocked and
    // readable but not writable fails, where a plain non-zero test would let it pass.
    if ((status & kRequiredPermissions) == kRequiredPermissions) return 0;
    logLine(BXLogLevelError, "Private keychain permission error: status " + hex8(status) +
                                 " does not include required permissions " + hex8(kRequiredPermissions));
    reportErrorDetail(
        "Keychain status " + hex8(status) + " does not include required permissions " + hex8(kRequiredPermissions),
        "validatePrivateKeychainPermissions");
    return sec::errSecReadOnly;
}

// ---- the password reset ----

bool KeychainManagerCore::changePrivateKeychainPassword(std::string_view oldPassword, std::string_view newPassword) {
    traceEnter(BXLogCategoryKeychain);
    const auto& path = environment_.keychainPath;
    if (!path || path->empty()) {
        logLine(BXLogLevelError,
                "Failed to change the private keychain password: no keychain path from AgentConfiguration");
        return false;
    }
    // Both passwords travel on the tool's standard input only: never in its arguments or environment.
    qvstd::zeromemory_string input;
    // One line each, old password first, so the order decides which one the tool takes as current.
    // A password must not hold a newline; the UUID texts made here have none.
    input.append(oldPassword.begin(), oldPassword.end());
    input.push_back('\n');
    input.append(newPassword.begin(), newPassword.end());
    input.push_back('\n');
    CommandLine command;
    command.setTimeout(60);
    std::optional<std::string> stdinText(std::in_place, input.data(), input.size());
    const int32_t status = command.run(ns::URL::fileURLWithPath(environment_.securityTool.string()),
                                       std::vector<std::string>{"set-keychain-password", *path}, stdinText);
    // This plain string is a second copy of both passwords outside the zeromemory buffer, so it is
    // wiped as soon as the run is over.
    OPENSSL_cleanse(stdinText->data(), stdinText->size());
    const bool exited = command.exitReason() == 1;
    if (status == 0 && exited) return true;
    reportState("Failed to change the private keychain password:\nset-keychain-password stdOut: " +
                    command.standardOutResult().value_or("") +
                    "\nset-keychain-password stdErr: " + command.errorOutResult().value_or(""),
                BXLogLevelCritical, true, std::nullopt, kDefaultReportingInterval);
    return false;
}

// The order keeps the keychain's current password in a file throughout. Before the change that is
// the key file; between the change and the rename it is the pending file, which unlock() tries
// when the key file's password is refused; afterwards it is the key file again.
bool KeychainManagerCore::resetPassword() {
    traceEnter(BXLogCategoryKeychain);
    bool result = false;
    const auto finish = [&] {
        traceExit([&] { return result ? "Reset" : "Failed"; }, BXLogCategoryKeychain);
        return result;
    };
    const auto oldPassword = fetchPassword();
    if (!oldPassword) {
        logLine(BXLogLevelError, "could not read current password");
        return finish();
    }
    qvstd::zeromemory_string newPassword;
    {
        const std::string text = randomUUIDText();
        newPassword.assign(text.begin(), text.end());
    }
    const std::string_view oldText(oldPassword->data(), oldPassword->size());
    const std::string_view newText(newPassword.data(), newPassword.size());
    // The new password must be on disk before the keychain takes it; a failed save ends the reset
    // with the keychain unchanged.
    if (newPassword.empty() || !savePassword(newText, PasswordLocation::pending)) return finish();
    if (!formPasswordPath(PasswordLocation::pending, environment_.keychainPath)) {
        removePendingFile();
        return finish();
    }
    if (!changePrivateKeychainPassword(oldText, newText)) {
        // The tool may have ended after the keychain took the new password: then the pending file is the truth.
        if (!passwordOpensKeychain(newText)) {
            // The new password did not open the keychain, so the key file with the old one stays
            // in force.
            removePendingFile();
            return finish();
        }
        logLine(BXLogLevelError, "The password tool failed but the private keychain has the new password");
    }
    if (auto error = promotePendingFile()) {
        logLine(BXLogLevelError,
                "Error saving new password, will rollback to old password: " + error->localizedDescription());
        // The arguments are swapped to put the old password back. The pending file goes only when
        // that works; otherwise it holds the keychain's password and must stay for
        // recoverPendingPassword().
        if (changePrivateKeychainPassword(newText, oldText)) removePendingFile();
        return finish();
    }
    result = true;
    return finish();
}

// ---- test hooks ----

bool KeychainManagerCore::UNITTEST_IsTesting() const {
    if (!environment_.manufacturerID) return false;
    for (std::string_view id : kTestManufacturerIDs)
        if (*environment_.manufacturerID == id) return true;
    return false;
}

// Answers with one of three fixed texts and never the password: outside the test ids it does not
// touch the file, and within them it reads without decrypting. A missing path, a failed read and
// an empty file all give "Read Failed".
std::string KeychainManagerCore::UNITTEST_FetchPassword() const {
    traceEnter(BXLogCategoryKeychain);
    std::string answer;
    if (!UNITTEST_IsTesting()) {
        answer = "Not running in test environment";
    } else {
        const auto path = formPasswordPath(PasswordLocation::active, environment_.keychainPath);
        ns::ErrorPtr error;
        const auto bytes = path ? readPasswordFile(*path, error) : std::nullopt;
        answer = bytes && !bytes->empty() ? "Success" : "Read Failed";
    }
    traceExit([&] { return answer; }, BXLogCategoryKeychain);
    return answer;
}
