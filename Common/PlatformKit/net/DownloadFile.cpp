#include "Common/PlatformKit/net/DownloadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/File.h"

namespace pk {

CDownloadFile::~CDownloadFile() {
    if (m_tempPath.empty()) return;
    Close();
    if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
        CTrace::Trace('V', __FILE__, __LINE__, "Removing '%s'.", m_tempPath);
    }
    try {
        io::CFile::Delete(m_tempPath, false);
    } catch (const std::exception& e) {
        if (CTrace::ShouldTrace(TraceLevel::Warning)) {
            CTrace::Trace('W', __FILE__, __LINE__, "Could not remove '%s': %s", m_tempPath, e.what());
        }
    }
}

bool CDownloadFile::Create(const std::string& path) {
    m_targetPath = path;
    const std::string tempPath = path + ".tmp";
    // unlink removes a link itself, never what it points to.
    if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    m_fd = fd;
    m_failed = false;
    m_tempPath = tempPath;
    if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
        CTrace::Trace('V', __FILE__, __LINE__, "Created file '%s'.", m_tempPath);
    }
    return true;
}

bool CDownloadFile::Write(const void* data, size_t length) {
    if (m_fd < 0 || m_failed) return false;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(m_fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            m_failed = true;
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool CDownloadFile::Close() {
    if (m_fd >= 0) {
        // Some file systems report a lost write only when the data reaches the disk or the file is closed.
        if (::fsync(m_fd) != 0) m_failed = true;
        if (::close(m_fd) != 0) m_failed = true;
        m_fd = -1;
    }
    return !m_failed;
}

void CDownloadFile::MoveTempToRealFile() {
    if (m_tempPath.empty()) return;
    Close();
    if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
        CTrace::Trace('V', __FILE__, __LINE__, "Moving file '%s' to '%s'", m_tempPath, m_targetPath);
    }
    io::CFile::Move(m_tempPath, m_targetPath, true, true);
    m_tempPath.clear();
}

}  // namespace pk
