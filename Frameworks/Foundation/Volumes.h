// The volumes a user-space file system mounted in this process (the network shares of NetFS). The kernel
// knows nothing of them, so this table stands in for its mount table: the file manager reads files under
// a volume's folder through the volume and unmounts it. Volumes are mounted on real, empty folders.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ns {

class UserSpaceVolume {
public:
    virtual ~UserSpaceVolume() = default;
    // Copies the file at a path relative to the volume's root (no "." or ".." in it) to an open descriptor;
    // 0 or an errno value.
    virtual int copyFile(const std::string& relativePath, int destination) = 0;
    // Ends the volume's session and removes the folder it was mounted on; 0 or an errno value. Called once.
    virtual int unmount() = 0;
};

namespace volumes {

// Records a volume mounted on a folder (an absolute path); false when one is mounted there already.
bool add(const std::string& folder, std::shared_ptr<UserSpaceVolume> volume);
// The volume whose folder holds `path` (the folder itself or anything below it), with the path relative to
// that folder ("" for the folder itself); null when no volume does. Paths are compared as written, after
// "." and empty components are dropped; one with ".." is under no volume.
std::shared_ptr<UserSpaceVolume> find(const std::string& path, std::string* relative = nullptr);
// Takes the volume mounted exactly on `folder` out of the table; null when there is none.
std::shared_ptr<UserSpaceVolume> take(const std::string& folder);
// The folders volumes are mounted on.
std::vector<std::string> folders();

}  // namespace volumes
}  // namespace ns
