#pragma once
// The output of one download: bytes go to "<target>.tmp" beside the target, which is moved onto the
// target only when the download is complete and checked; otherwise it is removed.

#include <cstddef>
#include <string>

namespace pk {

class CDownloadFile {
public:
    CDownloadFile() = default;
    ~CDownloadFile();
    CDownloadFile(const CDownloadFile&) = delete;
    CDownloadFile& operator=(const CDownloadFile&) = delete;

    // Creates "<path>.tmp" exclusively, without following a link; a stale one (left by a crash) is removed
    // first. False when it cannot be created.
    bool Create(const std::string& path);
    // Appends bytes; false (and the file marked failed) when they could not all be written.
    bool Write(const void* data, size_t length);
    // Flushes and closes the temporary file; false when that or any earlier write failed.
    bool Close();
    // Closes the file and moves it onto the target (throws what the move throws).
    void MoveTempToRealFile();

    const std::string& GetTargetPath() const { return m_targetPath; }
    // Empty once moved into place, or when creation failed.
    const std::string& GetTempPath() const { return m_tempPath; }
    bool IsGood() const { return !m_failed; }

private:
    std::string m_targetPath;
    std::string m_tempPath;
    int m_fd = -1;
    bool m_failed = false;
};

}  // namespace pk
