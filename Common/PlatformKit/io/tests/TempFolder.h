#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A fresh folder per test, removed afterwards, so tests can run in parallel.
class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override { m_root = MakeFolderIn("/tmp"); }

    void TearDown() override
    {
        std::error_code ignored;
        for (const std::string& folder : m_extra)
            std::filesystem::remove_all(folder, ignored);
        std::filesystem::remove_all(m_root, ignored);
    }

    // A fresh folder under base, removed with the test's own (for a second file system).
    std::string MakeFolderIn(const std::string& base)
    {
        std::string pattern = base + "/pk_io_test.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::string();
        if (!m_root.empty())
            m_extra.push_back(pattern);
        return pattern;
    }

    std::string Path(const std::string& name) const { return m_root + "/" + name; }

    static void WriteText(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static mode_t ModeOf(const std::string& path)
    {
        struct stat st;
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    static bool IsLink(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    static size_t EntryCount(const std::string& folder)
    {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                 std::filesystem::directory_iterator()));
    }

    std::string m_root;
    std::vector<std::string> m_extra;
};

// Runs an action that must throw E and returns its plain error text ("" when it did not throw E).
template <typename E, typename F>
std::string ErrorOf(F&& action)
{
    try
    {
        action();
    }
    catch (const E& e)
    {
        return e.GetErrorMessage();
    }
    catch (...)
    {
        return "<other exception>";
    }
    return "<no exception>";
}
