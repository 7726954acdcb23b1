/*
 * Adapts a ZipArchive to the pk::IZipArchiveReader interface. openZipArchiveReader opens the
 * archive and hands it to a PlatformZipArchiveReader, which forwards its calls to it. Failed opens
 * and reads, whether reported through an error pointer or thrown as zipErrors, come out as a null
 * or false result plus a text in error; on success error is left as it was.
 */
#include "Mac/Common/Zip/ZipArchiveReaderFactory.h"

#include "Common/PlatformKit/zip/ZipArchiveReader.h"
#include "Mac/Common/Zip/ZipArchive.h"

namespace {

// The facade sees a failure as the error value's one-line description (domain and case number).
class PlatformZipArchiveReader final : public pk::IZipArchiveReader {
public:
    explicit PlatformZipArchiveReader(std::shared_ptr<ZipArchive> archive) : archive_(std::move(archive)) {}

    bool HasFile(const std::string& name) const override { return archive_->hasFileWithFilename(name); }

    qvstd::optional<uint64_t> GetEntrySize(const std::string& name) const override {
        std::optional<uint32_t> size = archive_->getFileSize(name);
        if (!size) return {};
        return static_cast<uint64_t>(*size);
    }

    bool GetFileData(const std::string& name, std::vector<uint8_t>& data, std::string& error, bool checkCrc) override {
        ns::ErrorPtr failure;
        std::optional<ns::Data> bytes = archive_->getFileDataWithFilename(name, &failure, checkCrc);
        if (!bytes) {
            error = failure ? failure->localizedDescription() : std::string();
            return false;
        }
        data = std::move(*bytes);
        return true;
    }

    // Only zipErrors becomes a false result; an exception of another type, such as one thrown by
    // the sink, passes through to the caller. The sink may have received slices before a CRC
    // mismatch is found, so a false result can follow delivered data.
    bool ReadFileData(const std::string& name, const Sink& sink, std::string& error, bool checkCrc) override {
        try {
            archive_->readFileData(name, checkCrc, sink);
            return true;
        } catch (const zipErrors& e) {
            error = e.error()->localizedDescription();
            return false;
        }
    }

    std::vector<std::string> GetEntryNames() const override { return archive_->getEntryNames(); }

private:
    std::shared_ptr<ZipArchive> archive_;
};

}  // namespace

std::unique_ptr<pk::IZipArchiveReader> openZipArchiveReader(const std::string& path, std::string& error) {
    ns::ErrorPtr failure;
    std::shared_ptr<ZipArchive> archive = ZipArchive::initWithZipFile(path, &failure);
    if (!archive) {
        error = failure ? failure->localizedDescription() : std::string();
        return nullptr;
    }
    return std::make_unique<PlatformZipArchiveReader>(std::move(archive));
}
