// Files by name, one part of the volume seam (VolumeServices.h): what a path names,
// whether it exists, renaming without replacing, removing, small text files written
// whole, and sizes.
#pragma once

#include <cstdint>
#include <string>

#include "VolumeIo.h"

namespace vs {

// What a path names, found without opening it (a pipe's open would block). Links are
// followed.
enum class PathKind { Missing, RegularFile, BlockDevice, Directory, CharDevice, Fifo, Socket, Other };
PathKind KindOf(const std::string& path);
// "a directory", "a character device", "a named pipe (FIFO)", ...
const char* PathKindText(PathKind kind);

// The size of a file in bytes (64-bit), or -1 when it cannot be opened or is no file.
int64_t ImageFileSize(const std::string& path);

// Whether a file exists at path (any kind of file, a dangling link too).
bool PathExists(const std::string& path);

// Gives a file its final name, never replacing an existing one, and makes the new name
// durable.
SysError RenameNoReplace(const std::string& from, const std::string& to);

// Removes a file.
SysError RemoveFile(const std::string& path);

// Whether two paths name the same file, so that writing one replaces or changes the
// other: the same directory entry once the folders are resolved, the same file once
// links are followed, or the same existing file or device (hard links included).
bool SameFile(const std::string& a, const std::string& b);

// Whether a file of this name can be made as far as its name goes: the last part of path
// fits the file-name limit of the folder it would be made in (Linux: pathconf's
// _PC_NAME_MAX there, in bytes; Windows: the volume's longest path component, in UTF-16
// units). A condition naming the file and the limit where it does not; none where the
// limit cannot be told (a missing folder: creating the file then says why).
SysError CheckNameFits(const std::string& path);

// A small text file's whole content (a map), refusing files over maxBytes and, on
// Linux, a file another user owns (its content decides what this run reads or skips).
SysError ReadTextFile(const std::string& path, std::string& text, int64_t maxBytes = 64 << 20);

// Replaces the file at path with text all at once: a reader sees the old file or the
// new one, never a torn one, also after a crash (a temporary file, flushed, then renamed
// over the old one; a crash right after may leave the old one, which is still whole).
SysError WriteFileReplacing(const std::string& path, const std::string& text);
// The name of that temporary file, its random characters shown as X: "MAP.XXXXXX".
std::string ReplacingTemporaryName(const std::string& path);

// The bytes the file system has allocated for a file (less than its length when it has
// holes), or -1 when it cannot be told.
int64_t AllocatedBytes(const std::string& path);

}  // namespace vs
