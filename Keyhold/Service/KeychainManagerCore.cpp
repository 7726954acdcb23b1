#include "Keyhold/Service/KeychainManagerCore.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Security/SecBase.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/XPCServiceUtils.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"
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
  return ns::Error::make(ns::NSPOSIXErrorDomain, link ? ELOOP : EINVAL,
                         ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey),
                                         ns::Value(path.string() + (link ? " is a symbolic link; it is not followed"
                                                                         : " is not a regular file"))},
                                        {std::string(ns::NSFilePathErrorKey), ns::Value(path.string())}});
}

ns::ErrorPtr passwordError(const std::string& description) {
  return ns::Error::make(KeychainManagerCore::kPasswordErrorDomain, KeychainManagerCore::kPasswordErrorCode,
                         description);
}

void logLine(BXLogLevel level, const std::string& message,
             const std::source_location& where = std::source_location::current()) {
  writeStringToLog(BXLogCategoryKeychain, level, where.file_name(), where.line(), where.function_name(), message);
}

bool isUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t offset = 0;
  while (offset < utf8proc_ssize_t(text.size())) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + offset, utf8proc_ssize_t(text.size()) - offset, &codepoint);
    if (n <= 0) return false;
    offset += n;
  }
  return true;
}

// A new random UUID's text, upper case.
std::string randomUUIDText() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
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

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

// Reads a whole regular file without following a link at its path; bounded by kPasswordFileLimit.
std::optional<qvstd::zeromemory_bytes> readPasswordFile(const std::filesystem::path& path, ns::ErrorPtr& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP ? notAPasswordFile(path, true) : posixError(errno, path);
    return std::nullopt;
  }
  struct stat st {};
  qvstd::zeromemory_bytes bytes;
  if (::fstat(fd, &st) != 0) {
    error = posixError(errno, path);
  } else if (!S_ISREG(st.st_mode)) {
    error = notAPasswordFile(path, false);
  } else if (st.st_size > kPasswordFileLimit) {
    error = posixError(EFBIG, path);
  } else {
    bytes.resize(std::size_t(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += std::size_t(n);
    }
    bytes.resize(done);  // a file that shrank meanwhile is read as it now is
  }
  ::close(fd);
  if (error) return std::nullopt;
  return bytes;
}

// The calling thread's stack symbols without this function and the reporter that called it.
[[gnu::noinline]] std::vector<std::string> callStack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::vector<std::string> out;
  for (int i = 2; symbols && i < count; ++i) out.emplace_back(symbols.get()[i]);
  return out;
}

}  // namespace

std::string_view rawValue(PasswordLocation location) {
  return location == PasswordLocation::pending ? "pending" : "KeyFile";
}

std::string_view caseName(PasswordLocation location) {
  return location == PasswordLocation::pending ? "pending" : "active";
}

KeychainManagerCore::Environment KeychainManagerCore::configuredEnvironment() {
  const AgentConfiguration& configuration = AgentConfiguration::shared();
  return {configuration.keychainPath(), configuration.settingsFilePath(), configuration.manufacturerID(), {}};
}

KeychainManagerCore::KeychainManagerCore() : KeychainManagerCore(configuredEnvironment()) {}

KeychainManagerCore::KeychainManagerCore(Environment environment) : environment_(std::move(environment)) {}

// ---- error collector ----

void KeychainManagerCore::push(ns::ErrorPtr error) {
  traceWithin([&] { return "pushing error: " + error->localizedDescription(); }, BXLogCategoryKeychain);
  errors_.push_back(std::move(error));
}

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

void KeychainManagerCore::reportErrorDetail(const std::string& message, const std::string& function) {
  push(ns::Error::make(kErrorDomain, kDetailErrorCode, function + ": " + message));
}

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

ns::Dictionary KeychainManagerCore::stateReportEventData(const std::string& text, const std::string& telemetryKey,
                                                         int64_t telemetryReportingInterval, std::string_view file,
                                                         int64_t line) {
  const std::string fileName = std::filesystem::path(file).filename().string();
  return ns::Dictionary{
      {BXTelemetryEventParamEventText, ns::Value("/" + fileName + ":" + std::to_string(line) + " " + text)},
      {BXTelemetryEventParamOrigin, ns::Value(telemetryKey)},
      {BXTelemetryEventParamOptions,
       ns::Value(ns::Dictionary{{BXTelemetryEventOptionIdentifier, ns::Value(telemetryKey + "::Critical")},
                                {BXTelemetryEventOptionMinReportingInterval, ns::Value(telemetryReportingInterval)}})}};
}

[[gnu::noinline]] void KeychainManagerCore::reportState(const std::string& message, BXLogLevel level, bool backtrace,
                                      const std::optional<std::string>& telemetryKey,
                                      int64_t telemetryReportingInterval, const std::source_location& where) {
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
      eventName, stateReportEventData(text, *telemetryKey, telemetryReportingInterval, where.file_name(), where.line()));
}

// ---- password files ----

std::optional<std::filesystem::path> KeychainManagerCore::formPasswordPath(
    PasswordLocation location, const std::optional<std::string>& keychainPath) {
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
    char old[8];
    std::snprintf(old, sizeof old, "%o", unsigned(st.st_mode & 07777));
    logLine(BXLogLevelInfo,
            "Adjusting permissions of " + std::string(caseName(location)) + " keyfile: " + old + " -> 600");
    if (::fchmod(fd, 0600) != 0) error = posixError(errno, *path);
  }
  ::close(fd);
  return error;
}

void KeychainManagerCore::adjustPasswordFilePermissions() {
  adjustPasswordFilePermissions(AgentConfiguration::shared().keychainPath());
}

void KeychainManagerCore::adjustPasswordFilePermissions(const std::optional<std::string>& keychainPath) {
  if (auto error = adjustPermissions(PasswordLocation::active, keychainPath))
    logLine(BXLogLevelCritical, "Error adjusting permissions of keyfile: " + error->description());
}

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
  const std::string seed = upper(sha1Base16String(uuid));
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
  OPENSSL_cleanse(key->data(), key->size());
  traceExit(BXLogCategoryKeychain);
  return text;
}

std::optional<qvstd::zeromemory_bytes> KeychainManagerCore::cipher(const uint8_t* data, std::size_t size,
                                                                   uint32_t operation) {
  const auto fail = [&]() -> std::optional<qvstd::zeromemory_bytes> {
    logLine(BXLogLevelError, std::string("Could not ") + (operation == 1 ? "decrypt" : "encrypt") + " data");
    return std::nullopt;
  };
  const auto key = encryptionKey();
  if (!key || key->size() < kKeyLength || size > std::size_t(INT32_MAX) - 16) return fail();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
  static const uint8_t zeroIV[16] = {};
  // EVP asks room for a block more than the input in each step.
  qvstd::zeromemory_bytes out(size + 32);
  int moved = 0, last = 0;
  const bool ok = context &&
                  EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                                    reinterpret_cast<const uint8_t*>(key->data()), zeroIV,
                                    operation == 1 ? 0 : 1) == 1 &&
                  EVP_CipherUpdate(context.get(), out.data(), &moved, data, int(size)) == 1 &&
                  EVP_CipherFinal_ex(context.get(), out.data() + moved, &last) == 1;
  if (!ok) return fail();
  out.resize(std::size_t(moved + last));
  return out;
}

std::optional<qvstd::zeromemory_string> KeychainManagerCore::fetchPassword() {
  traceEnter(BXLogCategoryKeychain);
  const auto path = formPasswordPath(PasswordLocation::active, environment_.keychainPath);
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
  if (!isUtf8(std::string_view(password.data(), password.size()))) return failed("Invalid password data");
  traceExit(BXLogCategoryKeychain);
  return password;
}

bool KeychainManagerCore::savePassword(std::string_view password, PasswordLocation location) {
  traceEnter(BXLogCategoryKeychain);
  const auto path = formPasswordPath(location, environment_.keychainPath);
  if (!path) return false;
  const auto failed = [&](const std::string& message) {
    logLine(BXLogLevelCritical, message);
    reportErrorDetail(message, "errSavePassword");
    return false;
  };
  if (!isUtf8(password)) return failed("Error encoding password data");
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

void KeychainManagerCore::removePendingFile() {
  const auto path = formPasswordPath(PasswordLocation::pending, environment_.keychainPath);
  if (!path) return;
  if (::unlink(path->c_str()) != 0)
    logLine(BXLogLevelError, "Deletion of file " + path->string() +
                                 " failed with error: " + posixError(errno, *path)->localizedDescription());
}

// ---- test hooks ----

bool KeychainManagerCore::UNITTEST_IsTesting() const {
  if (!environment_.manufacturerID) return false;
  for (std::string_view id : kTestManufacturerIDs)
    if (*environment_.manufacturerID == id) return true;
  return false;
}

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
