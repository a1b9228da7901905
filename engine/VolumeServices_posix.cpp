// Linux backend: block devices the kernel lists under /sys/class/block, and regular
// files standing as volumes. Volumes are read and written with O_DIRECT, so that a bad
// sector fails only the request that covers it and a failed write is reported by the
// write itself, not later by fsync.
#include "VolumeServices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace vs {

std::string SystemMessage(int code) {
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    return std::string(strerror_r(code, buf, sizeof buf));
}

SysError MakeError(int code, const std::string& action) {
    SysError e{code, action + ": " + SystemMessage(code)};
    if (code == EEXIST) e.cause = SysError::Cause::AlreadyExists;
    if (code == EBUSY) e.cause = SysError::Cause::InUse;
    return e;
}

Handle::Handle(Native native, unsigned sectorSize, bool isVolume) noexcept
    : native_(native), sectorSize_(sectorSize), isVolume_(isVolume) {}

Handle::Handle(Handle&& other) noexcept
    : native_(other.native_), sectorSize_(other.sectorSize_), isVolume_(other.isVolume_) {
    other.native_ = -1;
}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Close();
        native_ = other.native_;
        sectorSize_ = other.sectorSize_;
        isVolume_ = other.isVolume_;
        other.native_ = -1;
    }
    return *this;
}

Handle::~Handle() { Close(); }

bool Handle::Valid() const noexcept { return native_ >= 0; }

SysError Handle::Close() noexcept {
    if (native_ < 0) return {};
    int fd = native_;
    native_ = -1;
    // Linux closes the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return MakeError(errno, "close");
    return {};
}

const char* DriveTypeName(DriveType type) {
    switch (type) {
        case DriveType::Removable: return "removable";
        case DriveType::Fixed: return "fixed";
        case DriveType::Remote: return "remote";
        case DriveType::CdRom: return "cd-rom";
        case DriveType::RamDisk: return "ram disk";
        case DriveType::Unknown: break;
    }
    return "unknown";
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
fs::path WholeDiskDir(const fs::path& dir) {
    return IsPartitionDir(dir) ? dir.parent_path() : dir;
}

dev_t DevOfSysDir(const fs::path& dir) {
    std::string s = ReadSysText(dir / "dev");
    unsigned ma = 0, mi = 0;
    if (std::sscanf(s.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
    return makedev(ma, mi);
}

bool BlockDeviceNumber(const std::string& path, dev_t& dev) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    dev = st.st_rdev;
    return true;
}

DriveType TypeOfSysDir(const fs::path& dir) {
    const fs::path disk = WholeDiskDir(dir);
    const std::string diskName = disk.filename().string();
    auto starts = [&](const char* prefix) { return diskName.rfind(prefix, 0) == 0; };
    if (starts("sr") || ReadSysText(disk / "device" / "type") == "5") return DriveType::CdRom;
    if (starts("loop") || starts("ram") || starts("zram")) return DriveType::RamDisk;
    if (starts("nbd") || starts("rbd") || starts("drbd")) return DriveType::Remote;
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
std::set<dev_t> DeviceAndPartitions(const fs::path& dir) {
    std::set<dev_t> devs{DevOfSysDir(dir)};
    if (!IsPartitionDir(dir)) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (IsPartitionDir(e.path())) devs.insert(DevOfSysDir(e.path()));
        }
    }
    return devs;
}

std::vector<std::string> MountPointsOfSysDir(const fs::path& dir) {
    const std::set<dev_t> devs = DeviceAndPartitions(dir);
    std::vector<std::string> points;
    for (const auto& m : ReadMounts()) {
        if (devs.count(m.dev)) points.push_back(m.mountPoint);
    }
    return points;
}

std::string DescriptionOfSysDir(const fs::path& dir) {
    const fs::path disk = WholeDiskDir(dir);
    std::string model = ReadSysText(disk / "device" / "model");
    std::string backing = ReadSysText(disk / "loop" / "backing_file");
    std::string text = !model.empty() ? model : backing;
    // A file-system label, where udev has published one.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/disk/by-label", ec)) {
        dev_t dev = 0;
        if (BlockDeviceNumber(e.path().string(), dev) && dev == DevOfSysDir(dir)) {
            text += (text.empty() ? "" : ", ") + std::string("label ") + e.path().filename().string();
        }
    }
    return text;
}

// Devices with nothing behind them are left out: detached loop devices, empty ram disks.
// Optical and removable drives stay listed without a medium.
bool IsListable(const fs::path& dir) {
    const fs::path disk = WholeDiskDir(dir);
    if (disk.filename().string().rfind("loop", 0) == 0 && !fs::exists(disk / "loop" / "backing_file"))
        return false;
    if (ReadSysNumber(dir / "size", 0) > 0) return true;
    const DriveType t = TypeOfSysDir(dir);
    return t == DriveType::CdRom || t == DriveType::Removable;
}

std::string DevNodeOfSysDir(const fs::path& dir) {
    std::ifstream in(dir / "uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
    }
    return "/dev/" + dir.filename().string();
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

}  // namespace

std::vector<DriveInfo> ListDrives() {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
        fs::path dir = fs::canonical(e.path(), ec);
        if (!ec && IsListable(dir)) dirs.push_back(dir);
    }
    std::vector<DriveInfo> drives;
    for (const auto& dir : dirs) {
        DriveInfo d;
        d.root = DevNodeOfSysDir(dir);
        d.type = TypeOfSysDir(dir);
        d.size = ReadSysNumber(dir / "size", -1);
        if (d.size >= 0) d.size *= 512;  // /sys reports 512-byte units whatever the sector size
        d.description = DescriptionOfSysDir(dir);
        d.mountPoints = MountPointsOfSysDir(dir);
        drives.push_back(std::move(d));
    }
    std::sort(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) {
        // Natural order: sda before sda1 before sdb; loop2 before loop10.
        if (a.root.size() != b.root.size()) {
            auto stem = [](const std::string& s) {
                size_t i = s.size();
                while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
                return s.substr(0, i);
            };
            if (stem(a.root) == stem(b.root)) return a.root.size() < b.root.size();
        }
        return a.root < b.root;
    });
    return drives;
}

DriveType GetDriveType(const std::string& root) {
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return DriveType::Unknown;
    fs::path dir = SysDirOf(dev);
    return dir.empty() ? DriveType::Unknown : TypeOfSysDir(dir);
}

std::string DevicePath(const std::string& root) { return root; }

SysError SizeOf(const Handle& h, int64_t& size) {
    struct stat st{};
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

int64_t VolumeSize(const std::string& root) {
    int fd = OpenRetryingEintr(root.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    Handle h(fd, 1, true);
    int64_t size = -1;
    return SizeOf(h, size) ? -1 : size;
}

SysError OpenVolumeForRead(const std::string& root, Handle& out) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return MakeError(errno, "open " + root);
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
        return SysError{ENOTBLK, "open " + root + ": not a block device or a regular file"};
    int fd = OpenRetryingEintr(root.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0 && errno == EINVAL && S_ISREG(st.st_mode)) {
        // This file system refuses O_DIRECT: read the file through the page cache.
        fd = OpenRetryingEintr(root.c_str(), O_RDONLY);
        if (fd < 0) return MakeError(errno, "open " + root);
        out = Handle(fd, 1, true);
        return {};
    }
    if (fd < 0) return MakeError(errno, "open " + root);
    // Direct I/O on a file needs the alignment of the device below its file system;
    // 4096 is a multiple of every logical sector size in use.
    unsigned sector = S_ISBLK(st.st_mode) ? LogicalSectorSize(fd) : 4096;
    out = Handle(fd, sector, true);
    return {};
}

SysError OpenVolumeForWrite(const std::string& root, Handle& out) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return MakeError(errno, "open " + root + " for writing");
    if (S_ISREG(st.st_mode)) {
        // A file standing as a volume: buffered writes, made durable and checked by Flush.
        int fd = OpenRetryingEintr(root.c_str(), O_WRONLY);
        if (fd < 0) return MakeError(errno, "open " + root + " for writing");
        out = Handle(fd, 1, true);
        return {};
    }
    if (!S_ISBLK(st.st_mode))
        return SysError{ENOTBLK, "open " + root + " for writing: not a block device or a regular file"};
    // O_EXCL on a block device claims it: a mounted or otherwise claimed device is refused.
    int fd = OpenRetryingEintr(root.c_str(), O_RDWR | O_DIRECT | O_EXCL);
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY)
            return SysError{e, "open " + root + " for writing: " + SystemMessage(e) +
                                   " (it is mounted or in use)", SysError::Cause::InUse};
        return MakeError(e, "open " + root + " for writing");
    }
    out = Handle(fd, LogicalSectorSize(fd), true);
    return {};
}

SysError CreateImageFile(const std::string& path, Handle& out) {
    int fd = OpenRetryingEintr(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return MakeError(errno, "create " + path);
    out = Handle(fd, 1, false);
    return {};
}

SysError OpenImageForRead(const std::string& path, Handle& out) {
    int fd = OpenRetryingEintr(path.c_str(), O_RDONLY);
    if (fd < 0) return MakeError(errno, "open " + path);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    out = Handle(fd, 1, false);
    return {};
}

SysError ReadAt(const Handle& h, void* buf, size_t len, int64_t offset, size_t& got) {
    got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < len) {
        ssize_t n = ::pread(h.Get(), p + got, len - got, offset + static_cast<int64_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return MakeError(errno, "read at byte " + std::to_string(offset + static_cast<int64_t>(got)));
        }
        if (n == 0) break;  // the end
        got += static_cast<size_t>(n);
    }
    return {};
}

bool IsUnreadable(const SysError& e) {
    switch (e.code) {
        case ENODEV:
        case ENXIO:
        case ENOMEDIUM:
        case EBADF:
        case EINVAL:
        case EFAULT:
        case ENOMEM:
            return false;
        default:
            return true;
    }
}

SysError WriteAt(const Handle& h, const void* buf, size_t len, int64_t offset) {
    size_t done = 0;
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
    int fd = OpenRetryingEintr(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    Handle h(fd, 1, false);
    int64_t size = -1;
    return SizeOf(h, size) ? -1 : size;
}

bool PathExists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> MountPoints(const std::string& root) {
    dev_t dev = 0;
    if (!BlockDeviceNumber(root, dev)) return {};
    fs::path dir = SysDirOf(dev);
    if (dir.empty()) return {};
    return MountPointsOfSysDir(dir);
}

namespace {

// Every block device a file on device dev really rests on: the device, its whole disk,
// the devices below a device mapper or md device, and what lies under a loop device.
void CollectUnderlying(dev_t dev, std::set<dev_t>& out, int depth) {
    if (depth > 16 || dev == 0 || !out.insert(dev).second) return;
    fs::path dir = SysDirOf(dev);
    if (dir.empty()) return;
    fs::path disk = WholeDiskDir(dir);
    CollectUnderlying(DevOfSysDir(disk), out, depth + 1);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "slaves", ec)) {
        fs::path s = fs::canonical(e.path(), ec);
        if (!ec) CollectUnderlying(DevOfSysDir(s), out, depth + 1);
    }
    std::string backing = ReadSysText(disk / "loop" / "backing_file");
    struct stat st{};
    if (!backing.empty() && ::stat(backing.c_str(), &st) == 0) CollectUnderlying(st.st_dev, out, depth + 1);
}

}  // namespace

bool VolumeHoldsFile(const std::string& root, const std::string& path) {
    struct stat file{};
    if (::stat(path.c_str(), &file) != 0) return false;
    struct stat target{};
    if (::stat(root.c_str(), &target) != 0) return false;
    if (S_ISREG(target.st_mode)) return target.st_dev == file.st_dev && target.st_ino == file.st_ino;
    if (!S_ISBLK(target.st_mode)) return false;
    std::set<dev_t> under;
    CollectUnderlying(file.st_dev, under, 0);
    if (under.count(target.st_rdev)) return true;
    // A loop device over the image file itself.
    fs::path dir = SysDirOf(target.st_rdev);
    if (!dir.empty()) {
        std::string backing = ReadSysText(WholeDiskDir(dir) / "loop" / "backing_file");
        struct stat b{};
        if (!backing.empty() && ::stat(backing.c_str(), &b) == 0 && b.st_dev == file.st_dev &&
            b.st_ino == file.st_ino)
            return true;
    }
    return false;
}

void* AllocateAligned(size_t bytes) {
    void* p = nullptr;
    if (::posix_memalign(&p, kIoAlignment, bytes == 0 ? kIoAlignment : bytes) != 0) return nullptr;
    return p;
}

void FreeAligned(void* p) noexcept { std::free(p); }

}  // namespace vs
