// The SMB downloader's binding, apart from the rest: it brings NetFS and with it libsmbclient (over a hundred
// shared libraries, about a tenth of a second at every start), so only the programs that route in-process
// downloads link it (mac_platform_smb). One that routes downloads without it does not link.
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/net/CurlFileDownloader.h"
#include "Common/PlatformKit/net/PlatformDownload.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Download/SMBFileDownloader.h"
#include "Mac/Common/Platform/PlatformBinding.h"

pk::CDownloadResult pk::DownloadPlatformSmbFile(const CDownloadRequest& request) {
    const std::optional<std::string>& agentFolder = programContext().configuration().agentFolder();
    if (!agentFolder || agentFolder->empty()) {
        // Mount points are made only under the agent folder, never at the root of the disk.
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "No agent folder for the mount point of an SMB download");
        return CDownloadResult(request.filename, CUrl(request.downloadUrl.GetPath()), "", downloadresult::Failed, 0);
    }
    return SMBFileDownloader(request, *agentFolder).download();
}
