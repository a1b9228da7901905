// Reading a failing volume good data first. The walk works in phases, each updating the
// map, so that stopping at any moment keeps everything read so far and the map says
// what is missing:
//   copying   big chunks over healthy stretches, each read as pieces in flight together
//             so that a bad sector fails only its own piece; after an error the walk
//             reads one piece at a time for a while and skips ahead over a bad stretch
//             with a growing step; a second pass comes back over what was skipped,
//             backwards;
//   trimming  each failed piece is read sector by sector from both edges;
//   scraping  the sectors left inside are tried once each, by halving, so that good
//             islands come out before the long runs of bad sectors are ground through;
//   retrying  the bad sectors again, as often as the retry policy asks.
// Every bad sector is tried at least once before the map calls it bad.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BlockWalk.h"
#include "RescueMap.h"
#include "UsedSpace.h"

namespace sw {

// The order a rescue reads in: the stretches `first` (in order) before everything else,
// or, with `firstOnly`, nothing else. Empty: the volume from its start.
struct RescueOrder {
    std::vector<ByteRange> first;
    bool firstOnly = false;
};

struct RescueIo {
    const vs::Handle* source = nullptr;
    int64_t sourceBytes = 0;
    const vs::Handle* image = nullptr;  // none for a scan
    ChunkSink* sink = nullptr;          // lays what is read into the image
    Step writeStep = Step::WriteImage;  // the steps a failure of the image's writing is told as
    Step flushStep = Step::FlushImage;
    std::string mapPath;                // where the map is kept; empty: in memory only
    std::string commandLine;            // for the map's heading
    // Chooses what the copying passes read first (what the file systems use), once the
    // map is saved and before anything else is read; none: the volume from its start.
    std::function<RescueOrder(const VolumeRead& read)> plan;
};

// Runs the phases from where the map says the last run stopped. The outcome's result is
// Cancelled when a stop came before the map was finished; its bad ranges, counts and
// bytes are those of the map and of this run.
void RunRescue(const RescueIo& io, RescueMap& map, int64_t blockBytes, const BadBlockPolicy& policy,
               ProgressProc onProgress, PassControl* control, Outcome& o);

// The volume's tag as a map records it (RescueMap.h), read from the volume: its first
// and last 4 KiB, each left empty where a bad sector keeps it from being read, or where
// it is not asked for (head, tail).
vs::SysError ReadVolumeTag(const vs::Handle& volume, int64_t size, const std::string& name, VolumeTag& tag,
                           bool head = true, bool tail = true);

// What a sample comparison of a clone's target with its source found: the samples read
// on both and compared, and the first one that differs ([differsAt, differsAt +
// differsBytes), -1 when none did).
struct SampleCheck {
    int compared = 0;
    int64_t differsAt = -1;
    int64_t differsBytes = 0;
};

// Compares the source and the target where the map calls the target's bytes finished:
// up to 16 samples of 64 KiB, spread evenly over the finished bytes, each read from
// both. A sample that either cannot read (a bad sector) is passed over; any other
// failure to read is the error.
vs::SysError CompareFinishedSamples(const vs::Handle& source, const vs::Handle& target, const RescueMap& map,
                                    SampleCheck& out);

// The bad-block count a policy gives for the bad ranges of a finished map: the blocks
// that hold a bad sector, or (retry policy and scan) the runs of such blocks.
int64_t BadBlocksOf(const RescueMap& map, int64_t blockBytes, const BadBlockPolicy& policy);

}  // namespace sw
