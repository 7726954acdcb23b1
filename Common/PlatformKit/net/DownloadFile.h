#pragma once
// The output of one download: bytes go to a hidden temporary file beside the target (ns::AtomicFile:
// private from its first byte, never through a link), which is moved onto the target only when the
// download is complete and checked; otherwise it is removed.

#include <cstddef>
#include <optional>
#include <string>

#include "Frameworks/Foundation/AtomicFile.h"

namespace pk {

class CDownloadFile {
public:
    CDownloadFile() = default;
    ~CDownloadFile();
    CDownloadFile(const CDownloadFile&) = delete;
    CDownloadFile& operator=(const CDownloadFile&) = delete;

    // Creates the temporary file beside `path`; this user's temporaries of the same target left by an
    // earlier run (a crash) are removed first. False when it cannot be created.
    bool Create(const std::string& path);
    // Appends bytes; false (and the file marked failed) when they could not all be written.
    bool Write(const void* data, size_t length);
    // Flushes the temporary file to the disk; false when that or any earlier write failed.
    bool Close();
    // Moves the temporary file onto the target (throws pk::CInvalidOperationException when it cannot).
    void MoveTempToRealFile();

    const std::string& GetTargetPath() const { return m_targetPath; }
    // Empty once moved into place, or when creation failed.
    const std::string& GetTempPath() const { return m_tempPath; }
    bool IsGood() const { return !m_failed; }

private:
    std::string m_targetPath;
    std::string m_tempPath;
    std::optional<ns::AtomicFile> m_file;
    bool m_flushed = false;
    bool m_failed = false;
};

}  // namespace pk
