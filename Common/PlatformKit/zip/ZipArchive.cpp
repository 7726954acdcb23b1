/*
 * Opens a zip archive through the platform's reader and turns the reader's error strings into
 * CArgumentException. The public class forwards its calls to an implementation object made in the
 * constructor, which owns the reader. Lookups go straight to the reader, while extraction checks
 * its bool result and throws on false.
 */
#include "Common/PlatformKit/zip/ZipArchive.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/zip/ZipArchiveReader.h"

namespace pk {

namespace {

// The conversion gives an empty result for text it cannot convert, such as a path holding the byte
// FF. An empty path would look the same, so it is let through here and left to the reader to
// judge.
bool IsUsablePath(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    return path.empty() || !CString::ToUtf16String(path).empty();
}

}  // namespace

class CZipArchiveImpl {
public:
    explicit CZipArchiveImpl(const std::string& path) : m_path(path) {
        if (!IsUsablePath(m_path))
            throw CArgumentException("path", "Invalid zip path", "CZipArchiveImpl", __FILE__, __LINE__);
        std::string error;
        m_archive = OpenPlatformZipArchiveReader(m_path, error);
        // A null reader ends construction here, so the other methods use m_archive without testing
        // it.
        if (!m_archive)
            throw CArgumentException("path", CString::Format("%s", error), "CZipArchiveImpl", __FILE__, __LINE__);
    }

    std::vector<uint8_t> GetFileData(const std::string& name, bool checkCrc) {
        std::vector<uint8_t> data;
        std::string error;
        // The bytes collected so far are dropped with the throw, so a caller gets the whole entry
        // or nothing.
        if (!m_archive->GetFileData(name, data, error, checkCrc))
            throw CArgumentException("path", CString::Format("%s", error), "GetFileData", __FILE__, __LINE__);
        return data;
    }

    void ReadFileData(const std::string& name, const CZipArchive::Sink& sink, bool checkCrc) {
        std::string error;
        if (!m_archive->ReadFileData(name, sink, error, checkCrc))
            throw CArgumentException("path", CString::Format("%s", error), "GetFileData", __FILE__, __LINE__);
    }

    IZipArchiveReader& Archive() { return *m_archive; }

private:
    std::unique_ptr<IZipArchiveReader> m_archive;
    std::string m_path;
};

CZipArchive::CZipArchive(const std::string& path) : m_impl(std::make_unique<CZipArchiveImpl>(path)) {}

// Defined here because deleting m_impl needs the complete CZipArchiveImpl, which the header only
// declares.
CZipArchive::~CZipArchive() = default;

std::vector<uint8_t> CZipArchive::GetFileData(const std::string& name) const { return m_impl->GetFileData(name, true); }

std::vector<uint8_t> CZipArchive::GetFileDataCheckedByCaller(const std::string& name) const {
    return m_impl->GetFileData(name, false);
}

void CZipArchive::ReadFileData(const std::string& name, const Sink& sink, bool checkCrc) const {
    m_impl->ReadFileData(name, sink, checkCrc);
}

bool CZipArchive::HasFile(const std::string& name) const { return m_impl->Archive().HasFile(name); }

std::vector<std::string> CZipArchive::GetEntryNames() const { return m_impl->Archive().GetEntryNames(); }

qvstd::optional<uint64_t> CZipArchive::GetEntrySize(const std::string& name) const {
    return m_impl->Archive().GetEntrySize(name);
}

}  // namespace pk
