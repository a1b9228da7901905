// Volume I/O on Windows, through kernel32 only.
//
// Volume handles are opened unbuffered, so every offset and length must be a multiple of
// the sector size; the passes guarantee that, and the only reads issued here (the end
// probe) are single aligned sectors into aligned buffers.
#include "Win32Common.h"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vs {

namespace {

// The largest single ReadFile/WriteFile request: a DWORD count, kept a multiple of every
// sector size.
constexpr DWORD kMaxTransfer = 1u << 30;

OVERLAPPED At(int64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return ov;
}

std::string ByteText(int64_t offset) { return "byte " + std::to_string(offset); }

// Volume handles may be asked to reach the sectors past the file system's end.
void AllowWholeVolume(HANDLE h) {
    DWORD ret = 0;
    DeviceIoControl(h, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &ret, nullptr);
}

unsigned SectorSizeOf(HANDLE h) {
    DISK_GEOMETRY g{};
    DWORD ret = 0;
    if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &ret,
                        nullptr) &&
        ret >= sizeof g && g.BytesPerSector >= 512 && g.BytesPerSector <= kIoAlignment &&
        (g.BytesPerSector & (g.BytesPerSector - 1)) == 0)
        return g.BytesPerSector;
    return 512;
}

int64_t LengthInfo(HANDLE h) {
    GET_LENGTH_INFORMATION info{};
    DWORD ret = 0;
    if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &ret,
                        nullptr) &&
        ret >= sizeof info && info.Length.QuadPart >= 0)
        return info.Length.QuadPart;
    return -1;
}

// Reads one sector for the end probe: the bytes it returned, or, for a failed read,
// the sector size when the error means a damaged sector (it exists) and 0 when it
// means the offset lies past the end.
int64_t ProbeSector(HANDLE h, void* buf, unsigned ss, int64_t index) {
    OVERLAPPED ov = At(index * static_cast<int64_t>(ss));
    DWORD got = 0;
    if (ReadFile(h, buf, ss, &got, &ov)) return got;
    switch (GetLastError()) {
        case ERROR_HANDLE_EOF:
        case ERROR_SECTOR_NOT_FOUND:
        case ERROR_INVALID_PARAMETER:
            return 0;
        default:
            return ss;
    }
}

// The volume's end found by reading: the doubling sector indices until one lies past
// the end, then a binary search between the last that exists and the first that does
// not. A short last sector counts its bytes.
int64_t ProbeEnd(HANDLE h, unsigned ss) {
    void* buf = AllocateAligned(kIoAlignment);
    if (!buf) return -1;
    int64_t size = -1;
    if (ProbeSector(h, buf, ss, 0) == 0) {
        size = 0;
    } else {
        int64_t lo = 1;  // sectors [0, lo) exist
        int64_t hi = 1;  // sector hi does not
        bool bounded = false;
        for (int i = 0; i < 52; ++i) {
            if (ProbeSector(h, buf, ss, hi) < static_cast<int64_t>(ss)) {
                bounded = true;
                break;
            }
            lo = hi + 1;
            hi *= 2;
        }
        if (bounded) {
            while (lo < hi) {
                const int64_t mid = lo + (hi - lo) / 2;
                if (ProbeSector(h, buf, ss, mid) == static_cast<int64_t>(ss))
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // Sectors [0, lo) are whole; sector lo may hold a partial tail.
            size = lo * static_cast<int64_t>(ss) + ProbeSector(h, buf, ss, lo);
        }
    }
    FreeAligned(buf);
    return size;
}

HANDLE OpenDevice(char letter, DWORD access, DWORD share) {
    const std::string path = DevicePath(RootOf(letter));
    return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, nullptr);
}

}  // namespace

namespace win32 {

int64_t FileSizeOf(HANDLE h) {
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(h, &li)) return -1;
    return li.QuadPart;
}

SysError OpenFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                  const char* action, Handle& out) {
    const PathKind kind = KindOf(path);
    if (kind != PathKind::RegularFile && kind != PathKind::Missing)
        return Condition(SysError::Cause::WrongKind, std::string(action) + " " + path + ": it is " +
                                                         PathKindText(kind) + ", not a drive or a regular file");
    HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return MakeError(static_cast<int>(GetLastError()), std::string(action) + " " + path);
    out = Handle(h, 1, false);
    return {};
}

// A critical-error dialog for a drive without a medium would stall a worker thread.
void QuietCriticalErrors() {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace win32

std::string SystemMessage(int code) {
    char buf[1024];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
    std::string text(buf, n);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

namespace {

SysError::Cause CauseOf(DWORD code) {
    using Cause = SysError::Cause;
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
            return Cause::AccessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_DRIVE_LOCKED:
        case ERROR_BUSY:
            return Cause::InUse;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return Cause::AlreadyExists;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_NAME:
            return Cause::NotFound;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return Cause::NoSpace;
        case ERROR_NO_MEDIA_IN_DRIVE:
            return Cause::NoMedium;
        // A bad stretch: 23 and 1117 on Windows; Wine reports an unreadable range of a
        // raw device as 21 (not ready).
        case ERROR_NOT_READY:
        case ERROR_CRC:
        case ERROR_SEEK:
        case ERROR_SECTOR_NOT_FOUND:
        case ERROR_WRITE_FAULT:
        case ERROR_READ_FAULT:
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE:
        case ERROR_SEM_TIMEOUT:
            return Cause::Medium;
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_NETNAME_DELETED:
        case ERROR_UNEXP_NET_ERR:
            return Cause::DeviceGone;
        case ERROR_DIRECTORY:
            return Cause::WrongKind;
        default:
            return Cause::Other;
    }
}

}  // namespace

SysError MakeError(int code, const std::string& action) {
    return SysError{code, action + ": " + SystemMessage(code), CauseOf(static_cast<DWORD>(code))};
}

const char* AccessHint() {
    return "Reading or writing a raw volume needs administrator rights: start Sectorwise as an administrator.";
}

// ---- Handle ----

void Handle::CloseNative(Native n) noexcept {
    if (n != Invalid() && n != nullptr) CloseHandle(H(n));
}

bool Handle::Valid() const noexcept { return native_ != Invalid() && native_ != nullptr; }

SysError Handle::Close() noexcept {
    CloseNative(std::exchange(buffered_, Invalid()));
    if (!Valid()) return {};
    HANDLE h = H(std::exchange(native_, Invalid()));
    if (!CloseHandle(h)) {
        const DWORD code = GetLastError();
        try {
            return MakeError(static_cast<int>(code), "close");
        } catch (...) {
            return SysError{static_cast<int>(code), "close", SysError::Cause::Other};
        }
    }
    return {};
}

int64_t VolumeSize(const std::string& root) {
    char letter = 0;
    if (!DriveLetterOf(root, letter)) return ImageFileSize(root);
    QuietCriticalErrors();
    HANDLE h = OpenDevice(letter, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h != INVALID_HANDLE_VALUE) {
        AllowWholeVolume(h);
        int64_t size = LengthInfo(h);
        if (size < 0) size = ProbeEnd(h, SectorSizeOf(h));
        CloseHandle(h);
        if (size >= 0) return size;
    }
    // The file system's total: smaller than the volume, the last resort.
    const std::string r = RootOf(letter);
    ULARGE_INTEGER total{};
    if (GetDiskFreeSpaceExA(r.c_str(), nullptr, &total, nullptr))
        return static_cast<int64_t>(total.QuadPart);
    DWORD spc = 0, bps = 0, freeClusters = 0, clusters = 0;
    if (GetDiskFreeSpaceA(r.c_str(), &spc, &bps, &freeClusters, &clusters))
        return static_cast<int64_t>(spc) * bps * clusters;
    return -1;
}

// ---- Opening ----

SysError OpenVolumeForRead(const std::string& root, Handle& out) {
    char letter = 0;
    if (!DriveLetterOf(root, letter))
        return OpenFile(root, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                        "open", out);
    QuietCriticalErrors();
    // Shared for writing too: a volume the system is using must still be readable.
    HANDLE h = OpenDevice(letter, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h == INVALID_HANDLE_VALUE)
        return MakeError(static_cast<int>(GetLastError()), "open " + DevicePath(root));
    AllowWholeVolume(h);
    out = Handle(h, SectorSizeOf(h), true);
    return {};
}

SysError OpenVolumeForWrite(const std::string& root, Handle& out) {
    char letter = 0;
    if (!DriveLetterOf(root, letter))
        return OpenFile(root, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                        "open", out);
    QuietCriticalErrors();
    const std::string path = DevicePath(root);
    HANDLE h = OpenDevice(letter, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h == INVALID_HANDLE_VALUE)
        return MakeError(static_cast<int>(GetLastError()), "open " + path);
    Handle held(h, SectorSizeOf(h), true);
    DWORD ret = 0;
    // The lock fails while anything else has the volume open: that refuses a volume in use.
    if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &ret, nullptr)) {
        SysError e = MakeError(static_cast<int>(GetLastError()), "lock " + path);
        e.message += " (it is in use)";
        e.cause = SysError::Cause::InUse;
        return e;
    }
    // The file system must not keep stale cached state of what is overwritten.
    if (!DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &ret, nullptr))
        return MakeError(static_cast<int>(GetLastError()), "dismount " + path);
    AllowWholeVolume(h);
    out = std::move(held);
    return {};
}

SysError CreateImageFile(const std::string& path, Handle& out) {
    // CREATE_NEW: an existing file is never replaced.
    return OpenFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, "create",
                    out);
}

SysError OpenImageForRead(const std::string& path, Handle& out) {
    return OpenFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, "open", out);
}

// Unbuffered file reads need every request sector-aligned; the image is read through
// the system's cache here.
SysError OpenImageForDirectRead(const std::string& path, Handle& out) { return OpenImageForRead(path, out); }

// ---- I/O ----

SysError SizeOf(const Handle& h, int64_t& size) {
    size = -1;
    if (!h.Valid()) return MakeError(ERROR_INVALID_HANDLE, "size");
    if (!h.IsVolume()) {
        size = FileSizeOf(H(h.Get()));
        if (size < 0) return MakeError(static_cast<int>(GetLastError()), "size");
        return {};
    }
    size = LengthInfo(H(h.Get()));
    if (size < 0) size = ProbeEnd(H(h.Get()), h.SectorSize());
    if (size < 0) return MakeError(ERROR_INVALID_FUNCTION, "size of volume");
    return {};
}

SysError ReadAt(const Handle& h, void* buf, size_t len, int64_t offset, size_t& got) {
    got = 0;
    char* p = static_cast<char*>(buf);
    while (got < len) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(len - got, kMaxTransfer));
        const int64_t at = offset + static_cast<int64_t>(got);
        OVERLAPPED ov = At(at);
        DWORD n = 0;
        if (!ReadFile(H(h.Get()), p + got, want, &n, &ov)) {
            const DWORD code = GetLastError();
            // Reading at or past the end of a file reports EOF rather than 0 bytes.
            if (code == ERROR_HANDLE_EOF) return {};
            // A bad stretch fails with many codes, so every failure of a read counts as
            // unreadable except those that say the request or the handle is wrong, or
            // that the device is gone.
            SysError e = MakeError(static_cast<int>(code), "read at " + ByteText(at));
            if (e.cause != SysError::Cause::DeviceGone && e.cause != SysError::Cause::NoMedium &&
                code != ERROR_INVALID_HANDLE && code != ERROR_NOT_ENOUGH_MEMORY && code != ERROR_OUTOFMEMORY &&
                code != ERROR_INVALID_ADDRESS && code != ERROR_INVALID_USER_BUFFER &&
                code != ERROR_INVALID_PARAMETER)
                e.cause = SysError::Cause::Medium;
            return e;
        }
        if (n == 0) break;  // the end
        got += n;
    }
    return {};
}

SysError WriteAt(const Handle& h, const void* buf, size_t len, int64_t offset, size_t& done) {
    const char* p = static_cast<const char*>(buf);
    done = 0;
    while (done < len) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(len - done, kMaxTransfer));
        const int64_t at = offset + static_cast<int64_t>(done);
        OVERLAPPED ov = At(at);
        DWORD n = 0;
        if (!WriteFile(H(h.Get()), p + done, want, &n, &ov))
            return MakeError(static_cast<int>(GetLastError()), "write at " + ByteText(at));
        done += n;
        if (n != want)
            return MakeError(ERROR_DISK_FULL, "write at " + ByteText(at + n) + " (short write, " +
                                                  std::to_string(n) + " of " + std::to_string(want) + " bytes)");
    }
    return {};
}

SysError Flush(const Handle& h) {
    if (!FlushFileBuffers(H(h.Get()))) return MakeError(static_cast<int>(GetLastError()), "flush");
    return {};
}

Identity IdentityOf(const Handle& h, const std::string& root) {
    Identity id;
    if (!h.Valid()) return id;
    char letter = 0;
    if (DriveLetterOf(root, letter)) {
        // A drive root names its volume; no link can point it elsewhere, and the lock
        // OpenVolumeForWrite takes holds that volume while the handle is open. (The
        // volume's serial number is no better: it belongs to the file system, which a
        // restore replaces.)
        id.known = true;
        id.device = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(letter)));
        return id;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(H(h.Get()), &info)) return id;
    id.known = true;
    id.file = true;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return id;
}

// A drive root cannot be re-pointed; a file is named by its path, and the share mode
// of the handle keeps it from being replaced while it is open.
std::string OpenedPath(const Handle&, const std::string& root) { return root; }

SysError OpenImageForUpdate(const std::string& path, Handle& out) {
    // A link or junction is not followed: a rescue goes on only in the image file itself.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Condition(SysError::Cause::WrongKind, "open " + path + " for writing: it is a link; a rescue goes on "
                                                                      "only in the image file itself");
    // Opened as it is, a link not followed, and checked again on the handle: the path may
    // have become a link since it was looked at.
    const std::string action = "open " + path + " for writing";
    const PathKind kind = KindOf(path);
    if (kind != PathKind::RegularFile && kind != PathKind::Missing)
        return Condition(SysError::Cause::WrongKind, action + ": it is " + PathKindText(kind) + ", not a regular file");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return MakeError(static_cast<int>(GetLastError()), action);
    Handle opened(h, 1, false);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return MakeError(static_cast<int>(GetLastError()), action);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Condition(SysError::Cause::WrongKind, action + ": it is a link; a rescue goes on only in the image "
                                                              "file itself");
    // A file of several names may be another file's data under the image's name.
    if (info.nNumberOfLinks > 1)
        return Condition(SysError::Cause::WrongKind, action + ": it has " + std::to_string(info.nNumberOfLinks) +
                                                         " names (hard links); a rescue goes on only in an image "
                                                         "file of its own");
    out = std::move(opened);
    return {};
}

SysError SetLength(const Handle& h, int64_t length) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = length;
    if (!SetFileInformationByHandle(H(h.Get()), FileEndOfFileInfo, &info, sizeof info))
        return MakeError(static_cast<int>(GetLastError()), "set the length to " + std::to_string(length) + " bytes");
    return {};
}

// A volume has no zeroing request here that every disk honours; the zeros are written.
bool ZeroRange(const Handle&, int64_t, int64_t) { return false; }

void* AllocateAligned(size_t bytes) { return _aligned_malloc(bytes ? bytes : 1, kIoAlignment); }

void FreeAligned(void* p) noexcept { _aligned_free(p); }

}  // namespace vs
