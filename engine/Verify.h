// Reading back what a pass wrote, and comparing an image with a volume or with its
// checksum file. Reads go through direct I/O, so what is compared is what the storage
// holds, not what the page cache remembers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BlockWalk.h"
#include "ImageFormat.h"

namespace sw {

// Reads length bytes at offset of some data into dst (an image's data, a volume's bytes).
using RangeReader = std::function<vs::SysError(int64_t offset, size_t length, char* dst)>;

// The data of an image (raw or compressed; a compressed one is decoded from its start up
// to offset), read with direct I/O.
RangeReader ImageReader(const std::string& path, Codec codec);
// The bytes of a volume with the given ranges read as zeros (a create's unreadable
// sectors, which are zeros in its image).
RangeReader VolumeReader(const std::string& drive, std::vector<ByteRange> zeros);

// Reads back the length bytes a pass wrote into path (an image of the given kind, or a
// volume) and compares them with the pass's checksums. On a match o.verified is set; a
// difference fails o at `step`, naming the first differing byte ranges: a differing
// segment is narrowed down to its bytes by reading `reference` (what should be there)
// where reference still matches the pass's checksum of that segment. writtenTo: what
// the pass wrote to, as it was open; what path opens now must be that very file or device,
// or nothing is read back and o fails. held: a raw target that took only its first held
// bytes of the length, everything beyond its end having been zeros (a volume smaller than
// the others of the pass): those are read back, and the rest is checked as zeros.
// ranges: the byte ranges the pass read and wrote, where it read only some (the used
// space); only those are read back.
void VerifyWritten(const std::string& path, Codec codec, int64_t length, const PassChecksums& expected,
                   int64_t blockBytes, ProgressProc onProgress, PassControl* control, Step step,
                   const RangeReader& reference, const vs::Identity& writtenTo, Outcome& o, int64_t held = -1,
                   const std::vector<ByteRange>& ranges = {});

// Compares an image with a volume, writing nothing: Completed when the volume holds the
// image's bytes from its start (bytes of the image beyond the volume's end must be
// zero), Differs with the differing ranges, Failed when either cannot be read. An image
// of the used space only (its record beside it, HeldRecordName) is compared over the
// ranges it holds, and those must still have the checksum the record gives.
Outcome CompareImage(const std::string& imageFile, const std::string& drive, ProgressProc onProgress,
                     int blockBytes, PassControl* control = nullptr);

// Checks an image against its checksum file (SidecarName): Completed when the SHA-256 of
// the file matches, Differs when not, Failed when the image cannot be read (or, being
// compressed, does not decode whole), Refused when it has no checksum file.
Outcome CheckImageSidecar(const std::string& imageFile, ProgressProc onProgress, int blockBytes,
                          PassControl* control = nullptr);

// The record of the ranges an image of the used space holds (HeldRecordName), where
// there is one beside it: recorded says whether there is. False after failing o at
// ReadRecord, naming the record, what is wrong and what to do: a record that is
// unreadable, cut short, emptied, does not match its own checksum, is malformed, is of
// another length than the image's (length; -1 where its format does not record one), or
// whose pieces the image does not hold (another image's record). All of this is checked
// before anything is written. A record of an earlier version (no checksum of its own, no
// pieces) is read with the checks left, and a note says so. data: where the image's
// data is, when not at imageFile (a rescue's temporary file).
struct HeldRecord;
bool ReadHeldRecord(const std::string& imageFile, int64_t length, HeldRecord& record, bool& recorded, Outcome& o,
                    const std::string& data = {});

// Fills in the XXH3-128 of each piece of the held bytes (HeldPiecePlaces), read off the
// image at path (of that kind; a compressed one is decoded from its start as far as the
// piece lies).
struct HeldPiece;
vs::SysError ReadHeldPieces(const std::string& path, Codec codec, const std::vector<ByteRange>& held,
                            std::vector<HeldPiece>& pieces);

// Adds the byte ranges where a and b differ, offset by `at`, to ranges (merged with the
// last one where they touch); counts the differing bytes into total.
void AddDifferences(const char* a, const char* b, size_t length, int64_t at, std::vector<ByteRange>& ranges,
                    int64_t& total);

}  // namespace sw
