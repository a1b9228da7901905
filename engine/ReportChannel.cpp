#include "ReportChannel.h"

#include <utility>

namespace sw {

void ReportChannel::SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

void ReportChannel::Reset() noexcept {
    index_.store(-1);
    badCount_.store(0);
    fresh_.store(false);
    done_.store(false);
    posted_.store(false);
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

void ReportChannel::Progress(int64_t index, int64_t badCount) noexcept {
    index_.store(index, std::memory_order_relaxed);
    badCount_.store(badCount, std::memory_order_relaxed);
    fresh_.store(true, std::memory_order_seq_cst);
    // One wake until the receiver takes: a plain load first keeps the per-block cost
    // free of read-modify-write while a wake is pending.
    if (posted_.load(std::memory_order_seq_cst)) return;
    if (posted_.exchange(true, std::memory_order_seq_cst)) return;
    WakeReceiver();
}

void ReportChannel::Done() noexcept {
    done_.store(true, std::memory_order_seq_cst);
    posted_.store(true, std::memory_order_seq_cst);
    WakeReceiver();
}

ReportChannel::Taken ReportChannel::Take() noexcept {
    // Re-arm first: a report stored after this point wakes the receiver again, so none
    // is left untaken. Done is read before the progress, so that a done seen here comes
    // with the last progress the job made.
    posted_.store(false, std::memory_order_seq_cst);
    Taken t;
    t.done = done_.load(std::memory_order_seq_cst);
    if (fresh_.exchange(false, std::memory_order_seq_cst)) {
        t.progress = true;
        t.index = index_.load(std::memory_order_relaxed);
        t.badCount = badCount_.load(std::memory_order_relaxed);
    }
    return t;
}

bool ReportChannel::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool woken = woken_.wait_for(lock, timeout, [this] { return signaled_; });
    signaled_ = false;
    return woken;
}

void ReportChannel::WakeReceiver() noexcept {
    if (wake_) {
        wake_();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_ = true;
    }
    woken_.notify_all();
}

}  // namespace sw
