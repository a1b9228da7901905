// What the Linux backend reads of the kernel's tables: the block devices under
// /sys/class/block, the mount table, and what the udev database recorded.
#include "PosixCommon.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vs {

namespace posix {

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

}  // namespace posix

namespace posix {

// /proc/self/mountinfo: each mount's device number, mount point, type and source, the
// names unescaped.
std::vector<MountEntry> ReadMounts() {
    std::vector<MountEntry> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, majmin, root, mountPoint, field, type, source;
        ls >> id >> parent >> majmin >> root >> mountPoint;
        // Optional fields up to a lone "-", then the type and the source.
        while (ls >> field && field != "-") {
        }
        ls >> type >> source;
        unsigned ma = 0, mi = 0;
        if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) continue;
        mounts.push_back({makedev(ma, mi), UnescapeMountPath(mountPoint), type, UnescapeMountPath(source)});
    }
    return mounts;
}

bool IsFuseType(const std::string& type) { return type == "fuse" || type == "fuseblk" || StartsWith(type, "fuse."); }

// The block device a mount names as its source, where it names one: what a file system
// whose mount carries a device number of its own (btrfs, some FUSE ones) is mounted from.
bool SourceDevice(const MountEntry& m, dev_t& dev) {
    return !m.source.empty() && m.source[0] == '/' && BlockDeviceNumber(m.source, dev);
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
    for (const auto& m : ReadMounts()) {
        dev_t source = 0;
        if (devs.count(m.dev) || (SourceDevice(m, source) && devs.count(source))) points.push_back(m.mountPoint);
    }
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

}  // namespace posix

}  // namespace vs
