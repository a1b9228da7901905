// Resource identifiers shared by the resource scripts and the window. The program's icon
// has the lowest number, so that Explorer shows it for the executable.
#pragma once

#define IDI_PROGRAM 1
// The drive list's images: IDI_DRIVE0 + the image index (DriveIcons.h: 0 network drive,
// 1 optical drive, 2 removable drive, 3 hard disk, 4 folder with an arrow, 5 system disk).
#define IDI_DRIVE0 100
