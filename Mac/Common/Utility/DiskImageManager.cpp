/*
 * Drives the image tool through a fresh CommandLine for each run, so every run has its own
 * time-out and results. A mount records the folder and then reads the whole disk's device from the
 * tool's output; a later eject depends on those two stored paths. A failed mount uses the same
 * eject path to clean up.
 */
#include "Mac/Common/Utility/DiskImageManager.h"

#include <filesystem>
#include <system_error>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Utility/CommandLine.h"

namespace {

// The fallback covers both missing and empty error text, for example a tool that timed out without
// writing anything.
std::string reasonOf(const CommandLine& tool) {
    const auto error = tool.errorOutResult();
    return error && !error->empty() ? *error : std::string("Unknown error");
}

}  // namespace

std::shared_ptr<DiskImageManager> DiskImageManager::init(const ns::URL& diskImage) {
    return std::make_shared<DiskImageManager>(diskImage);
}

DiskImageManager::DiskImageManager(ns::URL diskImage)
    : diskImage_(std::move(diskImage)), hdiutil_(ns::URL::fileURLWithPath(sys::toolPath("hdiutil").string())) {}

bool DiskImageManager::mount(const ns::URL& mountFolder) {
    traceEnter([&] { return mountFolder.path(); }, std::nullopt);
    // Stored before the tool runs, because the failure branch ejects whatever this member names.
    mountPoint_ = mountFolder.path();
    std::error_code ignored;
    std::filesystem::create_directories(mountPoint_, ignored);
    CommandLine tool;
    tool.setTimeout(timeout_);
    // The property list requested here is what extractParentVolume parses.
    const int32_t status =
        tool.run(hdiutil_, std::vector<std::string>{"attach", diskImage_.path(), "-verify", "-plist", "-nobrowse",
                                                    "-readonly", "-noautoopen", "-mountpoint", mountPoint_});
    // A tool that catches the time-out's SIGTERM and exits with 0 still counts as failed.
    bool mounted = status == 0 && !tool.timeoutFired();
    if (mounted) {
        extractParentVolume(tool.standardOutResult().value_or(""));
    } else {
        // Ejecting runs its own CommandLine, so the reason logged next is still the one from
        // attaching.
        eject();
        writeToLog(BXLogCategoryUpdate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Unable to mount %@ DMG because %@", mountPoint_, reasonOf(tool));
    }
    traceExit([&] { return std::to_string(mounted ? 1 : 0); }, std::nullopt);
    return mounted;
}

void DiskImageManager::extractParentVolume(const std::string& plistOutput) {
    const auto plist = ns::PropertyListSerialization::propertyListWithBytes(plistOutput.data(), plistOutput.size());
    const ns::Value* entities = plist ? plist->find("system-entities") : nullptr;
    // Output that does not parse, or has no entity array, leaves the parent volume as it was.
    if (!entities || !entities->array()) return;
    for (const ns::Value& entity : *entities->array()) {
        const auto hint = entity.stringForKey("content-hint");
        const auto device = entity.stringForKey("dev-entry");
        // With "GUID_partition_scheme" at /dev/disk4 and a volume entry at /dev/disk4s1, only
        // /dev/disk4 passes.
        if (hint != "GUID_partition_scheme" || !device) continue;
        writeToLog("CallTrace", BXLogLevelVerbose, __FILE__, __LINE__, __func__, "Setting parent volume to %@",
                   *device);
        parentVolume_ = *device;
    }
}

bool DiskImageManager::ejectTask(const std::string& path) {
    // No tool is started and nothing is logged, as for a parent volume that was never found.
    if (path.empty()) return false;
    CommandLine tool;
    tool.setTimeout(timeout_);
    const int32_t status = tool.run(hdiutil_, std::vector<std::string>{"eject", "-force", path});
    const bool ejected = status == 0 && !tool.timeoutFired();
    if (!ejected)
        writeToLog(BXLogCategoryUpdate, BXLogLevelError, __FILE__, __LINE__, __func__, "Unable to eject %@ because %@",
                   path, reasonOf(tool));
    traceExit([&] { return std::to_string(ejected ? 1 : 0); }, std::nullopt);
    return ejected;
}

bool DiskImageManager::eject() {
    // Both results are stored before they are combined; calling inside the && would skip the
    // volume after a failed folder eject.
    const bool folder = ejectTask(mountPoint_);
    const bool volume = ejectTask(parentVolume_);
    const bool ejected = folder && volume;
    traceExit([&] { return std::to_string(ejected ? 1 : 0); }, std::nullopt);
    return ejected;
}
