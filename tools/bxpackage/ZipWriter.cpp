/*
 * Produces zip archives in two ways that share the same record builders: BuildZip and WriteZip
 * assemble everything in memory, while ZipStreamWriter sends entries to the file as they arrive.
 * In both, appendEntry emits an entry's local header and queues its central directory record, and
 * appendEnd closes the archive after the queued records. The offsets passed along must match the
 * bytes already written, because readers find entries through the central directory. Output goes
 * through an AtomicFile, which puts the archive in place on commit.
 */
#include "tools/bxpackage/ZipWriter.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Frameworks/Foundation/AtomicFile.h"

namespace bxpackage {
namespace {

// Zip fields are little-endian, so the low byte goes first: 0x0800 is written as 00 08.
void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

Bytes rawDeflate(const Bytes& data) {
    z_stream s{};
    // Negative window bits select raw deflate without zlib's header and checksum, which is the
    // form a zip entry holds.
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound leaves room for the worst case, so a single Z_FINISH call can complete the
    // stream and any status but Z_STREAM_END is an error.
    Bytes out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace

namespace {

// One entry's local header and (unless `headerOnly`) its data into `out`, its central record into `central`.
void appendEntry(Bytes& out, Bytes& central, uint64_t offset, const std::string& name, const uint8_t* data, size_t size,
                 bool store, bool headerOnly = false) {
    // Sizes and offsets go into 32-bit fields and the name length into a 16-bit one; this writer
    // emits no zip64 records for larger values.
    if (size > 0xFFFFFFF0u || name.size() > 0xFFFF) throw std::runtime_error("zip entry too large");
    if (offset > 0xFFFFFFF0u) throw std::runtime_error("zip archive too large");
    const Bytes deflated = store ? Bytes() : rawDeflate(Bytes(data, data + size));
    const uint8_t* payload = store ? data : deflated.data();
    const size_t payloadSize = store ? size : deflated.size();
    const uint16_t method = store ? 0 : 8;
    // The checksum covers the original bytes, not the deflated ones.
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // names are UTF-8
    put16(out, method);
    put16(out, 0);
    // The time is zero and the date is fixed at 1 January 1980: year 0, month 1 shifted left by 5,
    // day 1, which makes 0x21. The clock therefore does not affect the archive's bytes.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(payloadSize));
    put32(out, static_cast<uint32_t>(size));
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    if (payloadSize && !headerOnly) out.insert(out.end(), payload, payload + payloadSize);

    // The central record repeats the method, checksum, sizes and name of the local header, so a
    // change to one must be made to the other.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(payloadSize));
    put32(central, static_cast<uint32_t>(size));
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    // Points at the start of this entry's local header, counted from the start of the archive.
    put32(central, static_cast<uint32_t>(offset));
    central.insert(central.end(), name.begin(), name.end());
}

void appendEnd(Bytes& out, size_t count, size_t centralSize, uint64_t centralOffset) {
    if (centralOffset > 0xFFFFFFF0u) throw std::runtime_error("zip archive too large");
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive, which are the same in a
    // single-file archive.
    put16(out, static_cast<uint32_t>(count));
    put16(out, static_cast<uint32_t>(count));
    put32(out, static_cast<uint32_t>(centralSize));
    put32(out, static_cast<uint32_t>(centralOffset));
    put16(out, 0);
}

}  // namespace

Bytes BuildZip(const std::vector<ZipEntry>& entries) {
    Bytes out;
    Bytes central;
    if (entries.size() > 0xFFFF) throw std::runtime_error("too many zip entries");
    for (const ZipEntry& e : entries)
        appendEntry(out, central, out.size(), e.name, e.data.data(), e.data.size(), e.store);
    // Taken before the central directory is appended, as this is where the directory starts.
    const uint64_t centralOffset = out.size();
    out.insert(out.end(), central.begin(), central.end());
    appendEnd(out, entries.size(), central.size(), centralOffset);
    return out;
}

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    // Built before the file is created, so an entry that is too large fails without touching the
    // disk.
    const Bytes bytes = BuildZip(entries);
    auto file = ns::AtomicFile::create(path, 0644);
    if (!file) throw std::runtime_error("cannot create a file beside " + path + ": " + std::strerror(errno));
    if (!file->write(bytes.data(), bytes.size()) || !file->commit())
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace bxpackage

namespace bxpackage {

ZipStreamWriter::ZipStreamWriter(const std::string& path) : path_(path), file_(ns::AtomicFile::create(path, 0644)) {
    if (!file_) throw std::runtime_error("cannot create a file beside " + path + ": " + std::strerror(errno));
}

void ZipStreamWriter::add(const std::string& name, const uint8_t* data, size_t size, bool store) {
    if (!file_) throw std::runtime_error("the archive " + path_ + " is already written");
    if (++count_ > 0xFFFF) throw std::runtime_error("too many zip entries");
    Bytes header;
    // Stored data is written from the caller's bytes after its header, without a copy.
    appendEntry(header, central_, offset_, name, data, size, store, store);
    // The second slice carries stored data. Deflated data is already inside header, so just one
    // slice is written then, as for an empty stored entry.
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t*>(data), store ? size : 0}};
    if (!file_->write(parts, store && size ? 2 : 1))
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    // Advances by what reached the file. A stored 10-byte entry named "a" adds 30 + 1 header bytes
    // and 10 data bytes, so the next entry starts 41 bytes later.
    offset_ += header.size() + (store ? size : 0);
}

void ZipStreamWriter::commit() {
    if (!file_) throw std::runtime_error("the archive " + path_ + " is already written");
    // A copy, so that central_.size() below still gives the directory's size without the end
    // record.
    Bytes end = central_;
    appendEnd(end, count_, central_.size(), offset_);
    if (!file_->write(end.data(), end.size()) || !file_->commit())
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    // An empty file_ marks the archive as finished, which makes later add and commit calls throw.
    file_.reset();
}

}  // namespace bxpackage
