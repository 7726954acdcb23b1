/*
 * Checks ZipArchive against archives laid out field by field, archives damaged on purpose and
 * archives written by the zip tool and Python's zipfile. A Layout of Entry values is built into
 * bytes and written to a file, which is then opened and read back by name. Thrown zipErrors are
 * turned into values, so that the code and often the message can be compared. Several tests read
 * from one ZipArchive in a chosen order, because state left by one read must not show in the next.
 */
#include "Mac/Common/Zip/ZipArchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/support/ZipTestSupport.h"

using namespace ziptest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class ZipArchiveTest : public TempFolderTest {
protected:
    std::string archive(const Layout& layout) { return writeArchive("t.zip", build(layout)); }

    // The failure an operation throws (code and message), or none.
    template <class F>
    static std::optional<std::pair<int64_t, std::string>> failure(F&& operation) {
        // Only zipErrors is caught. Another exception type leaves the helper and fails the test,
        // so an unexpected kind of failure can't be mistaken for none.
        try {
            operation();
        } catch (const zipErrors& e) {
            return std::make_pair(static_cast<int64_t>(e.code()), e.message());
        }
        return std::nullopt;
    }
};

// A fixed seed gives the same bytes on each run, and bytes without a pattern hardly shrink under
// deflate, which keeps the compressed stream about as long as the data.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Entry entry(std::string name, const std::string& data, uint16_t method = 8) {
    Entry e;
    e.name = std::move(name);
    e.data = bytesOf(data);
    e.method = method;
    return e;
}

}  // namespace

// Directory entries such as dir/ are listed and counted like files, which makes six. An unknown
// name gives an absent size instead of a failure, and an empty entry reads as no bytes whether
// stored or deflated.
TEST_F(ZipArchiveTest, ReadsStoredAndDeflatedEntriesInDirectoryOrder) {
    Bytes big = randomBytes(300000, 1);
    std::string text(200000, 'x');
    Layout layout{{entry("a.txt", "hello", 0), entry("dir/", "", 0), entry("dir/b.txt", text), entry("empty", "", 0),
                   entry("empty.deflated", "", 8)}};
    Entry bin;
    bin.name = "dir/sub/bin";
    bin.data = big;
    layout.entries.push_back(bin);
    ZipArchive zip(archive(layout));
    EXPECT_THAT(zip.getEntryNames(),
                ElementsAre("a.txt", "dir/", "dir/b.txt", "empty", "empty.deflated", "dir/sub/bin"));
    EXPECT_EQ(zip.getFileData("a.txt"), bytesOf("hello"));
    EXPECT_EQ(zip.getFileData("/dir/b.txt"), bytesOf(text));
    EXPECT_EQ(zip.getFileData("dir/sub/bin"), big);
    EXPECT_THAT(zip.getFileData("empty"), IsEmpty());
    EXPECT_THAT(zip.getFileData("empty.deflated"), IsEmpty());
    EXPECT_THAT(zip.getFileData("dir/"), IsEmpty());
    EXPECT_EQ(zip.getFileSize("dir/b.txt"), 200000u);
    EXPECT_EQ(zip.getFileSize("nothing"), std::nullopt);
    EXPECT_EQ(zip.endRecord().centralDirectoryRecordCount, 6);
}

// One slash is removed from the question, none from the stored names. //a.txt becomes /a.txt,
// which no entry has, while //b.txt becomes /b.txt, which one has. The second a.txt can't be
// reached by name, yet getEntryNames still lists it.
TEST_F(ZipArchiveTest, NameLookupDropsOneLeadingSlashAndUsesTheFirstOfDuplicates) {
    ZipArchive zip(archive({{entry("a.txt", "first"), entry("/b.txt", "slashed"), entry("a.txt", "second")}}));
    EXPECT_TRUE(zip.hasFile("a.txt"));
    EXPECT_TRUE(zip.hasFile("/a.txt"));
    EXPECT_FALSE(zip.hasFile("//a.txt"));
    EXPECT_TRUE(zip.hasFile("//b.txt"));
    EXPECT_FALSE(zip.hasFile("A.txt"));
    EXPECT_EQ(zip.getFileData("a.txt"), bytesOf("first"));
    EXPECT_THAT(zip.getEntryNames(), ElementsAre("a.txt", "/b.txt", "a.txt"));
}

TEST_F(ZipArchiveTest, CanonicallyEquivalentNamesAreEqual) {
    // "é" decomposed in the archive, composed in the question, and the other way round.
    ZipArchive zip(archive({{entry("caf\x65\xCC\x81/x.txt", "1"), entry("\xC3\xA9t\xC3\xA9.txt", "2")}}));
    EXPECT_EQ(zip.getFileData("caf\xC3\xA9/x.txt"), bytesOf("1"));
    EXPECT_EQ(zip.getFileData("\x65\xCC\x81t\x65\xCC\x81.txt"), bytesOf("2"));
    EXPECT_THAT(zip.listFiles("caf\x65\xCC\x81"), ElementsAre("x.txt"));
}

TEST_F(ZipArchiveTest, LongExtraFieldAndCommentAreSkipped) {
    Entry e = entry("a.txt", "data");
    // The two central lengths add up to 131070, which doesn't fit in 16 bits, so a sum kept in a
    // uint16_t would miss the header of b.txt. The local extra length differs from the central
    // one, so the data must be located from the local header: 30 + 5 + 1000 = 1035 bytes after its
    // start.
    e.centralExtraLength = 65535;
    e.centralCommentLength = 65535;
    e.localExtraLength = 1000;
    ZipArchive zip(archive({{e, entry("b.txt", "more")}}));
    EXPECT_EQ(zip.getFileData("b.txt"), bytesOf("more"));
    EXPECT_EQ(zip.getFileData("a.txt"), bytesOf("data"));
}

TEST_F(ZipArchiveTest, ArchiveCommentIsSearchedThrough) {
    Layout layout{{entry("a.txt", "data")}};
    // Longer than the 65535 bytes that the 16-bit comment length can state, so a search that gave
    // up at that distance from the end of the file would miss the end record.
    layout.comment = std::string(70000, 'c');
    ZipArchive zip(archive(layout));
    EXPECT_EQ(zip.getFileData("a.txt"), bytesOf("data"));
}

TEST_F(ZipArchiveTest, EndRecordWithoutEntriesAboveOffset47OpensEmpty) {
    // The padding puts the 22-byte end record at offset 60, 82 bytes in all; the same record on
    // its own is refused in CorruptArchivesFailWithTheirOwnCase. An archive without entries has no
    // root folder either, so even listing "" fails.
    Bytes bytes(60, 0);
    Bytes end = build({});
    bytes.insert(bytes.end(), end.begin(), end.end());
    ZipArchive zip(writeArchive("e.zip", bytes));
    EXPECT_FALSE(zip.hasFile("a"));
    EXPECT_THAT(zip.getEntryNames(), IsEmpty());
    EXPECT_EQ(failure([&] { zip.getFileData("a"); })->first, zipErrors::ZE_FileNotFound);
    EXPECT_EQ(failure([&] { zip.listFiles(""); })->first, zipErrors::ZE_NoSuchFolder);
}

TEST_F(ZipArchiveTest, Listings) {
    ZipArchive zip(archive({{entry("top.txt", ""), entry("a/", ""), entry("a/one.txt", ""), entry("a/b/c.txt", ""),
                             entry("a/b/d.txt", ""), entry("a//x", ""), entry("Z.txt", ""), entry("only/sub/f", "")}}));
    // Listings are sorted, capitals before small letters: Z.txt comes first although top.txt
    // stands earlier in the directory.
    EXPECT_THAT(zip.listFiles(""), ElementsAre("Z.txt", "top.txt"));
    EXPECT_THAT(zip.listFiles("/"), ElementsAre("Z.txt", "top.txt"));
    EXPECT_THAT(zip.listFolders(""), ElementsAre("a", "only"));
    EXPECT_THAT(zip.listFiles("a"), ElementsAre("one.txt"));
    EXPECT_EQ(zip.listFiles("a/"), zip.listFiles("a"));
    EXPECT_THAT(zip.listFolders("a"), ElementsAre("b"));  // a//x adds no folder
    EXPECT_THAT(zip.listFiles("a/b"), ElementsAre("c.txt", "d.txt"));
    // No entry is named only/, but the path only/sub/f makes the folder exist, so the answer is an
    // empty list and not ZE_NoSuchFolder.
    EXPECT_THAT(zip.listFiles("only"), IsEmpty());
    EXPECT_THAT(zip.listFolders("only"), ElementsAre("sub"));
    // Unlike a lookup by file name, a listing keeps the leading slash: / alone is the root, but /a
    // names no folder, and the message repeats it as asked.
    auto missing = failure([&] { zip.listFiles("/a"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->first, zipErrors::ZE_NoSuchFolder);
    EXPECT_EQ(missing->second, "Requested folder /a does not exist in archive.");

    ns::ErrorPtr error;
    EXPECT_FALSE(zip.listFoldersWithRootFolder("nope", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "qvagentd.zipErrors");
    EXPECT_EQ(error->code(), zipErrors::ZE_NoSuchFolder);
    EXPECT_THAT(*zip.listFilesWithRootFolder("a/b", nullptr), ElementsAre("c.txt", "d.txt"));
}

TEST_F(ZipArchiveTest, ErrorOutFormsReportTheCaseAsAnErrorValue) {
    ns::ErrorPtr error;
    EXPECT_EQ(ZipArchive::initWithZipFile(path("missing.zip"), &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "qvagentd.zipErrors");
    EXPECT_EQ(error->code(), 0);
    EXPECT_EQ(error->localizedDescription(), "The operation couldn’t be completed. (qvagentd.zipErrors error 0.)");

    auto zip = ZipArchive::initWithZipFile(archive({{entry("a.txt", "data")}}), &error);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->getFileDataWithFilename("a.txt", &error), bytesOf("data"));
    EXPECT_FALSE(zip->getFileDataWithFilename("b.txt", &error));
    EXPECT_EQ(error->code(), zipErrors::ZE_FileNotFound);
    // Still usable after a failure.
    EXPECT_EQ(zip->getFileData("a.txt"), bytesOf("data"));
}

TEST_F(ZipArchiveTest, DescriptionNamesTheCaseAndItsMessage) {
    zipErrors e(zipErrors::ZE_BadCRC, "Archive CRC does not match calculated CRC.");
    EXPECT_STREQ(e.what(), "ZE_BadCRC: Archive CRC does not match calculated CRC.");
}

// Every failure case, from archives damaged on purpose.
struct CorruptCase {
    const char* label;
    std::function<Bytes()> archive;
    const char* extract;  // null: the open must fail
    // The zipErrors case as a plain number, so renumbering the cases makes this table fail; the
    // error value's description shows that number.
    int64_t code;
    std::string message;
};

TEST_F(ZipArchiveTest, CorruptArchivesFailWithTheirOwnCase) {
    const std::string cdEnd = "Corrupt zip file. Could not find central directory end record.";
    // Returns a builder that applies the change to a fresh layout. The change is captured by copy,
    // since the parameter is gone by the time the builder runs.
    auto with = [](std::function<void(Layout&)> change) {
        return [change] {
            Layout layout{{entry("a.txt", std::string(5000, 'a') + "tail")}};
            change(layout);
            return build(layout);
        };
    };
    auto withEntry = [&](std::function<void(Entry&)> change) {
        return with([change](Layout& l) { change(l.entries[0]); });
    };
    // Changes finished bytes instead of layout fields, for damage at a known offset. The entry is
    // stored, so its text lies in the file as it is: b[30 + 5] is past the 30-byte local header
    // and the 5-byte name, the first s of the text. b[b.size() - 22 + 12] is the low byte of the
    // directory size in the end record.
    auto patched = [](std::function<void(Bytes&)> change) {
        return [change] {
            Bytes b = build({{entry("a.txt", "some stored text", 0)}});
            change(b);
            return b;
        };
    };
    // Holds the same content as the entry that with lays out. Its first 8 bytes are a valid
    // beginning without an end, and its length times 1032, about the most deflate can expand, plus
    // one is a size it can't reach.
    Bytes deflated = rawDeflate(bytesOf(std::string(5000, 'a') + "tail"));

    // Cases with a null extract have to fail in the constructor, the others in the read. The
    // signature in the comment is followed by \x01\x00, which reads as disk 1; being nearer the
    // end it is taken first, and the archive is refused without falling back to the real record.
    // Local header fields that disagree with the central ones give code 3. A stream that yields
    // more than declared is cut at the declared size and so fails as a CRC mismatch, code 11, not
    // as a failed decompression.
    const std::vector<CorruptCase> cases = {
        {"shorter than 69 bytes", [] { return Bytes(68, 0); }, nullptr, 1, cdEnd},
        {"empty archive of 22 bytes", [] { return build({}); }, nullptr, 1, cdEnd},
        {"no end record", [] { return Bytes(5000, 'z'); }, nullptr, 1, cdEnd},
        {"non-zero disk", with([](Layout& l) { l.disk = 1; }), nullptr, 1, cdEnd},
        {"directory on another disk", with([](Layout& l) { l.centralDirectoryDisk = 2; }), nullptr, 1, cdEnd},
        {"entry counts differ", with([](Layout& l) { l.totalEntries = 2; }), nullptr, 1, cdEnd},
        {"signature in the comment with bad fields",
         with([](Layout& l) { l.comment = std::string("\x50\x4b\x05\x06\x01\x00", 6) + std::string(30, ' '); }),
         nullptr, 1, cdEnd},
        {"central signature", withEntry([](Entry& e) { e.centralSignature = 0x02014b51; }), nullptr, 3,
         "validateUInt32(validateValue:)"},
        {"central disk start", withEntry([](Entry& e) { e.centralDiskStart = 1; }), nullptr, 3,
         "validateUInt16(validateValue:)"},
        {"directory past the end", with([](Layout& l) { l.centralDirectoryOffset = 0x7FFFFFFF; }), nullptr, 4,
         "Read of file data failed."},
        {"fewer entries counted than present",
         [] {
             Layout layout{{entry("a.txt", "one"), entry("b.txt", "two")}};
             // Both counts change together, because counts that differ from each other are already
             // refused with code 1. With one entry counted, the walk ends before b.txt while the
             // stated directory size still covers it.
             layout.entriesOnDisk = layout.totalEntries = 1;
             return build(layout);
         },
         nullptr, 3, "Corrupt zip file. The central directory does not end where its size says."},
        {"directory size beyond the entries", patched([](Bytes& b) { b[b.size() - 22 + 12] += 1; }), nullptr, 3,
         "Corrupt zip file. The central directory does not end where its size says."},
        {"more entries counted than present", with([](Layout& l) { l.entriesOnDisk = l.totalEntries = 2; }), nullptr, 3,
         "validateUInt32(validateValue:)"},
        {"name not UTF-8", withEntry([](Entry& e) { e.name = "bad\xC0\x80"; }), nullptr, 5, "Bad string format."},
        {"surrogate in name", withEntry([](Entry& e) { e.name = "\xED\xA0\x80"; }), nullptr, 5, "Bad string format."},
        {"empty name", withEntry([](Entry& e) { e.name = ""; }), nullptr, 6, "Bad filename."},
        {"local signature", withEntry([](Entry& e) { e.localSignature = 0x04034b55; }), "a.txt", 3,
         "validateUInt32(validateValue:)"},
        {"local method", withEntry([](Entry& e) { e.localMethod = 0; }), "a.txt", 3, "validateUInt16(validateValue:)"},
        {"data descriptor",
         withEntry([](Entry& e) { e.localCrc = e.localCompressedSize = e.localUncompressedSize = 0; }), "a.txt", 3,
         "validateUInt32(validateValue:)"},
        {"local size", withEntry([](Entry& e) { e.localUncompressedSize = 1; }), "a.txt", 3,
         "validateUInt32(validateValue:)"},
        {"local name", withEntry([](Entry& e) { e.localName = "b.txt"; }), "a.txt", 3,
         "validateString(validateValue:)"},
        {"local name not UTF-8", withEntry([](Entry& e) { e.localName = "a\xFF.txt"; }), "a.txt", 5,
         "Bad string format."},
        {"compressed size past the file",
         withEntry([](Entry& e) { e.compressedSize = e.localCompressedSize = 0xFFFFFFF0; }), "a.txt", 4,
         "Read of file data failed."},
        {"no entry", with([](Layout&) {}), "/b.txt", 7, "File b.txt not found in archive"},
        {"method 12", withEntry([](Entry& e) { e.method = 12; }), "a.txt", 8, "Decompression algorithm 12 unsupported"},
        {"stream ends early", withEntry([&](Entry& e) { e.payload = Bytes(deflated.begin(), deflated.begin() + 8); }),
         "a.txt", 9, "File decompression failed."},
        {"stream of garbage", withEntry([](Entry& e) { e.payload = Bytes(40, 0xFF); }), "a.txt", 9,
         "File decompression failed."},
        {"uncompressed size beyond deflate's ratio",
         withEntry([&](Entry& e) { e.uncompressedSize = static_cast<uint32_t>(deflated.size() * 1032 + 1); }), "a.txt",
         9, "File decompression failed."},
        {"4 GiB declared for a few bytes", withEntry([](Entry& e) { e.uncompressedSize = 0xFFFFFFFF; }), "a.txt", 9,
         "File decompression failed."},
        {"stored sizes differ",
         [] {
             Entry e = entry("a.txt", "stored", 0);
             // Stored data can't grow, so 6 bytes against a declared 0x7FFFFFFF are refused with
             // code 9, not as a CRC mismatch.
             e.uncompressedSize = 0x7FFFFFFF;
             return build({{e}});
         },
         "a.txt", 9, "File decompression failed."},
        {"stored bytes changed", patched([](Bytes& b) { b[30 + 5] ^= 1; }), "a.txt", 11,
         "Archive CRC does not match calculated CRC."},
        {"stream longer than declared", withEntry([](Entry& e) { e.uncompressedSize = 100; }), "a.txt", 11,
         "Archive CRC does not match calculated CRC."},
        {"CRC differs", withEntry([](Entry& e) { e.crc = 12345; }), "a.txt", 11,
         "Archive CRC does not match calculated CRC."},
    };
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = writeArchive("c.zip", c.archive());
        // When extract is null and the open succeeds, nothing is thrown and got stays empty, which
        // the ASSERT below reports. That ASSERT also ends the test, so the cases after a missed
        // failure don't run.
        auto got = failure([&] {
            ZipArchive zip(file);
            if (c.extract) zip.getFileData(c.extract);
        });
        ASSERT_TRUE(got) << c.label;
        EXPECT_EQ(got->first, c.code);
        EXPECT_EQ(got->second, c.message);
        if (c.extract) {  // the archive stays usable
            // This open is outside failure, so an exception from the constructor would fail the
            // test: the damage may show only in the read.
            ZipArchive zip(file);
            EXPECT_TRUE(failure([&] { zip.getFileData(c.extract); }));
            EXPECT_FALSE(zip.hasFile("nothing"));
        }
    }
    auto missing = failure([&] { ZipArchive zip(path("none.zip")); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->first, zipErrors::ZE_MissingFile);
    EXPECT_EQ(missing->second, "Zip file " + path("none.zip") + " could not be opened.");
    EXPECT_EQ(failure([&] { ZipArchive zip(root_); })->first, zipErrors::ZE_MissingFile);  // a folder
}

// A caller that compares the bytes with a digest of its own skips the CRC-32 alone: it gets the bytes the
// entry holds, and every other check still refuses what it refused.
TEST_F(ZipArchiveTest, WithoutTheCrcCheckOnlyTheCrcIsSkipped) {
    const std::string text = std::string(5000, 'a') + "tail";
    Entry deflatedWrongCrc = entry("a.txt", text);
    deflatedWrongCrc.crc = deflatedWrongCrc.localCrc = 12345;
    Entry storedWrongCrc = entry("b.txt", "some stored text", 0);
    storedWrongCrc.crc = storedWrongCrc.localCrc = 12345;
    Entry garbage = entry("c.txt", text);
    garbage.payload = Bytes(40, 0xFF);
    ZipArchive zip(archive({{deflatedWrongCrc, storedWrongCrc, garbage}}));

    // These unchecked reads come first, so the loop below also shows that false holds for its own
    // call and isn't remembered for the entry.
    EXPECT_EQ(zip.getFileData("a.txt", false), bytesOf(text));
    EXPECT_EQ(zip.getFileData("b.txt", false), bytesOf("some stored text"));
    for (const char* name : {"a.txt", "b.txt"}) {
        auto got = failure([&] { zip.getFileData(name); });
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->first, zipErrors::ZE_BadCRC) << name;
    }
    auto got = failure([&] { zip.getFileData("c.txt", false); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, zipErrors::ZE_DecompressionFailed);
}

// One archive object reads its entries through a buffer it keeps between reads: in any order, after a
// failed read and around an entry too large to keep, each read gives its own entry's bytes and no other's.
TEST_F(ZipArchiveTest, ReadsInAnyOrderGiveEachEntryItsOwnBytes) {
    const Bytes large = randomBytes((1 << 20) + 4096, 7);  // incompressible: over a MiB stored in the stream
    const Bytes medium = randomBytes(6000, 8);
    const std::string small(300, 's');
    Entry broken = entry("broken", std::string(5000, 'b'));
    broken.payload = Bytes(40, 0xFF);
    Entry largeEntry;
    largeEntry.name = "large";
    largeEntry.data = large;
    Entry mediumEntry;
    mediumEntry.name = "medium";
    mediumEntry.data = medium;
    ZipArchive zip(archive({{largeEntry, mediumEntry, entry("small", small), broken, entry("stored", "stored", 0)}}));

    // small comes right after large, and medium right after broken, so bytes left over from a
    // longer or a failed read would show up in the next one.
    for (const char* name : {"small", "medium", "large", "small", "broken", "medium", "stored", "large", "small"}) {
        SCOPED_TRACE(name);
        const std::string n(name);
        if (n == "broken") {
            EXPECT_EQ(failure([&] { zip.getFileData(name); })->first, zipErrors::ZE_DecompressionFailed);
        } else {
            const Bytes want = n == "large"    ? large
                               : n == "medium" ? medium
                               : n == "small"  ? bytesOf(small)
                                               : bytesOf("stored");
            EXPECT_EQ(zip.getFileData(name), want);
            // With the CRC check off, wrong bytes would come back instead of an exception, so here
            // the comparison alone has to catch them.
            EXPECT_EQ(zip.getFileData(name, false), want);
        }
    }
}

TEST_F(ZipArchiveTest, SignatureInTheCommentIsTakenOverTheRealOne) {
    // A well-formed end record hidden in the comment, nearer the end, wins: it counts no entries.
    Layout inner;
    // An archive without entries is just the 22-byte end record. As the comment it fills the last
    // 22 bytes of the file, behind the real record, which counts one entry.
    Bytes fake = build(inner);
    Layout layout{{entry("a.txt", "data")}};
    layout.comment = std::string(fake.begin(), fake.end());
    ZipArchive zip(archive(layout));
    EXPECT_THAT(zip.getEntryNames(), IsEmpty());
}

// Archives written by the standard tools.
class ZipToolArchiveTest : public ZipArchiveTest {
protected:
    void SetUp() override {
        ZipArchiveTest::SetUp();
        // The last name is split after \xBC because the b and e that follow are hex digits and
        // would be read as part of the escape. Its ü is in composed form.
        files_ = {{"readme.txt", bytesOf(std::string(10000, 'r') + "end")},
                  {"empty.txt", {}},
                  {"docs/guide.md", bytesOf("# Guide\n\nText text text.\n")},
                  {"docs/deep/data.bin", randomBytes(100000, 7)},
                  {"docs/\xC3\xBC"
                   "ber.txt",
                   bytesOf("umlaut")}};
        for (const auto& [name, data] : files_) writeFile(path("src/" + name), data);
        std::filesystem::create_directories(path("src/emptydir"));
    }
    void expectContents(ZipArchive& zip) {
        for (const auto& [name, data] : files_) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(zip.hasFile(name));
            EXPECT_EQ(zip.getFileData(name), data);
            EXPECT_EQ(zip.getFileSize(name), data.size());
        }
        EXPECT_TRUE(zip.hasFile("emptydir/"));
        EXPECT_THAT(zip.getFileData("emptydir/"), IsEmpty());
    }
    std::vector<std::pair<std::string, Bytes>> files_;
};

TEST_F(ZipToolArchiveTest, ZipToolDeflatedAndStored) {
    for (const char* level : {"-9", "-0"}) {
        SCOPED_TRACE(level);
        // zip updates an archive that already exists, so the file from the -9 round has to go for
        // the -0 round to start from nothing.
        std::filesystem::remove(path("z.zip"));
        ASSERT_EQ(run("cd " + quote(path("src")) + " && zip -q -r -X " + level + " " + quote(path("z.zip")) + " ."), 0);
        ZipArchive zip(path("z.zip"));
        expectContents(zip);
        EXPECT_THAT(zip.listFolders("docs"), ElementsAre("deep"));
    }
}

TEST_F(ZipToolArchiveTest, PythonZipfileStoredDeflatedAndDecomposedNames) {
    // z.write is called only for files, so the script writes each folder itself with a trailing
    // slash; without that emptydir/ would be missing. File names are stored decomposed, ü as u
    // followed by a combining mark. Mode 'w' replaces p.zip on the second round, so nothing is
    // removed in between. The method argument is zipfile's own number, 8 for deflated and 0 for
    // stored.
    const std::string script =
        "import sys, zipfile, os, unicodedata\n"
        "src, out, method = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
        "with zipfile.ZipFile(out, 'w', method) as z:\n"
        "    for base, dirs, files in os.walk(src):\n"
        "        for d in dirs:\n"
        "            rel = os.path.relpath(os.path.join(base, d), src)\n"
        "            z.writestr(zipfile.ZipInfo(rel + '/'), b'')\n"
        "        for f in files:\n"
        "            rel = os.path.relpath(os.path.join(base, f), src)\n"
        "            z.write(os.path.join(base, f), unicodedata.normalize('NFD', rel))\n";
    writeFile(path("make.py"), bytesOf(script));
    // The system's Python by its path: one found on PATH may be a version manager's shim, a second of CPU a start.
    for (const char* method : {"8", "0"}) {
        SCOPED_TRACE(method);
        ASSERT_EQ(run("/usr/bin/python3 " + quote(path("make.py")) + " " + quote(path("src")) + " " +
                      quote(path("p.zip")) + " " + method),
                  0);
        ZipArchive zip(path("p.zip"));
        expectContents(zip);  // asked in composed form, stored decomposed
        EXPECT_THAT(zip.listFiles("docs"), ElementsAre("guide.md",
                                                       "\xC3\xBC"
                                                       "ber.txt"));
    }
}

// Python's zipfile keeps 65,535 entries in the plain end record and moves to Zip64 records above that,
// leaving 0xFFFF in the plain record's count.
TEST_F(ZipArchiveTest, EntryCountsAtAndAboveTheSixteenBitLimit) {
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
        "    for i in range(int(sys.argv[2])):\n"
        "        z.writestr('%05x' % i, b'')\n";
    writeFile(path("many.py"), bytesOf(script));
    ASSERT_EQ(run("/usr/bin/python3 " + quote(path("many.py")) + " " + quote(path("max.zip")) + " 65535"), 0);
    // 65535 is itself 0xFFFF, the value that the larger archive leaves in its plain record, so the
    // count alone can't tell the two apart: this one has to open with all its entries, the other
    // has to be refused.
    ZipArchive atLimit(path("max.zip"));
    EXPECT_EQ(atLimit.getEntryNames().size(), 65535u);
    // i runs from 0 to 65534, which is 0fffe in five hex digits, so this is the last entry.
    EXPECT_TRUE(atLimit.hasFile("0fffe"));

    ASSERT_EQ(run("/usr/bin/python3 " + quote(path("many.py")) + " " + quote(path("more.zip")) + " 65537"), 0);
    auto got = failure([&] { ZipArchive zip(path("more.zip")); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, zipErrors::ZE_BadZipFile);
    EXPECT_EQ(got->second, "Zip64 archives are not supported.");
}

// Deflated entries share one decoder state: an entry cut short, or one longer than it declares, leaves it
// in the middle of a stream, and the next entry still decodes from its own first byte.
TEST_F(ZipArchiveTest, EachDeflatedEntryDecodesAfreshAfterOneThatStoppedMidStream) {
    // Words followed by changing numbers compress well without collapsing into one repeat: alpha0
    // alpha919 alpha838 and so on, since 7919 % 1000 is 919 and 15838 % 1000 is 838. The different
    // words keep the entries' bytes apart. The last word may run past n.
    auto text = [](const char* word, size_t n) {
        std::string s;
        for (size_t i = 0; s.size() < n; ++i) s += std::string(word) + std::to_string(i * 7919 % 1000) + ' ';
        return s;
    };
    const std::string first = text("alpha", 20000), second = text("beta", 12000), third = text("gamma", 9000);
    Entry truncated = entry("truncated", text("delta", 15000));
    const Bytes full = rawDeflate(truncated.data);
    truncated.payload = Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
    Entry overlong = entry("overlong", third);
    // Reading stops at 100 bytes, so the CRC is taken over a part of the text and doesn't match
    // the one for all of it; without the check those 100 bytes are the result.
    overlong.uncompressedSize = 100;
    ZipArchive zip(archive({{entry("first", first), truncated, overlong, entry("second", second)}}));

    // Each of the two entries that stop early is followed once by first and once by second, so a
    // leftover decoder state would spoil an intact entry.
    for (const char* name : {"truncated", "first", "overlong", "second", "overlong", "first", "truncated", "second"}) {
        SCOPED_TRACE(name);
        const std::string n(name);
        if (n == "truncated") {
            EXPECT_EQ(failure([&] { zip.getFileData(name); })->first, zipErrors::ZE_DecompressionFailed);
        } else if (n == "overlong") {
            EXPECT_EQ(failure([&] { zip.getFileData(name); })->first, zipErrors::ZE_BadCRC);
            EXPECT_EQ(zip.getFileData(name, false), bytesOf(third.substr(0, 100)));
        } else {
            EXPECT_EQ(zip.getFileData(name), bytesOf(n == "first" ? first : second));
        }
    }
}

// The sliced read gives exactly getFileData's bytes and verdicts: a stored entry across several slices
// (with a short last one), a deflated one, an empty one, a bad CRC found only after the last slice, and a
// missing name before any slice.
TEST_F(ZipArchiveTest, SlicedReadsGiveTheWholeReadsBytesAndVerdicts) {
    Entry stored;
    stored.name = "big";
    // 2109497 bytes: in steps of 1 MiB that is two full slices and one of 12345 bytes, the three
    // that count is compared with below.
    stored.data = randomBytes(2 * 1024 * 1024 + 12345, 7);
    stored.method = 0;
    Entry storedWrongCrc = stored;
    storedWrongCrc.name = "bad";
    storedWrongCrc.crc = storedWrongCrc.localCrc = 12345;
    const std::string text(300000, 'y');
    ZipArchive zip(archive({{stored, entry("text", text), entry("empty", "", 0), storedWrongCrc}}));

    // Joins the slices for comparison with the whole data. An empty slice is reported as an error,
    // so for the empty entry the sink must not be called at all.
    const auto sliced = [&](const std::string& name, bool checkCrc, size_t* slices = nullptr) {
        Bytes out;
        zip.readFileData(name, checkCrc, [&](const uint8_t* bytes, size_t size) {
            EXPECT_GT(size, 0u);
            out.insert(out.end(), bytes, bytes + size);
            if (slices) ++*slices;
        });
        return out;
    };
    size_t count = 0;
    EXPECT_EQ(sliced("big", true, &count), stored.data);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(sliced("/text", true), bytesOf(text));
    EXPECT_THAT(sliced("empty", true), IsEmpty());
    EXPECT_EQ(sliced("bad", false), stored.data);
    // A read after a failed one starts from its own entry.
    for (const char* name : {"bad", "nothing"}) {
        const auto got = failure([&] { sliced(name, true); });
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->first, std::string(name) == "bad" ? zipErrors::ZE_BadCRC : zipErrors::ZE_FileNotFound);
        EXPECT_EQ(sliced("big", true), stored.data);
    }
    // What the sink throws stops the read and passes on.
    EXPECT_THROW(zip.readFileData("big", true, [](const uint8_t*, size_t) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    // The exception left the read above in the middle of this same entry, so a position kept from
    // it would show here.
    EXPECT_EQ(zip.getFileData("big"), stored.data);
}
