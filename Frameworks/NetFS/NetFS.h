// NetFS: mounts a network share ("smb" URLs) for this process. The share is connected with a session of its
// own, its root listed to prove access, and the folder <mount path>/<share> made (0700) and recorded in
// Foundation's table of user-space volumes, through which the file manager copies files out of it and
// unmounts it (Volumes.h, FileManager.h). Nothing is written to a share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Value.h"

// Open options.
inline constexpr std::string_view kNAUIOptionKey = "UIOption";
inline constexpr std::string_view kNAUIOptionNoUI = "NoUI";
inline constexpr std::string_view kNetFSUseGuestKey = "Guest";
// Mount options.
inline constexpr std::string_view kNetFSMountFlagsKey = "MountFlags";
inline constexpr std::string_view kNetFSSoftMountKey = "SoftMount";
// This implementation's own: seconds a request of a soft mount waits without progress (60 without it).
inline constexpr std::string_view kNetFSSoftMountWaitKey = "SoftMountWait";

inline constexpr int kNetFSMountFlagReadOnly = 0x1;         // MNT_RDONLY
inline constexpr int kNetFSMountFlagDontBrowse = 0x100000;  // MNT_DONTBROWSE

// The platform's authentication error, which Linux lacks.
inline constexpr int kNetFSAuthenticationError = 80;  // EAUTH

// Mounts `url` (smb://host/share) in the folder `mountpath` (a file URL of an existing folder). `user` and
// `password` are empty for none; the password is kept, in memory wiped at the unmount, for the session
// only. Returns 0; kNetFSAuthenticationError when the server refuses the credentials; otherwise an errno
// value (ENOENT no such share, ECONNREFUSED, ETIMEDOUT when the server stops answering, EINVAL a URL that
// names no share, EEXIST when <mount path>/<share> is there already, ELIBACC when the client library cannot
// be loaded). `mountpoints` gets the share's folder.
int NetFSMountURLSync(const ns::URL& url, const ns::URL& mountpath, std::string_view user, std::string_view password,
                      const ns::Dictionary& openOptions, const ns::Dictionary& mountOptions,
                      std::vector<std::string>* mountpoints);
