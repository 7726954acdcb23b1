#pragma once
// This platform's zip reader (ZipArchive) as pk::CZipArchive sees it; the platform binding opens archives
// with it.

#include <memory>
#include <string>

#include "Common/PlatformKit/zip/ZipArchiveReader.h"

std::unique_ptr<pk::IZipArchiveReader> openZipArchiveReader(const std::string& path, std::string& error);
