// What a job and its pass share: the reports the pass makes, and the control that
// pauses and cancels it between blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sw {

// Called after every read with the block index the read was for and the bad-block count
// so far. Plain procedures without context: a report reaches its receiver by itself.
using ProgressProc = void (*)(int64_t index, int64_t badCount);
// Called once, last, when a job has finished its pass.
using DoneProc = void (*)();

// Shared by a job and its pass: a pause gate the pass waits at between blocks, and a
// cancel request checked at block boundaries. The pass's per-block cost is two relaxed
// atomic loads; the mutex is taken only while paused.
class PassControl {
public:
    void Pause();
    void Release();
    void Cancel();
    bool Paused() const noexcept { return paused_.load(std::memory_order_relaxed); }
    bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

    // A pass that writes several targets: how many of them are still written (each that
    // fails ends alone), for a display that follows the slowest. -1 before it writes.
    void SetTargetsWriting(int n) noexcept { writing_.store(n, std::memory_order_relaxed); }
    void TargetEnded() noexcept { writing_.fetch_sub(1, std::memory_order_relaxed); }
    int TargetsWriting() const noexcept { return writing_.load(std::memory_order_relaxed); }

    // The blocks the pass walks, where it learns them only once running (a copy of the
    // used space, once the file systems are read): a display's maximum. -1 otherwise.
    void SetPassBlocks(int64_t n) noexcept { blocks_.store(n, std::memory_order_relaxed); }
    int64_t PassBlocks() const noexcept { return blocks_.load(std::memory_order_relaxed); }

    // Called by the pass at a block boundary: waits while paused (unless cancelled).
    // Returns false when the pass must stop because it was cancelled.
    bool Checkpoint() {
        if (paused_.load(std::memory_order_relaxed)) WaitWhilePaused();
        return !cancelled_.load(std::memory_order_relaxed);
    }

private:
    void WaitWhilePaused();
    std::atomic<bool> paused_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<int> writing_{-1};
    std::atomic<int64_t> blocks_{-1};
    std::mutex mutex_;
    std::condition_variable released_;
};

}  // namespace sw
