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

#include "TThread.h"

namespace sw {

// Called after every read with the block index the read was for and the bad-block count
// so far. Plain procedures without context: a report reaches its receiver by itself.
using ProgressProc = void (*)(int64_t index, int64_t badCount);
// Called once, last, when a job has finished its pass.
using DoneProc = void (*)();

enum class PassResult { Completed, CompletedWithBadBlocks, Failed, Cancelled };

// "completed", "completed_with_bad_blocks", "failed", "cancelled".
const char* PassResultName(PassResult r);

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
    int64_t bytesWritten = 0;
    double seconds = 0;
    // For a failure: what failed ("open volume", "write image", ...), the system's code
    // and message, and the block index where it happened (-1 before the first block).
    std::string failedStep;
    int errorCode = 0;
    std::string message;
    int64_t failedBlock = -1;
    // The pass refused to start (restore target too small, mounted, holds the image;
    // image file exists). Nothing was read or written.
    bool refused = false;
};

// The number of blocks of blockBytes a pass walks over size bytes: the whole blocks
// plus a last partial one. 0 for a size of 0 or less.
int64_t PassBlockCount(int64_t sizeBytes, int64_t blockBytes);

// The volume's size divided by blockBytes, truncating: the whole blocks the volume holds.
// 0 when the size cannot be read.
int64_t DriveBlockCount(const std::string& drive, int64_t blockBytes);

// The 64-bit size of a file, or -1 when it cannot be opened.
int64_t ImageFileSize(const std::string& path);

// Why a restore of imageFile onto drive must not start, or an empty text when it may:
// the image cannot be opened, the target cannot be sized, is mounted, holds the image,
// or is smaller than the image with non-zero bytes beyond its end.
std::string CheckRestoreTarget(const std::string& drive, const std::string& imageFile);

class PassControl;

Outcome CopyVolumeToImage(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad,
                          PassControl* control = nullptr);

Outcome CopyImageToVolume(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad,
                          PassControl* control = nullptr);

Outcome ScanVolume(const std::string& drive, ProgressProc onProgress, int blockBytes,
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
    ProgressProc OnProgress = nullptr;
    DoneProc OnDone = nullptr;
    Outcome Result;

protected:
    void Execute() override;
};

}  // namespace sw
