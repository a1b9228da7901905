// What the user asked for, apart from the steps that do it: the checks and the sizing
// before a job starts, the job's fields, the words for how it ended, and the figures a
// progress display shows. The window and the command line ask here and show what they
// are told, so that two faces can never decide or say a thing differently.
//
// Nothing here reads a volume's or an image's data: Prepare and CheckDrive are safe on a
// window's thread. The checks that read data run inside the pass, whose refusal comes
// back through the normal completion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DozizAduv.h"

namespace sw {

// Verify compares an image with a volume, or with its checksum file, writing nothing;
// Clone copies a volume straight onto one or several others.
enum class Kind { Create, Restore, Scan, Verify, Clone };

// "Create an Image", "Restore from an Image", "Drive Scan", "Verify an Image", "Clone a Drive".
const char* KindTitle(Kind kind);
// "create", "restore", "scan", "verify", "clone".
const char* KindName(Kind kind);

// The ranges of the user's numbers, which Prepare checks and the faces' fields and options
// take: the block size of a create or scan, in KiB, and the reads of a failing block.
constexpr int kMinBlockKiB = 1;
constexpr int kMaxBlockKiB = 16;
constexpr int kMinRetries = 1;
constexpr int kMaxRetries = 1000;

// The user's choices: the Options page, and the command line's matching options.
struct Settings {
    bool readBadSectors = true;  // the retry policy; clear: the skip policy
    int retries = 10;            // kMinRetries to kMaxRetries
    int blockKiB = 10;           // create and scan, kMinBlockKiB to kMaxBlockKiB
    bool sha256 = false;         // SHA-256 beside XXH3-128; a create writes IMAGE.sha256
    std::optional<bool> verify;  // read back what was written; unset: VerifyByDefault
    bool sparse = true;          // a raw image's all-zero stretches become holes
    // Create: copy only what the file systems use; their free space is zeros in the image.
    bool usedOnly = false;
    // A restore onto the disk that holds the running system, confirmed a second time
    // (the window: its name typed; the command line: --force-system).
    bool allowSystemDisk = false;
    // Create and scan: read good areas first and keep a map of what is done (a rescue).
    bool rescue = false;
    // Where the map is kept, and resumed from when it exists; empty: in memory only.
    std::string mapFile;
    std::string commandLine;  // how the user asked, for the map's heading
};

// Whether this build and machine can copy only what the file systems use (why says when
// not): the faces offer the choice only where it works.
bool CanCopyUsedSpace(std::string* why = nullptr);

// Whether an operation reads back what it wrote unless told: a restore and a clone do, a
// create does not (its source is still there to image again). A rescue never does.
bool VerifyByDefault(Kind kind);

// A restore always moves 1 KiB blocks.
constexpr int kRestoreBlockKiB = 1;

// What a job will do, worked out once before it starts.
struct Plan {
    Kind kind = Kind::Scan;
    std::string drive;
    std::string image;            // empty for a scan
    Settings settings;
    int blockKiB = 0;             // the job's BlockSize field
    int64_t blockBytes = 0;
    int64_t volumeBytes = -1;     // the volume read, or the restore's target
    int64_t imageBytes = -1;      // a restore's image: its length in bytes of data, -1 when not recorded
    PassOptions options;          // checksums, verify, sparse and rescue as they apply to this kind
    std::string imageKind;        // "raw", "zstd", ... by the image's name
    int64_t passBytes = 0;        // the bytes the pass walks
    int64_t passBlocks = 0;       // the blocks it walks: the progress maximum
    std::string speedText;        // the page's "Speed:" value, "10 (10240 kb\s)"
    bool resumes = false;         // a rescue that goes on from its map
    // A restore's target as it was checked: the job refuses to write anything else.
    vs::Identity target;
    // A restore onto several targets: the plans of the ones after the first, each
    // checked as the first is.
    std::vector<Plan> moreTargets;
    // A clone's targets, each checked as a restore's target (its image the source drive).
    std::vector<Plan> targets;
};

struct Prepared {
    Plan plan;
    // Refused or Failed when the operation must not start; Describe words it.
    Outcome verdict;
    bool Startable() const {
        return verdict.result != PassResult::Refused && verdict.result != PassResult::Failed;
    }
};

// The check before any dialog: the drive is a volume (or a file) that opens and holds
// at least one whole KiB.
Prepared CheckDrive(Kind kind, const std::string& drive);

// Every check that needs no data read, and the plan.
Prepared Prepare(Kind kind, const std::string& drive, const std::string& image, const Settings& settings);

// A restore onto one or several targets: Prepare for each, and none of them twice. The plan
// is the first target's, with the others in moreTargets; the verdict is the first refusal.
Prepared PrepareRestore(const std::vector<std::string>& drives, const std::string& image, const Settings& settings);

// A clone of drive onto one or several targets: the source checked as a create's, each
// target as a restore's (and neither the source nor sharing storage with it), none twice.
// The plan is the source's, with the targets in targets; the verdict is the first refusal.
Prepared PrepareClone(const std::string& drive, const std::vector<std::string>& targets, const Settings& settings);

// A restore's (or a clone's) question before it writes: what is overwritten, and the target as the
// drive list describes it. Composed only where it is asked: describing the drive may
// load udisks2 and reach its daemon, which a restore confirmed in advance does without.
std::string RestoreQuestion(const Plan& plan);

// A job's fields from its plan; the reports are the face's own.
void Configure(TCreateImage& job, const Plan& plan);
void Configure(TWriteImage& job, const Plan& plan);
void Configure(TAnalyzeDrive& job, const Plan& plan);
void Configure(TVerifyImage& job, const Plan& plan);
void Configure(TCloneDrive& job, const Plan& plan);

// How an operation ended, in words: the completion box's title and text, the command
// line's summary and the JSON's summary.
struct Description {
    bool success = false;            // every byte read and written, no bad block
    std::string title;               // "Information" on success, "Warning" otherwise
    std::string headline;            // "Completed successfully!", "Drive Scan failed (read volume) ..."
    std::vector<std::string> lines;  // what else the person needs to know
    std::string Text() const;        // the headline and the lines, a blank line between
};
Description Describe(Kind kind, const Outcome& outcome);

// What the bad ranges hit, as lines: each file, directory and structure once with its
// ranges ("file /photos/a.jpg: bytes 0 to 4095 of it"), the first `shown` of them, then
// how many more, and how much free space and unnamed space they hit.
std::vector<std::string> DamagedLines(const std::vector<DamagedPiece>& damaged, size_t shown = 20);

// What became of each target of a restore onto several drives or of a clone, one line
// each: "/dev/sdc: completed, verified", "/dev/sdd: failed at byte 1048576: ...". None
// for a pass with a single image target, whose description says it all.
std::vector<std::string> TargetLines(Kind kind, const Outcome& outcome);

// The map of what a pass did: a rescue's own, or for a straight pass, finished up to
// where it got except its bad ranges, and not tried beyond.
std::vector<MapExtent> MapOf(const Outcome& outcome);

// A picture of the map in `cells` equal stretches of the volume, each the worst of what
// lies in it: bad, then not tried (or not finished), then finished.
enum class Cell : char { Finished = '+', NotTried = '?', Bad = '-' };
std::vector<Cell> MapPicture(const std::vector<MapExtent>& map, int cells);
// The same as one line of text: '.' finished, '?' not tried, 'X' bad.
std::string MapBar(const std::vector<MapExtent>& map, int cells);

// Writes the outcome's map of a pass on drive to path in the mapfile format; refuses a path
// that is the drive, the image or one of its files, or a target the pass wrote.
vs::SysError SaveMapFile(const Outcome& outcome, const std::string& drive, const std::string& path,
                         const std::string& commandLine);

// The list of what the bad ranges hit, as text: a heading line, then one line per piece
// with its offset, length, kind, path, place in the file and partition, tab-separated.
std::string DamagedListText(const std::vector<DamagedPiece>& damaged);
// Writes that list to path, with the same refusals as SaveMapFile.
vs::SysError SaveDamagedList(const Outcome& outcome, const std::string& drive, const std::string& path);

// The question before stopping a running job to exit, and what stopping leaves behind.
std::string StopQuestion(const Plan& plan);

// What a progress display shows for the report of a block index: the share of the
// pass done (1 to 100, 100 at its last block), the bar's range and value (scaled into
// int for passes of more blocks than an int holds), and the progress text.
struct Figures {
    int percent = 0;
    int barMaximum = 1;
    int barValue = 0;
    std::string text;  // "45% is done...", "45% is done... (paused)"
};
Figures ProgressFigures(int64_t index, int64_t passBlocks, bool paused = false);

}  // namespace sw
