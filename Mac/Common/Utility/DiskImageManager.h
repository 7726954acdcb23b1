#pragma once
// DiskImageManager: attaches one disk image read-only at a chosen folder with the image tool (hdiutil),
// remembers the whole disk the image became, and ejects both again. Used by one thread at a time; every
// call blocks until the tool ends or its time-out fires.

#include <cstdint>
#include <memory>
#include <string>

#include "Frameworks/Foundation/Value.h"

class DiskImageManager {
public:
    static constexpr int32_t kDefaultTimeoutSeconds = 300;

    // A manager of the image, with empty mount point and parent volume and the tool's URL.
    static std::shared_ptr<DiskImageManager> init(const ns::URL& diskImage);
    explicit DiskImageManager(ns::URL diskImage);

    // Creates the folder (with its parents; errors ignored) and attaches the image there (verified).
    // On failure ejects at once and logs "Unable to mount <folder> DMG because <tool's error>".
    bool mount(const ns::URL& mountFolder);
    // Takes the "dev-entry" of the last "GUID_partition_scheme" entity of the tool's property-list output
    // as the parent volume; anything else changes nothing.
    void extractParentVolume(const std::string& plistOutput);
    // "eject -force <path>"; NO at once for an empty path. Failures are logged.
    bool ejectTask(const std::string& path);
    // Ejects the mount folder, then the parent volume (both always tried); YES when both were ejected.
    bool eject();

    const ns::URL& diskImage() const { return diskImage_; }
    void setDiskImage(ns::URL url) { diskImage_ = std::move(url); }
    const std::string& mountPoint() const { return mountPoint_; }
    void setMountPoint(std::string path) { mountPoint_ = std::move(path); }
    const std::string& parentVolume() const { return parentVolume_; }
    void setParentVolume(std::string path) { parentVolume_ = std::move(path); }
    const ns::URL& hdiutil() const { return hdiutil_; }
    void setHdiutil(ns::URL url) { hdiutil_ = std::move(url); }
    // The time-out of each run of the tool, in seconds (tests shorten it).
    int32_t timeout() const { return timeout_; }
    void setTimeout(int32_t seconds) { timeout_ = seconds; }

private:
    ns::URL diskImage_;
    std::string mountPoint_;
    std::string parentVolume_;
    ns::URL hdiutil_;
    int32_t timeout_ = kDefaultTimeoutSeconds;
};
