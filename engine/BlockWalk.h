// The walk every pass makes over its source: chunk reads while they succeed, block by
// block under the bad-block policy where a chunk fails, sector by sector where the policy
// gives up on a block, and a writer beside it that writes what was read to the target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Outcome.h"
#include "PassControl.h"

namespace sw {

// How a walk treats a block whose read fails.
struct BadBlockPolicy {
    enum class Kind {
        Skip,   // count the block and move on at once
        Retry,  // read it until `retries` consecutive reads have failed; a run counts once
        Scan,   // one read; a run of failed blocks counts once; nothing is kept
    };
    Kind kind = Kind::Skip;
    int retries = 0;
    // A block given up on ends the pass instead of being salvaged: a restore never
    // writes invented bytes onto a volume.
    bool failOnGiveUp = false;
};

class ChunkSink;
class ImageStream;

// The checksums a pass computes over the bytes it moves, each on a stage of its own
// beside the reader and the writer (or the XXH3 in the reader, where that was faster).
struct PassChecksums {
    bool xxh = false;  // XXH3-128 of the whole stream and XXH3-64 of each segment
    bool sha = false;  // SHA-256
    // With xxh, the segment table too: only a read-back that names where the copy differs
    // uses it, so a pass no read-back follows leaves it out (it costs as much as the XXH3).
    bool segmentTable = true;
    // The segment size; the pass chooses one for its length when none is given.
    int64_t segmentBytes = 0;
    // What the pass computed (lowercase hex; the segment table in stream order).
    std::string xxh128;
    std::string sha256;
    std::vector<uint64_t> segments;
};

// One target of a pass: the handle its chunks are written to, through the sink that lays
// them into its format (plain writes at the target's offsets when none is given).
struct PassTarget {
    PassTarget(const vs::Handle* h, ChunkSink* s, Step write, Step flush, int64_t end = -1, std::string n = {})
        : handle(h), sink(s), writeStep(write), flushStep(flush), limit(end), name(std::move(n)) {}
    const vs::Handle* handle = nullptr;
    ChunkSink* sink = nullptr;
    Step writeStep = Step::WriteImage;
    Step flushStep = Step::FlushImage;
    // A target shorter than what the pass reads takes the bytes before its end; every
    // byte from there on must be zero, or the target fails where one is not (a volume
    // smaller than the image, beside a larger one). -1: no limit.
    int64_t limit = -1;
    std::string name;  // for that message
};

// A stage beside the targets that takes every chunk the walk keeps, in order, at its
// offset: a comparison with another source, say. An error it returns fails the pass at
// its step and ends the walk.
struct PassConsumer {
    std::function<vs::SysError(const char* data, int64_t offset, size_t length)> take;
    Step step = Step::ReadVolume;
};

// What a pass reads and writes.
struct PassIo {
    const vs::Handle* source = nullptr;
    int64_t sourceBytes = 0;             // the source's length as the pass walks it
    // The byte ranges to read, in order, each at its own offset; none: the whole source.
    // Ranges are widened to whole 4 KiB (where the source allows) so that every request
    // stays aligned. A stream is read in order: the bytes before a range are decoded and
    // dropped.
    std::vector<ByteRange> ranges;
    // Where what is read goes: none for a scan; every chunk is read once, hashed once and
    // handed to each target, and a target that fails stops alone.
    std::vector<PassTarget> targets;
    // Reads a compressed image's data in order instead of the source's bytes. Nothing
    // in a stream is a bad block: it decodes, or the pass fails where it stopped.
    ImageStream* stream = nullptr;
    // A stream whose length its format does not record: sourceBytes is only a limit, and
    // the walk ends where the stream ends.
    bool lengthIsLimit = false;
    // A source that holds only the first zerosFrom bytes of what the walk reads: the rest
    // reads as zeros (a target that took less than the pass wrote, being read back against
    // the pass's checksums, where everything beyond its end was zeros). -1: none.
    int64_t zerosFrom = -1;
    PassChecksums* sums = nullptr;
    PassConsumer consumer;  // none where take is empty
    Step readStep = Step::ReadVolume;
};

// The ranges a pass reads: the whole source when none are given; otherwise each widened
// to whole units of align bytes within [0, sourceBytes), in order, overlaps merged.
std::vector<ByteRange> PassRanges(const std::vector<ByteRange>& ranges, int64_t sourceBytes, int64_t align);

// Walks every block of the source's ranges (blocks counted from each range's start, the
// index running on across ranges), writes what it read to each target at the same
// offsets on a writer thread of its own, hashes it on checksum threads beside them, and
// ends each target's format and flushes it (also after a cancel or a failure). The walk
// ends when the source ends or every target has failed. Counts, ranges, bytes and
// failures go into o, each target's into o.targets; a cancel at a block boundary ends
// the walk with o.result Cancelled.
void RunPass(const PassIo& io, int64_t blockBytes, const BadBlockPolicy& policy, ProgressProc onProgress,
             PassControl* control, Outcome& o);

// The stages a pass's reader hands what it read to: a writer per target, the checksums
// and the consumer, each on a thread of its own, fed through a few chunk buffers so that
// reading overlaps them. RunPass reads into it over its ranges; the rescue in the order
// its phases choose. A target that fails stops alone.
class Transfer {
public:
    // io's targets, sums and consumer are the stages; chunkBytes is each buffer's size.
    Transfer(const PassIo& io, int64_t blockBytes, int64_t chunkBytes, PassControl* control);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // A free buffer of chunkBytes (waiting for one), to read into.
    char* Take();
    // A part of a taken buffer: where in it, and the source's bytes it holds.
    struct Part {
        char* data;
        int64_t offset;
        int64_t length;
    };
    // Hands on the parts of a taken buffer, in order; with no parts it is given back.
    void Keep(char* chunk, const std::vector<Part>& parts);
    // Whether every target (or the consumer) has failed.
    bool AllFailed() const;
    // Waits until every stage has taken everything handed on so far: what was kept is
    // then in each target, as far as it could be written.
    void Drain();
    // Where writing stopped in the first target that failed; -1 where none did.
    int64_t WriteFailedAt() const;
    // Ends the stages and records what they did into o, as RunPass does: checksums into
    // io.sums, each target's format ended and flushed, its outcome in o.targets.
    void End(Outcome& o);

    struct Stages;

private:
    std::unique_ptr<Stages> stages_;
};

}  // namespace sw
