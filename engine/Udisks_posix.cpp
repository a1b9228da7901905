// udisks2, the system's disk service, over the system bus.
//
// A user who may not open a device is not turned away: the device is opened through
// udisks2 (OpenForBackup, OpenForRestore), whose polkit policy decides and asks for a
// password the way the desktop does. The descriptor it hands over is checked as an own
// open would be.
#include "PosixUdisks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {

namespace {

// udisks2's word for a bus: "usb", "sdio", "ieee1394"; empty for the rest.
std::string ConnectionFromUdisks(const std::string& bus) {
    if (bus == "sdio") return "mmc";
    if (bus == "ieee1394") return "firewire";
    return bus;
}

}  // namespace

namespace posix {

// Overwrites what udisks2 knows of a drive: it has its own probing and the udev rules'
// findings, which a user's process may not be able to read itself.
void AddUdisksDetails(DriveInfo& d, dev_t dev, const UdisksLink& link) {
    UDisksBlock* block = link.BlockFor(dev);
    if (!block) return;
    d.source = "udisks2";
    if (const guint64 size = Udisks().udisks_block_get_size(block); size > 0) d.size = static_cast<int64_t>(size);
    if (const std::string t = Text(Udisks().udisks_block_get_id_type(block)); !t.empty()) d.fsType = t;
    if (const std::string l = Text(Udisks().udisks_block_get_id_label(block)); !l.empty()) d.label = l;
    if (UDisksDrive* drive = Udisks().udisks_client_get_drive_for_block(link.Client(), block)) {
        if (const std::string v = Text(Udisks().udisks_drive_get_vendor(drive)); !v.empty()) d.vendor = v;
        if (const std::string m = Text(Udisks().udisks_drive_get_model(drive)); !m.empty()) d.model = m;
        if (const std::string n = Text(Udisks().udisks_drive_get_serial(drive)); !n.empty()) d.serial = n;
        if (const std::string b = ConnectionFromUdisks(Text(Udisks().udisks_drive_get_connection_bus(drive)));
            !b.empty())
            d.connection = b;
        d.removable = d.removable || Udisks().udisks_drive_get_removable(drive) ||
                      Udisks().udisks_drive_get_media_removable(drive);
        Udisks().g_object_unref(drive);
    }
    if (auto* object = UDISKS_OBJECT(Udisks().g_dbus_interface_get_object(G_DBUS_INTERFACE(block)))) {
        if (UDisksLoop* loop = Udisks().udisks_object_peek_loop(object))
            if (const std::string f = Text(Udisks().udisks_loop_get_backing_file(loop)); !f.empty()) d.backingFile = f;
    }
    Udisks().g_object_unref(block);
}

}  // namespace posix

namespace {

SysError UdisksCannotHelp(const SysError& denied, const std::string& why) {
    SysError e = denied;
    e.message += "; asking udisks2 for it failed: " + why;
    return e;
}

// The checks an own open makes, on a descriptor udisks2 handed over: it is the device
// asked for, open for the access asked for, and does direct I/O; a device to be written
// is not mounted. udisks2 opened it with O_EXCL, which claims it against mounts and
// other exclusive openers for as long as the descriptor stays open.
SysError CheckHanded(int& fd, const std::string& root, bool forWrite, const std::string& action) {
    struct stat want {}, got {};
    if (::stat(root.c_str(), &want) != 0) return MakeError(errno, action);
    if (::fstat(fd, &got) != 0) return MakeError(errno, action);
    if (!S_ISBLK(got.st_mode) || got.st_rdev != want.st_rdev)
        return Condition(Cause::Other, action + ": udisks2 handed over a descriptor of another device");
    int flags = ::fcntl(fd, F_GETFL);
    const int access = flags & O_ACCMODE;
    if (forWrite ? access == O_RDONLY : access == O_WRONLY)
        return Condition(Cause::Other, action + ": udisks2 handed over a descriptor without " +
                                           (forWrite ? "write" : "read") + " access");
    if (!(flags & O_DIRECT)) {
        // Linux lets a descriptor take on O_DIRECT; where it would not, the device's
        // /proc/self/fd name opens again with it (it needs the rights udisks2 stood in
        // for, so it is only a fallback).
        if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) {
            const int setError = errno;
            const std::string again = "/proc/self/fd/" + std::to_string(fd);
            const int direct = OpenRetryingEintr(again.c_str(), access | O_DIRECT);
            if (direct < 0)
                return Condition(Cause::Other, action + ": the descriptor udisks2 handed over takes no direct I/O (" +
                                                   SystemMessage(setError) + ", and reopening it: " +
                                                   SystemMessage(errno) + ")");
            ::close(fd);
            fd = direct;
        }
        flags = ::fcntl(fd, F_GETFL);
        if (!(flags & O_DIRECT))
            return Condition(Cause::Other, action + ": the descriptor udisks2 handed over takes no direct I/O");
    }
    if (forWrite) {
        const fs::path dir = SysDirOf(got.st_rdev);
        const std::vector<std::string> mounts = dir.empty() ? std::vector<std::string>() : MountPointsOfSysDir(dir);
        if (!mounts.empty()) {
            std::string where;
            for (const std::string& m : mounts) where += (where.empty() ? "" : ", ") + m;
            return Condition(Cause::InUse, action + ": it is mounted at " + where);
        }
    }
    return {};
}

}  // namespace

namespace posix {

SysError OpenThroughUdisks(const std::string& root, bool forWrite, const SysError& denied, Handle& out) {
    const std::string action = "open " + root + (forWrite ? " for writing" : "") + " through udisks2";
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return denied;
    UdisksLink link;
    if (!link.Ready()) return UdisksCannotHelp(denied, link.Why());
    UDisksBlock* block = link.BlockFor(dev);
    if (!block) return UdisksCannotHelp(denied, "udisks2 does not list " + root);

    GVariantBuilder options;
    Udisks().g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* handed = nullptr;
    GError* error = nullptr;
    // Interactive: polkit may ask the desktop's agent for a password, which takes as
    // long as the person takes.
    GVariant* reply = Udisks().g_dbus_proxy_call_with_unix_fd_list_sync(
        G_DBUS_PROXY(block), forWrite ? "OpenForRestore" : "OpenForBackup", Udisks().g_variant_new("(a{sv})", &options),
        G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, G_MAXINT, nullptr, &handed, nullptr, &error);
    Udisks().g_object_unref(block);
    if (!reply) {
        gchar* remote = Udisks().g_dbus_error_get_remote_error(error);
        const std::string name = Text(remote);
        Udisks().g_free(remote);
        Udisks().g_dbus_error_strip_remote_error(error);
        const std::string said = Text(error->message);
        Udisks().g_clear_error(&error);
        if (name.find("NotAuthorized") != std::string::npos)
            return Condition(Cause::AccessDenied, action + ": not authorized (" + said + ")");
        if (name.find("ServiceUnknown") != std::string::npos || name.find("NoReply") != std::string::npos)
            return UdisksCannotHelp(denied, said);
        if (said.find("busy") != std::string::npos)
            return Condition(Cause::InUse, action + ": " + said + " (it is mounted or in use)");
        return Condition(Cause::Other, action + ": " + said);
    }
    gint32 index = -1;
    Udisks().g_variant_get(reply, "(h)", &index);
    Udisks().g_variant_unref(reply);
    int fd = handed ? Udisks().g_unix_fd_list_get(handed, index, &error) : -1;
    if (handed) Udisks().g_object_unref(handed);
    if (fd < 0) {
        const std::string said = error ? Text(error->message) : "no descriptor in the reply";
        Udisks().g_clear_error(&error);
        return Condition(Cause::Other, action + ": " + said);
    }
    if (SysError e = CheckHanded(fd, root, forWrite, action)) {
        ::close(fd);
        return e;
    }
    out = Handle(fd, LogicalSectorSize(fd), true);
    return {};
}

}  // namespace posix

}  // namespace vs
