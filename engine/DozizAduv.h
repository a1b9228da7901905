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

#include "Outcome.h"
#include "PassControl.h"
#include "TThread.h"
#include "Verify.h"

namespace sw {

// The 64-bit size of a file, or -1 when it cannot be opened.
int64_t ImageFileSize(const std::string& path);

// What a pass does beside moving the bytes. XXH3-128 is always computed.
struct PassOptions {
    bool sha256 = false;  // SHA-256 too, and for a create the checksum file beside the image
    bool verify = false;  // create, restore: read back what was written, with direct I/O, and compare
    bool sparse = true;   // create: a raw image's all-zero stretches become holes
    // Create: only the blocks the volume's file systems use (and whatever they do not
    // vouch for), at their offsets; the free space stays zeros in the image.
    bool usedOnly = false;
    // Create and scan: a rescue, good data first, with a map of what is done (Rescue.h).
    bool rescue = false;
    std::string mapFile;      // keep the map there and resume from it; empty: in memory only
    std::string commandLine;  // for the map's heading
    // Restore: the target may be on the disk that holds the running system (the user
    // confirmed that a second time), and the target the user checked and confirmed (not
    // known: whatever the path names is checked as it is opened).
    bool allowSystemDisk = false;
    vs::Identity target;
    // A restore onto several targets: the identities confirmed of the ones after the
    // first, in order (unknown ones are checked as they are opened).
    std::vector<vs::Identity> moreTargets;
};

// The image's kind follows its name: IMAGE.zst, .xz, .gz and .bz2 are compressed.
Outcome CopyVolumeToImage(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad,
                          PassControl* control = nullptr, const PassOptions& options = {});

Outcome CopyImageToVolume(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad,
                          PassControl* control = nullptr, const PassOptions& options = {});

// The same onto several volumes at once: the image is read once and each volume written by
// a writer of its own, so the slowest sets the pace. Every volume passes every check before
// any is written (none twice, none sharing storage with another or with the image); one
// that fails ends alone, with its own result in Outcome::targets, and the others finish.
// The outcome's result is the worst of theirs.
Outcome CopyImageToVolumes(const std::vector<std::string>& drives, const std::string& imageFile, int retries,
                           ProgressProc onProgress, int blockBytes, bool readBad,
                           PassControl* control = nullptr, const PassOptions& options = {});

// Copies the volume drive onto each of the target volumes, read once and written by a
// writer per target, as CopyImageToVolumes writes an image: every target passes a
// restore target's checks, and must neither be the source nor share storage with it. The
// source is read as a create reads it: its unreadable sectors are zeros on the targets.
// With options.rescue the clone is a rescue onto its one target, kept in the map
// options.mapFile and resumable, as a create's; once finished, the unreadable sectors are
// zeroed on the target.
Outcome CloneVolume(const std::string& drive, const std::vector<std::string>& targets, int retries,
                    ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control = nullptr,
                    const PassOptions& options = {});

// Names what the bad ranges of an earlier pass hit on the volume or raw image at path:
// the bad areas of a rescue map (ours or GNU ddrescue's), or the ranges in a text file
// of "OFFSET LENGTH" lines (bytes, decimal or 0x hex). Only the file systems' structures
// are read, never a bad range, nor what the map has not read. The outcome has the bad
// ranges, what they hit and the notes; Failed where the input cannot be read, Cancelled
// where control was cancelled while the structures were read (the reading stops at once).
Outcome NameDamagedFiles(const std::string& path, const std::string& mapFile, const std::string& rangesFile,
                         PassControl* control = nullptr);

// sha256: checksum the volume's bytes as they are read (XXH3-128 and SHA-256).
Outcome ScanVolume(const std::string& drive, ProgressProc onProgress, int blockBytes,
                   PassControl* control = nullptr, const PassOptions& options = {});

// CompareImage and CheckImageSidecar, the passes that compare, are in Verify.h.

// The jobs: the window (or the command line) fills the fields, then calls Resume. Execute
// turns BlockSize from KiB into bytes, runs the pass, keeps its outcome in Result, then
// calls OnDone.
class TCreateImage : public TThread {
public:
    TCreateImage() = default;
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
    TWriteImage() = default;
    ~TWriteImage() override;
    std::string Drive;
    std::vector<std::string> MoreDrives;  // further targets, written at the same time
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
    TAnalyzeDrive() = default;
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

// Clones Drive onto Targets (CloneVolume).
class TCloneDrive : public TThread {
public:
    TCloneDrive() = default;
    ~TCloneDrive() override;
    std::string Drive;
    std::vector<std::string> Targets;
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

// Compares an image with a volume (CompareImage), or with its checksum file when Drive is
// empty (CheckImageSidecar).
class TVerifyImage : public TThread {
public:
    TVerifyImage() = default;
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
