// What the files of the Linux backend share; not part of the volume seam, and included
// by nothing but the *_posix.cpp files. Each helper is described where it is defined.
//
// The backend by concern: VolumeIo_posix.cpp (errors, the handle, opening, reading,
// writing, zeroing), FileServices_posix.cpp (files by name), Sysfs_posix.cpp (sysfs, the
// mount table and the udev database), DriveDirectory_posix.cpp (listing and describing
// drives, libblkid), Storage_posix.cpp (loop and stacked devices: UsersOf,
// SharesStorage), SystemDisk_posix.cpp (the disks the running system lies on),
// Udisks_posix.cpp (udisks2, where the rights to a device lack) and DriveWatch_posix.cpp
// (drives coming and going).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DriveDirectory.h"
#include "FileServices.h"
#include "VolumeIo.h"

namespace fs = std::filesystem;

namespace vs {

using Cause = SysError::Cause;

namespace posix {

// Sysfs_posix.cpp
std::string ReadSysText(const fs::path& p);
int64_t ReadSysNumber(const fs::path& p, int64_t fallback);
fs::path SysDirOf(dev_t dev);
bool IsPartitionDir(const fs::path& dir);
fs::path WholeDiskDir(const fs::path& dir);
dev_t DevOfSysDir(const fs::path& dir);
bool BlockDeviceNumber(const std::string& path, dev_t& dev);
bool StartsWith(const std::string& s, const char* prefix);
DriveType TypeOfSysDir(const fs::path& dir);
std::string UnescapeMountPath(const std::string& s);
std::vector<fs::path> DeviceAndPartitionDirs(const fs::path& dir);
struct MountEntry {
    dev_t dev;               // the device number the mount carries (0:N for one without a block device)
    std::string mountPoint;
    std::string type;        // "ext4", "fuseblk", "fuse.sshfs"
    std::string source;      // "/dev/sdb1", a FUSE file system's file or name
};
std::vector<MountEntry> ReadMounts();
bool IsFuseType(const std::string& type);
bool SourceDevice(const MountEntry& m, dev_t& dev);
std::vector<std::string> MountPointsOfSysDir(const fs::path& dir);
std::string DevNodeOfSysDir(const fs::path& dir);
std::map<std::string, std::string> UdevProperties(dev_t dev);
std::string LoopBackingFile(const fs::path& diskDir);
bool NaturalLess(const std::string& a, const std::string& b);

// VolumeIo_posix.cpp
unsigned LogicalSectorSize(int fd);
int OpenRetryingEintr(const char* path, int flags, mode_t mode = 0);
PathKind KindOfMode(mode_t m);
SysError OpenChecked(const std::string& path, int flags, const std::string& action, int& fd, PathKind& kind);
SysError CheckOwnFile(int fd, const std::string& path);

// Storage_posix.cpp
std::set<dev_t> DisksUnder(dev_t dev);

// SystemDisk_posix.cpp
struct SystemPart {
    std::string use;  // "/", "/boot", "swap /dev/sda3"
    std::set<dev_t> disks;
};
std::vector<SystemPart> RunningSystem();
std::vector<std::string> UsesOn(const std::set<dev_t>& disks, const std::vector<SystemPart>& system);

// Udisks_posix.cpp
// Opens a block device through udisks2 after an own open was denied.
SysError OpenThroughUdisks(const std::string& root, bool forWrite, const SysError& denied, Handle& out);

}  // namespace posix

// The backend's files use these as their own.
using namespace posix;

}  // namespace vs
