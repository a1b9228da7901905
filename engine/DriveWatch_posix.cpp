// Drives coming and going on Linux: a udev monitor.
#include "PosixCommon.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "SharedLibrary.h"

namespace vs {

namespace {

// libudev, loaded when first needed like udisks2 (PosixUdisks.h).
#define SW_UDEV_FUNCTIONS(X) \
    X(udev_unref) X(udev_monitor_unref) X(udev_new) X(udev_monitor_receive_device) \
    X(udev_monitor_new_from_netlink) X(udev_monitor_get_fd) X(udev_monitor_filter_add_match_subsystem_devtype) \
    X(udev_monitor_enable_receiving) X(udev_device_unref)
SW_DECLARE_LIBRARY(UdevApi, SW_UDEV_FUNCTIONS)

constexpr const char* kUdevLibrary = "libudev.so.1";

// Its functions, once a load of it succeeded (the callers load first).
const UdevApi& Udev() { return sw::LoadedLibrary<UdevApi>(kUdevLibrary); }

}  // namespace

struct DriveWatch::State {
    struct udev* udev = nullptr;
    struct udev_monitor* monitor = nullptr;
};

DriveWatch::DriveWatch() = default;

DriveWatch::~DriveWatch() {
    if (!state_) return;
    if (state_->monitor) Udev().udev_monitor_unref(state_->monitor);
    if (state_->udev) Udev().udev_unref(state_->udev);
    delete state_;
}

SysError DriveWatch::Start() {
    if (state_) return {};
    if (std::string why; !sw::LoadLibrary<UdevApi>(kUdevLibrary, why))
        return Condition(Cause::Other, "watch the drives: " + why);
    auto* st = new State;
    st->udev = Udev().udev_new();
    // Where udevd runs, its events come once it has finished with a device (the udev
    // database and udisks2 then know it); elsewhere the kernel's own events tell.
    const bool udevd = ::access("/run/udev/control", F_OK) == 0;
    if (st->udev) st->monitor = Udev().udev_monitor_new_from_netlink(st->udev, udevd ? "udev" : "kernel");
    if (!st->monitor || Udev().udev_monitor_filter_add_match_subsystem_devtype(st->monitor, "block", nullptr) < 0 ||
        Udev().udev_monitor_enable_receiving(st->monitor) < 0) {
        const int e = errno ? errno : ENOTSUP;
        if (st->monitor) Udev().udev_monitor_unref(st->monitor);
        if (st->udev) Udev().udev_unref(st->udev);
        delete st;
        return MakeError(e, "watch the drives");
    }
    state_ = st;
    return {};
}

intptr_t DriveWatch::Notifier() const { return state_ ? Udev().udev_monitor_get_fd(state_->monitor) : -1; }

bool DriveWatch::TakeEvents() {
    if (!state_) return false;
    bool any = false;
    // The monitor's socket does not block: take what is there.
    while (struct udev_device* dev = Udev().udev_monitor_receive_device(state_->monitor)) {
        any = true;
        Udev().udev_device_unref(dev);
    }
    return any;
}

}  // namespace vs
