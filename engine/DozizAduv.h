// The imaging engine: the three block passes, the sizing functions and the worker jobs.
//
// A pass walks a volume block by block. The block is the unit of counting, retrying and
// reporting; data moves in large aligned chunks, and only a chunk that fails is read
// again block by block under the bad-block policy. A block the policy gives up on is
// salvaged sector by sector: readable sectors are kept, unreadable ones become zeros, and
// every block stays at its own offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RescueMap.h"
#include "TThread.h"
#include "VolumeServices.h"

namespace sw {

// Called after every read with the block index the read was for and the bad-block count
// so far. Plain procedures without context: a report reaches its receiver by itself.
using ProgressProc = void (*)(int64_t index, int64_t badCount);
// Called once, last, when a job has finished its pass.
using DoneProc = void (*)();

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
};

struct ByteRange {
    int64_t offset = 0;
    int64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

struct Outcome {
    PassResult result = PassResult::Completed;
    int64_t blockBytes = 0;
    int64_t blocks = 0;                 // blocks the pass walks
    int64_t badBlocks = 0;              // counted as the policy says
    std::vector<ByteRange> badRanges;   // exact unreadable byte ranges, merged, in order
    int64_t bytesRead = 0;
    int64_t bytesWritten = 0;           // bytes known to be on the target, from its start
    double seconds = 0;
    int64_t volumeBytes = -1;           // the volume's length (a restore's target), when known
    // A failure or a refusal: the step, the error (the system's code, classified cause
    // and message), the block index where it happened (-1 before the first block), for
    // a write the byte where writing failed (the first byte of the sector that did not
    // take it) and the end of what the target may have changed (every write request that
    // was issued reached no further; -1 where that cannot be told in the target's
    // offsets, a compressed image), and for a refusal the rule.
    Step step = Step::None;
    vs::SysError error;
    int64_t failedBlock = -1;
    int64_t failedAt = -1;
    int64_t changedTo = -1;
    Rule rule = Rule::None;
    // A create writes into partialImage and gives it the image's name once the pass has
    // ended with everything read that could be read. Otherwise the data stays under the
    // temporary name, which partialImage then names.
    std::string image;
    std::string partialImage;
    // Checksums of the bytes the pass moved (the volume's for a create or a scan, the
    // image's for a restore), lowercase hex; empty where not computed.
    std::string xxh128;
    std::string sha256;
    // A create's image: its length in bytes of the volume, the bytes its file takes as
    // stored (a compressed image's size) and what the file system allocated for it (less
    // than its length when sparse); -1 where not known.
    int64_t imageBytes = -1;
    int64_t storedBytes = -1;
    int64_t allocatedBytes = -1;
    std::string sidecar;  // the checksum file written beside a finished image
    // Verification: whether what was written was read back and compared, and whether it
    // matched; where it differed (exact byte ranges where they could be told, in order,
    // the first ones) and how many bytes differ in all where counted.
    bool verifyAsked = false;
    bool verified = false;
    std::vector<ByteRange> differingRanges;
    int64_t differingBytes = 0;
    // A rescue's map at its end (what is finished, bad, or still to try), and the file
    // it is kept in (empty: in memory only).
    std::vector<MapExtent> map;
    std::string mapFile;
    // What the person should know of a pass that went its way, e.g. a map that does not
    // say which volume it belongs to.
    std::vector<std::string> notes;
};

// The number of blocks of blockBytes a pass walks over size bytes: the whole blocks
// plus a last partial one. 0 for a size of 0 or less.
int64_t PassBlockCount(int64_t sizeBytes, int64_t blockBytes);

// The volume's size divided by blockBytes, truncating: the whole blocks the volume holds.
// 0 when the size cannot be read.
int64_t DriveBlockCount(const std::string& drive, int64_t blockBytes);

// The 64-bit size of a file, or -1 when it cannot be opened.
int64_t ImageFileSize(const std::string& path);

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

class PassControl;

// What a pass does beside moving the bytes. XXH3-128 is always computed.
struct PassOptions {
    bool sha256 = false;  // SHA-256 too, and for a create the checksum file beside the image
    bool verify = false;  // create, restore: read back what was written, with direct I/O, and compare
    bool sparse = true;   // create: a raw image's all-zero stretches become holes
    // Create and scan: a rescue, good data first, with a map of what is done (Rescue.h).
    bool rescue = false;
    std::string mapFile;      // keep the map there and resume from it; empty: in memory only
    std::string commandLine;  // for the map's heading
    // Restore: the target may be on the disk that holds the running system (the user
    // confirmed that a second time), and the target the user checked and confirmed (not
    // known: whatever the path names is checked as it is opened).
    bool allowSystemDisk = false;
    vs::Identity target;
};

// The image's kind follows its name: IMAGE.zst, .xz, .gz and .bz2 are compressed.
Outcome CopyVolumeToImage(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad,
                          PassControl* control = nullptr, const PassOptions& options = {});

Outcome CopyImageToVolume(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad,
                          PassControl* control = nullptr, const PassOptions& options = {});

// sha256: checksum the volume's bytes as they are read (XXH3-128 and SHA-256).
Outcome ScanVolume(const std::string& drive, ProgressProc onProgress, int blockBytes,
                   PassControl* control = nullptr, const PassOptions& options = {});

// Compares an image with a volume, writing nothing: Completed when the volume holds the
// image's bytes from its start (bytes of the image beyond the volume's end must be
// zero), Differs with the differing ranges, Failed when either cannot be read.
Outcome CompareImage(const std::string& imageFile, const std::string& drive, ProgressProc onProgress,
                     int blockBytes, PassControl* control = nullptr);

// Checks an image against its checksum file (SidecarName): Completed when the SHA-256 of
// the file matches, Differs when not, Failed when the image cannot be read (or, being
// compressed, does not decode whole), Refused when it has no checksum file.
Outcome CheckImageSidecar(const std::string& imageFile, ProgressProc onProgress, int blockBytes,
                          PassControl* control = nullptr);

// The jobs: the window (or the command line) fills the fields, then calls Resume. Execute
// turns BlockSize from KiB into bytes, runs the pass, keeps its outcome in Result, then
// calls OnDone.
class TCreateImage : public TThread {
public:
    TCreateImage() : TThread(true) {}
    ~TCreateImage() override;
    std::string Drive;
    std::string ImageFile;
    int Retries = 10;
    bool ReadBadSectors = true;
    int BlockSize = 10;
    PassOptions Options;
    ProgressProc OnProgress = nullptr;
    DoneProc OnDone = nullptr;
    Outcome Result;

protected:
    void Execute() override;
};

class TWriteImage : public TThread {
public:
    TWriteImage() : TThread(true) {}
    ~TWriteImage() override;
    std::string Drive;
    std::string ImageFile;
    int Retries = 10;
    bool ReadBadSectors = true;
    int BlockSize = 1;
    PassOptions Options;
    ProgressProc OnProgress = nullptr;
    DoneProc OnDone = nullptr;
    Outcome Result;

protected:
    void Execute() override;
};

class TAnalyzeDrive : public TThread {
public:
    TAnalyzeDrive() : TThread(true) {}
    ~TAnalyzeDrive() override;
    std::string Drive;
    int BlockSize = 10;
    PassOptions Options;
    ProgressProc OnProgress = nullptr;
    DoneProc OnDone = nullptr;
    Outcome Result;

protected:
    void Execute() override;
};

// Compares an image with a volume (CompareImage), or with its checksum file when Drive is
// empty (CheckImageSidecar).
class TVerifyImage : public TThread {
public:
    TVerifyImage() : TThread(true) {}
    ~TVerifyImage() override;
    std::string Drive;
    std::string ImageFile;
    int BlockSize = 1;
    ProgressProc OnProgress = nullptr;
    DoneProc OnDone = nullptr;
    Outcome Result;

protected:
    void Execute() override;
};

}  // namespace sw
