// A worker thread that is created suspended, started by Resume, and frozen and released
// by Suspend and Resume. Freezing happens at the pass's next block boundary (the pass
// waits at its control's gate), so a frozen job holds no lock anyone else waits for.
#pragma once

#include <atomic>
#include <thread>

#include "PassControl.h"

namespace sw {

class TThread {
public:
    TThread() = default;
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
    // A pass writing several targets: how many are still written (-1 before it writes).
    int TargetsWriting() const noexcept { return Control.TargetsWriting(); }
    // The blocks the pass found it walks, where it learned them running (-1 otherwise).
    int64_t PassBlocks() const noexcept { return Control.PassBlocks(); }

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
