#include "BlockWalk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "AlignedIo.h"
#include "Checksums.h"
#include "ImageFormat.h"

namespace sw {

namespace {

using TraceClock = std::chrono::steady_clock;

// A debug trace of when each chunk was read and written, switched on by SW_TRACE_CHUNKS
// naming a file; the benchmark uses it to see whether reading and writing overlap. Each
// side records into its own preallocated rows, so tracing adds no lock.
struct ChunkTrace {
    struct Row {
        int64_t offset = -1;
        int64_t readStart = 0, readEnd = 0, writeStart = 0, writeEnd = 0;
    };
    static std::unique_ptr<ChunkTrace> FromEnvironment(int64_t chunks) {
        const char* path = std::getenv("SW_TRACE_CHUNKS");
        if (!path || !*path) return nullptr;
        auto t = std::make_unique<ChunkTrace>();
        t->path = path;
        t->start = TraceClock::now();
        t->rows.resize(static_cast<size_t>(std::max<int64_t>(chunks, 1)));
        return t;
    }
    int64_t Now() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(TraceClock::now() - start).count();
    }
    Row* At(int64_t chunk) { return chunk < static_cast<int64_t>(rows.size()) ? &rows[chunk] : nullptr; }
    ~ChunkTrace() {
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "chunk,offset,read_start_us,read_end_us,write_start_us,write_end_us\n");
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i].offset >= 0)
                    std::fprintf(f, "%zu,%lld,%lld,%lld,%lld,%lld\n", i, static_cast<long long>(rows[i].offset),
                                 static_cast<long long>(rows[i].readStart), static_cast<long long>(rows[i].readEnd),
                                 static_cast<long long>(rows[i].writeStart), static_cast<long long>(rows[i].writeEnd));
            std::fclose(f);
        }
    }
    std::string path;
    TraceClock::time_point start;
    std::vector<Row> rows;
};

// Data moves in chunks of about this size; a chunk is a whole number of blocks and of
// sectors, so chunk reads and writes are aligned. Measured on RAM-backed loop devices,
// 4 MiB direct requests read as fast as dd's; 1 MiB ones were about 15 % slower.
constexpr int64_t kChunkTarget = 4 << 20;
// Chunk buffers between the reader and the writer.
constexpr int kRingSlots = 4;
// A source read out of the system's cache (an image file) is copied by the processor:
// smaller chunks are still in its cache when the checksums and the writer take them.
// Measured restoring from tmpfs to RAM-backed loop devices: 2 MiB chunks 5 to 15 %
// faster than 4 MiB ones; 3 in flight instead of 4 a little faster still, but with worse
// slow runs. Direct reads keep the large requests a disk wants.
constexpr int64_t kCopiedChunkTarget = 2 << 20;

int64_t ChunkBytes(int64_t blockBytes, unsigned sectorSize, int64_t target) {
    const int64_t align = std::max<int64_t>(sectorSize, static_cast<int64_t>(vs::kIoAlignment));
    const int64_t unit = std::lcm(blockBytes, align);
    return std::max<int64_t>(unit, target / unit * unit);
}

void AddBadRange(std::vector<ByteRange>& ranges, int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset) {
        ranges.back().length += length;
    } else {
        ranges.push_back({offset, length});
    }
}

// What the reader needs while it walks the blocks.
struct Walk {
    const vs::Handle& source;
    int64_t sourceBytes;
    int64_t blockBytes;
    BadBlockPolicy policy;
    ProgressProc onProgress;
    PassControl& control;
    Outcome& out;
    Step readStep;
    char* bounce;      // one block plus two sectors
    ChunkTrace* trace; // a debug trace, or none
    bool pushes = false;            // chunks go on to a writer or checksum stages
    int64_t rangeEnd = 0;           // the end of the range being walked
    int64_t run = 0;   // consecutive failed reads

    void Report(int64_t index) {
        if (onProgress) onProgress(index, out.badBlocks);
    }
};

// Reads a block the policy gave up on sector by sector: readable sectors land in dst
// (when there is one), unreadable ones are zero there and recorded as bad ranges.
// Returns false when a read failed for a reason other than the medium.
bool SalvageBlock(Walk& w, char* dst, int64_t offset, size_t length, int64_t index) {
    const int64_t ss = std::max<int64_t>(w.source.SectorSize(), 512);
    const int64_t end = offset + static_cast<int64_t>(length);
    for (int64_t s = offset / ss * ss; s < end; s += ss) {
        const int64_t from = std::max(s, offset);
        const int64_t to = std::min(s + ss, end);
        size_t got = 0;
        vs::SysError e = ReadCovering(w.source, nullptr, 0, from, static_cast<size_t>(to - from), w.bounce, got);
        if (e && !vs::IsUnreadable(e)) {
            Fail(w.out, w.readStep, e, index);
            return false;
        }
        if (dst && got) std::memcpy(dst + (from - offset), w.bounce + (from - s), got);
        w.out.bytesRead += static_cast<int64_t>(got);
        if (got < static_cast<size_t>(to - from)) {
            if (dst) std::memset(dst + (from - offset) + got, 0, static_cast<size_t>(to - from) - got);
            AddBadRange(w.out.badRanges, from + static_cast<int64_t>(got), (to - from) - static_cast<int64_t>(got));
        }
    }
    return true;
}

enum class BlockEnd { Done, Cancelled, Failed };

// Reads the blocks of a chunk whose chunk read failed, one by one under the policy.
// Returns how the walk ended and, in blocksDone, how many blocks of the chunk are done.
BlockEnd WalkFailedChunk(Walk& w, char* chunk, int64_t chunkOffset, int64_t firstIndex, int64_t blocks,
                         int64_t& blocksDone) {
    const bool scan = w.policy.kind == BadBlockPolicy::Kind::Scan;
    for (blocksDone = 0; blocksDone < blocks; ++blocksDone) {
        const int64_t index = firstIndex + blocksDone;
        const int64_t offset = chunkOffset + blocksDone * w.blockBytes;
        const size_t length = static_cast<size_t>(std::min(w.blockBytes, w.rangeEnd - offset));
        // A scan keeps nothing, unless checksum stages take its chunks.
        char* dst = scan && !w.pushes ? nullptr : chunk + blocksDone * w.blockBytes;
        for (;;) {
            if (!w.control.Checkpoint()) return BlockEnd::Cancelled;
            size_t got = 0;
            vs::SysError e = ReadCovering(w.source, dst, 0, offset, length, w.bounce, got);
            if (!e && got == length) {
                w.run = 0;
                w.out.bytesRead += static_cast<int64_t>(length);
                w.Report(index);
                break;
            }
            if (!e) {
                Fail(w.out, w.readStep,
                     vs::Condition(vs::SysError::Cause::DeviceGone,
                                   "read at byte " + std::to_string(offset + static_cast<int64_t>(got)) +
                                       ": the source ended before its size"),
                     index);
                return BlockEnd::Failed;
            }
            if (!vs::IsUnreadable(e)) {
                Fail(w.out, w.readStep, e, index);
                return BlockEnd::Failed;
            }
            if (w.run == 0) ++w.out.badBlocks;
            w.Report(index);
            bool giveUp = true;
            if (w.policy.kind == BadBlockPolicy::Kind::Retry) {
                ++w.run;
                giveUp = w.run >= w.policy.retries;
            } else if (scan) {
                ++w.run;
            }
            if (!giveUp) continue;
            if (w.policy.failOnGiveUp) {
                Fail(w.out, w.readStep, e, index);
                return BlockEnd::Failed;
            }
            if (!SalvageBlock(w, dst, offset, length, index)) return BlockEnd::Failed;
            break;
        }
    }
    return BlockEnd::Done;
}

// Hands chunks from the reader to the writer and the checksum stages through a few
// buffers, so that reading the next chunk overlaps writing and hashing the last one. Each
// consumer takes every chunk in order; a buffer is free again once all of them gave it
// back. Synchronises a few times per chunk.
class ChunkRing {
public:
    struct Chunk {
        char* data = nullptr;
        int64_t offset = 0;
        size_t length = 0;
        int64_t firstIndex = 0;
        int64_t blockBytes = 1;
        ChunkTrace::Row* trace = nullptr;
    };

    ChunkRing(size_t chunkBytes, int slots, int consumers = 1) : filled_(static_cast<size_t>(std::max(consumers, 1))) {
        for (int i = 0; i < slots; ++i) {
            // Every byte of a chunk is read (or zeroed by the salvage) before it is written.
            buffers_.push_back(std::make_unique<AlignedBuffer>(chunkBytes, AlignedBuffer::Fill::None));
            free_.push_back(buffers_.back()->data);
        }
        pending_.assign(buffers_.size(), 0);
    }

    char* TakeFree() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return !free_.empty(); });
        char* p = free_.front();
        free_.pop_front();
        return p;
    }
    void GiveBack(char* p) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(p);
        }
        freed_.notify_one();
    }
    void Push(const Chunk& c) { Push(&c, 1); }
    // Hands on parts of one buffer together (what a read kept around the pieces that
    // failed): the buffer is free again once every consumer gave back every part.
    void Push(const Chunk* parts, size_t count) {
        if (count == 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& queue : filled_) queue.insert(queue.end(), parts, parts + count);
            pending_[Slot(parts[0].data)] = static_cast<int>(filled_.size() * count);
        }
        ready_.notify_all();
    }
    // Waits until every consumer gave back every chunk handed on (a buffer the reader
    // holds is not waited for).
    void WaitIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return std::all_of(pending_.begin(), pending_.end(), [](int n) { return n == 0; }); });
    }
    // A consumer is done with a chunk it popped.
    void Release(const Chunk& c) {
        bool freed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t slot = Slot(c.data);
            if (--pending_[slot] == 0) {
                free_.push_back(buffers_[slot]->data);
                freed = true;
            }
        }
        if (freed) freed_.notify_one();
    }
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        freed_.notify_all();
    }
    // Waits for the consumer's next filled chunk; false once the ring is closed and
    // the consumer has taken everything.
    bool Pop(int consumer, Chunk& c) {
        std::deque<Chunk>& queue = filled_[static_cast<size_t>(consumer)];
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue.empty() || closed_; });
        if (queue.empty()) return false;
        c = queue.front();
        queue.pop_front();
        return true;
    }

private:
    // The buffer that holds data (a part may start inside it).
    size_t Slot(const char* data) const {
        size_t i = 0;
        while (data < buffers_[i]->data || data >= buffers_[i]->data + buffers_[i]->size) ++i;
        return i;
    }
    std::vector<std::unique_ptr<AlignedBuffer>> buffers_;
    std::deque<char*> free_;
    std::vector<std::deque<Chunk>> filled_;  // one queue per consumer
    std::vector<int> pending_;               // per buffer: consumers yet to give it back
    bool closed_ = false;
    std::mutex mutex_;
    // The reader waits on freed_ for a buffer, the consumers on ready_ for chunks, so
    // that giving a buffer back wakes no consumer and handing one on wakes no reader.
    std::condition_variable freed_;
    std::condition_variable ready_;
};

// A target's writer: takes chunks off the ring and writes them at their own offsets,
// through the sink that lays them into the target's format. After a failure it keeps
// draining (writing nothing) so the reader never blocks on it; the failure names the
// exact byte where writing stopped, only the bytes before it count as written, and what
// the requests in flight may have changed is kept beside it.
struct Writer {
    Writer(ChunkSink& t, int c, size_t unit, ChunkTrace* tr, int64_t lim, std::string n, PassControl* ctl)
        : target(t), consumer(c), splitUnit(unit), trace(tr), limit(lim), name(std::move(n)), control(ctl) {}
    ChunkSink& target;
    int consumer;      // its place among the ring's consumers
    size_t splitUnit;  // a whole number of blocks and sectors
    ChunkTrace* trace;
    int64_t limit;     // the target's end, -1 for none
    std::string name;
    PassControl* control;  // told when this target ends early
    std::atomic<bool> failed{false};
    vs::SysError error;
    int64_t failedBlock = -1;
    int64_t failedAt = -1;
    int64_t changedTo = -1;
    int64_t bytesWritten = 0;
    int64_t reach = 0;  // the end of the last bytes written, in the target's offsets

    void Failed() {
        failed.store(true, std::memory_order_release);
        if (control) control->TargetEnded();
    }

    // The part of a chunk at or beyond the target's end must be zero: false after
    // recording where it is not. The chunk is cut to what lies before the end.
    bool FitsBefore(ChunkRing::Chunk& c) {
        if (limit < 0 || c.offset + static_cast<int64_t>(c.length) <= limit) return true;
        const size_t keep = static_cast<size_t>(std::clamp<int64_t>(limit - c.offset, 0, static_cast<int64_t>(c.length)));
        const char* beyond = c.data + keep;
        const size_t rest = c.length - keep;
        const char* data = std::find_if(beyond, beyond + rest, [](char b) { return b != 0; });
        if (data != beyond + rest) {
            const int64_t at = c.offset + static_cast<int64_t>(data - c.data);
            error = vs::Condition(vs::SysError::Cause::NoSpace,
                                  "the image holds data at byte " + std::to_string(at) + ", beyond the end of " +
                                      name + " (" + std::to_string(limit) + " bytes)");
            failedAt = std::min(limit, c.offset + static_cast<int64_t>(keep));
            failedBlock = c.firstIndex + static_cast<int64_t>(keep) / c.blockBytes;
            changedTo = target.ChangedTo();
            Failed();
            return false;
        }
        c.length = keep;
        return true;
    }

    void Run(ChunkRing& ring) {
        ChunkRing::Chunk c;
        while (ring.Pop(consumer, c)) {
            const ChunkRing::Chunk popped = c;
            if (!failed.load(std::memory_order_relaxed) && FitsBefore(c) && c.length > 0) {
                // The first target's trace stands for the writing side.
                const bool traced = c.trace && consumer == 0;
                if (traced) c.trace->writeStart = trace->Now();
                size_t done = 0;
                vs::SysError e = target.Write(c.data, c.offset, c.length, splitUnit, done);
                if (traced) c.trace->writeEnd = trace->Now();
                bytesWritten += static_cast<int64_t>(done);
                if (done > 0) reach = c.offset + static_cast<int64_t>(done);
                if (e) {
                    error = e;
                    failedAt = c.offset + static_cast<int64_t>(done);
                    failedBlock = c.firstIndex + static_cast<int64_t>(done) / c.blockBytes;
                    changedTo = target.ChangedTo();
                    Failed();
                }
            }
            ring.Release(popped);
        }
    }
};

// A checksum stage: takes every chunk off the ring beside the writer and feeds it to
// its checksums, in order.
template <class Feed>
void RunChecksumStage(ChunkRing& ring, int consumer, Feed feed) {
    ChunkRing::Chunk c;
    while (ring.Pop(consumer, c)) {
        feed(c.data, c.length);
        ring.Release(c);
    }
}

// The consumer's stage: feeds it every chunk; after its first error it keeps draining
// (taking nothing) so the reader never blocks on it.
struct ConsumerStage {
    explicit ConsumerStage(const PassConsumer& c) : consumer(c) {}
    const PassConsumer& consumer;
    std::atomic<bool> failed{false};
    vs::SysError error;
    int64_t failedBlock = -1;

    void Run(ChunkRing& ring, int k) {
        ChunkRing::Chunk c;
        while (ring.Pop(k, c)) {
            if (!failed.load(std::memory_order_relaxed)) {
                if (vs::SysError e = consumer.take(c.data, c.offset, c.length)) {
                    error = e;
                    failedBlock = c.firstIndex;
                    failed.store(true, std::memory_order_release);
                }
            }
            ring.Release(c);
        }
    }
};

// What the walk reads its chunks from. How a read ended:
//   All         every byte asked for came;
//   Ended       a stream whose format records no length ended: what came is the last;
//   Unreadable  the medium failed somewhere in the chunk: it is read again block by block
//               under the policy;
//   Failed      anything else; the bytes that came before it are good.
enum class ChunkGot { All, Ended, Unreadable, Failed };

class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // Reads [offset, offset + length) into chunk, which holds capacity bytes.
    virtual ChunkGot Read(char* chunk, size_t capacity, int64_t offset, size_t length, size_t& got,
                          vs::SysError& error) = 0;
};

// A volume or a raw image: aligned direct reads at any offset; from zerosFrom on (where
// given) zeros, read from nowhere.
class VolumeChunks : public ChunkSource {
public:
    VolumeChunks(const vs::Handle& source, char* bounce, int64_t zerosFrom)
        : source_(source), bounce_(bounce), zerosFrom_(zerosFrom) {}
    ChunkGot Read(char* chunk, size_t capacity, int64_t offset, size_t length, size_t& got,
                  vs::SysError& error) override {
        size_t held = length;
        if (zerosFrom_ >= 0)
            held = static_cast<size_t>(std::clamp<int64_t>(zerosFrom_ - offset, 0, static_cast<int64_t>(length)));
        got = 0;
        error = held > 0 ? ReadCovering(source_, chunk, capacity, offset, held, bounce_, got) : vs::SysError{};
        if (!error && got == held && held < length) {
            std::memset(chunk + held, 0, length - held);
            got = length;
        }
        if (!error && got == length) return ChunkGot::All;
        if (!error || vs::IsUnreadable(error)) return ChunkGot::Unreadable;
        got = 0;  // a failure not of the medium keeps nothing of the chunk
        return ChunkGot::Failed;
    }

private:
    const vs::Handle& source_;
    char* bounce_;
    int64_t zerosFrom_;
};

// A compressed image's data: read in order, so a read further on first decodes and drops
// what lies before it. It has no bad blocks: it decodes, or it is broken where it stopped.
class StreamChunks : public ChunkSource {
public:
    StreamChunks(ImageStream& stream, int64_t length, bool lengthIsLimit)
        : stream_(stream), length_(length), lengthIsLimit_(lengthIsLimit) {}
    ChunkGot Read(char* chunk, size_t capacity, int64_t offset, size_t length, size_t& got,
                  vs::SysError& error) override {
        got = 0;
        while (at_ < offset) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(capacity), offset - at_));
            size_t skipped = 0;
            error = stream_.Read(chunk, n, skipped);
            if (!error && skipped < n)
                error = vs::Condition(vs::SysError::Cause::Other,
                                      "the image's data ended at byte " +
                                          std::to_string(at_ + static_cast<int64_t>(skipped)) + ", before byte " +
                                          std::to_string(offset));
            if (error) return ChunkGot::Failed;
            at_ += static_cast<int64_t>(n);
        }
        error = stream_.Read(chunk, length, got);
        at_ = offset + static_cast<int64_t>(got);
        if (!error && got == length) return ChunkGot::All;
        if (!error && lengthIsLimit_) return ChunkGot::Ended;
        if (!error)
            error = vs::Condition(vs::SysError::Cause::Other,
                                  "the image's data ended at byte " + std::to_string(at_) +
                                      ", before its recorded length of " + std::to_string(length_) + " bytes");
        return ChunkGot::Failed;
    }

private:
    ImageStream& stream_;
    int64_t length_;
    bool lengthIsLimit_;
    int64_t at_ = 0;  // how far the stream has been decoded
};

}  // namespace

// The stages a pass's reader hands its chunks to: a writer per target, a stage per kind
// of checksum and the consumer, each on a thread of its own, fed through the ring.
struct Transfer::Stages {
    Stages(const PassIo& passIo, int64_t blocks, int64_t chunk, PassControl* passControl)
        : io(passIo),
          blockBytes(blocks),
          chunkBytes(chunk),
          control(passControl),
          writing(static_cast<int>(io.targets.size())),
          hashXxh(io.sums && io.sums->xxh),
          hashSha(io.sums && io.sums->sha),
          // Where one writer bounds the pass and the reader copies a plain file out of the
          // cache, the reader takes the XXH3 itself while those bytes are in its core's
          // cache: measured restoring 1 GiB from tmpfs, about 10 % faster than on a stage
          // of its own. Direct reads arrive in another core's cache, a compressed image's
          // reader is busy decoding, and a pass without a writer is its reader: there a
          // stage was faster or keeps the overlap.
          xxhInReader(hashXxh && writing == 1 && io.source->ReadsThroughCache() && !io.stream),
          // The consumers of every chunk: the writers first (consumers 0 to N - 1), then
          // one stage per kind of checksum, then the consumer.
          consumers(writing + (hashXxh && !xxhInReader ? 1 : 0) + (hashSha ? 1 : 0) + (io.consumer.take ? 1 : 0)),
          ring(static_cast<size_t>(chunkBytes), consumers > 0 ? kRingSlots : 1, consumers),
          trace(ChunkTrace::FromEnvironment(std::min<int64_t>(io.sourceBytes / chunkBytes + 1, 1 << 20))) {
        // Everything the stages use is made before the first of them starts: what cannot
        // be made throws, and must not leave a running thread behind.
        if (hashXxh) xxh = std::make_unique<Xxh128>();
        if (hashXxh && io.sums->segmentTable) {
            const int64_t segmentBytes =
                io.sums->segmentBytes > 0 ? io.sums->segmentBytes : SegmentHashes::SegmentBytesFor(io.sourceBytes);
            segments = std::make_unique<SegmentHashes>(io.sourceBytes, segmentBytes);
        }
        if (hashSha) sha = std::make_unique<Sha256>();
        for (const PassTarget& t : io.targets) {
            ChunkSink* sink = t.sink;
            if (!sink) {
                plain.push_back(VolumeSink(*t.handle));
                sink = plain.back().get();
            }
            sinks.push_back(sink);
            const auto unit = static_cast<size_t>(std::lcm<int64_t>(blockBytes, std::max(t.handle->SectorSize(), 512u)));
            writers.push_back(std::make_unique<Writer>(*sink, static_cast<int>(writers.size()), unit, trace.get(),
                                                       t.limit, t.name, control));
        }
        if (io.consumer.take) comparing = std::make_unique<ConsumerStage>(io.consumer);

        // A read-back after the writing has no targets: the count stays the writing's.
        if (control && writing > 0) control->SetTargetsWriting(writing);
        try {
            int consumer = writing;
            if (hashXxh && !xxhInReader)
                threads.emplace_back([this, k = consumer++] {
                    RunChecksumStage(ring, k, [this](const char* p, size_t n) { FeedXxh(p, n); });
                });
            if (hashSha)
                threads.emplace_back([this, k = consumer++] {
                    RunChecksumStage(ring, k, [this](const char* p, size_t n) { sha->Update(p, n); });
                });
            if (comparing) threads.emplace_back([this, k = consumer++] { comparing->Run(ring, k); });
            for (const auto& writer : writers) threads.emplace_back([this, wr = writer.get()] { wr->Run(ring); });
        } catch (...) {
            Stop();  // a thread that could not be started: the ones that did are ended first
            throw;
        }
    }
    ~Stages() { Stop(); }
    Stages(const Stages&) = delete;
    Stages& operator=(const Stages&) = delete;

    void FeedXxh(const char* p, size_t n) {
        if (!segments) return xxh->Update(p, n);
        // Both checksums take each 64 KiB piece in turn, so the second finds it still in
        // the core's cache.
        constexpr size_t kPiece = 64 << 10;
        for (size_t at = 0; at < n; at += kPiece) {
            const size_t m = std::min(kPiece, n - at);
            segments->Update(p + at, m);
            xxh->Update(p + at, m);
        }
    }

    // Hands the parts of a buffer the reader kept on to every consumer, or gives the
    // buffer back where there are none (or nothing was kept).
    void Keep(char* chunk, const ChunkRing::Chunk* parts, size_t count) {
        if (xxhInReader)
            for (size_t i = 0; i < count; ++i) FeedXxh(parts[i].data, parts[i].length);
        if (consumers > 0 && count > 0) {
            ring.Push(parts, count);
        } else {
            ring.GiveBack(chunk);
        }
    }

    bool AllFailed() const {
        if (comparing && comparing->failed.load(std::memory_order_acquire)) return true;
        if (writers.empty()) return false;
        for (const auto& writer : writers)
            if (!writer->failed.load(std::memory_order_acquire)) return false;
        return true;
    }

    void Stop() {
        ring.Close();
        for (std::thread& t : threads) t.join();
        threads.clear();
    }

    // Ends the stages and records what they did: the checksums, the consumer's failure,
    // and each target's format ended and flushed.
    void End(Outcome& o);

    const PassIo& io;
    int64_t blockBytes;
    int64_t chunkBytes;
    PassControl* control;
    int writing;
    bool hashXxh;
    bool hashSha;
    bool xxhInReader;
    int consumers;
    ChunkRing ring;
    std::unique_ptr<ChunkTrace> trace;
    std::unique_ptr<Xxh128> xxh;
    std::unique_ptr<SegmentHashes> segments;
    std::unique_ptr<Sha256> sha;
    std::vector<std::unique_ptr<ChunkSink>> plain;  // plain writes, for a target given no sink
    std::vector<ChunkSink*> sinks;
    std::vector<std::unique_ptr<Writer>> writers;
    std::unique_ptr<ConsumerStage> comparing;
    std::vector<std::thread> threads;
};

namespace {

// Walks every block of the ranges: chunk reads while they succeed, block by block under
// the policy where a chunk fails. Each chunk goes on to the writers and checksum stages.
void WalkSource(Walk& w, ChunkSource& source, Transfer::Stages& stages, int64_t chunkBytes,
                const std::vector<ByteRange>& ranges) {
    const int64_t blocksPerChunk = chunkBytes / w.blockBytes;
    int64_t indexBase = 0;  // the pass's index of the range's first block
    int64_t chunkNumber = 0;
    for (const ByteRange& range : ranges) {
        const int64_t blocks = PassBlockCount(range.length, w.blockBytes);
        w.rangeEnd = range.offset + range.length;
        for (int64_t first = 0; first < blocks; first += blocksPerChunk, ++chunkNumber) {
            if (stages.AllFailed()) return;
            if (!w.control.Checkpoint()) {
                w.out.result = PassResult::Cancelled;
                return;
            }
            int64_t count = std::min(blocksPerChunk, blocks - first);
            const int64_t offset = range.offset + first * w.blockBytes;
            const int64_t index = indexBase + first;
            size_t length = static_cast<size_t>(std::min(count * w.blockBytes, w.rangeEnd - offset));
            char* chunk = stages.ring.TakeFree();
            ChunkTrace::Row* row = w.trace ? w.trace->At(chunkNumber) : nullptr;
            if (row) {
                row->offset = offset;
                row->readStart = w.trace->Now();
            }
            size_t got = 0;
            vs::SysError e;
            const ChunkGot read = source.Read(chunk, static_cast<size_t>(chunkBytes), offset, length, got, e);
            if (row) row->readEnd = w.trace->Now();
            int64_t done = count;
            BlockEnd end = BlockEnd::Done;
            const bool last = read == ChunkGot::Ended;
            if (last) {
                // The image ended before the limit: what came is its last chunk.
                length = got;
                count = done = PassBlockCount(static_cast<int64_t>(got), w.blockBytes);
            }
            if (read == ChunkGot::All || last) {
                w.out.bytesRead += static_cast<int64_t>(length);
                if (count > 0) w.run = 0;
                for (int64_t i = 0; i < count; ++i) {
                    if (!w.control.Checkpoint()) {
                        done = i;
                        end = BlockEnd::Cancelled;
                        break;
                    }
                    w.Report(index + i);
                }
            } else if (read == ChunkGot::Failed) {
                // The whole blocks that came before the failure are kept.
                done = static_cast<int64_t>(got) / w.blockBytes;
                w.out.bytesRead += done * w.blockBytes;
                Fail(w.out, w.readStep, e, index + done);
                end = BlockEnd::Failed;
            } else {
                end = WalkFailedChunk(w, chunk, offset, index, count, done);
            }
            const size_t keep = static_cast<size_t>(std::min<int64_t>(done * w.blockBytes, length));
            const ChunkRing::Chunk kept{chunk, offset, keep, index, w.blockBytes, row};
            stages.Keep(chunk, &kept, keep > 0 ? 1 : 0);
            if (end == BlockEnd::Cancelled) w.out.result = PassResult::Cancelled;
            if (end != BlockEnd::Done || last) return;
        }
        indexBase += blocks;
    }
}

}  // namespace

std::vector<ByteRange> PassRanges(const std::vector<ByteRange>& ranges, int64_t sourceBytes, int64_t align) {
    if (ranges.empty()) return sourceBytes > 0 ? std::vector<ByteRange>{{0, sourceBytes}} : std::vector<ByteRange>{};
    std::vector<ByteRange> out;
    for (const ByteRange& r : ranges) {
        const int64_t from = std::max<int64_t>(r.offset / align * align, 0);
        const int64_t to = std::min(sourceBytes, (r.offset + r.length + align - 1) / align * align);
        if (to <= from) continue;
        if (!out.empty() && from <= out.back().offset + out.back().length) {
            out.back().length = std::max(out.back().length, to - out.back().offset);
        } else {
            out.push_back({from, to - from});
        }
    }
    return out;
}

void Transfer::Stages::End(Outcome& o) {
    Stop();
    if (hashXxh) io.sums->xxh128 = xxh->Hex();
    if (segments) {
        segments->Finish();
        io.sums->segmentBytes = segments->SegmentBytes();
        io.sums->segments = segments->Table();
    }
    if (hashSha) io.sums->sha256 = sha->Hex();
    if (comparing && comparing->failed.load()) Fail(o, io.consumer.step, comparing->error, comparing->failedBlock);
    if (io.targets.empty()) return;

    // Each target's format is ended (a compressed stream closed, a sparse file given its
    // length) and what was written made durable, also after a cancel or a failure.
    const PassResult walked = o.result;
    o.targets.assign(io.targets.size(), TargetOutcome{});
    for (size_t i = 0; i < io.targets.size(); ++i) {
        const PassTarget& t = io.targets[i];
        const Writer& writer = *writers[i];
        TargetOutcome& to = o.targets[i];
        // The target's own ending, which starts from the walk's unless the walk failed.
        to.result = walked == PassResult::Failed ? PassResult::Completed : walked;
        to.bytesWritten = writer.bytesWritten;
        if (writer.failed.load()) {
            Fail(to, t.writeStep, writer.error, writer.failedBlock);
            to.failedAt = writer.failedAt;
            to.changedTo = writer.changedTo;
        }
        const bool complete = walked == PassResult::Completed && !writer.failed.load();
        // A pass over some ranges leaves its target the source's whole length once complete.
        const int64_t length = complete && !io.ranges.empty() ? io.sourceBytes : writer.reach;
        if (vs::SysError e = sinks[i]->Finish(length, complete)) Fail(to, t.writeStep, e);
        if (vs::SysError e = vs::Flush(*t.handle)) Fail(to, t.flushStep, e);
        // A walk that failed (the source could not be read) ends every target with its error.
        if (walked == PassResult::Failed && to.result != PassResult::Failed) {
            to.result = walked;
            to.step = o.step;
            to.error = o.error;
            to.failedBlock = o.failedBlock;
        }
    }
    // The pass's own fields tell the first target that failed, or the first.
    size_t told = 0;
    while (told + 1 < o.targets.size() && o.targets[told].result != PassResult::Failed) ++told;
    if (o.targets[told].result != PassResult::Failed) told = 0;
    const TargetOutcome& first = o.targets[told];
    o.bytesWritten = first.bytesWritten;
    if (first.step != Step::None) {
        Fail(o, first.step, first.error, first.failedBlock);
        if (o.step == first.step) {
            o.failedAt = first.failedAt;
            o.changedTo = first.changedTo;
        }
    }
}

void RunPass(const PassIo& io, int64_t blockBytes, const BadBlockPolicy& policy, ProgressProc onProgress,
             PassControl* control, Outcome& o) {
    PassControl idle;  // the gate of a pass run without a job: never closes
    unsigned targetSector = 1;
    for (const PassTarget& t : io.targets) targetSector = std::max(targetSector, t.handle->SectorSize());
    const bool copied = io.source->ReadsThroughCache();
    const int64_t chunkBytes = ChunkBytes(blockBytes, std::max(io.source->SectorSize(), targetSector),
                                          copied ? kCopiedChunkTarget : kChunkTarget);
    const int64_t sector = std::max<int64_t>(io.source->SectorSize(), 512);
    const std::vector<ByteRange> ranges =
        PassRanges(io.ranges, io.sourceBytes, std::max<int64_t>(std::max<int64_t>(sector, targetSector), vs::kIoAlignment));
    AlignedBuffer bounce(static_cast<size_t>(blockBytes + 2 * sector));
    VolumeChunks volumeChunks(*io.source, bounce.data, io.zerosFrom);
    std::unique_ptr<StreamChunks> streamChunks;
    if (io.stream) streamChunks = std::make_unique<StreamChunks>(*io.stream, io.sourceBytes, io.lengthIsLimit);
    ChunkSource& source = streamChunks ? static_cast<ChunkSource&>(*streamChunks) : volumeChunks;

    Transfer::Stages stages(io, blockBytes, chunkBytes, control);
    Walk w{*io.source, io.sourceBytes, blockBytes, policy, onProgress, control ? *control : idle, o,
           io.readStep, bounce.data, stages.trace.get()};
    w.pushes = stages.consumers > 0;
    WalkSource(w, source, stages, chunkBytes, ranges);
    stages.End(o);
}

Transfer::Transfer(const PassIo& io, int64_t blockBytes, int64_t chunkBytes, PassControl* control)
    : stages_(std::make_unique<Stages>(io, blockBytes, chunkBytes, control)) {}

Transfer::~Transfer() = default;

char* Transfer::Take() { return stages_->ring.TakeFree(); }

void Transfer::Keep(char* chunk, const std::vector<Part>& parts) {
    std::vector<ChunkRing::Chunk> kept;
    kept.reserve(parts.size());
    for (const Part& p : parts)
        kept.push_back({p.data, p.offset, static_cast<size_t>(p.length), p.offset / stages_->blockBytes,
                        stages_->blockBytes, nullptr});
    stages_->Keep(chunk, kept.data(), kept.size());
}

bool Transfer::AllFailed() const { return stages_->AllFailed(); }

void Transfer::Drain() { stages_->ring.WaitIdle(); }

int64_t Transfer::WriteFailedAt() const {
    for (const auto& writer : stages_->writers)
        if (writer->failed.load(std::memory_order_acquire)) return writer->failedAt;
    return -1;
}

void Transfer::End(Outcome& o) { stages_->End(o); }

}  // namespace sw
