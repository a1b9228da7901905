#include "TThread.h"

namespace sw {

void PassControl::Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_.store(true, std::memory_order_relaxed);
}

void PassControl::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_.store(false, std::memory_order_relaxed);
    }
    released_.notify_all();
}

void PassControl::Cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(true, std::memory_order_relaxed);
    }
    released_.notify_all();
}

void PassControl::WaitWhilePaused() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] {
        return !paused_.load(std::memory_order_relaxed) ||
               cancelled_.load(std::memory_order_relaxed);
    });
}

TThread::TThread(bool createSuspended) {
    if (!createSuspended) Resume();
}

TThread::~TThread() {
    // Derived jobs stop and join in their own destructors, while their fields still
    // exist; this is the last guard for a thread that was never joined.
    if (thread_.joinable()) {
        Control.Cancel();
        thread_.join();
    }
}

void TThread::Resume() {
    if (!started_) {
        started_ = true;
        thread_ = std::thread(&TThread::Run, this);
        return;
    }
    Control.Release();
}

void TThread::Suspend() {
    if (started_ && !Finished()) Control.Pause();
}

void TThread::Cancel() { Control.Cancel(); }

void TThread::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

void TThread::Run() {
    Execute();
    finished_.store(true, std::memory_order_release);
    DoTerminate();
}

}  // namespace sw
