#include "Fetchling/Service/Fetchling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Fetchling/Service/DownloadFileDelegate.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"

namespace fetchling {

namespace {

std::string describe(const std::optional<ns::NSHTTPURLResponse>& response) {
  return response ? response->description() : std::string("(null)");
}

std::string describe(const ns::ErrorPtr& error) { return error ? error->description() : std::string("(null)"); }

// A folder this process owns, made when missing; a link or another user's folder is refused.
bool ensurePrivateFolder(const std::string& path, ns::ErrorPtr* error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = ns::Error::posix(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022)) {
    if (error) *error = ns::Error::posix(EACCES);
    return false;
  }
  return true;
}

}  // namespace

std::optional<double> Fetchling::getTimeoutValue(const ns::Value& options, std::string_view name,
                                                 std::string_view defaultsKey) {
  if (const ns::Value* value = options.find(name); value && value->isNumber() && !value->isBool()) {
    auto seconds = value->doubleValue();
    if (seconds && *seconds != 0) return seconds;
  }
  if (auto defaults = userDefaults()) {
    auto seconds = defaults->doubleForKey(defaultsKey);
    if (seconds && *seconds != 0) return seconds;
  }
  return std::nullopt;
}

void Fetchling::configureTimeouts(SessionConfiguration& config, const ns::Value& options) {
  if (auto seconds = getTimeoutValue(options, kFetchlingRequestTimeoutKey, kTimeoutForRequestsKey))
    config.timeoutIntervalForRequest = *seconds;
  if (auto seconds = getTimeoutValue(options, kFetchlingResourceTimeoutKey, kTimeoutForResourcesKey))
    config.timeoutIntervalForResource = *seconds;
}

std::shared_ptr<ns::UserDefaults> Fetchling::userDefaults() {
  const auto& manufacturer = AgentConfiguration::shared().manufacturerID();
  if (manufacturer && !manufacturer->empty()) return ns::UserDefaults::initWithSuiteName(*manufacturer);
  return std::shared_ptr<ns::UserDefaults>(&ns::UserDefaults::standardUserDefaults(), [](ns::UserDefaults*) {});
}

std::optional<std::string> Fetchling::temporaryDirectory(ns::ErrorPtr* error) {
  if (const char* forced = bxenv::get("BX_FETCHLING_TEMP_DIR"); forced && *forced) {
    if (!ensurePrivateFolder(forced, error)) return std::nullopt;
    return std::string(forced);
  }
  const auto& data = AgentConfiguration::shared().dataFolder();
  if (!data) {
    if (error) *error = ns::Error::posix(ENOENT);
    return std::nullopt;
  }
  std::string folder = *data + "/tmp";
  if (!ensurePrivateFolder(folder, error)) return std::nullopt;
  return folder;
}

void Fetchling::sendRequest(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                            FetchlingRequestReply reply) {
  traceEnter([&] { return request.description(); }, BXLogCategoryFetchlingProtocol);
  auto auth = std::make_shared<NetworkAuth>(std::move(credential));
  SessionConfiguration config;
  configureTimeouts(config, options);
  dispatch::Queue::global()->async([request = std::move(request), auth, config, reply = std::move(reply)]() mutable {
    BodySink sink;
    TransferResult result = runTransfer(request, auth.get(), config, sink);
    std::optional<ns::Data> data;
    if (!result.error && result.hasBody) data = std::move(sink.memory);
    traceWithin(
        [&] {
          return bxformat::format("completionHandler: response = %@, %@, error = %@", describe(result.response),
                                  std::string(data ? "data available" : "no data"), describe(result.error));
        },
        BXLogCategoryFetchlingProtocol);
    if (result.error) {
      if (auto cert = auth->serverCert()) {
        data = std::move(*cert);
        traceWithin([] { return std::string("completionHandler: replying with a certificate"); },
                    BXLogCategoryFetchlingProtocol);
      }
    }
    reply(std::move(data), std::move(result.response), std::move(result.error));
  });
  traceExit(BXLogCategoryFetchlingProtocol);
}

void Fetchling::downloadFile(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                             FetchlingDownloadReply reply) {
  traceEnter([&] { return request.description(); }, BXLogCategoryFetchlingProtocol);
  if (!request.URL()) {
    writeToLog(BXLogCategoryFetchlingProtocol, BXLogLevelError, __FILE__, __LINE__, __func__, "No request URL");
    reply(ns::Value(), std::nullopt, makeURLError(ns::NSURLErrorBadURL, "No request URL"));
    return;
  }
  std::shared_ptr<NetworkAuth> auth;
  if (credential) auth = std::make_shared<NetworkAuth>(std::move(credential));
  bool traceProgress = false;
  if (auto defaults = userDefaults()) traceProgress = defaults->boolForKey(kShowFileDownloadProgressKey).value_or(false);
  auto delegate = std::make_shared<DownloadFileDelegate>(traceProgress, true, request.URL()->absoluteString(), auth,
                                                         std::move(reply));
  SessionConfiguration config;
  configureTimeouts(config, options);
  dispatch::Queue::global()->async([request = std::move(request), delegate, config]() mutable {
    ns::ErrorPtr folderError;
    auto folder = temporaryDirectory(&folderError);
    int fd = -1;
    std::string path;
    for (int attempt = 0; folder && fd < 0 && attempt < 8; ++attempt) {
      path = *folder + "/" + std::string(kDownloadFilePrefix) + ns::UUID::random().UUIDString();
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      ns::ErrorPtr cause = folderError ? folderError : ns::Error::posix(errno);
      writeToLog(BXLogCategoryFetchlingProtocol, BXLogLevelError, __FILE__, __LINE__, __func__,
                 "[%lld] Error moving downloaded file to temporary location: %@",
                 static_cast<long long>(delegate->identifier()), *cause);
      delegate->didCompleteWithError(std::nullopt, makeURLError(ns::NSURLErrorCannotCreateFile, cause->localizedDescription()));
      return;
    }
    BodySink sink;
    sink.fd = fd;
    sink.progress = [&](int64_t bytes, int64_t total, int64_t expected) { delegate->didWriteData(bytes, total, expected); };
    TransferResult result = runTransfer(request, delegate->authHandler(), config, sink);
    if (::fsync(fd) != 0 && !result.error) result.error = makeURLError(ns::NSURLErrorCannotCreateFile, "fsync failed");
    ::close(fd);
    if (result.error) {
      ::unlink(path.c_str());
    } else {
      delegate->didFinishDownloadingTo(path, result.response);
    }
    delegate->didCompleteWithError(result.response, result.error);
  });
  traceExit(BXLogCategoryFetchlingProtocol);
}

bool ServiceDelegate::shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) {
  connection->setExportedInterface(FetchlingProtocolInterface());
  connection->setExportedObject<FetchlingProtocol>(std::make_shared<Fetchling>());
  connection->resume();
  return true;
}

}  // namespace fetchling
