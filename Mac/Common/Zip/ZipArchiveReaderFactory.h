#pragma once
// Installs this platform's zip reader (ZipArchive) as the factory behind pk::CZipArchive. Programs that read
// archives call it once at start.

void installZipArchiveReaderFactory();
