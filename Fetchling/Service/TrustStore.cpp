#include "Fetchling/Service/TrustStore.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace fetchling {

void X509StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

namespace {

// A stamp of the trusted-certificates folder: names, sizes and change times of its files.
std::string folderStamp(const std::filesystem::path& folder) {
  std::string stamp;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    stamp += entry.path().filename().string() + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return stamp;
}

const char* trustedFolder() {
  const char* folder = std::getenv("BX_TRUSTED_CERTIFICATES_DIR");
  return folder && *folder ? folder : nullptr;
}

}  // namespace

std::vector<ns::Data> agentTrustedCertificates() {
  std::vector<ns::Data> certificates;
  const char* folder = trustedFolder();
  if (!folder) return certificates;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || entry.file_size(ec) > 1024 * 1024) continue;
    FILE* file = std::fopen(entry.path().c_str(), "r");
    if (!file) continue;
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
      int length = i2d_X509(cert, nullptr);
      if (length > 0) {
        ns::Data der(static_cast<size_t>(length));
        unsigned char* out = der.data();
        i2d_X509(cert, &out);
        certificates.push_back(std::move(der));
      }
      X509_free(cert);
    }
    std::fclose(file);
  }
  return certificates;
}

X509StorePtr trustStore() {
  static std::mutex lock;
  static X509_STORE* cached = nullptr;
  static std::string cachedStamp;
  const char* folder = trustedFolder();
  std::string stamp = folder ? folderStamp(folder) : std::string();

  std::lock_guard guard(lock);
  if (!cached || stamp != cachedStamp) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_set_default_paths(store);  // the system anchors
    for (const auto& der : agentTrustedCertificates()) {
      const unsigned char* in = der.data();
      if (X509* cert = d2i_X509(nullptr, &in, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    if (cached) X509_STORE_free(cached);
    cached = store;
    cachedStamp = stamp;
  }
  X509_STORE_up_ref(cached);
  return X509StorePtr(cached);
}

}  // namespace fetchling
