/*
 * Turns byte-range requests into the whole-sector requests that direct I/O takes. ReadCovering
 * widens a read to sector boundaries and hands back only the asked bytes; WriteCovering writes the
 * whole sectors, then merges a short tail into its last sector. WriteFindingFailure builds on
 * WriteCovering, repeating a failed write in smaller requests to find where it stops.
 */
#include "AlignedIo.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sw {

AlignedBuffer::AlignedBuffer(size_t n, Fill fill) : size(n), data(static_cast<char*>(vs::AllocateAligned(n))) {
    if (!data) throw std::bad_alloc();
    if (fill == Fill::Zeros) std::memset(data, 0, n);
}

AlignedBuffer::~AlignedBuffer() { vs::FreeAligned(data); }

vs::SysError ReadCovering(const vs::Handle& h, char* dst, size_t dstCapacity, int64_t offset, size_t length,
                          char* bounce, size_t& got) {
    const int64_t ss = h.SectorSize();
    // With 512-byte sectors, offset 700 and length 1000 give a0 = 512, a1 = 2048, and 188 bytes of
    // head to drop.
    const int64_t a0 = offset / ss * ss;
    const int64_t a1 = (offset + static_cast<int64_t>(length) + ss - 1) / ss * ss;
    const size_t span = static_cast<size_t>(a1 - a0);
    size_t read = 0;
    // The whole span lands in dst, possibly past length, so span is what must fit.
    if (a0 == offset && span <= dstCapacity) {
        vs::SysError e = vs::ReadAt(h, dst, span, a0, read);
        got = std::min(read, length);
        return e;
    }
    vs::SysError e = vs::ReadAt(h, bounce, span, a0, read);
    const size_t head = static_cast<size_t>(offset - a0);
    // A short read may end inside the head; the test keeps the unsigned subtraction from wrapping.
    got = read > head ? std::min(read - head, length) : 0;
    if (dst && got) std::memcpy(dst, bounce + head, got);
    return e;
}

vs::SysError WriteCovering(const vs::Handle& h, const char* src, int64_t offset, size_t length, size_t& done) {
    done = 0;
    const size_t ss = h.SectorSize();
    const size_t whole = length / ss * ss;
    if (whole) {
        if (vs::SysError e = vs::WriteAt(h, src, whole, offset, done)) return e;
    }
    if (whole == length) return {};
    // Zero-filled, so a read back that comes up short without an error leaves zeros after the
    // tail.
    AlignedBuffer sector(ss);
    const int64_t at = offset + static_cast<int64_t>(whole);
    size_t got = 0;
    if (vs::SysError e = vs::ReadAt(h, sector.data, sector.size, at, got)) return e;
    std::memcpy(sector.data, src + whole, length - whole);
    size_t wrote = 0;
    vs::SysError e = vs::WriteAt(h, sector.data, sector.size, at, wrote);
    // The sector write also counts the merged bytes, which are not the caller's.
    done = whole + std::min(wrote, length - whole);
    return e;
}

vs::SysError WriteFindingFailure(const vs::Handle& h, const char* src, int64_t offset, size_t length,
                                 size_t unit, size_t& done) {
    if (!WriteCovering(h, src, offset, length, done)) return {};
    // The failed request may have changed bytes past the error too, so nothing after
    // its start is counted: write again in pieces, and a piece that fails sector by
    // sector, up to the first sector that does not take its bytes.
    const size_t sector = std::max<size_t>(h.SectorSize(), 512);
    done = 0;
    while (done < length) {
        // A unit of zero would never advance done; a multiple of the sector size keeps each piece
        // on a boundary.
        const size_t n = std::min(unit, length - done);
        size_t wrote = 0;
        if (!WriteCovering(h, src + done, offset + static_cast<int64_t>(done), n, wrote)) {
            done += n;
            continue;
        }
        // Starts at the piece's own beginning, ignoring what its failed write reported.
        for (size_t end = done + n; done < end;) {
            const size_t m = std::min(sector, end - done);
            vs::SysError e = WriteCovering(h, src + done, offset + static_cast<int64_t>(done), m, wrote);
            if (e) {
                done += std::min(wrote, m);
                return e;
            }
            done += m;
        }
    }
    return {};  // every byte went through when written again
}

}  // namespace sw
