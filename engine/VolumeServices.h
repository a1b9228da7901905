// The only code that calls the operating system for drives, volumes and files, split by
// concern: VolumeIo.h (errors, the owning handle, reading and writing volumes and image
// files), DriveDirectory.h (the drives, their details, the system disk, mounts, users
// and shared storage) and FileServices.h (files by name). Two backends implement these
// declarations: the *_posix.cpp files (Linux block devices and regular files) and the
// *_win32.cpp files (kernel32); what they share is in VolumeServices.cpp.
//
// A drive root is an opaque text to everything outside this seam: "/dev/sdb1" on
// Linux, "E:\" on Windows. A regular file may stand as a volume as well.
#pragma once

#include "DriveDirectory.h"
#include "FileServices.h"
#include "VolumeIo.h"
