// Carries a job's reports from its thread to the thread that shows them. The latest
// progress wins (a report sets absolute values), the done report is never lost and is
// taken together with, and after, the last progress, and the receiver is woken at most
// once until it has taken what is there: a fast pass never floods the receiver.
//
// The job's side costs a few atomic operations per block and no lock or system call,
// except for the one wake per take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sw {

class ReportChannel {
public:
    // Called on the job's thread when a report arrives and everything before it has
    // been taken (a window posts a call to its own thread here). Without one, Wait
    // returns instead. Set before the job starts.
    void SetWake(std::function<void()> wake);
    // Forgets everything: before a job starts.
    void Reset() noexcept;

    // The job's side.
    void Progress(int64_t index, int64_t badCount) noexcept;
    void Done() noexcept;

    // The receiver's side: what arrived since the last take.
    struct Taken {
        bool progress = false;  // index and badCount are new
        int64_t index = -1;
        int64_t badCount = 0;
        bool done = false;      // the job has ended; apply the progress first
    };
    Taken Take() noexcept;
    // Whether the job has given its done report (the receiver still takes it).
    bool IsDone() const noexcept { return done_.load(std::memory_order_acquire); }
    // For a receiver without an event loop: waits until a report wakes it, the job is
    // done, or the timeout passes. True when woken.
    bool Wait(std::chrono::milliseconds timeout);

private:
    void WakeReceiver() noexcept;

    std::atomic<int64_t> index_{-1};
    std::atomic<int64_t> badCount_{0};
    std::atomic<bool> fresh_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> posted_{false};
    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool signaled_ = false;
};

}  // namespace sw
