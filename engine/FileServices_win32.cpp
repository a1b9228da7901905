// Files by name on Windows.
#include "Win32Common.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace vs {

// Drive names are tested first, because the attributes of a root such as "E:\" would make it a
// directory.
PathKind KindOf(const std::string& path) {
    char letter = 0;
    if (DriveLetterOf(path, letter)) return PathKind::BlockDevice;
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::CharDevice;
    return PathKind::RegularFile;
}

int64_t ImageFileSize(const std::string& path) {
    char letter = 0;
    if (DriveLetterOf(path, letter)) return VolumeSize(path);
    if (KindOf(path) != PathKind::RegularFile) return -1;
    // Access 0 asks for metadata only and all sharing is allowed, so the size can be had while
    // another process has the file open.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const int64_t size = FileSizeOf(h);
    CloseHandle(h);
    return size;
}

bool PathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Write-through makes the call return only once the move is on disk. As copying is not allowed by
// the flags, a move to another volume fails instead of turning into a copy.
SysError RenameNoReplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced.
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return MakeError(static_cast<int>(GetLastError()), "rename " + from + " to " + to);
    return {};
}

SysError RemoveFile(const std::string& path) {
    if (!DeleteFileA(path.c_str())) return MakeError(static_cast<int>(GetLastError()), "remove " + path);
    return {};
}

SysError CheckNameFits(const std::string& path) {
    // The colon counts as a separator too: "E:map.txt" splits into "E:" and "map.txt". The folder
    // keeps its separator, so "C:\a\b.img" gives "C:\a\" and "b.img".
    const size_t cut = path.find_last_of("\\/:");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut + 1);
    char volume[MAX_PATH + 1] = {};
    DWORD limit = 0;
    // The folder's volume root is found first, since GetVolumeInformationA takes a root. If either
    // call fails, the limit is unknown and the name passes.
    if (!GetVolumePathNameA(folder.c_str(), volume, sizeof volume) ||
        !GetVolumeInformationA(volume, nullptr, 0, nullptr, &limit, nullptr, nullptr, 0) || limit == 0)
        return {};
    // The limit counts UTF-16 units of the name as the system stores it.
    const int units = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    // An empty name or a failed conversion gives 0 units and passes. Bytes would not do for the
    // comparison: in a double-byte code page, 200 bytes may be only 100 units.
    if (units <= 0 || static_cast<DWORD>(units) <= limit) return {};
    return Condition(SysError::Cause::Other, path + ": its name is " + std::to_string(units) +
                                                 " characters long, and file names on " + volume + " take at most " +
                                                 std::to_string(limit) + " characters");
}

namespace win32 {

// Works on the text of the path and the current directory, so the file need not exist and links
// are not resolved.
std::string FullPath(const std::string& path) {
    char buf[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
    // On success n leaves out the terminator; when the buffer is too small it is the size needed.
    // Either failure gives the path back as it came.
    if (n == 0 || n >= sizeof buf) return path;
    return std::string(buf, n);
}

}  // namespace win32

bool SameFile(const std::string& a, const std::string& b) {
    // Comparing names without regard to case also answers for files that do not exist yet.
    if (_stricmp(FullPath(a).c_str(), FullPath(b).c_str()) == 0) return true;
    // The same existing file under two names (a hard link, another spelling): the same
    // volume serial and file index.
    auto identity = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
        // Without FILE_FLAG_BACKUP_SEMANTICS a directory could not be opened here.
        HANDLE h = CreateFileA(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool ok = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!identity(a, ia) || !identity(b, ib)) return false;
    // The file index comes in two halves and is unique only within a volume, so all three numbers
    // must agree.
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

SysError ReadTextFile(const std::string& path, std::string& text, int64_t maxBytes) {
    Handle h;
    if (SysError e = OpenImageForRead(path, h)) return e;
    int64_t size = 0;
    if (SysError e = SizeOf(h, size)) return e;
    // Refused before the allocation below, so maxBytes also bounds the memory taken.
    if (size > maxBytes) return Condition(SysError::Cause::WrongKind, path + " is no small text file");
    text.assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    if (SysError e = ReadAt(h, text.data(), text.size(), 0, got)) return e;
    // Fewer bytes than the size may have been read; the zeros left at the end are cut off.
    text.resize(got);
    return {};
}

// WriteFileReplacing overwrites the last six characters by position, so the X must stay six and
// last.
std::string ReplacingTemporaryName(const std::string& path) { return path + ".XXXXXX"; }

SysError WriteFileReplacing(const std::string& path, const std::string& text) {
    // The text goes into a new file under a name no other file has, so that no file is
    // truncated on the way, and only then takes path's place.
    std::random_device seed;
    std::mt19937 random(seed());
    std::string temp;
    Handle h;
    SysError e;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Six hex digits in place of the six X.
        char digits[8];
        // The mask leaves 24 bits, which fit six digits: 1234 becomes "0004d2", and "MAP" gets
        // "MAP.0004d2".
        std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(random() & 0xffffff));
        temp = ReplacingTemporaryName(path);
        temp.replace(temp.size() - 6, 6, digits);
        e = OpenFile(temp, GENERIC_WRITE, 0, CREATE_NEW, "create", h);
        // Only a taken name is worth another number; success or any other error ends the loop at
        // once. After 100 taken names, e still holds that error.
        if (e.cause != SysError::Cause::AlreadyExists) break;
    }
    // Returns ahead of the cleanup below: no file was created here, and temp may be the name of
    // somebody else's.
    if (e) return e;
    size_t done = 0;
    e = WriteAt(h, text.data(), text.size(), 0, done);
    if (!e) e = Flush(h);
    // Closed before the move, so that a failure to close is known while the old file is still in
    // place.
    if (!e) e = h.Close();
    if (!e && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        e = MakeError(static_cast<int>(GetLastError()), "rename " + temp + " to " + path);
    if (e) {
        DeleteFileA(temp.c_str());
        e.message = "write " + path + ": " + e.message;
    }
    return e;
}

int64_t AllocatedBytes(const std::string& path) {
    // The allocation of a sparse or compressed file; a plain one's is its length.
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeA(path.c_str(), &high);
    // INVALID_FILE_SIZE can also be the true low half of a large size, so only the last error
    // tells a failure apart.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
    // The high half counts units of 4 GiB: high 1 and low 4096 give 4294971392.
    return (static_cast<int64_t>(high) << 32) | low;
}

}  // namespace vs
