// The program's icon as one picture of a given size. The window builds its QIcon from
// these; the build renders them to PNG files for the desktop's icon theme.
#pragma once

#include <QPixmap>

// The icon drawn for a square of size x size pixels, on a transparent background.
QPixmap ProgramIconPixmap(int size);
