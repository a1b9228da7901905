// Aligned I/O on the volume seam: buffers that direct I/O accepts, and reads and writes
// of byte ranges on handles whose requests must be whole sectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VolumeServices.h"

namespace sw {

// A buffer aligned for direct I/O, zero-filled unless it is always written before it is
// read (a chunk buffer: zeroing megabytes up front only delays the first read); throws
// std::bad_alloc when it cannot be had.
struct AlignedBuffer {
    enum class Fill { Zeros, None };
    explicit AlignedBuffer(size_t n, Fill fill = Fill::Zeros);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    size_t size;
    char* data;
};

// Reads [offset, offset + length) through the covering sector-aligned range. Reads
// straight into dst when the covering range starts at offset and fits in dstCapacity;
// otherwise through bounce (at least length plus two sectors) and copies into dst when
// there is one. got counts the bytes of the asked range that were read.
vs::SysError ReadCovering(const vs::Handle& h, char* dst, size_t dstCapacity, int64_t offset, size_t length,
                          char* bounce, size_t& got);

// Writes length bytes at offset (a sector boundary). A tail shorter than a sector is
// merged into the sector read back from the target. On failure, done counts the bytes
// from offset on that were written.
vs::SysError WriteCovering(const vs::Handle& h, const char* src, int64_t offset, size_t length, size_t& done);

// Writes length bytes at offset and, when that fails, finds how far writing really
// got: the range is written again in pieces of unit bytes (a whole number of blocks and
// sectors), then the failing piece sector by sector. done counts the bytes from offset
// on that are on the target; the error is the one at offset + done.
vs::SysError WriteFindingFailure(const vs::Handle& h, const char* src, int64_t offset, size_t length,
                                 size_t unit, size_t& done);

}  // namespace sw
