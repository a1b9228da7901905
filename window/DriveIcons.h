// Which list image a drive gets: one table for every window, so that the Qt and the
// Win32 windows show a drive alike.
#pragma once

#include "VolumeServices.h"

// The list images: 0 network drive, 1 optical drive, 2 removable drive, 3 hard disk,
// 4 folder with an arrow, 5 the disk that holds the running system.
constexpr int kDriveImageCount = 6;

// By the drive's type: 3 hard disk (a fixed drive or a RAM disk), 0 network drive,
// 1 optical drive, 2 removable drive; any other type gets 0, a new item's default.
inline int DriveIconIndex(vs::DriveType type) {
    switch (type) {
    case vs::DriveType::RamDisk:
    case vs::DriveType::Fixed: return 3;
    case vs::DriveType::Remote: return 0;
    case vs::DriveType::CdRom: return 1;
    case vs::DriveType::Removable: return 2;
    default: return 0;
    }
}

// A listed drive's: its type's, refined by what the drive is. A USB or memory-card
// drive, or any whose medium can be removed, gets the removable drive's (an optical drive
// keeps its own); the disk that holds the running system (and its partitions) gets the
// system disk's.
inline int DriveIconIndex(const vs::DriveInfo& drive) {
    if (!drive.systemUses.empty()) return 5;
    const int base = DriveIconIndex(drive.type);
    if (base != 1 && (drive.removable || drive.connection == "usb" || drive.connection == "mmc")) return 2;
    return base;
}
