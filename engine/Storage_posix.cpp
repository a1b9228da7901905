// What lies on what, on Linux: who else uses a volume or a file (loop devices over it,
// devices stacked on it) and whether two paths share storage, followed through
// partitions, device mapper, md and loop devices.
#include "PosixCommon.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vs {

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

Storage StorageOf(const struct stat& st) {
    Storage s;
    if (S_ISBLK(st.st_mode))
        AddDevice(st.st_rdev, 0, -1, s, s.own, 0);
    else
        AddFile(st, s, s.own, 0);
    return s;
}

Storage StorageOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return StorageOf(st);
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

std::vector<std::string> MountPoints(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) return {};
    const Storage mine = StorageOf(st);
    std::vector<std::string> points;
    for (const MountEntry& m : ReadMounts()) {
        // What the mount reads and writes: the block device it carries, the one it names
        // as its source (btrfs, FUSE ones carry a number of their own), or the file a FUSE
        // file system serves from. A file merely lying on a mounted file system is not
        // among them: its file system holds it, and it is no volume in use.
        std::vector<std::pair<struct stat, std::string>> used;
        struct stat what {};
        if (!SysDirOf(m.dev).empty()) {
            what.st_mode = S_IFBLK;
            what.st_rdev = m.dev;
            used.push_back({what, DevNodeOfSysDir(SysDirOf(m.dev))});
        }
        if (dev_t source = 0; SourceDevice(m, source) && source != m.dev) {
            what.st_mode = S_IFBLK;
            what.st_rdev = source;
            used.push_back({what, m.source});
        } else if (IsFuseType(m.type) && !m.source.empty() && m.source[0] == '/' &&
                   ::stat(m.source.c_str(), &what) == 0 && S_ISREG(what.st_mode)) {
            used.push_back({what, m.source});
        }
        for (const auto& [w, name] : used) {
            if (!Meet(mine.own, StorageOf(w).own)) continue;
            // Mounted under another name (a partition of it, its loop device, the file
            // behind it): the entry says which.
            const bool sameName = S_ISBLK(st.st_mode) ? S_ISBLK(w.st_mode) && w.st_rdev == st.st_rdev
                                                      : S_ISREG(w.st_mode) && w.st_dev == st.st_dev &&
                                                            w.st_ino == st.st_ino;
            points.push_back(sameName ? m.mountPoint : m.mountPoint + " (as " + name + ")");
            break;
        }
    }
    return points;
}

bool SharesStorage(const std::string& a, const std::string& b) {
    const Storage sa = StorageOf(a);
    const Storage sb = StorageOf(b);
    return Meet(sa.own, sb.own) || Meet(sa.own, sb.holding) || Meet(sa.holding, sb.own);
}

namespace posix {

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

}  // namespace posix

}  // namespace vs
