// Linux backend: block devices the kernel lists under /sys/class/block, and regular
// files standing as volumes. Volumes are read and written with O_DIRECT, so that a bad
// sector fails only the request that covers it and a failed write is reported by the
// write itself, not later by fsync.
//
// A user who may not open a device is not turned away: the device is opened through
// udisks2 (OpenForBackup, OpenForRestore), whose polkit policy decides and asks for a
// password the way the desktop does. The descriptor it hands over is checked as an own
// open would be. Drive details come from udisks2 where its daemon runs, otherwise from
// sysfs, the udev database and libblkid; a udev monitor tells of drives coming and going.
#include "VolumeServices.h"

// Casts between GObject types are plain casts: no GObject call before udisks2 is loaded.
#define G_DISABLE_CAST_CHECKS
#include <blkid/blkid.h>
#include <gio/gunixfdlist.h>
#include <libudev.h>
#include <udisks/udisks.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "SharedLibrary.h"

namespace fs = std::filesystem;

namespace vs {

using Cause = SysError::Cause;

std::string SystemMessage(int code) {
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    return std::string(strerror_r(code, buf, sizeof buf));
}

namespace {

// ---------------------------------------------------------------------------------------
// The system libraries for drive details, udisks2 and drive events, loaded when first
// needed: a run that lists no drives and opens its volumes itself loads none of them.

#define SW_UDISKS_FUNCTIONS(X) \
    X(g_object_unref) X(g_clear_error) X(udisks_client_get_block_for_dev) X(g_main_context_unref) \
    X(g_main_context_pop_thread_default) X(g_main_context_iteration) X(g_free) X(udisks_object_peek_loop) \
    X(udisks_loop_get_backing_file) X(udisks_drive_get_vendor) X(udisks_drive_get_serial) \
    X(udisks_drive_get_removable) X(udisks_drive_get_model) X(udisks_drive_get_media_removable) \
    X(udisks_drive_get_connection_bus) X(udisks_client_new_sync) X(udisks_client_get_object_manager) \
    X(udisks_client_get_drive_for_block) X(udisks_block_get_size) X(udisks_block_get_id_type) \
    X(udisks_block_get_id_label) X(g_variant_unref) X(g_variant_new) X(g_variant_get) \
    X(g_variant_builder_init) X(g_unix_fd_list_get) X(g_main_context_push_thread_default) \
    X(g_main_context_new) X(g_dbus_proxy_call_with_unix_fd_list_sync) \
    X(g_dbus_object_manager_client_get_name_owner) X(g_dbus_interface_get_object) \
    X(g_dbus_error_strip_remote_error) X(g_dbus_error_get_remote_error) X(g_dbus_connection_set_exit_on_close) \
    X(g_bus_get_sync)
#define SW_BLKID_FUNCTIONS(X) \
    X(blkid_probe_lookup_value) X(blkid_probe_set_superblocks_flags) X(blkid_probe_enable_superblocks) \
    X(blkid_new_probe_from_filename) X(blkid_free_probe) X(blkid_do_safeprobe)
#define SW_UDEV_FUNCTIONS(X) \
    X(udev_unref) X(udev_monitor_unref) X(udev_new) X(udev_monitor_receive_device) \
    X(udev_monitor_new_from_netlink) X(udev_monitor_get_fd) X(udev_monitor_filter_add_match_subsystem_devtype) \
    X(udev_monitor_enable_receiving) X(udev_device_unref)
SW_DECLARE_LIBRARY(UdisksApi, SW_UDISKS_FUNCTIONS)
SW_DECLARE_LIBRARY(BlkidApi, SW_BLKID_FUNCTIONS)
SW_DECLARE_LIBRARY(UdevApi, SW_UDEV_FUNCTIONS)

// udisks2's client library, with GIO, GObject and GLib under it.
constexpr const char* kUdisksLibrary = "libudisks2.so.0";
constexpr const char* kBlkidLibrary = "libblkid.so.1";
constexpr const char* kUdevLibrary = "libudev.so.1";

// Each library's functions, once a load of it succeeded (the callers load first).
const UdisksApi& Udisks() { return sw::LoadedLibrary<UdisksApi>(kUdisksLibrary); }
const BlkidApi& Blkid() { return sw::LoadedLibrary<BlkidApi>(kBlkidLibrary); }
const UdevApi& Udev() { return sw::LoadedLibrary<UdevApi>(kUdevLibrary); }

Cause CauseOf(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return Cause::AccessDenied;
        case EBUSY:
        case ETXTBSY:
            return Cause::InUse;
        case EEXIST:
            return Cause::AlreadyExists;
        case ENOENT:
        case ENOTDIR:
            return Cause::NotFound;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return Cause::NoSpace;
        case ENOMEDIUM:
            return Cause::NoMedium;
        // What the block layer reports for a medium that cannot give or take the bytes:
        // I/O and medium errors, protection information, target errors, timeouts.
        case EIO:
        case ENODATA:
        case EILSEQ:
        case EBADMSG:
        case EREMOTEIO:
        case ETIMEDOUT:
            return Cause::Medium;
        // The device, its transport or the daemon behind it is gone.
        case ENODEV:
        case ENXIO:
        case ENOTCONN:
        case ESHUTDOWN:
        case ESTALE:
        case ENOLINK:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return Cause::DeviceGone;
        case EISDIR:
        case ENOTBLK:
            return Cause::WrongKind;
        default:
            return Cause::Other;
    }
}

}  // namespace

SysError MakeError(int code, const std::string& action) {
    return SysError{code, action + ": " + SystemMessage(code), CauseOf(code)};
}

const char* AccessHint() {
    return "Reading or writing a raw volume needs rights to it. Sectorwise asks udisks2 for them, and the "
           "system's policy (polkit) decides; where udisks2 is missing or says no, run Sectorwise as root "
           "(for example with sudo), add your user to the disk group, or install udisks2 and polkit.";
}

void Handle::CloseNative(Native n) noexcept {
    if (n >= 0) ::close(n);
}

bool Handle::Valid() const noexcept { return native_ >= 0; }

SysError Handle::Close() noexcept {
    CloseNative(std::exchange(buffered_, Invalid()));
    if (native_ < 0) return {};
    const int fd = std::exchange(native_, Invalid());
    // Linux closes the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return MakeError(errno, "close");
    return {};
}

namespace {

std::string ReadSysText(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

int64_t ReadSysNumber(const fs::path& p, int64_t fallback) {
    std::string s = ReadSysText(p);
    if (s.empty()) return fallback;
    try {
        return std::stoll(s);
    } catch (...) {
        return fallback;
    }
}

// The /sys/class/block directory of a device number, or an empty path.
fs::path SysDirOf(dev_t dev) {
    std::error_code ec;
    fs::path link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    fs::path dir = fs::canonical(link, ec);
    return ec ? fs::path() : dir;
}

bool IsPartitionDir(const fs::path& dir) { return fs::exists(dir / "partition"); }

// The whole disk a partition belongs to (the directory itself for a whole disk).
fs::path WholeDiskDir(const fs::path& dir) { return IsPartitionDir(dir) ? dir.parent_path() : dir; }

dev_t DevOfSysDir(const fs::path& dir) {
    std::string s = ReadSysText(dir / "dev");
    unsigned ma = 0, mi = 0;
    if (std::sscanf(s.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
    return makedev(ma, mi);
}

bool BlockDeviceNumber(const std::string& path, dev_t& dev) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    dev = st.st_rdev;
    return true;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

DriveType TypeOfSysDir(const fs::path& dir) {
    const fs::path disk = WholeDiskDir(dir);
    const std::string diskName = disk.filename().string();
    if (StartsWith(diskName, "sr") || ReadSysText(disk / "device" / "type") == "5") return DriveType::CdRom;
    if (StartsWith(diskName, "loop") || StartsWith(diskName, "ram") || StartsWith(diskName, "zram"))
        return DriveType::RamDisk;
    if (StartsWith(diskName, "nbd") || StartsWith(diskName, "rbd") || StartsWith(diskName, "drbd"))
        return DriveType::Remote;
    if (ReadSysNumber(disk / "removable", 0) == 1) return DriveType::Removable;
    return DriveType::Fixed;
}

struct MountEntry {
    dev_t dev;
    std::string mountPoint;
};

std::string UnescapeMountPath(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            if (std::sscanf(s.substr(i + 1, 3).c_str(), "%3o", &v) == 1) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<MountEntry> ReadMounts() {
    std::vector<MountEntry> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, majmin, root, mountPoint;
        ls >> id >> parent >> majmin >> root >> mountPoint;
        unsigned ma = 0, mi = 0;
        if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) continue;
        mounts.push_back({makedev(ma, mi), UnescapeMountPath(mountPoint)});
    }
    return mounts;
}

// The device itself and, for a whole disk, its partitions.
std::vector<fs::path> DeviceAndPartitionDirs(const fs::path& dir) {
    std::vector<fs::path> dirs{dir};
    if (!IsPartitionDir(dir)) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (IsPartitionDir(e.path())) dirs.push_back(e.path());
    }
    return dirs;
}

std::vector<std::string> MountPointsOfSysDir(const fs::path& dir) {
    std::set<dev_t> devs;
    for (const auto& d : DeviceAndPartitionDirs(dir)) devs.insert(DevOfSysDir(d));
    std::vector<std::string> points;
    for (const auto& m : ReadMounts())
        if (devs.count(m.dev)) points.push_back(m.mountPoint);
    return points;
}

std::string DevNodeOfSysDir(const fs::path& dir) {
    std::ifstream in(dir / "uevent");
    std::string line;
    while (std::getline(in, line))
        if (StartsWith(line, "DEVNAME=")) return "/dev/" + line.substr(8);
    return "/dev/" + dir.filename().string();
}

// What udev recorded of a device's file system, where udev runs: ID_FS_TYPE, ID_FS_LABEL.
std::map<std::string, std::string> UdevProperties(dev_t dev) {
    std::map<std::string, std::string> props;
    std::ifstream in("/run/udev/data/b" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
    std::string line;
    while (std::getline(in, line)) {
        if (!StartsWith(line, "E:")) continue;
        const size_t eq = line.find('=');
        if (eq != std::string::npos) props[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    return props;
}

std::string LoopBackingFile(const fs::path& diskDir) {
    // The name as the kernel gives it, followed by one newline: a file name may hold
    // newlines and trailing spaces of its own, which must stay.
    std::ifstream in(diskDir / "loop" / "backing_file", std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!b.empty() && b.back() == '\n') b.pop_back();
    const std::string deleted = " (deleted)";
    if (b.size() > deleted.size() && b.compare(b.size() - deleted.size(), deleted.size(), deleted) == 0)
        b.resize(b.size() - deleted.size());
    return b;
}

// Devices with nothing behind them are left out: detached loop devices, empty ram disks.
// Optical and removable drives stay listed without a medium.
bool IsListable(const fs::path& dir) {
    const fs::path disk = WholeDiskDir(dir);
    if (StartsWith(disk.filename().string(), "loop") && !fs::exists(disk / "loop" / "backing_file")) return false;
    if (ReadSysNumber(dir / "size", 0) > 0) return true;
    const DriveType t = TypeOfSysDir(dir);
    return t == DriveType::CdRom || t == DriveType::Removable;
}

// Natural order: "loop2" before "loop10", "sda" before "sdb".
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::string Trimmed(std::string s) {
    const size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// How a whole disk is connected, from where the kernel placed it among the devices.
std::string ConnectionOfDisk(const fs::path& disk) {
    const std::string name = disk.filename().string();
    if (StartsWith(name, "loop")) return "loop";
    if (StartsWith(name, "dm-")) return "device mapper";
    if (StartsWith(name, "md")) return "raid";
    if (StartsWith(name, "ram") || StartsWith(name, "zram")) return "ram";
    if (StartsWith(name, "nbd") || StartsWith(name, "rbd") || StartsWith(name, "drbd")) return "network";
    const std::string path = disk.string();  // canonical: /sys/devices/...
    if (path.find("/usb") != std::string::npos) return "usb";
    if (path.find("/nvme") != std::string::npos) return "nvme";
    if (path.find("/mmc_host/") != std::string::npos) return "mmc";
    if (path.find("/ata") != std::string::npos) return "sata";  // libata: SATA, or the rare parallel port
    if (path.find("/virtio") != std::string::npos) return "virtio";
    if (path.find("/host") != std::string::npos && path.find("/target") != std::string::npos) return "scsi";
    return {};
}

// A drive's maker as the kernel reports it. SATA disks behind the SCSI layer all say
// "ATA", which names no maker.
std::string VendorOfDisk(const fs::path& disk) {
    const std::string v = Trimmed(ReadSysText(disk / "device" / "vendor"));
    if (v == "ATA" || StartsWith(v, "0x")) return {};
    return v;
}

std::string ModelOfDisk(const fs::path& disk) {
    std::string m = Trimmed(ReadSysText(disk / "device" / "model"));
    if (m.empty()) m = Trimmed(ReadSysText(disk / "device" / "name"));  // MMC cards
    return m;
}

DriveInfo DescribeSysDir(const fs::path& dir) {
    DriveInfo d;
    const fs::path disk = WholeDiskDir(dir);
    d.root = DevNodeOfSysDir(dir);
    d.type = TypeOfSysDir(dir);
    d.size = ReadSysNumber(dir / "size", -1);
    if (d.size >= 0) d.size *= 512;  // /sys reports 512-byte units whatever the sector size
    const std::string diskName = disk.filename().string();
    if (IsPartitionDir(dir)) {
        d.kind = "partition";
        d.parent = DevNodeOfSysDir(disk);
    } else if (StartsWith(diskName, "loop")) {
        d.kind = "loop";
    } else if (d.type == DriveType::CdRom) {
        d.kind = "cd-rom";
    } else if (StartsWith(diskName, "dm-")) {
        d.kind = "device mapper";
    } else if (StartsWith(diskName, "md")) {
        d.kind = "raid";
    } else {
        d.kind = "disk";
    }
    d.backingFile = LoopBackingFile(disk);
    d.vendor = VendorOfDisk(disk);
    d.model = ModelOfDisk(disk);
    d.serial = Trimmed(ReadSysText(disk / "device" / "serial"));
    d.connection = ConnectionOfDisk(disk);
    d.removable = ReadSysNumber(disk / "removable", 0) == 1 || d.connection == "usb";
    const auto diskProps = UdevProperties(DevOfSysDir(disk));
    if (d.serial.empty())
        if (auto it = diskProps.find("ID_SERIAL_SHORT"); it != diskProps.end()) d.serial = it->second;
    if (d.connection == "scsi" || d.connection == "sata" || d.connection.empty())
        if (auto it = diskProps.find("ID_BUS"); it != diskProps.end() && it->second == "usb") d.connection = "usb";
    const auto props = UdevProperties(DevOfSysDir(dir));
    if (auto it = props.find("ID_FS_TYPE"); it != props.end()) d.fsType = it->second;
    if (auto it = props.find("ID_FS_LABEL"); it != props.end()) d.label = it->second;
    if (d.label.empty()) {
        // Without the udev database, the links udev made still name the label.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/dev/disk/by-label", ec)) {
            dev_t dev = 0;
            if (BlockDeviceNumber(e.path().string(), dev) && dev == DevOfSysDir(dir))
                d.label = e.path().filename().string();
        }
    }
    d.mountPoints = MountPointsOfSysDir(dir);
    d.source = "system";
    return d;
}

// The description lists show: maker and model (or a loop device's file), then the label.
void ComposeDescription(DriveInfo& d) {
    std::string text = d.vendor;
    if (!d.model.empty()) text += (text.empty() ? "" : " ") + d.model;
    if (text.empty()) text = d.backingFile;
    if (!d.label.empty()) text += (text.empty() ? "" : ", ") + std::string("label ") + d.label;
    d.description = text;
}

unsigned LogicalSectorSize(int fd) {
    int ss = 0;
    if (::ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0) return static_cast<unsigned>(ss);
    return 512;
}

int OpenRetryingEintr(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

PathKind KindOfMode(mode_t m) {
    if (S_ISREG(m)) return PathKind::RegularFile;
    if (S_ISBLK(m)) return PathKind::BlockDevice;
    if (S_ISDIR(m)) return PathKind::Directory;
    if (S_ISCHR(m)) return PathKind::CharDevice;
    if (S_ISFIFO(m)) return PathKind::Fifo;
    if (S_ISSOCK(m)) return PathKind::Socket;
    return PathKind::Other;
}

// Opens path only when it is a regular file or a block device, so that a pipe or a
// terminal is never opened (a pipe's open blocks until a writer comes). The open is
// non-blocking and the kind is checked again on the open descriptor, against a swap
// between the check and the open.
SysError OpenChecked(const std::string& path, int flags, const std::string& action, int& fd, PathKind& kind) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return MakeError(errno, action);
    kind = KindOfMode(st.st_mode);
    if (kind != PathKind::RegularFile && kind != PathKind::BlockDevice)
        return Condition(Cause::WrongKind, action + ": it is " + PathKindText(kind) +
                                               ", not a block device or a regular file");
    fd = OpenRetryingEintr(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0) return MakeError(errno, action);
    if (::fstat(fd, &st) != 0 || KindOfMode(st.st_mode) != kind) {
        ::close(fd);
        return Condition(Cause::WrongKind, action + ": it changed while being opened");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {};
}

// An open-file-description lock on a whole regular file, held while the descriptor is
// open: a second run writing (or reading what is being written) is refused as in use.
// File systems that cannot lock are used without it.
SysError LockFile(int fd, short type, const std::string& path) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return {};
    const int e = errno;
    if (e == EAGAIN || e == EACCES)
        return Condition(Cause::InUse, path + " is in use: another run is " +
                                           (type == F_WRLCK ? "reading or writing it" : "writing it"));
    return {};
}

// The kernel's block devices, each disk followed by its partitions, described from sysfs
// and the udev database.
std::vector<fs::path> ListedSysDirs() {
    std::vector<fs::path> disks, partitions;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
        fs::path dir = fs::canonical(e.path(), ec);
        if (ec || !IsListable(dir)) continue;
        (IsPartitionDir(dir) ? partitions : disks).push_back(dir);
    }
    auto byName = [](const fs::path& a, const fs::path& b) {
        return NaturalLess(a.filename().string(), b.filename().string());
    };
    std::sort(disks.begin(), disks.end(), byName);
    std::sort(partitions.begin(), partitions.end(), byName);
    std::vector<fs::path> dirs;
    std::vector<bool> placed(partitions.size(), false);
    for (const auto& disk : disks) {
        dirs.push_back(disk);
        for (size_t i = 0; i < partitions.size(); ++i) {
            if (!placed[i] && partitions[i].parent_path() == disk) {
                dirs.push_back(partitions[i]);
                placed[i] = true;
            }
        }
    }
    for (size_t i = 0; i < partitions.size(); ++i)
        if (!placed[i]) dirs.push_back(partitions[i]);
    return dirs;
}

// Details the rest of this file adds (defined further down): udisks2's, libblkid's, and
// what of the running system each drive holds.
void AddDetails(std::vector<DriveInfo>& drives, const std::vector<fs::path>& dirs);

}  // namespace

std::vector<DriveInfo> ListDrives() {
    const std::vector<fs::path> dirs = ListedSysDirs();
    std::vector<DriveInfo> drives;
    for (const fs::path& dir : dirs) drives.push_back(DescribeSysDir(dir));
    AddDetails(drives, dirs);
    return drives;
}

bool DescribeDrive(const std::string& root, DriveInfo& out) {
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return false;
    const fs::path dir = SysDirOf(dev);
    if (dir.empty() || !IsListable(dir)) return false;
    std::vector<DriveInfo> one{DescribeSysDir(dir)};
    AddDetails(one, {dir});
    out = std::move(one.front());
    return true;
}

DriveType GetDriveType(const std::string& root) {
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return DriveType::Unknown;
    fs::path dir = SysDirOf(dev);
    return dir.empty() ? DriveType::Unknown : TypeOfSysDir(dir);
}

std::string DevicePath(const std::string& root) { return root; }

PathKind KindOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    return KindOfMode(st.st_mode);
}

SysError SizeOf(const Handle& h, int64_t& size) {
    struct stat st {};
    if (::fstat(h.Get(), &st) != 0) return MakeError(errno, "size");
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(h.Get(), BLKGETSIZE64, &bytes) != 0) return MakeError(errno, "size");
        size = static_cast<int64_t>(bytes);
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        size = st.st_size;
        return {};
    }
    return MakeError(ENOTBLK, "size");
}

namespace {
// Opens a block device through udisks2 after an own open was denied (defined below).
SysError OpenThroughUdisks(const std::string& root, bool forWrite, const SysError& denied, Handle& out);
bool MayAskUdisks(const SysError& denied, const std::string& root) {
    return denied.cause == Cause::AccessDenied && ::geteuid() != 0 && KindOf(root) == PathKind::BlockDevice;
}
}  // namespace

int64_t VolumeSize(const std::string& root) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(root, O_RDONLY, "size " + root, fd, kind)) {
        // A device the user may not open still has its length in sysfs.
        dev_t dev = 0;
        if (e.cause != Cause::AccessDenied || !BlockDeviceNumber(root, dev)) return -1;
        const fs::path dir = SysDirOf(dev);
        const int64_t sectors = dir.empty() ? -1 : ReadSysNumber(dir / "size", -1);
        return sectors < 0 ? -1 : sectors * 512;
    }
    Handle h(fd, 1, true);
    int64_t size = -1;
    return SizeOf(h, size) ? -1 : size;
}

namespace {

// A regular file opened with O_DIRECT (fd, owned from here on) becomes a read handle,
// locked against writers. Direct I/O needs the alignment of the device below the file
// system; 4096 is a multiple of every logical sector size in use, and requests below it
// go through a second, buffered descriptor.
SysError WithBufferedTwin(const std::string& path, int fd, const std::string& action, unsigned sectorSize,
                          bool isVolume, Handle& out) {
    int buffered = -1;
    PathKind again{};
    if (SysError e = OpenChecked(path, O_RDONLY, action, buffered, again)) {
        ::close(fd);
        return e;
    }
    Handle h(fd, sectorSize, isVolume, buffered, 4096);
    if (SysError l = LockFile(fd, F_RDLCK, path)) return l;
    out = std::move(h);
    return {};
}

}  // namespace

SysError OpenVolumeForRead(const std::string& root, Handle& out) {
    const std::string action = "open " + root;
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(root, O_RDONLY | O_DIRECT, action, fd, kind)) {
        if (MayAskUdisks(e, root)) return OpenThroughUdisks(root, false, e, out);
        if (e.code != EINVAL || KindOf(root) != PathKind::RegularFile) return e;
        // This file system refuses O_DIRECT: read the file through the page cache.
        if (SysError b = OpenChecked(root, O_RDONLY, action, fd, kind)) return b;
        Handle h(fd, 1, true);
        if (SysError l = LockFile(fd, F_RDLCK, root)) return l;
        out = std::move(h);
        return {};
    }
    if (kind == PathKind::BlockDevice) {
        out = Handle(fd, LogicalSectorSize(fd), true);
        return {};
    }
    // Sectors are still the unit a bad stretch is salvaged in.
    return WithBufferedTwin(root, fd, action, 512, true, out);
}

SysError OpenVolumeForWrite(const std::string& root, Handle& out) {
    const std::string action = "open " + root + " for writing";
    int fd = -1;
    PathKind kind{};
    if (KindOf(root) == PathKind::RegularFile) {
        // A file standing as a volume: buffered writes, made durable and checked by Flush.
        if (SysError e = OpenChecked(root, O_WRONLY, action, fd, kind)) return e;
        Handle h(fd, 1, true);
        if (SysError l = LockFile(fd, F_WRLCK, root)) return l;
        out = std::move(h);
        return {};
    }
    // O_EXCL on a block device claims it: a mounted or otherwise claimed device is refused.
    if (SysError e = OpenChecked(root, O_RDWR | O_DIRECT | O_EXCL, action, fd, kind)) {
        if (MayAskUdisks(e, root)) return OpenThroughUdisks(root, true, e, out);
        if (e.cause == Cause::InUse) e.message += " (it is mounted or in use)";
        return e;
    }
    out = Handle(fd, LogicalSectorSize(fd), true);
    return {};
}

SysError CreateImageFile(const std::string& path, Handle& out) {
    // O_EXCL with O_CREAT never follows a link and never opens an existing file.
    int fd = OpenRetryingEintr(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return MakeError(errno, "create " + path);
    Handle h(fd, 1, false);
    if (SysError l = LockFile(fd, F_WRLCK, path)) return l;
    out = std::move(h);
    return {};
}

SysError OpenImageForRead(const std::string& path, Handle& out) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDONLY, "open " + path, fd, kind)) return e;
    Handle h(fd, 1, false);
    if (kind == PathKind::RegularFile) {
        if (SysError l = LockFile(fd, F_RDLCK, path)) return l;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    out = std::move(h);
    return {};
}

SysError OpenImageForDirectRead(const std::string& path, Handle& out) {
    const std::string action = "open " + path;
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDONLY | O_DIRECT, action, fd, kind)) {
        // A file system without direct I/O: the page cache it is.
        if (e.code == EINVAL) return OpenImageForRead(path, out);
        return e;
    }
    // tmpfs takes O_DIRECT but copies out of its pages all the same: read it as what it
    // is, so that the pass sizes its chunks for copies (see RunPass).
    struct statfs fsInfo {};
    constexpr long kTmpfsMagic = 0x01021994;
    if (kind != PathKind::RegularFile ||
        (::fstatfs(fd, &fsInfo) == 0 && static_cast<long>(fsInfo.f_type) == kTmpfsMagic)) {
        ::close(fd);
        return OpenImageForRead(path, out);
    }
    return WithBufferedTwin(path, fd, action, 1, false, out);
}

SysError ReadAt(const Handle& h, void* buf, size_t len, int64_t offset, size_t& got) {
    got = 0;
    auto* p = static_cast<char*>(buf);
    // A request a file's direct I/O cannot take goes through its buffered descriptor,
    // and the pages it brought in are dropped again.
    int fd = h.Get();
    const unsigned align = h.DirectAlign();
    const bool buffered = h.Buffered() >= 0 && align > 0 &&
                          (static_cast<uint64_t>(offset) % align || len % align ||
                           reinterpret_cast<uintptr_t>(buf) % align);
    if (buffered) fd = h.Buffered();
    while (got < len) {
        ssize_t n = ::pread(fd, p + got, len - got, offset + static_cast<int64_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            if (buffered) ::posix_fadvise(fd, offset, static_cast<off_t>(len), POSIX_FADV_DONTNEED);
            return MakeError(e, "read at byte " + std::to_string(offset + static_cast<int64_t>(got)));
        }
        if (n == 0) break;  // the end
        got += static_cast<size_t>(n);
    }
    if (buffered) ::posix_fadvise(fd, offset, static_cast<off_t>(len), POSIX_FADV_DONTNEED);
    return {};
}

SysError WriteAt(const Handle& h, const void* buf, size_t len, int64_t offset, size_t& done) {
    done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < len) {
        ssize_t n = ::pwrite(h.Get(), p + done, len - done, offset + static_cast<int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return MakeError(errno, "write at byte " + std::to_string(offset + static_cast<int64_t>(done)));
        }
        if (n == 0) return MakeError(ENOSPC, "write at byte " + std::to_string(offset + static_cast<int64_t>(done)));
        done += static_cast<size_t>(n);
    }
    return {};
}

SysError Flush(const Handle& h) {
    if (::fsync(h.Get()) != 0) return MakeError(errno, "flush");
    return {};
}

int64_t ImageFileSize(const std::string& path) {
    const PathKind kind = KindOf(path);
    if (kind != PathKind::RegularFile && kind != PathKind::BlockDevice) return -1;
    int fd = -1;
    PathKind opened{};
    if (OpenChecked(path, O_RDONLY, "size " + path, fd, opened)) return -1;
    Handle h(fd, 1, false);
    int64_t size = -1;
    return SizeOf(h, size) ? -1 : size;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

SysError RenameNoReplace(const std::string& from, const std::string& to) {
    const std::string action = "rename " + from + " to " + to;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return MakeError(errno, action);
        // A file system without RENAME_NOREPLACE: link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) != 0) return MakeError(errno, action);
        if (::unlink(from.c_str()) != 0) return MakeError(errno, action);
    }
    // The new name is durable once its folder is.
    const fs::path folder = fs::path(to).parent_path();
    const int dir = OpenRetryingEintr(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        const int rc = ::fsync(dir);
        const int e = errno;
        ::close(dir);
        if (rc != 0 && e != EINVAL) return MakeError(e, "flush the folder of " + to);
    }
    return {};
}

SysError RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return MakeError(errno, "remove " + path);
    return {};
}

namespace {

// A file this run is to trust or write into must be its own user's.
SysError CheckOwnFile(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return MakeError(errno, "check " + path);
    if (st.st_uid == ::geteuid()) return {};
    return Condition(Cause::AccessDenied, path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                                              "); move it away, or make it this user's own");
}

// The same directory entry: the folder resolved, the last name kept as it is.
fs::path EntryOf(const std::string& path) {
    const fs::path p(path);
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
    if (ec) folder = fs::absolute(p.parent_path(), ec);
    return (folder / p.filename()).lexically_normal();
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    const fs::path ea = EntryOf(a), eb = EntryOf(b);
    fs::path ra = fs::weakly_canonical(a, ec);
    if (ec) ra = ea;
    fs::path rb = fs::weakly_canonical(b, ec);
    if (ec) rb = eb;
    if (ea == eb || ra == rb || ea == rb || ra == eb) return true;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

SysError CheckNameFits(const std::string& path) {
    const fs::path p(path);
    const std::string name = p.filename().string();
    const std::string folder = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
    errno = 0;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0 || static_cast<long>(name.size()) <= limit) return {};
    return Condition(Cause::Other, path + ": its name is " + std::to_string(name.size()) +
                                       " bytes long, and file names in " + folder + " take at most " +
                                       std::to_string(limit) + " bytes");
}

SysError OpenImageForUpdate(const std::string& path, Handle& out) {
    const std::string action = "open " + path + " for writing";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Condition(Cause::WrongKind, action + ": it is a symbolic link; a rescue goes on only in the image "
                                                    "file itself, never through a link");
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_WRONLY | O_NOFOLLOW, action, fd, kind)) return e;
    Handle h(fd, 1, false);
    if (kind != PathKind::RegularFile) return Condition(Cause::WrongKind, action + ": it is not a regular file");
    if (SysError o = CheckOwnFile(fd, path)) return o;
    if (SysError l = LockFile(fd, F_WRLCK, path)) return l;
    out = std::move(h);
    return {};
}

SysError ReadTextFile(const std::string& path, std::string& text, int64_t maxBytes) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDONLY, "open " + path, fd, kind)) return e;
    Handle h(fd, 1, false);
    if (SysError o = CheckOwnFile(fd, path)) return o;
    int64_t size = 0;
    if (SysError e = SizeOf(h, size)) return e;
    if (kind != PathKind::RegularFile || size > maxBytes)
        return Condition(Cause::WrongKind, path + " is no small text file");
    text.assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    if (SysError e = ReadAt(h, text.data(), text.size(), 0, got)) return e;
    text.resize(got);
    return {};
}

SysError WriteFileReplacing(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return MakeError(errno, "create a file beside " + path);
    Handle h(fd, 1, false);
    size_t done = 0;
    SysError e = WriteAt(h, text.data(), text.size(), 0, done);
    if (!e) e = Flush(h);
    if (!e) e = h.Close();
    if (!e && ::rename(temp.c_str(), path.c_str()) != 0) e = MakeError(errno, "rename " + temp + " to " + path);
    if (e) {
        ::unlink(temp.c_str());
        e.message = "write " + path + ": " + e.message;
    }
    return e;
}

Identity IdentityOf(const Handle& h, const std::string&) {
    Identity id;
    struct stat st {};
    if (!h.Valid() || ::fstat(h.Get(), &st) != 0) return id;
    if (S_ISBLK(st.st_mode)) {
        id.known = true;
        id.device = st.st_rdev;
    } else if (S_ISREG(st.st_mode)) {
        id.known = true;
        id.file = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

std::string OpenedPath(const Handle& h, const std::string& root) {
    if (!h.Valid()) return root;
    const std::string path = "/proc/self/fd/" + std::to_string(h.Get());
    // Where /proc is not mounted the entry names nothing (and every check on it would
    // pass): the path given is all there is then, and the identity check still holds.
    struct stat viaProc {}, opened {};
    if (::stat(path.c_str(), &viaProc) != 0 || ::fstat(h.Get(), &opened) != 0 || viaProc.st_dev != opened.st_dev ||
        viaProc.st_ino != opened.st_ino)
        return root;
    return path;
}

std::vector<std::string> MountPoints(const std::string& root) {
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return {};
    fs::path dir = SysDirOf(dev);
    if (dir.empty()) return {};
    return MountPointsOfSysDir(dir);
}

namespace {

// What a loop device is attached over: the backing file's device and inode, exact even
// when the file was renamed or deleted. Falls back to the name sysfs gives.
bool LoopBacking(const fs::path& loopDir, dev_t& dev, ino_t& ino, bool& isBlock) {
    const std::string node = DevNodeOfSysDir(loopDir);
    const int fd = OpenRetryingEintr(node.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        struct loop_info64 info {};
        const bool ok = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        ::close(fd);
        if (ok) {
            dev = static_cast<dev_t>(info.lo_device);
            ino = static_cast<ino_t>(info.lo_inode);
            // A block device as backing: its inode lives on the file system of /dev.
            struct stat st {};
            const std::string name = LoopBackingFile(loopDir);
            isBlock = ::stat(name.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_ino == ino &&
                      st.st_dev == dev;
            if (isBlock) dev = st.st_rdev;
            return true;
        }
    }
    const std::string name = LoopBackingFile(loopDir);
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return false;
    isBlock = S_ISBLK(st.st_mode);
    dev = isBlock ? st.st_rdev : st.st_dev;
    ino = st.st_ino;
    return true;
}

std::vector<fs::path> AttachedLoopDirs() {
    std::vector<fs::path> loops;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = e.path().filename().string();
        if (StartsWith(name, "loop") && fs::exists(e.path() / "loop" / "backing_file"))
            loops.push_back(fs::canonical(e.path(), ec));
    }
    std::sort(loops.begin(), loops.end(),
              [](const fs::path& a, const fs::path& b) { return NaturalLess(a.filename(), b.filename()); });
    return loops;
}

std::string WithMounts(const std::string& node, const fs::path& dir) {
    const std::vector<std::string> mounts = MountPointsOfSysDir(dir);
    std::string text = node;
    for (size_t i = 0; i < mounts.size(); ++i) text += (i ? ", " : " (mounted on ") + mounts[i];
    if (!mounts.empty()) text += ")";
    return text;
}

// A byte stretch of a disk or of a file; length -1 reaches the end.
struct Extent {
    dev_t disk;
    int64_t start;
    int64_t length;
};
struct FileExtent {
    dev_t dev;
    ino_t ino;
    int64_t start;
    int64_t length;
};

// Where the bytes behind a path live. "Own" is what reading or writing the path itself
// touches; "holding" is what merely contains it (the file system a file lies on). Two
// paths share storage when one's own storage meets the other's own or holding storage;
// two files on one file system hold each other's space but share nothing.
struct Storage {
    struct Level {
        std::vector<FileExtent> files;
        std::vector<Extent> extents;
    };
    Level own, holding;
};

// [start, start + length) of a range that starts at offset within a stretch of span
// bytes (-1: unbounded).
int64_t Clip(int64_t length, int64_t start, int64_t span) {
    if (span < 0) return length;
    const int64_t rest = std::max<int64_t>(span - start, 0);
    return length < 0 ? rest : std::min(length, rest);
}

void AddDevice(dev_t dev, int64_t start, int64_t length, Storage& s, Storage::Level& into, int depth);

void AddFile(const struct stat& st, Storage& s, Storage::Level& into, int depth) {
    into.files.push_back({st.st_dev, st.st_ino, 0, -1});
    AddDevice(st.st_dev, 0, -1, s, s.holding, depth + 1);
}

// What [start, start + length) of a whole disk lies on: the devices under a device
// mapper or md device (all of them, since their mapping is not followed), the file or
// device under a loop device (from the loop's offset on).
void AddUnderlying(const fs::path& diskDir, int64_t start, int64_t length, Storage& s, Storage::Level& into,
                   int depth) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(diskDir / "slaves", ec)) {
        fs::path slave = fs::canonical(e.path(), ec);
        if (!ec) AddDevice(DevOfSysDir(slave), 0, -1, s, into, depth + 1);
    }
    if (!StartsWith(diskDir.filename().string(), "loop")) return;
    dev_t dev = 0;
    ino_t ino = 0;
    bool isBlock = false;
    if (!LoopBacking(diskDir, dev, ino, isBlock)) return;
    const int64_t offset = ReadSysNumber(diskDir / "loop" / "offset", 0) + start;
    if (isBlock) {
        AddDevice(dev, offset, length, s, into, depth + 1);
    } else {
        into.files.push_back({dev, ino, offset, length});
        AddDevice(dev, 0, -1, s, s.holding, depth + 1);
    }
}

void AddDevice(dev_t dev, int64_t start, int64_t length, Storage& s, Storage::Level& into, int depth) {
    if (depth > 16 || dev == 0) return;
    const fs::path dir = SysDirOf(dev);
    if (dir.empty()) {
        into.extents.push_back({dev, start, length});  // not a block device we know
        return;
    }
    if (IsPartitionDir(dir)) {
        const int64_t partStart = ReadSysNumber(dir / "start", 0) * 512;
        const int64_t partSize = ReadSysNumber(dir / "size", -1);
        const int64_t span = partSize < 0 ? -1 : partSize * 512;
        AddDevice(DevOfSysDir(dir.parent_path()), partStart + start, Clip(length, start, span), s, into, depth + 1);
        return;
    }
    into.extents.push_back({dev, start, length});
    AddUnderlying(dir, start, length, s, into, depth);
}

Storage StorageOf(const std::string& path) {
    Storage s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    if (S_ISBLK(st.st_mode))
        AddDevice(st.st_rdev, 0, -1, s, s.own, 0);
    else
        AddFile(st, s, s.own, 0);
    return s;
}

bool Overlap(int64_t aStart, int64_t aLength, int64_t bStart, int64_t bLength) {
    const bool aBeforeB = aLength >= 0 && aStart + aLength <= bStart;
    const bool bBeforeA = bLength >= 0 && bStart + bLength <= aStart;
    return !aBeforeB && !bBeforeA;
}

bool Meet(const Storage::Level& a, const Storage::Level& b) {
    for (const FileExtent& x : a.files)
        for (const FileExtent& y : b.files)
            if (x.dev == y.dev && x.ino == y.ino && Overlap(x.start, x.length, y.start, y.length)) return true;
    for (const Extent& x : a.extents)
        for (const Extent& y : b.extents)
            if (x.disk == y.disk && Overlap(x.start, x.length, y.start, y.length)) return true;
    return false;
}

}  // namespace

std::vector<std::string> UsersOf(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return {};
    std::vector<std::string> users;
    for (const fs::path& loop : AttachedLoopDirs()) {
        dev_t dev = 0;
        ino_t ino = 0;
        bool isBlock = false;
        if (!LoopBacking(loop, dev, ino, isBlock)) continue;
        const bool match = S_ISBLK(st.st_mode) ? isBlock && dev == st.st_rdev
                                               : !isBlock && dev == st.st_dev && ino == st.st_ino;
        if (match) users.push_back(WithMounts(DevNodeOfSysDir(loop), loop));
    }
    if (S_ISBLK(st.st_mode)) {
        // Devices stacked on it (or on one of its partitions): device mapper, md.
        const fs::path dir = SysDirOf(st.st_rdev);
        if (!dir.empty()) {
            for (const fs::path& d : DeviceAndPartitionDirs(dir)) {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(d / "holders", ec)) {
                    const fs::path holder = fs::canonical(e.path(), ec);
                    if (!ec) users.push_back(WithMounts(DevNodeOfSysDir(holder), holder));
                }
            }
        }
    }
    return users;
}

bool SharesStorage(const std::string& a, const std::string& b) {
    const Storage sa = StorageOf(a);
    const Storage sb = StorageOf(b);
    return Meet(sa.own, sb.own) || Meet(sa.own, sb.holding) || Meet(sa.holding, sb.own);
}

bool ZeroRange(const Handle& h, int64_t offset, int64_t length) {
    // Files are left out: zeroing past a file's end would not lengthen it as a write does.
    struct stat st {};
    if (::fstat(h.Get(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    // The kernel sends the device a write-zeroes command where it has one (keeping the
    // blocks allocated, so that they read back as zeros on every device) and otherwise
    // writes zero pages itself; either way the range reads as zeros when this returns.
    int rc;
    do {
        rc = ::fallocate(h.Get(), FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

SysError SetLength(const Handle& h, int64_t length) {
    int rc;
    do {
        rc = ::ftruncate(h.Get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return MakeError(errno, "set the length to " + std::to_string(length) + " bytes");
    return {};
}

int64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

void* AllocateAligned(size_t bytes) {
    // Chunk buffers of megabytes come in huge pages where the system gives them: a
    // handful of page faults on first touch instead of thousands, and a direct request
    // reaches the device in a few large pieces. The buffer is rounded up to whole huge
    // pages, so that its tail (a chunk is a whole number of blocks, a little under 4 MiB)
    // is not left in small pages.
    constexpr size_t kHugePage = 2 << 20;
    const bool large = bytes >= kHugePage;
    const size_t span = large ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes == 0 ? kIoAlignment : bytes;
    void* p = nullptr;
    if (::posix_memalign(&p, large ? kHugePage : kIoAlignment, span) != 0) return nullptr;
    if (large) ::madvise(p, span, MADV_HUGEPAGE);
    return p;
}

void FreeAligned(void* p) noexcept { std::free(p); }

// ---------------------------------------------------------------------------------------
// The running system: which disks hold it

namespace {

// The whole disks a device's own bytes lie on: the device itself and, below it, the
// disk of a partition and the devices under a device mapper, md or loop device. A loop
// device over a file stops at the loop device: the file is not a disk.
std::set<dev_t> DisksUnder(dev_t dev) {
    Storage s;
    AddDevice(dev, 0, -1, s, s.own, 0);
    std::set<dev_t> disks;
    for (const Extent& e : s.own.extents) disks.insert(e.disk);
    return disks;
}

struct SystemPart {
    std::string use;  // "/", "/boot", "swap /dev/sda3"
    std::set<dev_t> disks;
};

// The mount points whose loss stops the running system.
bool IsSystemMount(const std::string& point) {
    return point == "/" || point == "/boot" || point == "/boot/efi" || point == "/usr";
}

std::vector<SystemPart> RunningSystem() {
    std::vector<SystemPart> parts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, majmin, root, point;
        ls >> id >> parent >> majmin >> root >> point;
        point = UnescapeMountPath(point);
        if (!IsSystemMount(point)) continue;
        // The source after " - fstype": a device node where there is one (btrfs and
        // others report an anonymous device number instead of the disk's).
        std::string source;
        const size_t dash = line.find(" - ");
        if (dash != std::string::npos) {
            std::istringstream rest(line.substr(dash + 3));
            std::string fstype;
            rest >> fstype >> source;
            source = UnescapeMountPath(source);
        }
        dev_t dev = 0;
        if (!BlockDeviceNumber(source, dev)) {
            unsigned ma = 0, mi = 0;
            if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) continue;
            dev = makedev(ma, mi);
            if (SysDirOf(dev).empty()) continue;  // not on a block device: tmpfs, overlay
        }
        parts.push_back({point, DisksUnder(dev)});
    }
    std::ifstream swaps("/proc/swaps");
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream ls(line);
        std::string name, type;
        ls >> name >> type;
        name = UnescapeMountPath(name);
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) continue;
        parts.push_back({"swap " + name, DisksUnder(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev)});
    }
    return parts;
}

std::vector<std::string> UsesOn(const std::set<dev_t>& disks, const std::vector<SystemPart>& system) {
    std::vector<std::string> uses;
    for (const SystemPart& part : system) {
        const bool shared = std::any_of(part.disks.begin(), part.disks.end(),
                                        [&](dev_t d) { return disks.count(d) != 0; });
        if (shared && std::find(uses.begin(), uses.end(), part.use) == uses.end()) uses.push_back(part.use);
    }
    return uses;
}

}  // namespace

std::vector<std::string> SystemUses(const std::string& root) {
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return {};
    return UsesOn(DisksUnder(dev), RunningSystem());
}

// ---------------------------------------------------------------------------------------
// udisks2: the system's disk service, over the system bus

namespace {

std::string Text(const gchar* s) { return s ? std::string(s) : std::string(); }

// A udisks2 client for the span of one question, on a main context of its own so that
// nothing it subscribes to lands in the caller's event loop.
class UdisksLink {
public:
    UdisksLink() {
        if (std::string why; !sw::LoadLibrary<UdisksApi>(kUdisksLibrary, why)) {
            why_ = "udisks2 cannot be loaded (" + why + ")";
            return;
        }
        context_ = Udisks().g_main_context_new();
        Udisks().g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // The shared system-bus connection ends the process when the bus goes away,
        // unless told otherwise; a disk tool must outlive a restarted bus.
        if (GDBusConnection* bus = Udisks().g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
            Udisks().g_dbus_connection_set_exit_on_close(bus, FALSE);
            Udisks().g_object_unref(bus);
        } else {
            why_ = "the system bus cannot be reached (" + Text(error->message) + ")";
            Udisks().g_clear_error(&error);
            return;
        }
        client_ = Udisks().udisks_client_new_sync(nullptr, &error);
        if (!client_) {
            why_ = "udisks2 cannot be reached (" + Text(error ? error->message : nullptr) + ")";
            Udisks().g_clear_error(&error);
            return;
        }
        GDBusObjectManager* manager = Udisks().udisks_client_get_object_manager(client_);
        gchar* owner = manager
                           ? Udisks().g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(manager))
                           : nullptr;
        if (!owner) why_ = "the udisks2 daemon is not running";
        Udisks().g_free(owner);
    }
    ~UdisksLink() {
        if (!context_) return;  // the library never loaded
        if (client_) Udisks().g_object_unref(client_);
        while (Udisks().g_main_context_iteration(context_, FALSE)) {
        }
        Udisks().g_main_context_pop_thread_default(context_);
        Udisks().g_main_context_unref(context_);
    }
    UdisksLink(const UdisksLink&) = delete;
    UdisksLink& operator=(const UdisksLink&) = delete;

    bool Ready() const { return client_ && why_.empty(); }
    // Why udisks2 cannot help, when it cannot.
    const std::string& Why() const { return why_; }
    UDisksClient* Client() const { return client_; }
    // The block object of a device number, a new reference or null.
    UDisksBlock* BlockFor(dev_t dev) const {
        return Ready() ? Udisks().udisks_client_get_block_for_dev(client_, dev) : nullptr;
    }

private:
    GMainContext* context_ = nullptr;
    UDisksClient* client_ = nullptr;
    std::string why_;
};

// udisks2's word for a bus: "usb", "sdio", "ieee1394"; empty for the rest.
std::string ConnectionFromUdisks(const std::string& bus) {
    if (bus == "sdio") return "mmc";
    if (bus == "ieee1394") return "firewire";
    return bus;
}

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

// ---------------------------------------------------------------------------------------
// libblkid: file systems where udev has not recorded them

struct Probed {
    std::string type, label;
};

// Probing reads the device, so each is probed once per medium: the key changes when a
// loop device is attached again or a medium changes (the kernel's disk sequence number).
std::string ProbeKey(const fs::path& dir) {
    const fs::path disk = WholeDiskDir(dir);
    return ReadSysText(dir / "dev") + "/" + ReadSysText(disk / "diskseq") + "/" + ReadSysText(dir / "size") + "/" +
           ReadSysText(dir / "start");
}

Probed ProbeFileSystem(const std::string& node) {
    Probed p;
    if (std::string why; !sw::LoadLibrary<BlkidApi>(kBlkidLibrary, why)) return p;
    blkid_probe probe = Blkid().blkid_new_probe_from_filename(node.c_str());
    if (!probe) return p;  // no rights, no medium
    Blkid().blkid_probe_enable_superblocks(probe, 1);
    Blkid().blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
    if (Blkid().blkid_do_safeprobe(probe) == 0) {
        const char* value = nullptr;
        if (Blkid().blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value) p.type = value;
        if (Blkid().blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value) p.label = value;
    }
    Blkid().blkid_free_probe(probe);
    return p;
}

// Whether reading the device may wait on a program or a network: a network block device,
// or a loop device over a file a user-space file system (FUSE) serves. Those are not
// probed while listing.
bool ReadsMayWait(const DriveInfo& d) {
    if (d.connection == "network") return true;
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    return !d.backingFile.empty() && ::statfs(d.backingFile.c_str(), &st) == 0 &&
           static_cast<long>(st.f_type) == kFuseMagic;
}

bool HasPartitions(const fs::path& dir) {
    return !IsPartitionDir(dir) && DeviceAndPartitionDirs(dir).size() > 1;
}

bool HasUdevRecord(dev_t dev) {
    struct stat st {};
    return ::stat(("/run/udev/data/b" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev))).c_str(), &st) ==
           0;
}

void AddDetails(std::vector<DriveInfo>& drives, const std::vector<fs::path>& dirs) {
    static std::mutex probeLock;
    static std::map<std::string, Probed> probed;
    UdisksLink link;
    const std::vector<SystemPart> system = RunningSystem();
    for (size_t i = 0; i < drives.size() && i < dirs.size(); ++i) {
        DriveInfo& d = drives[i];
        const dev_t dev = DevOfSysDir(dirs[i]);
        AddUdisksDetails(d, dev, link);
        // Without udisks2 and the udev database, libblkid reads the file system's type
        // and label where this process may read the device. A disk holding partitions
        // carries a partition table, not a file system.
        if (d.source != "udisks2" && !HasUdevRecord(dev) && d.size > 0 && !HasPartitions(dirs[i]) &&
            !ReadsMayWait(d)) {
            const std::string key = ProbeKey(dirs[i]);
            std::lock_guard<std::mutex> hold(probeLock);
            auto it = probed.find(key);
            if (it == probed.end()) it = probed.emplace(key, ProbeFileSystem(d.root)).first;
            if (d.fsType.empty()) d.fsType = it->second.type;
            if (d.label.empty()) d.label = it->second.label;
        }
        d.systemUses = UsesOn(DisksUnder(dev), system);
        ComposeDescription(d);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Drives coming and going: a udev monitor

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
