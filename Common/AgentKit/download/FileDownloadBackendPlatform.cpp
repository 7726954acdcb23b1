// Apart from the backend, so that a backend built with its own downloaders never links the platform's.
#include "Common/AgentKit/download/DownloadBackend.h"

namespace ak::download {

CFileDownloadBackend::CFileDownloadBackend() : m_downloaders(pk::CFileDownloaders::Platform()) {}

}  // namespace ak::download
