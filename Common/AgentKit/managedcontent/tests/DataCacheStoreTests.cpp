// The store: names on disk, opening and creating items, updates with their roll-back, temporary files,
// the listing and the running total; and what a crash during updates leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "Common/AgentKit/managedcontent/tests/CacheDoubles.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "tests/support/Child.h"
#include "tests/support/TraceLines.h"

namespace mctest {
namespace {

namespace fs = std::filesystem;

// Runs CDataCache against a real folder tree: data/ holds contents, metadata/ the .info records
// and tmp/ the files being filled. FindOrCreate takes the write lock and reads or creates the
// record; UpdateCacheItem replaces data and record together and adjusts a running total, which the
// tests compare with a recount from disk. Items sit in inner blocks because their lock must go
// before the same identifier is opened again: with kForever, a second open in the same thread
// would wait without end. The BX_TEST_CHILD bodies run as separate processes, since a file-size
// limit and a SIGKILL strike the whole process.
template <typename E, typename F>
std::string ErrorOf(F&& body) {
    try {
        body();
    } catch (const E& error) {
        return error.GetErrorMessage();
    }
    return "(no failure)";
}

// Upper-case letters make the stored identifier differ from the file name, which is folded to
// lower case, so a mix-up of the two shows.
const std::string kGuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const pk::CUtcDateTime kForever = pk::CUtcDateTime::MaxValue();

TEST(DataCacheNames, IdentifiersBecomeFileNames) {
    // ASCII letters become lower case; digits, '-' and '.' stay; other bytes turn into '#' and two
    // upper-case hex digits, so '/' (0x2F) gives "#2F". A leading dot is escaped too, which keeps
    // "." and ".." from naming folders: ".." becomes "#2E.". Since '#' itself is escaped, as
    // "#23", an escape cannot be confused with a literal '#' in an identifier.
    const std::pair<const char*, const char*> cases[] = {
        {"ABC-def.1", "abc-def.1"},
        {"abc-DEF.1", "abc-def.1"},
        {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"a/b", "a#2Fb"},
        {"\xC3\xA9", "#C3#A9"},
        {".", "#2E"},
        {"..", "#2E."},
        {".hidden.x", "#2Ehidden.x"},
        {"a#b", "a#23b"},
        {"a b_c", "a#20b#5Fc"},
    };
    for (const auto& [identifier, name] : cases) EXPECT_EQ(CDataCache::NormalizedItemFilename(identifier), name);
    // The length is given because a string built from the bare literal would end at the NUL and
    // lose the last two characters.
    EXPECT_EQ(CDataCache::NormalizedItemFilename(std::string("n\0l", 3)), "n#00l");
    // This form folds case but escapes nothing: the bytes of É come through unchanged, where the
    // file name would hold "#C3#89".
    EXPECT_EQ(CDataCache::NormalizeItemIdentifier("AbC-\xC3\x89"), "abc-\xC3\x89") << "only ASCII letters fold";
    EXPECT_THROW(CDataCache::NormalizedItemFilename(""), pk::CArgumentException);
}

class DataCacheStore : public CacheTest {};

TEST_F(DataCacheStore, PathsOfAnItemAndTheSameItemInAnotherCase) {
    auto cache = MakeCache();
    EXPECT_EQ(cache->GetCacheFilePaths("ABC-def.1"),
              std::make_pair(Data("abc-def.1"), Root() + "/metadata/abc-def.1.info"));
    EXPECT_THROW(cache->FindOrCreate("", "HttpServer", kForever), pk::CArgumentException);
    {
        auto item = cache->FindOrCreate("ABC-def.1", "HttpServer", kForever);
        EXPECT_EQ(item.GetDataFilePath(), Data("abc-def.1"));
    }
    auto again = cache->FindOrCreate("abc-DEF.1", "HttpServer", kForever);
    EXPECT_EQ(again.GetMetadata().identifier, "ABC-def.1") << "the stored identifier keeps its case";
    // One entry in metadata/ shows that both spellings led to the same record.
    EXPECT_EQ(std::distance(fs::directory_iterator(Root() + "/metadata"), fs::directory_iterator()), 1);
}

TEST_F(DataCacheStore, ANewItemIsInProgressWithEqualDatesAndPrivateFiles) {
    // With the mask at zero nothing is trimmed from the modes the cache asks for, so the 0600 and
    // 0711 below are its own choice. The mask belongs to the whole process and is therefore put
    // back afterwards.
    const mode_t old = ::umask(0);
    auto cache = MakeCache();
    auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
    ::umask(old);

    const std::string name = CDataCache::NormalizedItemFilename(kGuid);
    EXPECT_EQ(ReadFile(Data(name)), "");
    const pk::CJsonObject json(ReadFile(Metadata(name)));
    // The count makes an added member fail the test, not just a missing or changed one.
    EXPECT_EQ(json.Size(), 7u);
    EXPECT_EQ(json.at("identifier").as_string(), kGuid);
    EXPECT_EQ(json.at("origin").as_string(), "HttpServer");
    EXPECT_EQ(json.at("version").as_string(), "");
    EXPECT_TRUE(json.at("in_progress").as_bool());
    EXPECT_EQ(json.at("size").as_uint64(), 0u);
    // Seven decimals keep the full 100 ns tick. A coarser format would lose digits and the date
    // read back would no longer equal the one in memory.
    EXPECT_EQ(json.at("created").as_string(), "2024-03-05T10:11:12.1234567Z");
    EXPECT_EQ(json.at("modified").as_string(), "2024-03-05T10:11:12.1234567Z");
    EXPECT_EQ(ReadFile(Metadata(name)).find('\n'), std::string::npos) << "compact";
    EXPECT_EQ(item.GetState(), DataState::InProgress);

    for (const std::string& file : {Data(name), Metadata(name)}) EXPECT_EQ(ModeOf(file), 0600u) << file;
    // 0711 lets other users pass through a folder to a name they know but not list it; the files
    // themselves stay closed to them at 0600.
    for (const char* folder : {"", "/data", "/metadata", "/tmp"}) EXPECT_EQ(ModeOf(Root() + folder), 0711u) << folder;
    // The total counts metadata files as well as data. The data file is still empty, so the
    // record's own length is the whole sum.
    EXPECT_EQ(cache->GetTotalCacheSize(), fs::file_size(Metadata(name)));
}

TEST_F(DataCacheStore, FoldersRemovedUnderTheCacheComeBackOnTheNextItem) {
    const std::vector<std::vector<std::string>> removed = {{"/data"}, {"/metadata"}, {"/data", "/metadata"}};
    const mode_t old = ::umask(0);
    auto cache = MakeCache();
    for (size_t row = 0; row < removed.size(); ++row) {
        SCOPED_TRACE(row);
        for (const std::string& folder : removed[row]) fs::remove_all(Root() + folder);
        // A new identifier for each row makes FindOrCreate create the item, and so write into the
        // folder that was just removed, instead of reopening an earlier one.
        const std::string identifier = "item-" + std::to_string(row);
        {
            auto item = cache->FindOrCreate(identifier, "HttpServer", kForever);
            EXPECT_TRUE(item.GetMetadata().inProgress);
        }
        for (const std::string& file : {Data(identifier), Metadata(identifier)}) EXPECT_EQ(ModeOf(file), 0600u) << file;
        for (const std::string& folder : removed[row]) EXPECT_EQ(ModeOf(Root() + folder), 0711u) << folder;
        auto again = cache->FindOrCreate(identifier, "HttpServer", kForever);
        EXPECT_EQ(again.GetMetadata().created, Instant()) << "the record written beside the new folder";
    }
    ::umask(old);
}

TEST_F(DataCacheStore, ReopeningKeepsTheStoredRecordUnlessTheOriginDiffers) {
    auto cache = MakeCache();
    ItemMetadata created;
    {
        auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
        created = item.GetMetadata();
    }
    // Left in progress, as a crash during the download leaves it.
    m_clock.Advance(60 * kSecond);
    {
        auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
        // The clock has moved 60 seconds, so a record started afresh would carry a later creation
        // date and fail this comparison.
        EXPECT_EQ(item.GetMetadata(), created);
        cache->UpdateCacheItem(item, std::string("v1"), Source("content one"), false, m_clock.Now());
    }
    ItemMetadata filled;
    {
        auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
        filled = item.GetMetadata();
        EXPECT_FALSE(filled.inProgress);
        EXPECT_EQ(filled.version, "v1");
        // "content one" is 11 bytes long: the size is taken from the new data file, as the caller
        // passes none.
        EXPECT_EQ(filled.size, 11u);
        EXPECT_EQ(filled.created, created.created);
        EXPECT_EQ(filled.modified, m_clock.Now());
    }
    m_clock.Advance(60 * kSecond);
    // A different origin discards the stored version, size and dates. The clock was moved once
    // more beforehand, so the new creation date can be told from the old one.
    auto item = cache->FindOrCreate(kGuid, "AzureBlob", kForever);
    EXPECT_TRUE(item.GetMetadata().inProgress);
    EXPECT_EQ(item.GetMetadata().origin, "AzureBlob");
    EXPECT_EQ(item.GetMetadata().version, "");
    EXPECT_EQ(item.GetMetadata().size, 0u);
    EXPECT_EQ(item.GetMetadata().created, m_clock.Now());
    EXPECT_EQ(ReadFile(item.GetDataFilePath()), "content one") << "the data file stays until new data replaces it";
}

TEST_F(DataCacheStore, UnusableMetadataStartsTheItemAfresh) {
    const std::string name = CDataCache::NormalizedItemFilename(kGuid);
    // By row: another item's identifier, text that is not JSON, no identifier, a size given as a
    // string, and an empty file. The fourth has the right identifier, so its size alone makes it
    // unusable.
    const char* contents[] = {
        R"({"identifier":"00000000-0000-0000-0000-000000000001","origin":"HttpServer","size":5})",
        "not json at all",
        R"({"origin":"HttpServer","version":"v9"})",
        R"({"identifier":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","origin":"HttpServer","size":"5"})",
        "",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        auto cache = MakeCache();
        WriteFile(Metadata(name), content);
        bxtest::TraceLines lines;
        // Declared after the cache, so it is destroyed first and its release still finds the cache
        // alive.
        auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
        EXPECT_TRUE(item.GetMetadata().inProgress);
        EXPECT_EQ(item.GetMetadata().identifier, kGuid);
        EXPECT_EQ(item.GetMetadata().version, "");
        EXPECT_EQ(item.GetMetadata().created, m_clock.Now());
        EXPECT_EQ(lines.CountContaining("Error reading metadata for " + kGuid + ": "), 1u);
        // The bad file has already been replaced on disk: reading it directly gives the same
        // record that the item holds.
        EXPECT_EQ(CDataCache::ReadItemMetadataFromFile(kGuid, Metadata(name)), item.GetMetadata());
    }
    // A folder where the metadata file belongs is refused without creating the item.
    auto cache = MakeCache();
    // The record left by the last row has to go before a folder can take its name.
    fs::remove(Metadata(name));
    fs::create_directory(Metadata(name));
    EXPECT_THROW(cache->FindOrCreate(kGuid, "HttpServer", kForever), pk::CException);
    // FindOrCreate had to give up its write lock when it threw; otherwise this attempt without
    // waiting would be refused.
    EXPECT_TRUE(cache->TryLockItem(kGuid, LockType::Write, pk::CUtcDateTime::MinValue())) << "no lock left held";
}

TEST_F(DataCacheStore, ReadingChecksTheIdentifierAndOpeningWithCodes) {
    const std::string path = (m_dir / "m.info").string();
    // Only the identifier is present. Other members may be missing without making the record
    // unreadable.
    WriteFile(path, R"({"identifier":"ABC"})");
    // The comparison ignores ASCII case, and the result carries the spelling from the file, not
    // the one asked for.
    EXPECT_EQ(CDataCache::ReadItemMetadataFromFile("abc", path).identifier, "ABC");
    try {
        CDataCache::ReadItemMetadataFromFile("abd", path);
        ADD_FAILURE() << "read";
    } catch (const pk::CNotSupportedException& error) {
        EXPECT_EQ(error.GetErrorMessage(), "item identifier mismatch: 'abd' <-> 'ABC'");
        EXPECT_EQ(static_cast<uint32_t>(error.GetErrorCode()), 0xF3351BB6u);
    }
    const std::string missing = (m_dir / "none.info").string();
    try {
        CDataCache::ReadItemMetadataFromFile("abc", missing);
        ADD_FAILURE() << "read";
    } catch (const pk::CArgumentException& error) {
        EXPECT_EQ(error.GetMessage(),
                  "Could not open cache metadata file '" + missing + "': No such file or directory (2)");
        EXPECT_EQ(error.GetParameterName(), "filepath");
    }
    // A fifo is never waited on, and a huge file never read.
    const std::string fifo = (m_dir / "fifo.info").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo for reading normally blocks until a writer appears. None does here, so a
    // blocking open would hang the test.
    EXPECT_THROW(CDataCache::ReadItemMetadataFromFile("abc", fifo), pk::CException);
    EXPECT_THROW(CDataCache::ReadItemMetadataFromFile("abc", m_dir.path().string()), pk::CArgumentException);
    const std::string huge = (m_dir / "huge.info").string();
    // Valid JSON with the right identifier, but its version alone is 1,048,576 characters, so
    // length is the one ground left for refusing it.
    WriteFile(huge, R"({"identifier":"abc","version":")" + std::string(1 << 20, 'v') + "\"}");
    EXPECT_THROW(CDataCache::ReadItemMetadataFromFile("abc", huge), pk::CArgumentException);
}

TEST_F(DataCacheStore, UpdatesReplaceDataByCopyOrMoveAndKeepTheTotal) {
    auto cache = MakeCache();
    auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
    const std::string copied = Source("copied content");
    const pk::CUtcDateTime first = Instant() + pk::CUtcDateTime::Ticks(5 * kSecond);
    // The fourth argument chooses between copying the source (false) and moving it (true). The
    // last one becomes the modified date, here five seconds after the creation date.
    cache->UpdateCacheItem(item, std::string("v1"), copied, false, first);
    EXPECT_EQ(ReadFile(item.GetDataFilePath()), "copied content");
    EXPECT_EQ(ReadFile(copied), "copied content") << "a copy leaves its source";
    EXPECT_EQ(item.GetMetadata().version, "v1");
    EXPECT_EQ(item.GetMetadata().size, 14u);
    EXPECT_EQ(item.GetMetadata().modified, first);
    EXPECT_FALSE(item.GetMetadata().inProgress);
    EXPECT_EQ(CDataCache::ReadItemMetadataFromFile(kGuid, Metadata(CDataCache::NormalizedItemFilename(kGuid))),
              item.GetMetadata());
    EXPECT_EQ(cache->GetTotalCacheSize(), cache->CalculateTotalCacheSize());

    const std::string moved = cache->CreateTemporaryDataFilePath(item);
    WriteFile(moved, "moved, longer content");
    ::chmod(moved.c_str(), 0644);
    cache->UpdateCacheItem(item, {}, moved, true, first + pk::CUtcDateTime::Ticks(kSecond));
    EXPECT_FALSE(Exists(moved));
    EXPECT_EQ(ReadFile(item.GetDataFilePath()), "moved, longer content");
    // The source was set to 0644 just before. A rename keeps a file's mode, so the cache has to
    // set 0600 itself.
    EXPECT_EQ(ModeOf(item.GetDataFilePath()), 0600u);
    EXPECT_EQ(item.GetMetadata().version, "v1") << "no version given keeps the old one";
    EXPECT_EQ(item.GetMetadata().size, 21u);
    EXPECT_EQ(cache->GetTotalCacheSize(), cache->CalculateTotalCacheSize());
    // The record is backed up as ".old" while it is being replaced; after a completed update the
    // backup must be gone.
    EXPECT_FALSE(Exists(Metadata(CDataCache::NormalizedItemFilename(kGuid)) + ".old"));
    for (const auto& entry : fs::directory_iterator(Root() + "/data"))
        EXPECT_EQ(entry.path().filename(), CDataCache::NormalizedItemFilename(kGuid)) << "no copy left behind";

    // Nothing given: the file is rewritten as it was and the total stays.
    const std::string before = ReadFile(Metadata(CDataCache::NormalizedItemFilename(kGuid)));
    const uint64_t total = cache->GetTotalCacheSize();
    // Empty arguments mean "keep the stored value", for the version, the in-progress flag and the
    // modified date alike.
    cache->UpdateMetadata(item, {}, {}, {});
    EXPECT_EQ(ReadFile(Metadata(CDataCache::NormalizedItemFilename(kGuid))), before);
    EXPECT_EQ(cache->GetTotalCacheSize(), total);
    cache->UpdateMetadata(item, std::string("v2"), true, {});
    EXPECT_EQ(item.GetMetadata().version, "v2");
    EXPECT_TRUE(item.GetMetadata().inProgress);
}

TEST_F(DataCacheStore, UpdatesRefuseBadDataFilesAndItemsNotWriteLocked) {
    auto cache = MakeCache();
    auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
    const std::string metadata = Metadata(CDataCache::NormalizedItemFilename(kGuid));
    const std::string before = ReadFile(metadata);
    // An empty path and a path to nothing are refused in the same way, before the record is
    // touched; the comparison after the loop confirms that.
    for (const std::string& path : {std::string(), (m_dir / "nowhere").string()}) {
        try {
            cache->UpdateCacheItem(item, std::string("v1"), path, false, Instant());
            ADD_FAILURE() << path;
        } catch (const pk::CArgumentException& error) {
            EXPECT_EQ(error.GetMessage(), "not a valid data file");
            EXPECT_EQ(error.GetParameterName(), "newDataFile");
        }
    }
    EXPECT_EQ(ReadFile(metadata), before);

    const std::string source = Source("x");
    const std::string refusal = "cannot update cache item while read lock is active - item " + kGuid;
    // The object outlives its lock and still holds the metadata and the path, but the cache no
    // longer accepts it for changes. The refusal speaks of a read lock in this case too, where no
    // lock is held at all.
    item.Unlock();
    EXPECT_EQ(
        ErrorOf<pk::CInvalidOperationException>([&] { cache->UpdateCacheItem(item, {}, source, false, Instant()); }),
        refusal);
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { cache->UpdateMetadata(item, {}, {}, {}); }), refusal);
    EXPECT_EQ(ErrorOf<pk::CInvalidOperationException>([&] { cache->CreateTemporaryDataFilePath(item); }),
              "must hold a write lock to create a temporary data file for a cache item");

    ASSERT_TRUE(cache->TryLockItem(kGuid, LockType::Read, kForever));
    // FindOrCreate hands out write locks, so a read-locked item is put together by hand. Its
    // callback gives back the read lock taken on the line above, and being declared last it does
    // so while the cache still exists.
    CLockedCacheItem reading(
        CDataCacheItem(item.GetMetadata(), item.GetDataFilePath(), m_policy), LockType::Read,
        [&](const CDataCacheItem& locked) { cache->UnlockItem(locked.GetMetadata().identifier, LockType::Read); });
    EXPECT_EQ(
        ErrorOf<pk::CInvalidOperationException>([&] { cache->UpdateCacheItem(reading, {}, source, false, Instant()); }),
        refusal);
    EXPECT_EQ(ReadFile(metadata), before);
}

// Copies new data into the item under a file-size limit below the data's size (argument: cache root).
BX_TEST_CHILD(UpdateBeyondAFileSizeLimit) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto policy = std::make_shared<RecordingPolicy>();
    CDataCache cache(arguments.at(0), {UINT64_MAX, 0}, policy, false);
    auto item = cache.FindOrCreate(kGuid, "HttpServer", pk::CUtcDateTime::MaxValue());
    const std::string big = cache.CreateTemporaryFile("big");
    WriteFile(big, std::string(256 * 1024, 'n'));
    // 64 KiB is a quarter of the data in `big`, which has to be written before the limit applies.
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process, so the cache meets an ordinary write error halfway through its copy.
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    try {
        cache.UpdateCacheItem(item, std::string("v2"), big, false, pk::CUtcDateTime::Now());
    } catch (const pk::CException& error) {
        std::printf("%s\n", error.GetErrorMessage().c_str());
        // Exit codes tell the parent what happened: 0 means the update failed and the item in
        // memory still says v1, 12 that its version changed anyway, 11 that the update went
        // through, and 10 that the limit could not be set.
        return item.GetMetadata().version == "v1" ? 0 : 12;
    }
    return 11;
}

TEST_F(DataCacheStore, ACopyThatFailsMidwayLeavesTheOldDataAndMetadata) {
    const std::string name = CDataCache::NormalizedItemFilename(kGuid);
    {
        auto cache = MakeCache();
        auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
        cache->UpdateCacheItem(item, std::string("v1"), Source("old content"), false, Instant());
    }
    const std::string before = ReadFile(Metadata(name));
    // The child opens the same root with a cache of its own. The block above has already closed
    // this process's cache, so the two do not work on the folder together.
    const auto run = bxtest::run(bxtest::Launch::self("UpdateBeyondAFileSizeLimit", {Root()}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The child prints the error text, which shows that the update failed because of the size
    // limit and not for some other reason.
    EXPECT_NE(run.out.find("File too large"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(Data(name)), "old content");
    EXPECT_EQ(ReadFile(Metadata(name)), before);
    EXPECT_FALSE(Exists(Metadata(name) + ".old"));
    for (const auto& entry : fs::directory_iterator(Root() + "/data"))
        EXPECT_EQ(entry.path().filename(), name) << "the failed copy is gone";
}

TEST_F(DataCacheStore, TheTotalIsRecomputedAfterAnImpossibleDecrease) {
    auto cache = MakeCache();
    for (const char* id : {"a", "b"}) {
        auto item = cache->FindOrCreate(id, "HttpServer", kForever);
        cache->UpdateCacheItem(item, {}, Source(std::string(1000, 'x')), true, Instant());
    }
    const uint64_t real = cache->CalculateTotalCacheSize();
    EXPECT_EQ(cache->GetTotalCacheSize(), real);
    // Pushes the running total down to 10 while the files on disk stay as they are, so the next
    // decrease cannot fit.
    cache->UpdateTotalCacheSize(-static_cast<int64_t>(real) + 10);
    EXPECT_EQ(cache->GetTotalCacheSize(), 10u);
    bxtest::TraceLines lines;
    // 10 - 11 would wrap around in an unsigned total. The cache traces the mismatch and recounts
    // the files, which brings back the real size.
    cache->UpdateTotalCacheSize(-11);
    EXPECT_EQ(lines.Count("### Invalid cache size adjustment: 11 > 10! Recalculating total cache size now."), 1u);
    EXPECT_EQ(cache->GetTotalCacheSize(), real);
    // INT64_MIN has no positive counterpart in 64 signed bits, so negating it plainly would
    // overflow. Its magnitude, 2^63, exceeds the total and has to end in a recount as well.
    cache->UpdateTotalCacheSize(INT64_MIN);
    EXPECT_EQ(cache->GetTotalCacheSize(), real);
}

TEST_F(DataCacheStore, TheListingShowsUnreadableItemsByTheirFileName) {
    auto cache = MakeCache();
    {
        auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
        cache->UpdateCacheItem(item, std::string("v1"), Source("abc"), false, Instant());
    }
    WriteFile(Metadata("broken"), "{");
    // Well-formed, but the identifier does not match the file name. It is listed as "other" with
    // size 0, so neither the name nor the 99 in the file is believed.
    WriteFile(Metadata("other"), R"({"identifier":"not-other","size":99})");
    // This file and the next three must not be listed: a backup does not end in ".info", and the
    // others begin with a dot. An item's file name cannot begin with one, because a leading dot is
    // escaped as "#2E".
    WriteFile(Metadata("x") + ".old", R"({"identifier":"x"})");
    WriteFile(Root() + "/metadata/.x.info.AbCdEfGhIjKl", R"({"identifier":"x"})");
    WriteFile(Root() + "/metadata/..info", R"({"identifier":"."})");
    WriteFile(Root() + "/metadata/...info", "{");
    bxtest::TraceLines lines;
    auto items = cache->GetAllCacheItems();
    // Folder order is unspecified, so the result is sorted before it is indexed. kGuid begins with
    // '3', which sorts before "broken" and "other".
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.first.GetMetadata().identifier < b.first.GetMetadata().identifier;
    });
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].first.GetMetadata().identifier, kGuid);
    EXPECT_EQ(items[0].first.GetMetadata().size, 3u);
    EXPECT_EQ(items[0].first.GetDataFilePath(), Data(CDataCache::NormalizedItemFilename(kGuid)));
    for (size_t i : {1u, 2u}) {
        const ItemMetadata& m = items[i].first.GetMetadata();
        EXPECT_EQ(m.size, 0u);
        EXPECT_EQ(m.created, pk::CUtcDateTime::MinValue());
        EXPECT_EQ(m.modified, pk::CUtcDateTime::MinValue());
        EXPECT_FALSE(m.inProgress);
    }
    EXPECT_EQ(items[1].first.GetMetadata().identifier, "broken");
    // The second half of each pair is the path of the metadata file, which is given even when that
    // file cannot be read.
    EXPECT_EQ(items[1].second, Metadata("broken"));
    EXPECT_EQ(items[2].first.GetMetadata().identifier, "other");
    EXPECT_EQ(items[2].first.GetDataFilePath(), Data("other"));
    EXPECT_EQ(lines.CountContaining("Error reading metadata item " + Metadata("broken") + ": "), 1u);
    EXPECT_EQ(lines.Count("item identifier mismatch: 'other' <-> 'not-other'"), 1u);
}

TEST_F(DataCacheStore, ConstructionEmptiesTmpAndTemporaryFilesArePrivate) {
    {
        auto cache = MakeCache();
        const std::string left = cache->CreateTemporaryFile("");
        WriteFile(left, "left over");
        WriteFile(Data(".copy-0000.part"), "half a copy");
        // Has the same ending as the leftover copy but no leading dot, so it could be the data of
        // an item called "item.part". Cleaning by the ending alone would delete it.
        WriteFile(Data("item.part"), "an item's data");
    }
    // A folder inside tmp/ must go too, not just plain files.
    fs::create_directory(Root() + "/tmp/folder");
    auto cache = MakeCache();
    EXPECT_TRUE(fs::is_empty(Root() + "/tmp"));
    EXPECT_FALSE(Exists(Data(".copy-0000.part")));
    EXPECT_TRUE(Exists(Data("item.part")));

    const mode_t old = ::umask(0);
    const std::string plain = cache->CreateTemporaryFile("");
    // The slash is escaped as in item file names, so the prefix cannot lead into a subfolder and
    // the file stays directly in tmp/.
    const std::string named = cache->CreateTemporaryFile("pre/fix");
    auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
    const std::string data = cache->CreateTemporaryDataFilePath(item);
    ::umask(old);
    for (const std::string& path : {plain, named, data}) {
        EXPECT_EQ(ModeOf(path), 0600u) << path;
        EXPECT_EQ(ReadFile(path), "");
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(Root() + "/tmp"));
    }
    EXPECT_EQ(fs::path(plain).filename().string().substr(0, 10), "temp_file_");
    EXPECT_EQ(fs::path(plain).filename().string().size(), 10u + 36u);
    // The 20 characters are "temp_file_" (10), "pre#2Ffix" (9) and an underscore.
    EXPECT_EQ(fs::path(named).filename().string().substr(0, 20), "temp_file_pre#2Ffix_");
    // Names for an item's temporary data keep the identifier's own case, unlike its file in data/.
    // The 36 characters after ".tmp." make repeated calls for one item differ.
    EXPECT_EQ(fs::path(data).filename().string().substr(0, kGuid.size() + 5), kGuid + ".tmp.");
    EXPECT_EQ(fs::path(data).filename().string().size(), kGuid.size() + 5 + 36);

    // tmp/ removed under the cache comes back.
    fs::remove_all(Root() + "/tmp");
    EXPECT_TRUE(Exists(cache->CreateTemporaryFile("again")));
}

// Updates one item 200 times with new data and a new version each time (argument: cache root); prints
// "ready" before the first.
BX_TEST_CHILD(UpdateOneItemAgainAndAgain) {
    auto policy = std::make_shared<RecordingPolicy>();
    CDataCache cache(arguments.at(0), {UINT64_MAX, 0}, policy, false);
    // Printed once the cache is constructed, so the parent's random delay runs over the updates
    // and not over start-up. Output to a pipe is buffered in blocks; without the flush the parent
    // would keep waiting for this line.
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 200; ++i) {
        // Opened anew on each pass: the item goes at the end of the loop body and frees the write
        // lock, without which the next FindOrCreate would wait for ever.
        auto item = cache.FindOrCreate(kGuid, "HttpServer", pk::CUtcDateTime::MaxValue());
        const std::string data = cache.CreateTemporaryDataFilePath(item);
        WriteFile(data, "content " + std::to_string(i));
        cache.UpdateCacheItem(item, "v" + std::to_string(i), data, true, pk::CUtcDateTime::Now());
        // Rewrites the record a second time, without new data, so a kill can also land in an
        // update of the metadata alone.
        cache.UpdateMetadata(item, {}, {}, pk::CUtcDateTime::Now());
    }
    return 0;
}

TEST_F(DataCacheStore, AKilledUpdaterLeavesTheOldOrTheNewRecordNeverATornOne) {
    const std::string name = CDataCache::NormalizedItemFilename(kGuid);
    {
        auto cache = MakeCache();
        auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
        cache->UpdateCacheItem(item, std::string("first"), Source("first"), true, Instant());
    }
    // Seeded differently on each run, so the moments of the kills vary and a failing round cannot
    // be replayed exactly.
    std::mt19937 random(std::random_device{}());
    int afresh = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        bxtest::Child child(bxtest::Launch::self("UpdateOneItemAgainAndAgain", {Root()}));
        ASSERT_EQ(child.readLine(), "ready");
        // The kill comes between 0 and 150 ms after "ready", at whatever step the child has then
        // reached.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random)));
        child.signal(SIGKILL);
        // The child must be gone before its files are examined; until then it might still be
        // changing them.
        child.wait();

        if (Exists(Metadata(name))) {
            // A torn record would throw here and fail the test, so a normal return already shows
            // that the file is complete.
            const ItemMetadata stored = CDataCache::ReadItemMetadataFromFile(kGuid, Metadata(name));
            EXPECT_EQ(stored.identifier, kGuid);
            auto cache = MakeCache();
            auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
            EXPECT_EQ(item.GetMetadata(), stored) << "the record as it was stored";
        } else {
            ++afresh;
            // While a record is being replaced there is a moment when the old one is already
            // ".old" and the new one is not yet in place. A kill at that moment is the one
            // accepted reason for a missing record.
            EXPECT_TRUE(Exists(Metadata(name) + ".old")) << "a missing record only beside its backup";
            auto cache = MakeCache();
            auto item = cache->FindOrCreate(kGuid, "HttpServer", kForever);
            // The backup is not read back: the item starts again as in progress, just like a new
            // one.
            EXPECT_TRUE(item.GetMetadata().inProgress);
            cache->UpdateMetadata(item, {}, false, {});
            EXPECT_FALSE(Exists(Metadata(name) + ".old")) << "the next update replaces the stale backup";
        }
    }
    // Printed but not asserted, because timing alone decides how many kills hit that moment, and
    // none may.
    std::printf("rounds that found the record missing: %d of 12\n", afresh);
}

}  // namespace
}  // namespace mctest
