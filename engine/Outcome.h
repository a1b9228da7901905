// The ground floor of the engine: what a pass reports (its outcome, the step it was at,
// the rule that refused it) and the helpers that record and word it, shared by every
// room above. It includes nothing of the engine but the volume seam and the map's types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RescueMap.h"
#include "VolumeServices.h"

namespace sw {

// Differs: a verify that read everything found the image and the volume (or the image
// and its checksum file) different.
enum class PassResult { Completed, CompletedWithBadBlocks, Refused, Failed, Cancelled, Differs };

// "completed", "completed_with_bad_blocks", "refused", "failed", "cancelled", "different".
const char* PassResultName(PassResult r);

// What a pass was doing when it failed or was refused.
enum class Step {
    None,
    Start,
    CheckVolume,
    CheckImage,
    CheckTarget,
    OpenVolume,
    SizeVolume,
    CreateImage,
    OpenImage,
    ReadVolume,
    ReadImage,
    WriteImage,
    WriteVolume,
    FlushImage,
    FlushVolume,
    CloseImage,
    CloseVolume,
    NameImage,
    SaveMap,
    AllocateBuffers,
    VerifyImage,    // reading a written image back
    VerifyVolume,   // reading a restored volume back
    WriteSidecar,   // the image's checksum file
    ReadSidecar,
    FindUsedSpace,  // reading the file systems' allocation
    WriteRecord,    // the record of the ranges an image holds
    ReadRecord,
};

// "open volume", "write image", ...
const char* StepName(Step s);

// Why a pass must not start. Each rule has one wording (StartChecks.cpp).
enum class Rule {
    None,
    BlockSize,          // a block of less than one byte
    VolumeWrongKind,    // a directory, a pipe, a character device
    VolumeTooSmall,     // no whole KiB: no medium, or a volume under 1 KiB
    ImageExists,        // the image, or its unfinished temporary file, already exists
    ImageInsideVolume,  // the image would be written into the volume it is read from
    ImageUnusable,      // the image cannot be opened, or is no file or device
    ImageEmpty,
    TargetMounted,
    TargetInUse,        // a loop device over it, a device stacked on it, another run
    TargetHoldsImage,   // writing the target would change the image being read
    TargetTooSmall,     // smaller than the image, with data beyond its end
    TargetIsSystem,     // on the disk that holds the running system, not confirmed twice
    TargetChanged,      // the target's path names another device or file than the one checked
    MapUnusable,        // a rescue map that is no map, or not this volume's
    ImageKind,          // a kind of image this build or this operation cannot write or read
    NoSidecar,          // an image to check against its checksum file has none
    NameTooLong,        // a file the pass would make has a name longer than its folder takes
    Retries,            // a retry limit outside kMinRetries..kMaxRetries (Operation.h)
    RescueOptions,      // a rescue asked for a checksum or a read-back, which it cannot give
    UsedOnlyOptions,    // a copy of the used space asked for what it cannot give, or this build cannot read them
};

struct ByteRange {
    int64_t offset = 0;
    int64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// What a bad stretch of a volume hit: a piece of a file or directory (by its path from
// its file system's root, and where in it), of a file system's own structures (by name:
// "NTFS master file table", "ext4 inode table, group 3"), free space, or what no reader
// here can tell.
struct DamagedPiece {
    enum class Kind { File, Directory, Metadata, Free, Unknown };
    int64_t offset = 0;  // the volume's bytes
    int64_t length = 0;
    Kind kind = Kind::Unknown;
    std::string area;         // the partition it lies in, for a disk; empty for a volume's own file system
    std::string path;         // the file's or directory's path, or the structure's name
    int64_t fileOffset = -1;  // where the bytes lie within the file, directory or structure
};

// "file", "directory", "metadata", "free", "unknown".
const char* DamagedKindName(DamagedPiece::Kind k);

// How a pass, or one of its targets, ended. For a failure or a refusal: the step, the
// error (the system's code, classified cause and message), the block index where it
// happened (-1 before the first block), and for a write the byte where writing failed
// (the first byte of the sector that did not take it) and the end of what the target may
// have changed (every write request that was issued reached no further; -1 where that
// cannot be told in the target's offsets, a compressed image).
struct Ending {
    PassResult result = PassResult::Completed;
    Step step = Step::None;
    vs::SysError error;
    int64_t failedBlock = -1;
    int64_t failedAt = -1;
    int64_t changedTo = -1;
};

// What became of one target of a pass: each target fails on its own while the others go
// on, with an ending of its own. bytesWritten counts what is known to be on it.
struct TargetOutcome : Ending {
    std::string volume;  // the target's name, where the pass has several
    int64_t bytesWritten = 0;
    // Whether it was read back, and matched; the checksum of what it holds, when it
    // completed.
    bool verifyAsked = false;
    bool verified = false;
    std::string xxh128;
};

// A create's image. It is written into partialImage and given the image's name once the
// pass has ended with everything read that could be read; otherwise the data stays under
// the temporary name, which partialImage then names.
struct ImageRecord {
    std::string image;
    std::string partialImage;
    // Its length in bytes of the volume, the bytes its file takes as stored (a compressed
    // image's size) and what the file system allocated for it (less than its length when
    // sparse); -1 where not known.
    int64_t imageBytes = -1;
    int64_t storedBytes = -1;
    int64_t allocatedBytes = -1;
    std::string sidecar;  // the checksum file written beside a finished image
    // A copy of the used space only: the bytes of the volume it read and holds (-1: every
    // byte), and the record beside the image naming those ranges.
    int64_t heldBytes = -1;
    std::string heldRecord;
    // A restore or clone of the used space only: the ranges of the target it writes, in
    // the order written; the rest of the target keeps what it held. Empty otherwise.
    std::vector<ByteRange> heldRanges;
};

// A read-back of what was written, or a verify: whether it was asked for and whether the
// two matched; where they differed (exact byte ranges where they could be told, in
// order, the first ones) and how many bytes differ in all where counted.
struct VerifyRecord {
    bool verifyAsked = false;
    bool verified = false;
    std::vector<ByteRange> differingRanges;
    int64_t differingBytes = 0;
};

// A rescue's map at its end (what is finished, bad, or still to try), and the file it
// is kept in (empty: in memory only).
struct RescueRecord {
    std::vector<MapExtent> map;
    std::string mapFile;
};

// What a pass reports: its ending, what it read and wrote, and the parts the kinds of
// pass fill (the image, the read-back, the rescue's map).
struct Outcome : Ending, ImageRecord, VerifyRecord, RescueRecord {
    int64_t blockBytes = 0;
    int64_t blocks = 0;                 // blocks the pass walks
    int64_t badBlocks = 0;              // counted as the policy says
    std::vector<ByteRange> badRanges;   // exact unreadable byte ranges, merged, in order
    int64_t bytesRead = 0;
    int64_t bytesWritten = 0;           // bytes known to be on the target, from its start
    double seconds = 0;
    int64_t volumeBytes = -1;           // the volume's length (a restore's target), when known
    Rule rule = Rule::None;             // for a refusal, the rule
    // Checksums of the bytes the pass moved (the volume's for a create or a scan, the
    // image's for a restore), lowercase hex; empty where not computed.
    std::string xxh128;
    std::string sha256;
    // What the person should know of a pass that went its way, e.g. a map that does not
    // say which volume it belongs to.
    std::vector<std::string> notes;
    // What the bad ranges hit, in the volume's order, where the file systems were read
    // after the pass.
    std::vector<DamagedPiece> damaged;
    // A pass that writes: what became of each of its targets, in the order given. The
    // fields above tell the source's side and, for the target, the first that failed (or
    // the first, when none did).
    std::vector<TargetOutcome> targets;
};

// The number of blocks of blockBytes a pass walks over size bytes: the whole blocks
// plus a last partial one. 0 for a size of 0 or less.
int64_t PassBlockCount(int64_t sizeBytes, int64_t blockBytes);

// The name a create writes into until its image is finished.
std::string PartialName(const std::string& image);

// The checksum file beside an image, in the format `sha256sum -c` reads: "IMAGE.sha256".
std::string SidecarName(const std::string& image);

// The temporary name the checksum file is written under before it takes its own:
// "IMAGE.sha256.XXXXXX", unique the six characters that end it, so that no file left
// behind by an earlier run can stand in the way. Given no unique part, the pattern with
// its X's, as long as any such name.
std::string SidecarTemporaryName(const std::string& image, const std::string& unique = "XXXXXX");

// A size as a person reads it, in binary units: "512 bytes", "2.0 MiB", "163 MiB".
std::string SizeText(int64_t bytes);

// Records a failure. The first failure is the one told, and a failure outranks a
// cancel: a pass that failed while it was stopping reports the failure.
void Fail(Ending& o, Step step, const vs::SysError& e, int64_t block = -1);

// Records a refusal: the pass did not start, nothing was read or written.
void Refuse(Outcome& o, Rule rule, Step step, vs::SysError e);

// Whether the pass went through to its end: completed, with or without bad blocks.
bool IsFinished(const Outcome& o);

// A finished pass that met bad blocks completed with bad blocks.
void CountBadBlocks(Outcome& o);

// A byte range as a person reads it: "bytes 4096 to 8191 (4096 bytes)".
std::string RangeText(const ByteRange& r);

}  // namespace sw
