// SMBDownloader: drives one SMBDownload. The copy is made under the name N.temp (a stale one removed first, a
// partial one after a failure) and moved to N once complete; a share that cannot be reached is a result too.
#pragma once

#include <memory>

#include "Mac/Common/Download/SMBDownload.h"

class SMBDownloader {
public:
    explicit SMBDownloader(std::shared_ptr<DownloadFileRequest> request, SMBMountWait wait = {});

    const std::shared_ptr<DownloadFileRequest>& request() const { return m_request; }
    DownloadFileResult download();

private:
    std::shared_ptr<DownloadFileRequest> m_request;
    SMBMountWait m_wait;
};
