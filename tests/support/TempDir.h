#pragma once

// A fresh private folder for one test, removed with everything in it when the test ends. Tests run as
// parallel processes, so none of them may share a fixed path.

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bxtest {

class TempDir {
public:
    // A folder "<prefix>.XXXXXX" in `base` (the temporary folder by default) with `mode` (0700: children
    // that drop to another user need 0755 to traverse it).
    explicit TempDir(const std::string& prefix = "bxtest", mode_t mode = 0700,
                     const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string tmpl = (base / (prefix + ".XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot make a folder in " + base.string() + ": " + std::strerror(errno));
        path_ = tmpl;
        if (mode != 0700 && ::chmod(path_.c_str(), mode) != 0)
            throw std::runtime_error("cannot chmod " + path_.string());
    }
    // Folders a test left without rights for their owner are opened up first, so that everything goes.
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace bxtest
