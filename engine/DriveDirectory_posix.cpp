// The drive directory on Linux: the kernel's block devices, each disk followed by its
// partitions. Drive details come from udisks2 where its daemon runs, otherwise from
// sysfs, the udev database and libblkid.
#include "PosixUdisks.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <mutex>

#include "SharedLibrary.h"

namespace vs {

namespace {

// Devices with nothing behind them are left out: detached loop devices, empty ram disks.
// Optical and removable drives stay listed without a medium.
bool IsListable(const fs::path& dir) {
    const fs::path disk = WholeDiskDir(dir);
    if (StartsWith(disk.filename().string(), "loop") && !fs::exists(disk / "loop" / "backing_file")) return false;
    if (ReadSysNumber(dir / "size", 0) > 0) return true;
    const DriveType t = TypeOfSysDir(dir);
    return t == DriveType::CdRom || t == DriveType::Removable;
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
    for (const char* key : {"ID_WWN_WITH_EXTENSION", "ID_WWN"})
        if (auto it = diskProps.find(key); d.wwn.empty() && it != diskProps.end()) d.wwn = it->second;
    if (d.wwn.empty()) d.wwn = Trimmed(ReadSysText(disk / "wwid"));
    if (d.wwn.empty()) d.wwn = Trimmed(ReadSysText(disk / "device" / "wwid"));
    if (d.kind == "partition") {
        const int64_t start = ReadSysNumber(dir / "start", -1);
        if (start >= 0) d.partitionStart = start * 512;  // 512-byte units, as size
    }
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

// ---------------------------------------------------------------------------------------
// libblkid: file systems where udev has not recorded them

namespace {

// libblkid, loaded when first needed like udisks2 (PosixUdisks.h).
#define SW_BLKID_FUNCTIONS(X) \
    X(blkid_probe_lookup_value) X(blkid_probe_set_superblocks_flags) X(blkid_probe_enable_superblocks) \
    X(blkid_new_probe_from_filename) X(blkid_free_probe) X(blkid_do_safeprobe)
SW_DECLARE_LIBRARY(BlkidApi, SW_BLKID_FUNCTIONS)

constexpr const char* kBlkidLibrary = "libblkid.so.1";

// Its functions, once a load of it succeeded (the callers load first).
const BlkidApi& Blkid() { return sw::LoadedLibrary<BlkidApi>(kBlkidLibrary); }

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

}  // namespace vs
