// Which list image a drive gets, by its type: one table for every window, so that the Qt
// and the Win32 windows show a drive alike.
#pragma once

#include "VolumeServices.h"

// 3 hard disk (a fixed drive or a RAM disk), 0 network drive, 1 optical drive,
// 2 removable drive; any other type gets 0, a new item's default.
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
