// SMBFileDownloader: one file from an SMB share (smb://host/share/path), mounted in a new folder under the
// agent folder for the one copy. Never throws: every failure is a result code and a log line (category
// Download).
#pragma once

#include <string>

#include "Mac/Common/Download/FileDownloader.h"
#include "Mac/Common/Download/SMBDownload.h"

class SMBFileDownloader final : public FileDownloader {
public:
    // `agentFolder`: where mount points are made.
    SMBFileDownloader(const pk::CDownloadRequest& request, std::string agentFolder, SMBMountWait wait = {});

    pk::CDownloadResult download() override;

private:
    std::string m_agentFolder;
    SMBMountWait m_wait;
};
