// URLFileDownloader: one http or https file through the REST download service. The service hands back a
// temporary file, which is moved to the destination and checked against the digest. Never throws: every
// failure is a result code and a log line (category Download).
#pragma once

#include "Mac/Common/Download/FileDownloader.h"

class URLFileDownloader final : public FileDownloader {
public:
    using FileDownloader::FileDownloader;

    pk::CDownloadResult download() override;
};
