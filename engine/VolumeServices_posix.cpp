// Linux backend: block devices the kernel lists under /sys/class/block, and regular
// files standing as volumes. Volumes are read and written with O_DIRECT, so that a bad
// sector fails only the request that covers it and a failed write is reported by the
// write itself, not later by fsync.
#include "VolumeServices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace vs {

using Cause = SysError::Cause;

std::string SystemMessage(int code) {
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    return std::string(strerror_r(code, buf, sizeof buf));
}

namespace {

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
    return "Reading or writing a raw volume needs root, or membership in the disk group: run Sectorwise "
           "as root (for example with sudo) or add your user to the disk group.";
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
    std::string b = ReadSysText(diskDir / "loop" / "backing_file");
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
    const std::string model = ReadSysText(disk / "device" / "model");
    d.description = !model.empty() ? model : d.backingFile;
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
    if (!d.label.empty()) d.description += (d.description.empty() ? "" : ", ") + std::string("label ") + d.label;
    d.mountPoints = MountPointsOfSysDir(dir);
    return d;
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

}  // namespace

std::vector<DriveInfo> ListDrives() {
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
    std::vector<DriveInfo> drives;
    std::vector<bool> placed(partitions.size(), false);
    for (const auto& disk : disks) {
        drives.push_back(DescribeSysDir(disk));
        for (size_t i = 0; i < partitions.size(); ++i) {
            if (!placed[i] && partitions[i].parent_path() == disk) {
                drives.push_back(DescribeSysDir(partitions[i]));
                placed[i] = true;
            }
        }
    }
    for (size_t i = 0; i < partitions.size(); ++i)
        if (!placed[i]) drives.push_back(DescribeSysDir(partitions[i]));
    return drives;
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

int64_t VolumeSize(const std::string& root) {
    int fd = -1;
    PathKind kind{};
    if (OpenChecked(root, O_RDONLY, "size " + root, fd, kind)) return -1;
    Handle h(fd, 1, true);
    int64_t size = -1;
    return SizeOf(h, size) ? -1 : size;
}

SysError OpenVolumeForRead(const std::string& root, Handle& out) {
    const std::string action = "open " + root;
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(root, O_RDONLY | O_DIRECT, action, fd, kind)) {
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
    // A file read with direct I/O needs the alignment of the device below its file
    // system; 4096 is a multiple of every logical sector size in use. Sectors are still
    // the unit a bad stretch is salvaged in: requests below the direct alignment go
    // through a second, buffered descriptor.
    int buffered = -1;
    PathKind again{};
    if (SysError e = OpenChecked(root, O_RDONLY, action, buffered, again)) {
        ::close(fd);
        return e;
    }
    Handle h(fd, 512, true, buffered, 4096);
    if (SysError l = LockFile(fd, F_RDLCK, root)) return l;
    out = std::move(h);
    return {};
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

SysError OpenImageForUpdate(const std::string& path, Handle& out) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_WRONLY, "open " + path + " for writing", fd, kind)) return e;
    Handle h(fd, 1, false);
    if (kind != PathKind::RegularFile)
        return Condition(Cause::WrongKind, "open " + path + " for writing: it is not a regular file");
    if (SysError l = LockFile(fd, F_WRLCK, path)) return l;
    out = std::move(h);
    return {};
}

SysError SetFileSize(const Handle& h, int64_t size) {
    if (::ftruncate(h.Get(), size) != 0) return MakeError(errno, "set the length to " + std::to_string(size));
    return {};
}

SysError ReadTextFile(const std::string& path, std::string& text, int64_t maxBytes) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDONLY, "open " + path, fd, kind)) return e;
    Handle h(fd, 1, false);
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

void* AllocateAligned(size_t bytes) {
    // Chunk buffers of megabytes come in huge pages where the system gives them: a
    // handful of page faults on first touch instead of thousands.
    constexpr size_t kHugePage = 2 << 20;
    const bool large = bytes >= kHugePage;
    void* p = nullptr;
    if (::posix_memalign(&p, large ? kHugePage : kIoAlignment, bytes == 0 ? kIoAlignment : bytes) != 0) return nullptr;
    if (large) ::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    return p;
}

void FreeAligned(void* p) noexcept { std::free(p); }

}  // namespace vs
