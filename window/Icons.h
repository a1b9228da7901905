// The window's artwork, drawn in code: the program's icon and the drive images of the
// list. The Qt window builds its icons from these; the build renders them to PNG
// files for the desktop's icon theme and to .ico files for the Windows window.
#pragma once

#include <QIcon>
#include <QPixmap>

// The icon drawn for a square of size x size pixels, on a transparent background.
QPixmap ProgramIconPixmap(int size);
// The program's icon: a desktop computer with an optical disc in front of it.
QIcon ProgramIcon();

// The list images: 0 network drive, 1 optical drive, 2 removable drive, 3 hard disk,
// 4 folder with an arrow, 5 the system disk (a hard disk with a red mark). Drawn on a
// 16-unit grid: DriveImage at 16x16,
// DriveImagePixmap scaled to size x size (for screens that scale).
QPixmap DriveImage(int index);
QPixmap DriveImagePixmap(int index, int size);
