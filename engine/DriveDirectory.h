// The drive directory, one part of the volume seam (VolumeServices.h): the machine's
// drives and their details, the system disk, drives coming and going, and who mounts,
// uses or shares the storage of a volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VolumeIo.h"

namespace vs {

enum class DriveType { Unknown, Removable, Fixed, Remote, CdRom, RamDisk };

const char* DriveTypeName(DriveType type);

struct DriveInfo {
    std::string root;                      // "/dev/sdb1" or "E:\"
    DriveType type = DriveType::Unknown;
    int64_t size = -1;                     // bytes, -1 when it cannot be read
    std::string description;               // model or label, may be empty
    std::vector<std::string> mountPoints;  // where it (or a partition of it) is mounted
    std::string kind;                      // "disk", "partition", "loop", "cd-rom", "drive", ...
    std::string parent;                    // a partition's disk, empty otherwise
    std::string backingFile;               // a loop device's file
    std::string fsType;                    // file-system type, where known
    std::string label;                     // file-system label, where known
    std::string vendor;                    // the drive's maker, where it names one
    std::string model;                     // the drive's model, where it names one
    std::string serial;                    // the drive's serial number, where known
    std::string wwn;                       // the drive's world wide name, where known
    int64_t partitionStart = -1;           // a partition's first byte on its disk
    // How the drive is connected: "usb", "sata", "ata", "scsi", "nvme", "mmc", "virtio",
    // "loop", "device mapper", "raid", "ram", "network", ...; empty where unknown.
    std::string connection;
    bool removable = false;                // the drive or its medium can be removed
    // What of the running system lies on the same disk: "/", "/boot", "/usr",
    // "swap /dev/sda3". Non-empty marks the system disk and its partitions.
    std::vector<std::string> systemUses;
    // Where the details came from: "udisks2" where its daemon describes the drive,
    // "system" where they were read from the system's own tables.
    std::string source;
};

// The machine's drives: on Linux each disk followed by its partitions, disks in a
// stable natural order (sda, sdb, loop2, loop10); on Windows in drive-letter order.
// On Linux the details come from udisks2 where its daemon runs, otherwise from sysfs,
// the udev database and libblkid.
std::vector<DriveInfo> ListDrives();

// One drive as ListDrives describes it, found by its root; false when it lists none.
// Only that drive is looked at.
bool DescribeDrive(const std::string& root, DriveInfo& out);

// What of the running system (the mounted /, /boot, /usr, swap in use) lies on the
// disk that holds the volume at root: the same whole disk, or a disk under it. A loop
// device over a file is a disk of its own. Empty when none does.
std::vector<std::string> SystemUses(const std::string& root);

// Follows drives appearing and disappearing. Start it, hand Notifier() to the event
// loop's socket notifier, and call TakeEvents() when it fires; nothing polls.
class DriveWatch {
public:
    DriveWatch();
    ~DriveWatch();
    DriveWatch(const DriveWatch&) = delete;
    DriveWatch& operator=(const DriveWatch&) = delete;
    // Starts watching; an error where this platform offers no watch (the list then
    // changes only when refreshed).
    SysError Start();
    // What becomes readable when drives may have changed: an opaque value for the event
    // loop, -1 before Start.
    intptr_t Notifier() const;
    // Takes the pending notices; true when any concerned a drive.
    bool TakeEvents();

private:
    struct State;
    State* state_ = nullptr;
};

// The drive type of one root.
DriveType GetDriveType(const std::string& root);

// The path by which a volume is opened whole ("\\.\E:" on Windows, the root itself on Linux).
std::string DevicePath(const std::string& root);

// Where the volume or file at root is mounted, under its own name or another for the
// same storage: a partition of it, the disk it is a partition of, a loop device over it
// or the file behind it, a file system in user space (FUSE) serving from it. An entry
// mounted under another name says which: "/mnt/a (as /dev/loop0p1)". A file that merely
// lies on a mounted file system is not mounted. Empty when it is not.
std::vector<std::string> MountPoints(const std::string& root);

// Who else uses the volume or file at root, besides a mount: loop devices over it (a
// file backing one is matched by device and inode, not by name) and devices stacked on
// it. Each entry names the user and, where mounted, its mount points. Empty when none.
std::vector<std::string> UsersOf(const std::string& root);

// Whether the two paths share storage, so that writing one changes the other: the same
// file or device, a file lying on a device (or on one of its partitions, or on a disk
// one of them sits on), a disk and its partitions, overlapping partitions, and devices
// stacked over any of these (device mapper, md, loop devices and their backing files).
bool SharesStorage(const std::string& a, const std::string& b);

}  // namespace vs
