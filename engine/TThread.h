// A worker thread that is created suspended, started by Resume, and frozen and released
// by Suspend and Resume. Freezing happens at the pass's next block boundary (the pass
// waits at its control's gate), so a frozen job holds no lock anyone else waits for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sw {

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
    std::mutex mutex_;
    std::condition_variable released_;
};

class TThread {
public:
    explicit TThread(bool createSuspended = true);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the thread the first time; afterwards releases a frozen job.
    void Resume();
    // Freezes the running job at its next block boundary.
    void Suspend();
    // Asks the pass to stop at its next block boundary (also releases a frozen job).
    void Cancel();
    // Waits until Execute has returned (no-op if the thread never started).
    void WaitFor();
    bool Started() const noexcept { return started_; }
    bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    bool Suspended() const noexcept { return Control.Paused(); }

protected:
    virtual void DoTerminate() {}
    virtual void Execute() = 0;
    PassControl Control;

private:
    void Run();
    std::thread thread_;
    bool started_ = false;
    std::atomic<bool> finished_{false};
};

}  // namespace sw
