// What the files of the Windows backend share; not part of the volume seam, and included
// by nothing but the *_win32.cpp files. Each helper is described where it is defined.
//
// The Windows backend of the volume seam: drive letters, raw volumes (\\.\E:) and files
// through kernel32 only.
//
// By concern: VolumeIo_win32.cpp (errors, the handle, opening, reading, writing),
// DriveDirectory_win32.cpp (drive letters, their details, the system volume) and
// FileServices_win32.cpp (files by name).
#pragma once

#include "DriveDirectory.h"
#include "FileServices.h"
#include "VolumeIo.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
// <windows.h> maps GetDriveType to GetDriveTypeA; vs::GetDriveType is ours.
#undef GetDriveType

#include <cstdint>
#include <string>

namespace vs {

namespace win32 {

inline HANDLE H(Handle::Native n) { return static_cast<HANDLE>(n); }

// DriveDirectory_win32.cpp
bool DriveLetterOf(const std::string& root, char& letter);
std::string RootOf(char letter);

// VolumeIo_win32.cpp
int64_t FileSizeOf(HANDLE h);
SysError OpenFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                  const char* action, Handle& out);
void QuietCriticalErrors();

// FileServices_win32.cpp
std::string FullPath(const std::string& path);

}  // namespace win32

// The backend's files use these as their own.
using namespace win32;

}  // namespace vs
