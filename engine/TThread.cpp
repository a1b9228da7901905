#include "TThread.h"

namespace sw {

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
