#include "DozizAduv.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>

#include "VolumeServices.h"

namespace sw {

const char* PassResultName(PassResult r) {
    switch (r) {
        case PassResult::Completed: return "completed";
        case PassResult::CompletedWithBadBlocks: return "completed_with_bad_blocks";
        case PassResult::Failed: return "failed";
        case PassResult::Cancelled: return "cancelled";
    }
    return "failed";
}

int64_t PassBlockCount(int64_t sizeBytes, int64_t blockBytes) {
    if (sizeBytes <= 0 || blockBytes <= 0) return 0;
    return sizeBytes / blockBytes + (sizeBytes % blockBytes != 0 ? 1 : 0);
}

int64_t DriveBlockCount(const std::string& drive, int64_t blockBytes) {
    const int64_t size = vs::VolumeSize(drive);
    if (size < 0 || blockBytes <= 0) return 0;
    return size / blockBytes;
}

int64_t ImageFileSize(const std::string& path) { return vs::ImageFileSize(path); }

namespace {

// Data moves in chunks of about this size; a chunk is a whole number of blocks and of
// sectors, so chunk reads and writes are aligned. Measured on RAM-backed loop devices,
// 4 MiB requests read as fast as dd's; 1 MiB ones were about 15 % slower.
constexpr int64_t kChunkTarget = 4 << 20;
// Chunk buffers between the reader and the writer.
constexpr int kRingSlots = 4;

struct AlignedBuffer {
    explicit AlignedBuffer(size_t n) : size(n), data(static_cast<char*>(vs::AllocateAligned(n))) {
        if (!data) throw std::bad_alloc();
        std::memset(data, 0, n);
    }
    ~AlignedBuffer() { vs::FreeAligned(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    size_t size;
    char* data;
};

int64_t ChunkBytes(int64_t blockBytes, unsigned sectorSize) {
    const int64_t align = std::max<int64_t>(sectorSize, static_cast<int64_t>(vs::kIoAlignment));
    const int64_t unit = std::lcm(blockBytes, align);
    return std::max<int64_t>(unit, kChunkTarget / unit * unit);
}

void AddBadRange(std::vector<ByteRange>& ranges, int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset) {
        ranges.back().length += length;
    } else {
        ranges.push_back({offset, length});
    }
}

void Fail(Outcome& o, const std::string& step, const vs::SysError& e, int64_t block) {
    if (o.result == PassResult::Failed) return;  // the first failure is the one to tell
    o.result = PassResult::Failed;
    o.failedStep = step;
    o.errorCode = e.code;
    o.message = e.message;
    o.failedBlock = block;
}

void Refuse(Outcome& o, const std::string& step, int code, const std::string& reason) {
    Fail(o, step, vs::SysError{code == 0 ? -1 : code, reason}, -1);
    o.refused = true;
}

// Reads [offset, offset + length) of a source whose reads must be whole sectors, through
// the covering aligned range. Reads straight into dst when the covering range starts at
// offset and fits in dstCapacity; otherwise through bounce. got counts the bytes of the
// asked range that were read.
vs::SysError ReadCovering(const vs::Handle& h, char* dst, size_t dstCapacity, int64_t offset,
                          size_t length, char* bounce, size_t& got) {
    const int64_t ss = h.SectorSize();
    const int64_t a0 = offset / ss * ss;
    const int64_t a1 = (offset + static_cast<int64_t>(length) + ss - 1) / ss * ss;
    const size_t span = static_cast<size_t>(a1 - a0);
    size_t read = 0;
    if (a0 == offset && span <= dstCapacity) {
        vs::SysError e = vs::ReadAt(h, dst, span, a0, read);
        got = std::min(read, length);
        return e;
    }
    vs::SysError e = vs::ReadAt(h, bounce, span, a0, read);
    const size_t head = static_cast<size_t>(offset - a0);
    got = read > head ? std::min(read - head, length) : 0;
    if (dst && got) std::memcpy(dst, bounce + head, got);
    return e;
}

// What one pass needs while it walks its blocks.
struct Walk {
    Walk(const vs::Handle& source_, int64_t sourceSize_, int64_t blockBytes_, ProgressProc onProgress_,
         PassControl* control_, Outcome& out_)
        : source(&source_), sourceSize(sourceSize_), blockBytes(blockBytes_), onProgress(onProgress_),
          control(control_ ? control_ : &idle), out(&out_) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    const vs::Handle* source;
    int64_t sourceSize;       // bytes the pass walks
    int64_t blockBytes;
    ProgressProc onProgress;
    PassControl idle;         // the gate of a pass run without a job: never closes
    PassControl* control;
    Outcome* out;
    bool readBad = false;     // retry policy; clear: skip policy
    int retries = 0;
    bool scan = false;        // read once, count runs, keep nothing
    bool salvage = true;      // give up on a block by salvaging it; clear: fail the pass
    const char* readStep = "read volume";
    char* bounce = nullptr;   // one block plus two sectors
    int64_t run = 0;          // consecutive failed reads

    void Report(int64_t index) {
        if (onProgress) onProgress(index, out->badBlocks);
    }
};

// Reads a block the policy gave up on sector by sector: readable sectors land in dst
// (when there is one), unreadable ones are zero there and recorded as bad ranges.
// Returns false when a read failed for a reason other than the medium.
bool SalvageBlock(Walk& w, char* dst, int64_t offset, size_t length, int64_t index) {
    const int64_t ss = w.source->SectorSize() > 1 ? w.source->SectorSize() : 512;
    const int64_t end = offset + static_cast<int64_t>(length);
    for (int64_t s = offset / ss * ss; s < end; s += ss) {
        const int64_t from = std::max(s, offset);
        const int64_t to = std::min(s + ss, end);
        size_t got = 0;
        vs::SysError e = ReadCovering(*w.source, nullptr, 0, from, static_cast<size_t>(to - from),
                                      w.bounce, got);
        if (e && !vs::IsUnreadable(e)) {
            Fail(*w.out, w.readStep, e, index);
            return false;
        }
        if (dst && got) std::memcpy(dst + (from - offset), w.bounce + (from - s), got);
        w.out->bytesRead += static_cast<int64_t>(got);
        if (got < static_cast<size_t>(to - from)) {
            if (dst) std::memset(dst + (from - offset) + got, 0, static_cast<size_t>(to - from) - got);
            AddBadRange(w.out->badRanges, from + static_cast<int64_t>(got),
                        (to - from) - static_cast<int64_t>(got));
        }
    }
    return true;
}

enum class BlockEnd { Done, Cancelled, Failed };

// Reads the blocks of a chunk whose chunk read failed, one by one under the policy.
// Returns how the walk ended and, in blocksDone, how many blocks of the chunk are done.
BlockEnd WalkFailedChunk(Walk& w, char* chunk, int64_t firstIndex, int64_t blocks, int64_t& blocksDone) {
    for (blocksDone = 0; blocksDone < blocks; ++blocksDone) {
        const int64_t index = firstIndex + blocksDone;
        const int64_t offset = index * w.blockBytes;
        const size_t length = static_cast<size_t>(std::min(w.blockBytes, w.sourceSize - offset));
        char* dst = w.scan ? nullptr : chunk + blocksDone * w.blockBytes;
        for (;;) {
            if (!w.control->Checkpoint()) return BlockEnd::Cancelled;
            size_t got = 0;
            vs::SysError e = ReadCovering(*w.source, dst, 0, offset, length, w.bounce, got);
            if (!e && got == length) {
                w.run = 0;
                w.out->bytesRead += static_cast<int64_t>(length);
                w.Report(index);
                break;
            }
            if (!e) e = vs::SysError{-1, "read at byte " + std::to_string(offset + static_cast<int64_t>(got)) +
                                             ": the source ended before its size"};
            if (!vs::IsUnreadable(e) || e.code == -1) {
                Fail(*w.out, w.readStep, e, index);
                return BlockEnd::Failed;
            }
            if (w.run == 0) ++w.out->badBlocks;
            w.Report(index);
            bool giveUp = true;
            if (w.readBad && !w.scan) {
                ++w.run;
                giveUp = w.run >= w.retries;
            } else if (w.scan) {
                ++w.run;
            }
            if (!giveUp) continue;
            if (!w.salvage) {
                Fail(*w.out, w.readStep, e, index);
                return BlockEnd::Failed;
            }
            if (!SalvageBlock(w, dst, offset, length, index)) return BlockEnd::Failed;
            break;
        }
    }
    return BlockEnd::Done;
}

// Hands chunks from the reader to the writer through a few buffers, so that reading
// the next chunk overlaps writing the last one. Synchronises once per chunk.
class ChunkRing {
public:
    struct Chunk {
        char* data = nullptr;
        int64_t offset = 0;
        size_t length = 0;
        int64_t firstIndex = 0;
    };

    ChunkRing(size_t chunkBytes, int slots) {
        for (int i = 0; i < slots; ++i) {
            buffers_.push_back(std::make_unique<AlignedBuffer>(chunkBytes));
            free_.push_back(buffers_.back()->data);
        }
    }

    char* TakeFree() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !free_.empty(); });
        char* p = free_.front();
        free_.pop_front();
        return p;
    }
    void GiveBack(char* p) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(p);
        }
        changed_.notify_all();
    }
    void Push(const Chunk& c) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_.push_back(c);
        }
        changed_.notify_all();
    }
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    // Waits for the next filled chunk; false once the ring is closed and drained.
    bool Pop(Chunk& c) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !filled_.empty() || closed_; });
        if (filled_.empty()) return false;
        c = filled_.front();
        filled_.pop_front();
        return true;
    }

private:
    std::vector<std::unique_ptr<AlignedBuffer>> buffers_;
    std::deque<char*> free_;
    std::deque<Chunk> filled_;
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Writes length bytes at offset to a target whose writes must be whole sectors. A tail
// shorter than a sector is merged into the sector read back from the target.
vs::SysError WriteCovering(const vs::Handle& h, const char* src, int64_t offset, size_t length) {
    const int64_t ss = h.SectorSize();
    const size_t whole = length / static_cast<size_t>(ss) * static_cast<size_t>(ss);
    if (whole) {
        if (vs::SysError e = vs::WriteAt(h, src, whole, offset)) return e;
    }
    if (whole == length) return {};
    AlignedBuffer sector(static_cast<size_t>(ss));
    const int64_t at = offset + static_cast<int64_t>(whole);
    size_t got = 0;
    if (vs::SysError e = vs::ReadAt(h, sector.data, sector.size, at, got)) return e;
    std::memcpy(sector.data, src + whole, length - whole);
    return vs::WriteAt(h, sector.data, sector.size, at);
}

// The writer's side: takes chunks off the ring and writes them at their own offsets.
// After a failure it keeps draining (writing nothing) so the reader never blocks.
struct Writer {
    const vs::Handle* target = nullptr;
    const char* step = "write";
    int64_t blockBytes = 0;
    std::atomic<bool> failed{false};
    vs::SysError error;
    int64_t failedBlock = -1;
    int64_t bytesWritten = 0;

    void Run(ChunkRing& ring) {
        ChunkRing::Chunk c;
        while (ring.Pop(c)) {
            if (!failed.load(std::memory_order_relaxed)) {
                vs::SysError e = WriteCovering(*target, c.data, c.offset, c.length);
                if (e) {
                    error = e;
                    failedBlock = c.firstIndex;
                    failed.store(true, std::memory_order_release);
                } else {
                    bytesWritten += static_cast<int64_t>(c.length);
                }
            }
            ring.GiveBack(c.data);
        }
    }
};

// Walks every block of the source: chunk reads while they succeed, block by block under
// the policy where a chunk fails. Each chunk goes to the writer when there is one.
void WalkSource(Walk& w, ChunkRing& ring, Writer* writer, int64_t chunkBytes) {
    const int64_t blocks = PassBlockCount(w.sourceSize, w.blockBytes);
    const int64_t blocksPerChunk = chunkBytes / w.blockBytes;
    for (int64_t first = 0; first < blocks; first += blocksPerChunk) {
        if (writer && writer->failed.load(std::memory_order_acquire)) return;
        if (!w.control->Checkpoint()) {
            w.out->result = PassResult::Cancelled;
            return;
        }
        const int64_t count = std::min(blocksPerChunk, blocks - first);
        const int64_t offset = first * w.blockBytes;
        const size_t length = static_cast<size_t>(std::min(count * w.blockBytes, w.sourceSize - offset));
        char* chunk = ring.TakeFree();
        size_t got = 0;
        vs::SysError e = ReadCovering(*w.source, chunk, static_cast<size_t>(chunkBytes), offset, length,
                                      w.bounce, got);
        int64_t done = count;
        BlockEnd end = BlockEnd::Done;
        if (!e && got == length) {
            w.out->bytesRead += static_cast<int64_t>(length);
            if (count > 0) w.run = 0;
            for (int64_t i = 0; i < count; ++i) {
                if (!w.control->Checkpoint()) {
                    done = i;
                    end = BlockEnd::Cancelled;
                    break;
                }
                w.Report(first + i);
            }
        } else if (e && !vs::IsUnreadable(e)) {
            Fail(*w.out, w.readStep, e, first);
            done = 0;
            end = BlockEnd::Failed;
        } else {
            end = WalkFailedChunk(w, chunk, first, count, done);
        }
        const size_t keep = static_cast<size_t>(std::min<int64_t>(done * w.blockBytes, length));
        if (writer && keep > 0) {
            ring.Push({chunk, offset, keep, first});
        } else {
            ring.GiveBack(chunk);
        }
        if (end == BlockEnd::Cancelled) w.out->result = PassResult::Cancelled;
        if (end != BlockEnd::Done) return;
    }
}

// Runs the walk with a writer thread beside it when there is a target, then settles the
// outcome: the writer's failure, the flush, and the result from the counts.
void RunPass(Walk& w, const vs::Handle* target, const char* writeStep, const char* flushStep) {
    const int64_t chunkBytes = ChunkBytes(w.blockBytes, std::max(w.source->SectorSize(),
                                                                 target ? target->SectorSize() : 1u));
    const int64_t sector = std::max<int64_t>(w.source->SectorSize(), 512);
    AlignedBuffer bounce(static_cast<size_t>(w.blockBytes + 2 * sector));
    w.bounce = bounce.data;
    ChunkRing ring(static_cast<size_t>(chunkBytes), target ? kRingSlots : 1);

    Writer writer;
    writer.target = target;
    writer.step = writeStep;
    writer.blockBytes = w.blockBytes;
    std::thread writerThread;
    if (target) writerThread = std::thread([&] { writer.Run(ring); });

    WalkSource(w, ring, target ? &writer : nullptr, chunkBytes);

    ring.Close();
    if (writerThread.joinable()) writerThread.join();
    w.out->bytesWritten = writer.bytesWritten;
    if (writer.failed.load()) {
        // A write failure outranks a cancel; a read failure that came first still stands.
        if (w.out->result == PassResult::Cancelled) w.out->result = PassResult::Completed;
        Fail(*w.out, writeStep, writer.error, writer.failedBlock);
    }
    if (target) {
        // What was written is made durable also after a cancel or a failure.
        vs::SysError e = vs::Flush(*target);
        if (e) Fail(*w.out, flushStep, e, -1);
    }
}

void Finish(Outcome& o, std::chrono::steady_clock::time_point start) {
    if (o.result == PassResult::Completed && o.badBlocks > 0) o.result = PassResult::CompletedWithBadBlocks;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether every byte of the file from offset to its end is zero.
bool AllZeroFrom(const vs::Handle& h, int64_t offset, int64_t size, vs::SysError& error) {
    AlignedBuffer buf(static_cast<size_t>(kChunkTarget));
    for (int64_t at = offset; at < size; at += kChunkTarget) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(kChunkTarget, size - at));
        size_t got = 0;
        error = vs::ReadAt(h, buf.data, n, at, got);
        if (error) return false;
        if (std::any_of(buf.data, buf.data + got, [](char c) { return c != 0; })) return false;
    }
    return true;
}

// The error with the path it concerns in front, for errors of calls on an open handle.
vs::SysError Named(const std::string& path, vs::SysError e) {
    e.message = path + ": " + e.message;
    return e;
}

// Why the restore must not start (code -1 where the system has no code for it), or no
// error with writeLength set to the bytes to write.
vs::SysError RestoreRefusal(const std::string& drive, const std::string& imageFile, int64_t& writeLength) {
    auto reason = [](std::string text) { return vs::SysError{-1, std::move(text)}; };
    vs::Handle image;
    if (vs::SysError e = vs::OpenImageForRead(imageFile, image)) return e;
    int64_t imageSize = 0;
    if (vs::SysError e = vs::SizeOf(image, imageSize)) return Named(imageFile, e);
    if (imageSize == 0) return reason("the image " + imageFile + " is empty");
    const std::vector<std::string> mounts = vs::MountPoints(drive);
    if (!mounts.empty()) return reason(drive + " is mounted at " + mounts.front() + "; unmount it first");
    if (vs::VolumeHoldsFile(drive, imageFile))
        return reason(drive + " holds the image file " + imageFile + "; restoring would overwrite the image itself");
    vs::Handle volume;
    if (vs::SysError e = vs::OpenVolumeForRead(drive, volume)) return e;
    int64_t volumeSize = 0;
    if (vs::SysError e = vs::SizeOf(volume, volumeSize)) return Named(drive, e);
    writeLength = imageSize;
    if (volumeSize < imageSize) {
        vs::SysError e;
        if (!AllZeroFrom(image, volumeSize, imageSize, e)) {
            if (e) return Named(imageFile, e);
            return reason(drive + " (" + std::to_string(volumeSize) + " bytes) is smaller than the image " +
                          imageFile + " (" + std::to_string(imageSize) + " bytes)");
        }
        writeLength = volumeSize;  // the image's excess is only zeros: leave it out
    }
    return {};
}

// A pass's outcome before it starts; false when the block size cannot be used.
bool StartOutcome(Outcome& o, int blockBytes) {
    o.blockBytes = blockBytes;
    if (blockBytes >= 1) return true;
    Refuse(o, "start", EINVAL, "the block size must be at least 1 byte");
    return false;
}

// Opens the volume a create or a scan reads and sizes it; on failure the outcome says why.
bool OpenSourceVolume(const std::string& drive, int blockBytes, vs::Handle& volume, int64_t& size, Outcome& o) {
    if (vs::SysError e = vs::OpenVolumeForRead(drive, volume)) {
        Fail(o, "open volume", e, -1);
        return false;
    }
    if (vs::SysError e = vs::SizeOf(volume, size)) {
        Fail(o, "size volume", Named(drive, e), -1);
        return false;
    }
    if (size == 0) {
        Fail(o, "size volume", vs::SysError{-1, drive + " has a size of 0 bytes (no medium?)"}, -1);
        return false;
    }
    o.blocks = PassBlockCount(size, blockBytes);
    return true;
}

}  // namespace

std::string CheckRestoreTarget(const std::string& drive, const std::string& imageFile) {
    int64_t writeLength = 0;
    return RestoreRefusal(drive, imageFile, writeLength).message;
}

Outcome CopyVolumeToImage(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    if (!StartOutcome(o, blockBytes)) return o;
    if (vs::PathExists(imageFile)) {
        Refuse(o, "create image", EEXIST, imageFile + " already exists; an image never replaces a file");
        return o;
    }
    // An image written into the volume it is read from would read its own growing tail.
    const std::string imageFolder = std::filesystem::path(imageFile).parent_path().string();
    if (vs::VolumeHoldsFile(drive, imageFolder.empty() ? "." : imageFolder)) {
        Refuse(o, "create image", EINVAL, drive + " holds the folder of " + imageFile +
                                              "; put the image on another volume");
        return o;
    }
    vs::Handle volume;
    int64_t size = 0;
    if (!OpenSourceVolume(drive, blockBytes, volume, size, o)) return o;
    vs::Handle image;
    if (vs::SysError e = vs::CreateImageFile(imageFile, image)) {
        if (e.cause == vs::SysError::Cause::AlreadyExists) {
            Refuse(o, "create image", e.code, e.message);
        } else {
            Fail(o, "create image", e, -1);
        }
        return o;
    }
    Walk w(volume, size, blockBytes, onProgress, control, o);
    w.readBad = readBad;
    w.retries = retries;
    RunPass(w, &image, "write image", "flush image");
    if (vs::SysError e = image.Close()) Fail(o, "close image", e, -1);
    Finish(o, start);
    return o;
}

Outcome CopyImageToVolume(const std::string& drive, const std::string& imageFile, int retries,
                          ProgressProc onProgress, int blockBytes, bool readBad, PassControl* control) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    if (!StartOutcome(o, blockBytes)) return o;
    int64_t writeLength = 0;
    if (vs::SysError e = RestoreRefusal(drive, imageFile, writeLength)) {
        Refuse(o, "check target", e.code, e.message);
        return o;
    }
    vs::Handle volume;
    if (vs::SysError e = vs::OpenVolumeForWrite(drive, volume)) {
        if (e.cause == vs::SysError::Cause::InUse) {
            Refuse(o, "open volume", e.code, e.message);
        } else {
            Fail(o, "open volume", e, -1);
        }
        return o;
    }
    vs::Handle image;
    if (vs::SysError e = vs::OpenImageForRead(imageFile, image)) {
        Fail(o, "open image", e, -1);
        return o;
    }
    o.blocks = PassBlockCount(writeLength, blockBytes);
    Walk w(image, writeLength, blockBytes, onProgress, control, o);
    w.readBad = readBad;
    w.retries = retries;
    // A block of the image that cannot be read is never replaced by invented bytes on
    // the volume: once the policy gives up, the restore fails.
    w.salvage = false;
    w.readStep = "read image";
    RunPass(w, &volume, "write volume", "flush volume");
    if (vs::SysError e = volume.Close()) Fail(o, "close volume", e, -1);
    Finish(o, start);
    return o;
}

Outcome ScanVolume(const std::string& drive, ProgressProc onProgress, int blockBytes, PassControl* control) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    if (!StartOutcome(o, blockBytes)) return o;
    vs::Handle volume;
    int64_t size = 0;
    if (!OpenSourceVolume(drive, blockBytes, volume, size, o)) return o;
    Walk w(volume, size, blockBytes, onProgress, control, o);
    w.scan = true;
    RunPass(w, nullptr, "", "");
    Finish(o, start);
    return o;
}

namespace {

// Runs a job's pass with its block size turned from KiB into bytes (the field keeps the
// byte value), keeps the outcome, then gives the done report. A pass that cannot even
// get its buffers still ends with an outcome and a done report.
template <class Job, class Pass>
void RunJob(Job& job, Pass&& pass) {
    job.BlockSize = job.BlockSize << 10;
    try {
        job.Result = pass();
    } catch (const std::exception& ex) {
        job.Result = Outcome{};
        Fail(job.Result, "allocate buffers", vs::SysError{ENOMEM, ex.what()}, -1);
    }
    if (job.OnDone) job.OnDone();
}

}  // namespace

// Each job stops its pass and waits for its thread while its fields still exist.
TCreateImage::~TCreateImage() {
    Cancel();
    WaitFor();
}
TWriteImage::~TWriteImage() {
    Cancel();
    WaitFor();
}
TAnalyzeDrive::~TAnalyzeDrive() {
    Cancel();
    WaitFor();
}

void TCreateImage::Execute() {
    RunJob(*this, [&] {
        return CopyVolumeToImage(Drive, ImageFile, Retries, OnProgress, BlockSize, ReadBadSectors, &Control);
    });
}

void TWriteImage::Execute() {
    RunJob(*this, [&] {
        return CopyImageToVolume(Drive, ImageFile, Retries, OnProgress, BlockSize, ReadBadSectors, &Control);
    });
}

void TAnalyzeDrive::Execute() {
    RunJob(*this, [&] { return ScanVolume(Drive, OnProgress, BlockSize, &Control); });
}

}  // namespace sw
