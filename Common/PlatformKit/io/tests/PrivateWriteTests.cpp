// Another local user watches a shared folder while root replaces a 0600 file in it: the new bytes are
// never readable by that user, whichever writer replaces the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"

// Opens every file created in the watched folder (argument) until one named "stop" appears; prints how
// many it could open. The inotify watch is descriptor 3.
BX_TEST_CHILD(WatchAndOpen) {
    const std::filesystem::path folder = arguments.at(0);
    int64_t opened = 0;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(3, buf, sizeof buf);
        if (n <= 0) return 1;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            const std::string name = ev->len ? ev->name : "";
            if (name == "stop") {
                std::cout << opened;
                return 0;
            }
            const int fd = ::open((folder / name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ++opened;
                ::close(fd);
            }
        }
    }
}

TEST(PrivateWrites, AWatcherOfAnotherAccountNeverOpensTheNewBytes) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to act as another user";
    const bxtest::TempDir shared("private-writes", 0755);  // others may list it, as a shared folder
    const std::filesystem::path& folder = shared.path();
    const std::string secret = "token=0123456789abcdef";

    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> writers[] = {
        {"CFile::Write",
         [&](const std::filesystem::path& p) { pk::io::CFile::Write(p.string(), secret.data(), secret.size()); }},
        {"plist writer",
         [&](const std::filesystem::path& p) {
             ASSERT_TRUE(ns::writeDataToFileAtomically(ns::Data(secret.begin(), secret.end()), p));
         }},
    };
    for (const auto& [what, write] : writers) {
        SCOPED_TRACE(what);
        const auto target = folder / "secret";
        write(target);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        // The watch is made before the watcher drops its rights, so that it sees every creation.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        // The watch is handed to the watcher as its descriptor 3.
        auto launch = bxtest::Launch::self("WatchAndOpen", {folder.string()}).as(bxtest::strangerUid());
        launch.files.push_back({watch, 3});
        bxtest::Child watcher(launch);
        for (int i = 0; i < 1000; ++i) write(target);
        ::close(::open((folder / "stop").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_EQ(watcher.readAll(), "0");
        EXPECT_EQ(watcher.wait(), 0);
        ::close(watch);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::filesystem::remove(folder / "stop");
    }
}
