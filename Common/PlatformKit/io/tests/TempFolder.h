#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

// A fresh folder per test, removed afterwards, so tests can run in parallel.
class TempFolderTest : public ::testing::Test {
protected:
    // A fresh folder under base, removed with the test's own (for a second file system); "" when none can
    // be made there.
    std::string MakeFolderIn(const std::string& base) {
        try {
            m_extra.push_back(std::make_unique<bxtest::TempDir>("pk_io_test", 0700, base));
            return m_extra.back()->path().string();
        } catch (const std::runtime_error&) {
            return std::string();
        }
    }

    std::string Path(const std::string& name) const { return m_root + "/" + name; }

    static void WriteText(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static mode_t ModeOf(const std::string& path) {
        struct stat st;
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    static bool IsLink(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    static size_t EntryCount(const std::string& folder) {
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
    }

    std::vector<std::unique_ptr<bxtest::TempDir>> m_extra;
    bxtest::TempDir m_folder{"pk_io_test", 0700, "/tmp"};
    std::string m_root = m_folder.path().string();
};

// Runs an action that must throw E and returns its plain error text ("" when it did not throw E).
template <typename E, typename F>
std::string ErrorOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.GetErrorMessage();
    } catch (...) {
        return "<other exception>";
    }
    return "<no exception>";
}
