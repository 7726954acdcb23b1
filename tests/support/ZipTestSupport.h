/*
 * Builds zip archives in memory from plain descriptions and puts them in a per-test folder, so
 * that a reader can be tried on valid input and on input with one chosen lie. An Entry or Layout
 * carries the values to write, and build turns them into bytes, deriving from the data whatever
 * was not overridden. The fixture's writeArchive then saves those bytes under its temporary folder
 * and hands back the path. Going the other way, readFile and rawInflate bring bytes back for
 * comparison, and quote prepares such paths for a command line given to run.
 */
#pragma once
// Test helpers: a temporary folder per test, archives written field by field (so that every field can be
// made wrong), raw DEFLATE and inflate through zlib, and running the zip tools.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>
#include "tests/support/TempDir.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Child.h"

namespace ziptest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The running CRC starts at 0, as zlib expects for a first block, so empty data gives 0.
inline uint32_t crcOf(const Bytes& data) {
    return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// Negative window bits make zlib leave out its own header and checksum, which is the form a zip
// entry holds. The buffer is sized from deflateBound so that a single Z_FINISH call can complete
// the stream; total_out then trims the unused end.
inline Bytes rawDeflate(const Bytes& data, int level = Z_BEST_COMPRESSION) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Inflates a raw DEFLATE stream; nullopt unless it is exactly one complete stream (nothing after it).
inline std::optional<Bytes> rawInflate(const Bytes& data) {
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return std::nullopt;
    Bytes out;
    Bytes chunk(65536);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    // Z_OK means more may follow. Input cut short ends the loop too: once a call can make no
    // progress, zlib returns Z_BUF_ERROR, and the check below turns that into nullopt.
    while (status == Z_OK) {
        s.next_out = chunk.data();
        s.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&s, Z_NO_FLUSH);
        // next_out stands just past the last byte written, so only the filled part of the chunk is
        // copied.
        out.insert(out.end(), chunk.data(), s.next_out);
    }
    inflateEnd(&s);
    if (status != Z_STREAM_END || s.avail_in != 0) return std::nullopt;
    return out;
}

// One entry; every field left empty is filled in from the data.
struct Entry {
    std::string name;
    Bytes data;
    uint16_t method = 8;
    std::optional<Bytes> payload;  // the stored bytes, when not the encoding of data
    // These overrides reach both the local and the central header; the local ones below win in the
    // local header alone. With crc = 1 and localCrc = 2, the local header says 2 and the central
    // one 1.
    std::optional<uint32_t> crc, compressedSize, uncompressedSize;
    std::optional<uint16_t> localMethod;
    std::optional<uint32_t> localCrc, localCompressedSize, localUncompressedSize, localSignature;
    std::optional<std::string> localName;
    std::optional<uint32_t> centralSignature;
    uint16_t centralDiskStart = 0;
    // The extra and comment lengths are honest: build writes that many filler bytes, so the
    // records after them stay where a reader expects them.
    uint16_t localExtraLength = 0;
    uint16_t centralExtraLength = 0;
    uint16_t centralCommentLength = 0;
};

struct Layout {
    Layout() = default;
    // Not explicit, so a list of entries can be passed straight to build.
    Layout(std::vector<Entry> list) : entries(std::move(list)) {}
    std::vector<Entry> entries;
    uint16_t disk = 0;
    uint16_t centralDirectoryDisk = 0;
    std::optional<uint16_t> entriesOnDisk, totalEntries;
    std::optional<uint32_t> centralDirectoryOffset;
    std::string comment;
};

// Writes the low 16 bits, low byte first, and drops the rest: 0x1234 becomes 34 12.
inline void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Lays out the local records, then the central directory, then the end record. Overridden values
// change only what the headers say; the bytes themselves and the recorded offsets follow the real
// layout.
inline Bytes build(const Layout& layout) {
    Bytes out;
    std::vector<uint32_t> offsets;
    std::vector<Bytes> payloads;
    for (const Entry& e : layout.entries) {
        // Only method 8 is compressed here. Another method number labels the data's plain bytes,
        // unless payload supplies the encoded form.
        Bytes payload = e.payload ? *e.payload : (e.method == 8 ? rawDeflate(e.data) : e.data);
        uint32_t crc = e.crc.value_or(crcOf(e.data));
        uint32_t csize = e.compressedSize.value_or(static_cast<uint32_t>(payload.size()));
        uint32_t usize = e.uncompressedSize.value_or(static_cast<uint32_t>(e.data.size()));
        std::string localName = e.localName.value_or(e.name);
        // Taken before the record's first byte is added, since the central entry must point at the
        // start of the local header.
        offsets.push_back(static_cast<uint32_t>(out.size()));
        put32(out, e.localSignature.value_or(0x04034b50));
        put16(out, 20);
        put16(out, 0);
        put16(out, e.localMethod.value_or(e.method));
        put16(out, 0);
        put16(out, 0);
        put32(out, e.localCrc.value_or(crc));
        put32(out, e.localCompressedSize.value_or(csize));
        put32(out, e.localUncompressedSize.value_or(usize));
        // Measured on the local name, so a localName of another length still leaves a local header
        // that parses.
        put16(out, static_cast<uint32_t>(localName.size()));
        put16(out, e.localExtraLength);
        out.insert(out.end(), localName.begin(), localName.end());
        out.insert(out.end(), e.localExtraLength, 0xEE);
        out.insert(out.end(), payload.begin(), payload.end());
        // Kept for the central pass, which needs the payload's size and would otherwise have to
        // compress again.
        payloads.push_back(std::move(payload));
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    for (size_t i = 0; i < layout.entries.size(); ++i) {
        const Entry& e = layout.entries[i];
        put32(out, e.centralSignature.value_or(0x02014b50));
        put16(out, 20);
        put16(out, 20);
        put16(out, 0);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0);
        put32(out, e.crc.value_or(crcOf(e.data)));
        put32(out, e.compressedSize.value_or(static_cast<uint32_t>(payloads[i].size())));
        put32(out, e.uncompressedSize.value_or(static_cast<uint32_t>(e.data.size())));
        put16(out, static_cast<uint32_t>(e.name.size()));
        put16(out, e.centralExtraLength);
        put16(out, e.centralCommentLength);
        put16(out, e.centralDiskStart);
        put16(out, 0);
        put32(out, 0);
        put32(out, offsets[i]);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), static_cast<size_t>(e.centralExtraLength) + e.centralCommentLength, 0xCC);
    }
    // Must be computed before the end record is appended, or that record's bytes would count as
    // directory.
    const uint32_t centralSize = static_cast<uint32_t>(out.size()) - centralOffset;
    const uint16_t count = static_cast<uint16_t>(layout.entries.size());
    put32(out, 0x06054b50);
    put16(out, layout.disk);
    put16(out, layout.centralDirectoryDisk);
    put16(out, layout.entriesOnDisk.value_or(count));
    put16(out, layout.totalEntries.value_or(count));
    put32(out, centralSize);
    put32(out, layout.centralDirectoryOffset.value_or(centralOffset));
    put16(out, static_cast<uint32_t>(layout.comment.size()));
    out.insert(out.end(), layout.comment.begin(), layout.comment.end());
    return out;
}

inline void writeFile(const std::string& path, const Bytes& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives empty bytes, just as an empty file does.
inline Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command line built by the test from fixed texts and temporary paths.
inline int run(const std::string& command) { return bxtest::shell(command); }

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
inline std::string quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TempFolderTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    std::string writeArchive(const std::string& name, const Bytes& data) {
        writeFile(path(name), data);
        return path(name);
    }

    // Must stay declared before root_, which is initialised from it.
    bxtest::TempDir temp_{"zip_test"};
    std::string root_ = temp_.path().string();
};

}  // namespace ziptest
