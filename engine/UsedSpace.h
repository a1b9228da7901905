// What of a volume its file systems use: the partition table with its own areas and the
// gaps, and within each partition (or the volume itself) the blocks a recognised file
// system (ext2/3/4, NTFS, FAT12/16/32, exFAT) has in use. Everything the readers do not
// vouch for is held whole: tables, gaps, boot areas, unknown contents, and a file system
// that is mounted, was not cleanly unmounted, or whose counts disagree with its bitmaps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Outcome.h"

namespace sw {

struct UsedSpace {
    // The byte ranges to copy, in order, each widened to whole 4 KiB: everything but the
    // free blocks of the file systems that were read.
    std::vector<ByteRange> held;
    int64_t heldBytes = 0;
    // The free ranges exactly as the file systems' allocation gives them (in order,
    // apart), for a reader that keeps out of them at a finer grain than 4 KiB (a rescue).
    std::vector<ByteRange> free;
    // One line per area, what it is and how much of it is held, with the reason where an
    // area is held whole: "partition 2 (bytes 1048576 to ...): ext4, 12 MiB of 64 MiB in use".
    std::vector<std::string> areas;
    // A read of the structures failed (the volume's own bad sectors): what they describe
    // was held whole, and an order of reading drawn from them would be a guess.
    bool readFailed = false;
    std::string failure;  // the first read that failed
    // The look was stopped (stop said so): held and areas say nothing of the volume.
    bool stopped = false;
};

// Whether this build reads file systems' allocation; why says when it does not.
bool UsedSpaceAvailable(std::string* why = nullptr);

// Reads length bytes of the volume at offset into dst (any offset and length), all of
// them or an error.
using VolumeRead = std::function<vs::SysError(int64_t offset, char* dst, size_t length)>;

// Asked before every read of the structures (and in the loops over them): true stops
// the look at once, every read failing from then on, and its result says it was stopped.
// Empty: it never stops.
using StopCheck = std::function<bool()>;

// Reads the allocation of the volume open on h (volumeBytes long; name for messages).
// mounted: the volume or one of its partitions is mounted, so its free space may change
// while it is read: everything is then held. A layout whose probes disagree (a partition
// table and a file system both at the volume's start, two file systems' signatures in
// one area, partitions that overlap or run past the table's bounds) or an invalid table
// is held whole, and says why. An error only where the volume cannot be read at all; an
// area whose structures cannot be read is held whole and says why.
vs::SysError FindUsedSpace(const vs::Handle& h, int64_t volumeBytes, const std::string& name, bool mounted,
                           UsedSpace& out, const StopCheck& stop = {});

// The same through read, for a caller that decides where each byte comes from: a rescue
// keeps what the structures' reads take from a failing volume, and takes from its image
// what an earlier run already read.
vs::SysError FindUsedSpace(const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes,
                           const std::string& name, bool mounted, UsedSpace& out, const StopCheck& stop = {});

struct Damage {
    std::vector<DamagedPiece> pieces;  // in the volume's order; every bad byte in one of them
    std::vector<std::string> notes;    // what could not be read or told
    bool stopped = false;              // the naming was stopped (stop said so): pieces are partial
};

// Names what each bad range (in order, apart) hit, reading the volume's partition table
// and file systems' structures through read, after a pass. The ranges unread (in
// order; the bad ones among them, and what a rescue has not read yet) read as zeros and
// are never asked of read: naming costs a failing volume no read of them.
// A layout whose probes disagree, or an invalid table, is not named from: its bad ranges
// stay unnamed and a note says why.
vs::SysError NameDamage(const VolumeRead& read, unsigned sectorBytes, int64_t volumeBytes, const std::string& name,
                        const std::vector<ByteRange>& bad, const std::vector<ByteRange>& unread, Damage& out,
                        const StopCheck& stop = {});

// The same for the volume or raw image at path, volumeBytes long.
vs::SysError NameDamageIn(const std::string& path, int64_t volumeBytes, const std::vector<ByteRange>& bad,
                          const std::vector<ByteRange>& unread, Damage& out, const StopCheck& stop = {});

// The total length of ranges.
int64_t RangesBytes(const std::vector<ByteRange>& ranges);

// The record kept beside an image that holds only a volume's used space: which byte
// ranges of the image hold the volume's data (the rest reads as zeros), the image's
// length, and the XXH3-128 of the held bytes in order, which ties the record to the image.
// A few pieces of the held bytes, each with its own XXH3-128, tie it to its image before
// anything is written: reading them costs little, where the checksum of every held byte
// is known only once all of them are read. The record ends with the XXH3-128 of every
// line before its last, so that one cut short, emptied or edited is told from a whole one.
struct HeldPiece {
    int64_t at = 0;  // where it starts in the held bytes in order (not in the image)
    int64_t length = 0;
    std::string xxh128;
    bool operator==(const HeldPiece&) const = default;
};

struct HeldRecord {
    int64_t length = 0;
    std::string xxh128;
    std::vector<ByteRange> held;
    std::vector<HeldPiece> pieces;
    // The record has its own checksum, and it matched. A record of an earlier version
    // has none, nor any pieces: only its form and its length can be checked before use.
    bool sealed = false;
};

// The pieces a record takes of the held bytes (their checksums empty), 64 KiB each: the
// first; spread (an image read at any offset at no cost, a raw one), three more spread
// evenly over the rest, the last at the end; otherwise (an image decoded from its start)
// those that start at the first held byte from 1, 4 and 16 MiB of the image on, where
// they lie within its first kCheapPieceEnd bytes (a disk's first partition, not only
// its table).
constexpr int64_t kCheapPieceEnd = 32 << 20;
std::vector<HeldPiece> HeldPiecePlaces(const std::vector<ByteRange>& held, bool spread);

// The byte ranges of the image that [at, at + length) of the held bytes in order lie in.
std::vector<ByteRange> HeldBytesInImage(const std::vector<ByteRange>& held, int64_t at, int64_t length);

// "IMAGE.used".
std::string HeldRecordName(const std::string& image);
std::string FormatHeldRecord(const HeldRecord& r);
// False, with why, for a text that is not a whole, well-formed record: empty, cut short,
// not matching its own checksum, ranges out of order, overlapping or beyond the length,
// pieces beyond the held bytes.
bool ParseHeldRecord(const std::string& text, HeldRecord& r, std::string& why);

}  // namespace sw
