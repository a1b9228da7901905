// Resource identifiers shared by the resource scripts and the window. The program's icon
// has the lowest number, so that Explorer shows it for the executable.
#pragma once

#define IDI_PROGRAM 1
// The drive list's five images: IDI_DRIVE0 + the image index (0 network drive, 1 optical
// drive, 2 removable drive, 3 hard disk, 4 folder with an arrow).
#define IDI_DRIVE0 100
