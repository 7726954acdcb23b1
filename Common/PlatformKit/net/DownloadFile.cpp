/*
 * Collects one download in a temporary file and puts it in the target's place when told to. The
 * calls run in the order Create, Write for each block, Close, MoveTempToRealFile, after which
 * Create can start another. m_tempPath is non-empty only while a temporary file awaits its move,
 * and the destructor and the move go by it; m_failed keeps a failed write or flush until the next
 * successful Create.
 */
#include "Common/PlatformKit/net/DownloadFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

namespace pk {

CDownloadFile::~CDownloadFile() {
    if (m_tempPath.empty()) return;
    if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
        CTrace::Trace('V', __FILE__, __LINE__, "Removing '%s'.", m_tempPath);
    }
    m_file.reset();  // an uncommitted temporary file is removed
}

bool CDownloadFile::Create(const std::string& path) {
    m_targetPath = path;
    m_tempPath.clear();
    m_file.reset();
    auto file = ns::AtomicFile::create(path);
    if (!file) return false;
    m_file.emplace(std::move(*file));
    m_flushed = false;
    m_failed = false;
    m_tempPath = m_file->temporaryPath().string();
    if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
        CTrace::Trace('V', __FILE__, __LINE__, "Created file '%s'.", m_tempPath);
    }
    return true;
}

bool CDownloadFile::Write(const void* data, size_t length) {
    if (!m_file || m_flushed || m_failed) return false;
    if (!m_file->write(data, length)) m_failed = true;
    return !m_failed;
}

bool CDownloadFile::Close() {
    if (m_file && !m_flushed) {
        // Some file systems report a lost write only when the data reaches the disk.
        if (::fsync(m_file->fd()) != 0) m_failed = true;
        // Set even when the flush failed: no later Write is accepted, and a second Close gives the
        // same answer without another flush.
        m_flushed = true;
    }
    return !m_failed;
}

void CDownloadFile::MoveTempToRealFile() {
    if (m_tempPath.empty() || !m_file) return;
    if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
        CTrace::Trace('V', __FILE__, __LINE__, "Moving file '%s' to '%s'", m_tempPath, m_targetPath);
    }
    const bool moved = m_file->commit(true);
    // Saved before the string copy and the reset below, which may overwrite errno.
    const int error = errno;
    const std::string temporary = m_tempPath;
    m_file.reset();
    m_tempPath.clear();
    if (!moved) {
        throw CInvalidOperationException(
            CString::Format("Unable to move '%s' to '%s': %s", temporary, m_targetPath, std::strerror(error)),
            "CDownloadFile", __FILE__, __LINE__);
    }
}

}  // namespace pk
