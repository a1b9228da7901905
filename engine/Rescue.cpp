#include "Rescue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "AlignedIo.h"
#include "Checksums.h"
#include "ImageFormat.h"

namespace sw {

namespace {

using Clock = std::chrono::steady_clock;

// Healthy stretches are read in chunks this big (as the linear walk does).
constexpr int64_t kBig = 4 << 20;
// Everything for a while after an error is read in pieces this big, one at a time: small
// enough that a dense bad zone does not pay a failed chunk read per error.
constexpr int64_t kPiece = 64 << 10;
// A chunk is read as pieces in flight together, this many at once: the device gets one
// request after another as for a single big read, yet a bad sector fails only its own
// piece, and the rest of the chunk is kept.
constexpr int kInFlight = 8;
// The pieces of a chunk: a request size every device takes whole (a big read is split
// into requests about this size anyway), so a chunk costs the device about the requests
// of one big read, and a bad spot is known to within one piece.
constexpr int64_t kChunkPiece = 128 << 10;
// Failed pieces of a chunk after which its pieces not yet started are left for later.
constexpr int kChunkFailuresToStop = 2;
// Clean bytes read in pieces after an error before the walk trusts big reads again.
constexpr int64_t kStaySmall = 32 << 20;
// The longest jump over a bad stretch.
constexpr int64_t kMaxSkip = 64 << 20;
// The map is written at least this often, and at the end: a stop loses no more than
// this much work, and a slow disk under the map is not flushed at every step.
constexpr auto kSaveEvery = std::chrono::seconds(5);

int64_t AlignDown(int64_t v, int64_t unit) { return v / unit * unit; }

enum class Read { Ok, Bad, Stop };

// A debug trace of how many bytes the rescue had finished at each moment (seconds of the
// monotonic clock, bytes), switched on by SW_TRACE_RESCUE naming a file: the rescue
// benchmark measures our time to 50, 90 and 99 % of the readable data from it, since the
// fault disk's log would also count the good parts of a big read that failed as a whole.
struct ProgressTrace {
    explicit ProgressTrace(const char* path) : file(path && *path ? std::fopen(path, "w") : nullptr) {}
    ~ProgressTrace() {
        if (file) std::fclose(file);
    }
    ProgressTrace(const ProgressTrace&) = delete;
    ProgressTrace& operator=(const ProgressTrace&) = delete;
    void Add(double seconds, int64_t finished) {
        if (file) std::fprintf(file, "%.6f %lld\n", seconds, static_cast<long long>(finished));
    }
    FILE* file;
};

// Runs a few reads at once: the calling thread and workers take the jobs of a Run in
// turn, and Run returns when every one is done.
class ParallelReads {
public:
    explicit ParallelReads(int threads) {
        try {
            for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { Work(); });
        } catch (...) {
            End();  // a thread that could not be started: the ones that did are ended first
            throw;
        }
    }
    ~ParallelReads() { End(); }
    ParallelReads(const ParallelReads&) = delete;
    ParallelReads& operator=(const ParallelReads&) = delete;

    void Run(int count, const std::function<void(int)>& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            count_ = count;
            next_ = 0;
            done_ = 0;
            ++round_;
        }
        changed_.notify_all();
        Take();
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return done_ == count_; });
        job_ = nullptr;
    }

private:
    void End() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : workers_) t.join();
    }
    // Takes jobs of the current round until none is left.
    void Take() {
        for (;;) {
            int i;
            const std::function<void(int)>* job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!job_ || next_ >= count_) return;
                i = next_++;
                job = job_;
            }
            (*job)(i);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++done_;
            }
            finished_.notify_all();
        }
    }
    void Work() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
            lock.unlock();
            Take();
            lock.lock();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable finished_;
    const std::function<void(int)>* job_ = nullptr;
    int count_ = 0;
    int next_ = 0;
    int done_ = 0;
    uint64_t round_ = 0;
    bool stop_ = false;
};

// Writes the map on a thread of its own, so that a slow disk under the map never holds
// up the reads: first the image's data (flushed), then the map that describes it, so the
// map never calls finished what is not on the image. The latest map posted is the one
// written; an older one still waiting is dropped.
class MapSaver {
public:
    MapSaver(const vs::Handle* image, std::string path) : image_(image), path_(std::move(path)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~MapSaver() { Stop(); }
    MapSaver(const MapSaver&) = delete;
    MapSaver& operator=(const MapSaver&) = delete;

    void Post(std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = std::move(text);
            waiting_ = true;
        }
        changed_.notify_all();
    }
    // The first failure of a save, if there was one (its step in `step`).
    bool Failed(vs::SysError& error, Step& step) {
        std::lock_guard<std::mutex> lock(mutex_);
        error = error_;
        step = errorStep_;
        return static_cast<bool>(error_);
    }
    // Waits for the saves under way and ends the thread.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Saves now, on the calling thread (the thread must be stopped).
    void SaveNow(const std::string& text) { Write(text); }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return waiting_ || stop_; });
            if (!waiting_) return;
            std::string text = std::move(pending_);
            waiting_ = false;
            lock.unlock();
            Write(text);
            lock.lock();
        }
    }
    void Write(const std::string& text) {
        vs::SysError e;
        Step step = Step::FlushImage;
        if (image_) e = vs::Flush(*image_);
        if (!e && !path_.empty()) {
            step = Step::SaveMap;
            e = vs::WriteFileReplacing(path_, text);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (e && !error_) {
            error_ = e;
            errorStep_ = step;
        }
    }

    const vs::Handle* image_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    bool waiting_ = false;
    bool stop_ = false;
    vs::SysError error_;
    Step errorStep_ = Step::SaveMap;
    std::thread thread_;
};

class Rescuer {
public:
    Rescuer(const RescueIo& io, RescueMap& map, Transfer& transfer, int64_t blockBytes, const BadBlockPolicy& policy,
            ProgressProc onProgress, PassControl& control, Outcome& o)
        : io_(io),
          map_(map),
          transfer_(transfer),
          blockBytes_(blockBytes),
          policy_(policy),
          onProgress_(onProgress),
          control_(control),
          o_(o),
          sector_(std::max<int64_t>(io.source->SectorSize(), 512)),
          small_(static_cast<size_t>(kPiece), AlignedBuffer::Fill::None),
          bounce_(static_cast<size_t>(kBig + 2 * sector_), AlignedBuffer::Fill::None),
          trace_(std::getenv("SW_TRACE_RESCUE")),
          start_(Clock::now()),
          lastSave_(start_),
          saver_(io.image, io.mapPath),
          reads_(kInFlight) {
        finished_ = map.Total(Area::Finished);
        bad_ = map.Total(Area::BadSector);
        // An image written from its first byte to its last in this run, in order, gets
        // its checksum as any create's does; one resumed or written out of order does not.
        hashing_ = io.image && map.Total(Area::NonTried) == map.Size();
    }

    void Run() {
        // The map is written once before anything is read, so that a map that cannot be
        // saved stops the rescue before it has cost the disk a read.
        saver_.SaveNow(FormatMap(map_, io_.commandLine));
        if (!CheckSaver()) return;
        // The order: what the plan reads first, then the rest (unless the plan says the
        // rest is never read), each round copied, trimmed and scraped before the next;
        // retrying comes last, over every bad sector.
        std::vector<std::vector<ByteRange>> rounds;
        if (io_.plan && io_.image) {
            const RescueOrder order = io_.plan([this](int64_t at, char* dst, size_t n) { return ReadForPlan(at, dst, n); });
            if (o_.result != PassResult::Completed) return;
            if (!order.first.empty()) rounds.push_back(order.first);
            if (!order.first.empty() && !order.firstOnly) rounds.push_back(Outside(order.first));
            // A plan that reads nothing else keeps every phase inside its stretches.
            if (!order.first.empty() && order.firstOnly) allowed_ = order.first;
        }
        if (rounds.empty()) rounds.push_back({{0, map_.Size()}});
        // The work left is read off the blocks alone: whatever the status line says, every
        // stretch that is neither finished nor bad is still to do. The status line only
        // says where the copying pass stood and which retry pass was under way, and it
        // speaks of the first round with work left.
        const RescuePhase was = map_.phase;
        const int wasPass = map_.pass;
        const int64_t wasPos = map_.currentPos;
        bool resuming = true;
        for (size_t i = 0; i < rounds.size(); ++i) {
            stretches_ = rounds[i];
            const int64_t untried = Untried();
            if (untried > 0) {
                // A round nothing of which was tried starts at its beginning; one a stop cut
                // short in its first pass goes on where it stopped; else it comes back.
                const bool fresh = untried == RangesBytes(stretches_);
                const bool forwards = fresh || !resuming || (was == RescuePhase::Copying && wasPass <= 1);
                map_.currentPos = fresh || !resuming ? 0 : wasPos;
                resuming = false;
                if (forwards && !CopyForward()) return;
                if (!CopyBackward()) return;
            }
            if (i + 1 < rounds.size() && (!Trim() || !Scrape())) return;
        }
        if (!Trim() || !Scrape()) return;
        if (!Retry(was == RescuePhase::Retrying ? wasPass : 1)) return;
        for (const Area left : {Area::NonTried, Area::NonTrimmed, Area::NonScraped}) {
            const int64_t n = left == Area::NonTried ? Untried() : AllowedTotal(left);
            if (n == 0) continue;
            Fail(o_, Step::ReadVolume,
                 vs::Condition(vs::SysError::Cause::Other,
                               "the rescue ended with " + SizeText(n) + " not read to the end"));
            return;
        }
        map_.phase = RescuePhase::Finished;
        map_.currentPos = 0;
        // What the plan read last of the volume (its end) came before the copying reached
        // it: the checksum takes it from the image.
        if (hashing_) CatchUpHash(map_.Size());
    }

    // Ends the writing. Where the image failed, what was handed on but never written is
    // untried again, so that the map calls finished nothing the image does not hold.
    void EndWriting() {
        HandGathered();
        transfer_.End(o_);
        const int64_t failedAt = transfer_.WriteFailedAt();
        if (failedAt < 0) return;
        // The image takes what is handed on in order and nothing after its failure.
        size_t k = 0;
        while (k < handed_.size() && !(handed_[k].offset <= failedAt && failedAt < handed_[k].offset + handed_[k].length))
            ++k;
        const bool found = k < handed_.size();
        for (size_t i = found ? k : 0; i < handed_.size(); ++i) {
            const ByteRange& r = handed_[i];
            const int64_t from = found && i == k ? failedAt : r.offset;
            Mark(from, r.offset + r.length - from, Area::NonTried);
        }
        handed_.clear();
    }

    // The XXH3-128 of the image, where this run wrote all of it in order.
    std::string ImageXxh128() const { return hashing_ && hashedTo_ == map_.Size() ? xxh_.Hex() : std::string(); }

    // The map and the image's data, made durable at the end (also after a stop).
    void SaveAtEnd() {
        saver_.Stop();
        saver_.SaveNow(FormatMap(map_, io_.commandLine));
        CheckSaver();
    }

private:
    // A read for the plan. What the map calls finished comes from the image; what it has
    // not tried is read from the volume in whole sectors and kept in the image as
    // rescued, so that the copying passes never read it again, or marked non-trimmed
    // where the read failed, as a failed copying piece is. What failed before is not
    // read again here: it waits for trimming and scraping.
    vs::SysError ReadForPlan(int64_t offset, char* dst, size_t length) {
        const int64_t end = offset + static_cast<int64_t>(length);
        for (int64_t p = offset; p < end;) {
            if (!control_.Checkpoint()) {
                Stopped();
                return vs::Condition(vs::SysError::Cause::Other, "the rescue was stopped");
            }
            const Area status = map_.At(p);
            // The stretch [from, to) of p's status that holds p.
            int64_t from = 0, to = 0, len = 0;
            map_.NextFrom(p, status, to, len);
            to += len;
            map_.PreviousBefore(p + 1, status, from, len);
            const int64_t q = std::min({end, to, p + kBig / 2});
            char* into = dst + (p - offset);
            size_t got = 0;
            if (status == Area::Finished) {
                // What was read this run may still be on its way to the image.
                HandGathered();
                transfer_.Drain();
                if (vs::SysError e = ReadCovering(*io_.image, into, 0, p, static_cast<size_t>(q - p), bounce_.data, got))
                    return e;
            } else if (status != Area::NonTried) {
                return vs::Condition(vs::SysError::Cause::Medium,
                                     "read at byte " + std::to_string(p) + ": an earlier read of it failed");
            } else {
                const int64_t s = AlignDown(p, sector_);
                const int64_t t = std::min(AlignDown(q + sector_ - 1, sector_), map_.Size());
                if (transfer_.AllFailed()) return WriteStopped();
                char* chunk = transfer_.Take();
                const vs::SysError e =
                    ReadCovering(*io_.source, chunk, kBig, s, static_cast<size_t>(t - s), bounce_.data, got);
                if (!e) std::memcpy(into, chunk + (p - s), static_cast<size_t>(q - p));
                // Kept (or marked) only where the sectors read lie within the one stretch (a
                // map from elsewhere may mark finer than the sector).
                const bool kept = s >= from && t <= to && (e || got == static_cast<size_t>(t - s));
                const Read r = kept ? Accept(s, t - s, chunk, got, e, Area::NonTrimmed) : Read::Ok;
                Hand(chunk, kept && r == Read::Ok ? std::vector<Transfer::Part>{{chunk, s, t - s}}
                                                  : std::vector<Transfer::Part>{});
                if (kept && (r == Read::Stop || Settle(r) == Read::Stop)) return WriteStopped();
                if (e) return e;
                got = got >= static_cast<size_t>(q - s) ? static_cast<size_t>(q - p) : 0;
            }
            if (got != static_cast<size_t>(q - p))
                return vs::Condition(vs::SysError::Cause::DeviceGone,
                                     "read at byte " + std::to_string(p) + ": the " +
                                         (status == Area::Finished ? "image" : "volume") + " ended before its size");
            p = q;
        }
        return {};
    }

    // The volume outside the given stretches (in order, apart).
    std::vector<ByteRange> Outside(const std::vector<ByteRange>& in) const {
        std::vector<ByteRange> out;
        int64_t at = 0;
        for (const ByteRange& r : in) {
            if (r.offset > at) out.push_back({at, r.offset - at});
            at = std::max(at, r.offset + r.length);
        }
        if (at < map_.Size()) out.push_back({at, map_.Size() - at});
        return out;
    }

    // Reads [pos, pos + len) (sector-aligned, at most a piece), keeps what it read in the
    // image and marks it finished; a failed read marks it `onFailure`.
    Read Try(int64_t pos, int64_t len, Area onFailure) {
        if (!control_.Checkpoint()) return Stopped();
        if (transfer_.AllFailed()) return Read::Stop;
        size_t got = 0;
        vs::SysError e = ReadCovering(*io_.source, small_.data, small_.size, pos, static_cast<size_t>(len), bounce_.data, got);
        const Read r = Accept(pos, len, small_.data, got, e, onFailure);
        if (r == Read::Ok && io_.image) Gather(small_.data, pos, len);  // a scan keeps nothing
        return r == Read::Stop ? r : Settle(r);
    }

    // Small reads (the pieces after an error, the sectors of trimming and scraping) are
    // gathered into one buffer and handed on together when it is full, or before anything
    // waits for the image: one hand-over per buffer rather than one per sector. Each part
    // starts aligned, as a device written directly wants it.
    void Gather(const char* data, int64_t pos, int64_t len) {
        const int64_t room = AlignDown(len + static_cast<int64_t>(vs::kIoAlignment) - 1, vs::kIoAlignment);
        if (gather_ && gatherUsed_ + room > kBig) HandGathered();
        if (!gather_) gather_ = transfer_.Take();
        std::memcpy(gather_ + gatherUsed_, data, static_cast<size_t>(len));
        gathered_.push_back({gather_ + gatherUsed_, pos, len});
        gatherUsed_ += room;
    }

    void HandGathered() {
        if (!gather_) return;
        Hand(gather_, gathered_);
        gather_ = nullptr;
        gatherUsed_ = 0;
        gathered_.clear();
    }

    // Reads the chunk [pos, pos + len) as pieces in flight together. A chunk read whole is
    // kept as one; otherwise each piece is kept or marked non-trimmed on its own. Bad when
    // a piece failed.
    Read TryChunk(int64_t pos, int64_t len) {
        if (!control_.Checkpoint()) return Stopped();
        if (transfer_.AllFailed()) return Read::Stop;
        char* chunk = transfer_.Take();
        const int count = static_cast<int>((len + kChunkPiece - 1) / kChunkPiece);
        std::vector<size_t> got(static_cast<size_t>(count));
        std::vector<vs::SysError> errors(static_cast<size_t>(count));
        // A chunk where pieces keep failing lies in a bad stretch: the pieces not started
        // by then are left untried, for the pass that comes back, rather than each
        // costing the disk a failed read now. One bad spot in a chunk does not stop it.
        std::vector<char> tried(static_cast<size_t>(count), 0);
        std::atomic<int> failures{0};
        reads_.Run(count, [&](int i) {
            if (failures.load() >= kChunkFailuresToStop) return;
            tried[i] = 1;
            const int64_t off = int64_t{i} * kChunkPiece;
            // Only the volume's last piece can end inside a sector and need the bounce
            // buffer; every other piece is read straight into its place.
            errors[i] = ReadCovering(*io_.source, chunk + off, static_cast<size_t>(kBig - off), pos + off,
                                     static_cast<size_t>(std::min(kChunkPiece, len - off)), bounce_.data, got[i]);
            if (errors[i]) ++failures;
        });
        bool whole = true;
        for (int i = 0; i < count; ++i) whole = whole && tried[i] && !errors[i];
        std::vector<Transfer::Part> keep;
        if (whole) {
            size_t total = 0;
            for (size_t g : got) total += g;
            const Read r = Accept(pos, len, chunk, total, {}, Area::NonTried);
            if (r == Read::Ok) keep.push_back({chunk, pos, len});
            Hand(chunk, keep);
            return r == Read::Stop ? r : Settle(r);
        }
        Read result = Read::Ok;
        for (int i = 0; i < count && result != Read::Stop; ++i) {
            if (!tried[i]) continue;
            const int64_t off = int64_t{i} * kChunkPiece;
            const int64_t n = std::min(kChunkPiece, len - off);
            const Read r = Accept(pos + off, n, chunk + off, got[i], errors[i], Area::NonTrimmed);
            if (r == Read::Ok) keep.push_back({chunk + off, pos + off, n});
            if (r != Read::Ok) result = r;
        }
        Hand(chunk, keep);
        return result == Read::Stop ? result : Settle(result);
    }

    // A stretch still to read: at most a piece of what is untried.
    struct Piece {
        int64_t pos = 0;
        int64_t len = 0;
    };

    Read Stopped() {
        if (o_.result != PassResult::Failed) o_.result = PassResult::Cancelled;
        return Read::Stop;
    }

    // What a read of [pos, pos + len) gave: Ok, its bytes marked finished (the caller
    // hands them on to the image); Bad, the stretch marked `onFailure`; or the end of the
    // rescue.
    Read Accept(int64_t pos, int64_t len, const char* data, size_t got, const vs::SysError& e, Area onFailure) {
        if (!e && got == static_cast<size_t>(len)) {
            if (hashing_ && CatchUpHash(pos)) {
                xxh_.Update(data, got);
                hashedTo_ += len;
            }
            if (map_.volume.head.empty() || map_.volume.tail.empty()) TagFrom(pos, len, data);
            o_.bytesRead += len;
            Mark(pos, len, Area::Finished);
            return Read::Ok;
        }
        if (!e) {
            Fail(o_, Step::ReadVolume,
                 vs::Condition(vs::SysError::Cause::DeviceGone,
                               "read at byte " + std::to_string(pos + static_cast<int64_t>(got)) +
                                   ": the volume ended before its size"),
                 pos / blockBytes_);
            return Read::Stop;
        }
        if (!vs::IsUnreadable(e)) {
            Fail(o_, Step::ReadVolume, e, pos / blockBytes_);
            return Read::Stop;
        }
        Mark(pos, len, onFailure);
        return Read::Bad;
    }

    // Hands what a buffer kept on to the image: everything marked finished must reach it.
    void Hand(char* chunk, const std::vector<Transfer::Part>& keep) {
        transfer_.Keep(chunk, keep);
        for (const Transfer::Part& p : keep) handed_.push_back({p.offset, p.length});
    }

    // Whether the image's checksum can take the bytes at pos next: the stretch between
    // what it has taken and pos, when all of it is finished (read out of order by the
    // plan), is taken from the image, up to a small budget.
    bool CatchUpHash(int64_t pos) {
        bool drained = false;
        while (hashedTo_ < pos) {
            int64_t a = 0, len = 0;
            if (map_.At(hashedTo_) != Area::Finished || !map_.NextFrom(hashedTo_, Area::Finished, a, len)) return false;
            const int64_t n = std::min({pos - hashedTo_, len, kBig / 2});
            if (n > hashBudget_) return false;
            if (!drained) {  // what was read this run may still be on its way to the image
                HandGathered();
                transfer_.Drain();
                drained = true;
            }
            std::vector<char> part(static_cast<size_t>(n));
            size_t got = 0;
            if (ReadCovering(*io_.image, part.data(), 0, hashedTo_, part.size(), bounce_.data, got) || got != part.size())
                return false;
            xxh_.Update(part.data(), part.size());
            hashedTo_ += n;
            hashBudget_ -= n;
        }
        return hashedTo_ == pos;
    }

    // The next untried piece of [from, to): from the front (forwards) or from the back
    // (backwards). False when nothing of it is untried.
    bool NextPiece(int64_t from, int64_t to, bool forwards, Piece& piece) const {
        int64_t a = 0, len = 0;
        if (forwards) {
            if (!map_.NextFrom(from, Area::NonTried, a, len) || a >= to) return false;
            piece = {a, std::min({kPiece, len, to - a})};
            return true;
        }
        if (!map_.PreviousBefore(to, Area::NonTried, a, len) || a + len <= from) return false;
        const int64_t s = std::max({a, from, a + len - kPiece});
        piece = {s, a + len - s};
        return true;
    }

    // The volume's tag from bytes the rescue reads anyway: its first and its last 4 KiB
    // as soon as one read covers them.
    void TagFrom(int64_t pos, int64_t len, const char* data) {
        const int64_t size = map_.Size();
        if (map_.volume.head.empty() && pos == 0 && len >= TagHeadBytes(size))
            map_.volume.head = Xxh128Of(data, static_cast<size_t>(TagHeadBytes(size)));
        const int64_t tail = TagTailStart(size);
        if (map_.volume.tail.empty() && pos <= tail && pos + len >= size)
            map_.volume.tail = Xxh128Of(data + (tail - pos), static_cast<size_t>(size - tail));
    }

    void Mark(int64_t pos, int64_t len, Area status) {
        const Area before = map_.At(pos);  // a read covers one status at a time
        if (before == Area::Finished) finished_ -= len;
        if (before == Area::BadSector) bad_ -= len;
        if (status == Area::Finished) finished_ += len;
        if (status == Area::BadSector) bad_ += len;
        map_.Set(pos, len, status);
    }

    // After every read: the report, the trace, and the map now and then.
    Read Settle(Read r) {
        trace_.Add(std::chrono::duration<double>(Clock::now().time_since_epoch()).count(), finished_);
        if (onProgress_) {
            const int64_t settled = (finished_ + bad_) / blockBytes_;
            // The runs change only when the bad bytes do; counting them walks the map.
            if (bad_ != badCounted_) {
                badRuns_ = BadRuns();
                badCounted_ = bad_;
            }
            onProgress_(std::max<int64_t>(settled - 1, 0), badRuns_);
        }
        if (Clock::now() - lastSave_ >= kSaveEvery) {
            lastSave_ = Clock::now();
            // The map calls finished only what the image holds.
            if (!Written()) return Read::Stop;
            saver_.Post(FormatMap(map_, io_.commandLine));
            if (!CheckSaver()) return Read::Stop;
        }
        return r;
    }

    // Waits until the image holds everything handed on; false where writing it failed.
    bool Written() {
        HandGathered();
        transfer_.Drain();
        if (transfer_.AllFailed()) return false;
        handed_.clear();
        return true;
    }

    // A read for the plan ended by the rescue's end: a failure, a stop or the saver's.
    vs::SysError WriteStopped() {
        if (o_.error) return o_.error;
        return vs::Condition(vs::SysError::Cause::Other,
                             transfer_.AllFailed() ? "the image could not be written" : "the rescue was stopped");
    }

    // False after recording the saver's failure.
    bool CheckSaver() {
        vs::SysError e;
        Step step = Step::SaveMap;
        if (!saver_.Failed(e, step)) return true;
        Fail(o_, step, e);
        return false;
    }

    // The bad runs so far, as the report carries them while the rescue runs.
    int64_t BadRuns() const {
        int64_t runs = 0;
        for (const MapExtent& e : map_.Extents()) runs += e.status == Area::BadSector;
        return runs;
    }

    // The untried bytes the copying passes are to read.
    int64_t Untried() const {
        int64_t n = 0;
        for (const ByteRange& r : stretches_) {
            int64_t a = 0, len = 0;
            for (int64_t at = r.offset; NextIn(at, r, Area::NonTried, a, len); at = a + len) n += len;
        }
        return n;
    }

    // The next stretch of that status from `from` on, within what the rescue may read:
    // the plan's stretches where it reads nothing else, or the whole volume.
    bool NextAllowed(int64_t from, Area status, int64_t& a, int64_t& len) const {
        if (allowed_.empty()) return map_.NextFrom(from, status, a, len);
        auto r = std::upper_bound(allowed_.begin(), allowed_.end(), from,
                                  [](int64_t at, const ByteRange& x) { return at < x.offset + x.length; });
        for (; r != allowed_.end(); ++r)
            if (NextIn(from, *r, status, a, len)) return true;
        return false;
    }

    // The bytes of that status within what the rescue may read.
    int64_t AllowedTotal(Area status) const {
        int64_t n = 0, a = 0, len = 0;
        for (int64_t at = 0; NextAllowed(at, status, a, len); at = a + len) n += len;
        return n;
    }

    // The next stretch of that status from `from` on, within the stretch `in`.
    bool NextIn(int64_t from, const ByteRange& in, Area status, int64_t& a, int64_t& len) const {
        const int64_t end = in.offset + in.length;
        if (!map_.NextFrom(std::max(from, in.offset), status, a, len) || a >= end) return false;
        len = std::min(a + len, end) - a;
        return true;
    }

    // Copying, pass 1: forwards over everything not tried in the stretches; a stopped pass
    // goes on from where it stopped.
    bool CopyForward() {
        map_.phase = RescuePhase::Copying;
        map_.pass = 1;
        for (const ByteRange& r : stretches_) {
            if (r.offset + r.length <= map_.currentPos) continue;
            if (!CopyForwardIn(r, std::max(r.offset, map_.currentPos))) return false;
        }
        map_.pass = 2;
        map_.currentPos = map_.Size();
        return true;
    }

    bool CopyForwardIn(const ByteRange& in, int64_t pos) {
        bool small = false;
        int64_t clean = 0;
        int64_t skip = kPiece;
        int64_t a = 0, len = 0;
        while (NextIn(pos, in, Area::NonTried, a, len)) {
            map_.currentPos = a;
            if (!small) {
                const int64_t n = std::min(kBig, len);
                const Read r = TryChunk(a, n);
                if (r == Read::Stop) return false;
                pos = a + n;
                if (r == Read::Bad) {
                    small = true;
                    clean = 0;
                }
                continue;
            }
            Piece piece;
            if (!NextPiece(a, a + len, true, piece)) break;
            const Read r = Try(piece.pos, piece.len, Area::NonTrimmed);
            if (r == Read::Stop) return false;
            pos = piece.pos + piece.len;
            if (r == Read::Ok) {
                clean += piece.len;
                skip = kPiece;
                if (clean >= kStaySmall) small = false;
                continue;
            }
            clean = 0;
            // Pieces failing one after another: a bad stretch. Jump ahead, further each
            // time; what is jumped over waits for the pass that comes back.
            pos += skip;
            skip = std::min(skip * 2, kMaxSkip);
        }
        return true;
    }

    // Copying, pass 2: backwards over what pass 1 jumped over, from its far side, with
    // the same growing jumps over a bad stretch. What neither pass reached lies between
    // failures, inside a bad stretch: it is trimmed from its edges like a failed piece,
    // so that each of its sectors is read once rather than in failing pieces.
    bool CopyBackward() {
        map_.phase = RescuePhase::Copying;
        map_.pass = 2;
        for (auto r = stretches_.rbegin(); r != stretches_.rend(); ++r) {
            int64_t pos = r->offset + r->length;
            int64_t skip = kPiece;
            while (true) {
                Piece piece;
                if (!NextPiece(r->offset, pos, false, piece)) break;
                map_.currentPos = piece.pos + piece.len;
                const Read read = Try(piece.pos, piece.len, Area::NonTrimmed);
                if (read == Read::Stop) return false;
                pos = piece.pos;
                if (read == Read::Ok) {
                    skip = kPiece;
                    continue;
                }
                pos = std::max<int64_t>(pos - skip, r->offset);
                skip = std::min(skip * 2, kMaxSkip);
            }
        }
        int64_t a = 0, len = 0;
        for (const ByteRange& r : stretches_)
            while (NextIn(r.offset, r, Area::NonTried, a, len)) map_.Set(a, len, Area::NonTrimmed);
        map_.phase = RescuePhase::Trimming;
        map_.pass = 1;
        map_.currentPos = 0;
        return true;
    }

    // The sector at or before `end` (the volume's last one may be short).
    int64_t SectorBefore(int64_t end) const { return AlignDown(end - 1, sector_); }

    // Trimming: each failed piece sector by sector from its leading edge until a sector
    // fails, then from its trailing edge back until one fails; the rest is scraped.
    bool Trim() {
        map_.phase = RescuePhase::Trimming;
        map_.currentPos = 0;
        int64_t a = 0, len = 0;
        while (NextAllowed(map_.currentPos, Area::NonTrimmed, a, len)) {
            const int64_t end = a + len;
            map_.currentPos = a;
            int64_t firstBadEnd = end;
            for (int64_t s = a; s < end;) {
                const int64_t m = std::min(sector_, end - s);
                const Read r = Try(s, m, Area::BadSector);
                if (r == Read::Stop) return false;
                if (r == Read::Bad) {
                    firstBadEnd = s + m;
                    break;
                }
                s += m;
            }
            // What lies between the two failures waits for scraping; when the trailing
            // edge reads all the way back to the first failure nothing does.
            int64_t inner = firstBadEnd;
            for (int64_t t = end; t > firstBadEnd;) {
                const int64_t s = std::max(firstBadEnd, SectorBefore(t));
                const Read r = Try(s, t - s, Area::BadSector);
                if (r == Read::Stop) return false;
                if (r == Read::Bad) {
                    inner = s;
                    break;
                }
                t = s;
            }
            if (inner > firstBadEnd) map_.Set(firstBadEnd, inner - firstBadEnd, Area::NonScraped);
            map_.currentPos = end;
        }
        map_.phase = RescuePhase::Scraping;
        map_.currentPos = 0;
        return true;
    }

    // Scraping: every sector left is tried once, halving each stretch so that a good
    // island is found after about two failed reads per halving, and read out around
    // it before the long bad runs are ground through.
    bool Scrape() {
        map_.phase = RescuePhase::Scraping;
        map_.currentPos = 0;
        int64_t a = 0, len = 0;
        while (NextAllowed(map_.currentPos, Area::NonScraped, a, len)) {
            map_.currentPos = a;
            std::deque<std::pair<int64_t, int64_t>> todo{{a, a + len}};
            while (!todo.empty()) {
                const auto [l, r] = todo.front();
                todo.pop_front();
                if (l >= r) continue;
                const int64_t m = std::max(l, AlignDown(l + (r - l) / 2, sector_));
                const int64_t mEnd = std::min(m + sector_, r);
                const Read probe = Try(m, mEnd - m, Area::BadSector);
                if (probe == Read::Stop) return false;
                if (probe == Read::Bad) {
                    todo.push_back({l, m});
                    todo.push_back({mEnd, r});
                    continue;
                }
                int64_t right = mEnd;
                while (right < r) {
                    const int64_t n = std::min(sector_, r - right);
                    const Read x = Try(right, n, Area::BadSector);
                    if (x == Read::Stop) return false;
                    right += n;
                    if (x == Read::Bad) break;
                }
                int64_t left = m;
                while (left > l) {
                    const int64_t s = std::max(l, left - sector_);
                    const Read x = Try(s, left - s, Area::BadSector);
                    if (x == Read::Stop) return false;
                    left = s;
                    if (x == Read::Bad) break;
                }
                todo.push_back({l, left});
                todo.push_back({right, r});
            }
        }
        map_.phase = RescuePhase::Retrying;
        map_.pass = 1;
        map_.currentPos = 0;
        return true;
    }

    // Retrying: the retry policy's further reads of every bad sector, passes alternating
    // in direction, from pass `first` on (a retry phase that was stopped goes on with its
    // pass); a sector that reads is finished.
    bool Retry(int first) {
        const int passes = policy_.kind == BadBlockPolicy::Kind::Retry ? policy_.retries - 1 : 0;
        map_.phase = RescuePhase::Retrying;
        map_.currentPos = 0;
        for (map_.pass = std::max(first, 1); map_.pass <= passes; ++map_.pass) {
            const bool forwards = map_.pass % 2 == 1;
            std::vector<MapExtent> bad;
            int64_t a = 0, len = 0;
            for (int64_t at = 0; NextAllowed(at, Area::BadSector, a, len); at = a + len)
                bad.push_back({a, len, Area::BadSector});
            if (!forwards) std::reverse(bad.begin(), bad.end());
            for (const MapExtent& e : bad) {
                for (int64_t i = 0; i < e.size; i += sector_) {
                    const int64_t s = forwards ? e.pos + i : SectorBefore(e.pos + e.size - i);
                    const int64_t n = std::min(sector_, e.pos + e.size - s);
                    map_.currentPos = s;
                    if (Try(s, n, Area::BadSector) == Read::Stop) return false;
                }
            }
        }
        return true;
    }

    const RescueIo& io_;
    RescueMap& map_;
    Transfer& transfer_;
    int64_t blockBytes_;
    BadBlockPolicy policy_;
    ProgressProc onProgress_;
    PassControl& control_;
    Outcome& o_;
    int64_t sector_;
    AlignedBuffer small_;   // what Try reads into
    AlignedBuffer bounce_;
    ProgressTrace trace_;
    Clock::time_point start_;
    Clock::time_point lastSave_;
    MapSaver saver_;
    ParallelReads reads_;
    int64_t finished_ = 0;
    int64_t bad_ = 0;
    int64_t badCounted_ = -1;  // the bad bytes badRuns_ was counted at
    int64_t badRuns_ = 0;
    bool hashing_ = false;
    std::vector<ByteRange> stretches_;  // what the copying passes read, in order
    std::vector<ByteRange> allowed_;    // all the rescue may read (in order); empty: the volume
    std::vector<ByteRange> handed_;     // kept and handed on to the image since it last held everything
    char* gather_ = nullptr;            // the buffer small reads are gathered in, if one is taken
    int64_t gatherUsed_ = 0;
    std::vector<Transfer::Part> gathered_;
    Xxh128 xxh_;
    int64_t hashedTo_ = 0;  // the image's bytes hashed so far, from its start
    int64_t hashBudget_ = 64 << 20;  // what the checksum may still read back from the image
};

}  // namespace

vs::SysError ReadVolumeTag(const vs::Handle& volume, int64_t size, const std::string& name, VolumeTag& tag,
                           bool head, bool tail) {
    tag = VolumeTag{};
    tag.size = size;
    tag.name = name;
    const int64_t sector = std::max<int64_t>(volume.SectorSize(), 512);
    AlignedBuffer data(static_cast<size_t>(kTagBytes), AlignedBuffer::Fill::None);
    AlignedBuffer bounce(static_cast<size_t>(kTagBytes + 2 * sector), AlignedBuffer::Fill::None);
    const struct {
        int64_t at;
        std::string& hex;
        bool asked;
    } parts[] = {{0, tag.head, head}, {TagTailStart(size), tag.tail, tail}};
    for (const auto& part : parts) {
        if (!part.asked) continue;
        const int64_t n = part.at == 0 ? TagHeadBytes(size) : size - part.at;
        size_t got = 0;
        vs::SysError e = ReadCovering(volume, data.data, data.size, part.at, static_cast<size_t>(n), bounce.data, got);
        if (e && vs::IsUnreadable(e)) continue;  // a bad sector there: that part is not compared
        if (e) return e;
        if (got != static_cast<size_t>(n))
            return vs::Condition(vs::SysError::Cause::DeviceGone, name + " ended before its size of " +
                                                                      std::to_string(size) + " bytes");
        part.hex = Xxh128Of(data.data, got);
    }
    return {};
}

vs::SysError CompareFinishedSamples(const vs::Handle& source, const vs::Handle& target, const RescueMap& map,
                                    SampleCheck& out) {
    constexpr int kSamples = 16;
    constexpr int64_t kSampleBytes = 64 << 10;
    out = SampleCheck{};
    std::vector<MapExtent> finished;
    int64_t total = 0;
    for (const MapExtent& e : map.Extents())
        if (e.status == Area::Finished) {
            finished.push_back(e);
            total += e.size;
        }
    if (total == 0) return {};
    const int64_t sector = std::max<int64_t>({source.SectorSize(), target.SectorSize(), 512});
    AlignedBuffer a(static_cast<size_t>(kSampleBytes), AlignedBuffer::Fill::None);
    AlignedBuffer b(static_cast<size_t>(kSampleBytes), AlignedBuffer::Fill::None);
    AlignedBuffer bounce(static_cast<size_t>(kSampleBytes + 2 * sector), AlignedBuffer::Fill::None);
    int64_t last = -1;  // the previous sample's start: a small finished total gives fewer
    size_t k = 0;
    int64_t before = 0;  // the finished bytes before finished[k]
    for (int i = 0; i < kSamples; ++i) {
        // The middle of the i-th of kSamples equal shares of the finished bytes, so that
        // an older copy that differs anywhere over a share's length is met.
        const int64_t x = (2 * int64_t{i} + 1) * total / (2 * kSamples);
        while (before + finished[k].size <= x) before += finished[k++].size;
        const MapExtent& e = finished[k];
        const int64_t n = std::min(kSampleBytes, e.size);
        const int64_t at = std::clamp(AlignDown(e.pos + (x - before) - n / 2, 4096), e.pos, e.pos + e.size - n);
        if (at == last) continue;
        last = at;
        size_t gotA = 0, gotB = 0;
        vs::SysError ea = ReadCovering(source, a.data, 0, at, static_cast<size_t>(n), bounce.data, gotA);
        if (ea && vs::IsUnreadable(ea)) continue;
        if (ea) return ea;
        vs::SysError eb = ReadCovering(target, b.data, 0, at, static_cast<size_t>(n), bounce.data, gotB);
        if (eb && vs::IsUnreadable(eb)) continue;
        if (eb) return eb;
        if (gotA != static_cast<size_t>(n) || gotB != static_cast<size_t>(n))
            return vs::Condition(vs::SysError::Cause::DeviceGone,
                                 "read at byte " + std::to_string(at) + ": a drive ended before its size");
        ++out.compared;
        if (out.differsAt < 0 && std::memcmp(a.data, b.data, static_cast<size_t>(n)) != 0) {
            out.differsAt = at;
            out.differsBytes = n;
            break;
        }
    }
    return {};
}

int64_t BadBlocksOf(const RescueMap& map, int64_t blockBytes, const BadBlockPolicy& policy) {
    int64_t blocks = 0, runs = 0;
    int64_t lastBlock = -2;  // the last block counted as bad
    for (const MapExtent& e : map.Extents()) {
        if (e.status != Area::BadSector) continue;
        const int64_t first = e.pos / blockBytes;
        const int64_t last = (e.pos + e.size - 1) / blockBytes;
        if (first > lastBlock + 1) ++runs;  // not next to the previous bad block: a new run
        const int64_t from = std::max(first, lastBlock + 1);
        if (last >= from) blocks += last - from + 1;
        lastBlock = std::max(lastBlock, last);
    }
    return policy.kind == BadBlockPolicy::Kind::Skip ? blocks : runs;
}

void RunRescue(const RescueIo& io, RescueMap& map, int64_t blockBytes, const BadBlockPolicy& policy,
               ProgressProc onProgress, PassControl* control, Outcome& o) {
    PassControl idle;
    // What is read goes to the image through the walk's stages, on a writer of its own.
    PassIo pass;
    pass.source = io.source;
    pass.sourceBytes = io.sourceBytes;
    if (io.image) pass.targets.emplace_back(io.image, io.sink, io.writeStep, io.flushStep);
    Transfer transfer(pass, blockBytes, kBig, control);
    Rescuer rescuer(io, map, transfer, blockBytes, policy, onProgress, control ? *control : idle, o);
    rescuer.Run();
    rescuer.EndWriting();
    // Out of order writes tell no end of what they may have changed; the map tells what
    // the image holds.
    o.changedTo = -1;
    o.targets.clear();
    // The map is written at the end whatever happened, after the image's data.
    rescuer.SaveAtEnd();
    if (map.phase == RescuePhase::Finished && o.result == PassResult::Completed) o.xxh128 = rescuer.ImageXxh128();
    for (const MapExtent& e : map.Extents())
        if (e.status == Area::BadSector) o.badRanges.push_back({e.pos, e.size});
    o.badBlocks = BadBlocksOf(map, blockBytes, policy);
    if (map.phase != RescuePhase::Finished && o.result == PassResult::Completed) o.result = PassResult::Cancelled;
    if (map.phase == RescuePhase::Finished && onProgress) onProgress(PassBlockCount(map.Size(), blockBytes) - 1, o.badBlocks);
}

}  // namespace sw
