/*
 * Flips the pause and cancel flags under one mutex and wakes a pass asleep in WaitWhilePaused.
 */
#include "PassControl.h"

namespace sw {

void PassControl::Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_.store(true, std::memory_order_relaxed);
}

void PassControl::Release() {
    {
        // Without the lock, this store could fall between the waiter's test and its sleep, losing
        // the wake.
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
        // Cancel leaves paused_ set, so its flag must end the wait too.
        return !paused_.load(std::memory_order_relaxed) ||
               cancelled_.load(std::memory_order_relaxed);
    });
}

}  // namespace sw
