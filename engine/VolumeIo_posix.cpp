// Volume I/O on Linux: block devices the kernel lists under /sys/class/block, and regular
// files standing as volumes. Volumes are read and written with O_DIRECT, so that a bad
// sector fails only the request that covers it and a failed write is reported by the
// write itself, not later by fsync.
#include "PosixCommon.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vs {

std::string SystemMessage(int code) {
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    return std::string(strerror_r(code, buf, sizeof buf));
}

namespace {

Cause CauseOf(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return Cause::AccessDenied;
        case EBUSY:
        case ETXTBSY:
            return Cause::InUse;
        case EEXIST:
            return Cause::AlreadyExists;
        case ENOENT:
        case ENOTDIR:
            return Cause::NotFound;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return Cause::NoSpace;
        case ENOMEDIUM:
            return Cause::NoMedium;
        // What the block layer reports for a medium that cannot give or take the bytes:
        // I/O and medium errors, protection information, target errors, timeouts.
        case EIO:
        case ENODATA:
        case EILSEQ:
        case EBADMSG:
        case EREMOTEIO:
        case ETIMEDOUT:
            return Cause::Medium;
        // The device, its transport or the daemon behind it is gone.
        case ENODEV:
        case ENXIO:
        case ENOTCONN:
        case ESHUTDOWN:
        case ESTALE:
        case ENOLINK:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return Cause::DeviceGone;
        case EISDIR:
        case ENOTBLK:
            return Cause::WrongKind;
        default:
            return Cause::Other;
    }
}

}  // namespace

SysError MakeError(int code, const std::string& action) {
    return SysError{code, action + ": " + SystemMessage(code), CauseOf(code)};
}

const char* AccessHint() {
    return "Reading or writing a raw volume needs rights to it. Sectorwise asks udisks2 for them, and the "
           "system's policy (polkit) decides; where udisks2 is missing or says no, run Sectorwise as root "
           "(for example with sudo), add your user to the disk group, or install udisks2 and polkit.";
}

void Handle::CloseNative(Native n) noexcept {
    if (n >= 0) ::close(n);
}

bool Handle::Valid() const noexcept { return native_ >= 0; }

SysError Handle::Close() noexcept {
    CloseNative(std::exchange(buffered_, Invalid()));
    if (native_ < 0) return {};
    const int fd = std::exchange(native_, Invalid());
    // Linux closes the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return MakeError(errno, "close");
    return {};
}

namespace posix {

unsigned LogicalSectorSize(int fd) {
    int ss = 0;
    if (::ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0) return static_cast<unsigned>(ss);
    return 512;
}

int OpenRetryingEintr(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

PathKind KindOfMode(mode_t m) {
    if (S_ISREG(m)) return PathKind::RegularFile;
    if (S_ISBLK(m)) return PathKind::BlockDevice;
    if (S_ISDIR(m)) return PathKind::Directory;
    if (S_ISCHR(m)) return PathKind::CharDevice;
    if (S_ISFIFO(m)) return PathKind::Fifo;
    if (S_ISSOCK(m)) return PathKind::Socket;
    return PathKind::Other;
}

// Opens path only when it is a regular file or a block device, so that a pipe or a
// terminal is never opened (a pipe's open blocks until a writer comes). The open is
// non-blocking and the kind is checked again on the open descriptor, against a swap
// between the check and the open.
SysError OpenChecked(const std::string& path, int flags, const std::string& action, int& fd, PathKind& kind) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return MakeError(errno, action);
    kind = KindOfMode(st.st_mode);
    if (kind != PathKind::RegularFile && kind != PathKind::BlockDevice)
        return Condition(Cause::WrongKind, action + ": it is " + PathKindText(kind) +
                                               ", not a block device or a regular file");
    fd = OpenRetryingEintr(path.c_str(), flags | O_NONBLOCK);
    if (fd < 0) return MakeError(errno, action);
    if (::fstat(fd, &st) != 0 || KindOfMode(st.st_mode) != kind) {
        ::close(fd);
        return Condition(Cause::WrongKind, action + ": it changed while being opened");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {};
}

}  // namespace posix

namespace {

// An open-file-description lock on a whole regular file, held while the descriptor is
// open: a second run writing (or reading what is being written) is refused as in use.
// File systems that cannot lock are used without it.
SysError LockFile(int fd, short type, const std::string& path) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return {};
    const int e = errno;
    if (e == EAGAIN || e == EACCES)
        return Condition(Cause::InUse, path + " is in use: another run is " +
                                           (type == F_WRLCK ? "reading or writing it" : "writing it"));
    return {};
}

bool MayAskUdisks(const SysError& denied, const std::string& root) {
    return denied.cause == Cause::AccessDenied && ::geteuid() != 0 && KindOf(root) == PathKind::BlockDevice;
}

// A regular file opened with O_DIRECT (fd, owned from here on) becomes a read handle,
// locked against writers. Direct I/O needs the alignment of the device below the file
// system; 4096 is a multiple of every logical sector size in use, and requests below it
// go through a second, buffered descriptor.
SysError WithBufferedTwin(const std::string& path, int fd, const std::string& action, unsigned sectorSize,
                          bool isVolume, Handle& out) {
    int buffered = -1;
    PathKind again{};
    if (SysError e = OpenChecked(path, O_RDONLY, action, buffered, again)) {
        ::close(fd);
        return e;
    }
    Handle h(fd, sectorSize, isVolume, buffered, 4096);
    if (SysError l = LockFile(fd, F_RDLCK, path)) return l;
    out = std::move(h);
    return {};
}

}  // namespace

SysError SizeOf(const Handle& h, int64_t& size) {
    struct stat st {};
    if (::fstat(h.Get(), &st) != 0) return MakeError(errno, "size");
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(h.Get(), BLKGETSIZE64, &bytes) != 0) return MakeError(errno, "size");
        size = static_cast<int64_t>(bytes);
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        size = st.st_size;
        return {};
    }
    return MakeError(ENOTBLK, "size");
}

int64_t VolumeSize(const std::string& root) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(root, O_RDONLY, "size " + root, fd, kind)) {
        // A device the user may not open still has its length in sysfs.
        dev_t dev = 0;
        if (e.cause != Cause::AccessDenied || !BlockDeviceNumber(root, dev)) return -1;
        const fs::path dir = SysDirOf(dev);
        const int64_t sectors = dir.empty() ? -1 : ReadSysNumber(dir / "size", -1);
        return sectors < 0 ? -1 : sectors * 512;
    }
    Handle h(fd, 1, true);
    int64_t size = -1;
    return SizeOf(h, size) ? -1 : size;
}

SysError OpenVolumeForRead(const std::string& root, Handle& out) {
    const std::string action = "open " + root;
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(root, O_RDONLY | O_DIRECT, action, fd, kind)) {
        if (MayAskUdisks(e, root)) return OpenThroughUdisks(root, false, e, out);
        if (e.code != EINVAL || KindOf(root) != PathKind::RegularFile) return e;
        // This file system refuses O_DIRECT: read the file through the page cache.
        if (SysError b = OpenChecked(root, O_RDONLY, action, fd, kind)) return b;
        Handle h(fd, 1, true);
        if (SysError l = LockFile(fd, F_RDLCK, root)) return l;
        out = std::move(h);
        return {};
    }
    if (kind == PathKind::BlockDevice) {
        out = Handle(fd, LogicalSectorSize(fd), true);
        return {};
    }
    // Sectors are still the unit a bad stretch is salvaged in.
    return WithBufferedTwin(root, fd, action, 512, true, out);
}

SysError OpenVolumeForWrite(const std::string& root, Handle& out) {
    const std::string action = "open " + root + " for writing";
    int fd = -1;
    PathKind kind{};
    if (KindOf(root) == PathKind::RegularFile) {
        // A file standing as a volume: buffered writes, made durable and checked by Flush.
        if (SysError e = OpenChecked(root, O_RDWR, action, fd, kind)) return e;
        Handle h(fd, 1, true);
        if (SysError l = LockFile(fd, F_WRLCK, root)) return l;
        out = std::move(h);
        return {};
    }
    // O_EXCL on a block device claims it: a mounted or otherwise claimed device is refused.
    if (SysError e = OpenChecked(root, O_RDWR | O_DIRECT | O_EXCL, action, fd, kind)) {
        if (MayAskUdisks(e, root)) return OpenThroughUdisks(root, true, e, out);
        if (e.cause == Cause::InUse) e.message += " (it is mounted or in use)";
        return e;
    }
    out = Handle(fd, LogicalSectorSize(fd), true);
    return {};
}

SysError CreateImageFile(const std::string& path, Handle& out) {
    // O_EXCL with O_CREAT never follows a link and never opens an existing file.
    int fd = OpenRetryingEintr(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return MakeError(errno, "create " + path);
    Handle h(fd, 1, false);
    if (SysError l = LockFile(fd, F_WRLCK, path)) return l;
    out = std::move(h);
    return {};
}

SysError OpenImageForRead(const std::string& path, Handle& out) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDONLY, "open " + path, fd, kind)) return e;
    Handle h(fd, 1, false);
    if (kind == PathKind::RegularFile) {
        if (SysError l = LockFile(fd, F_RDLCK, path)) return l;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    out = std::move(h);
    return {};
}

SysError OpenImageForDirectRead(const std::string& path, Handle& out) {
    const std::string action = "open " + path;
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDONLY | O_DIRECT, action, fd, kind)) {
        // A file system without direct I/O: the page cache it is.
        if (e.code == EINVAL) return OpenImageForRead(path, out);
        return e;
    }
    // tmpfs takes O_DIRECT but copies out of its pages all the same: read it as what it
    // is, so that the pass sizes its chunks for copies (see RunPass).
    struct statfs fsInfo {};
    constexpr long kTmpfsMagic = 0x01021994;
    if (kind != PathKind::RegularFile ||
        (::fstatfs(fd, &fsInfo) == 0 && static_cast<long>(fsInfo.f_type) == kTmpfsMagic)) {
        ::close(fd);
        return OpenImageForRead(path, out);
    }
    return WithBufferedTwin(path, fd, action, 1, false, out);
}

SysError ReadAt(const Handle& h, void* buf, size_t len, int64_t offset, size_t& got) {
    got = 0;
    auto* p = static_cast<char*>(buf);
    // A request a file's direct I/O cannot take goes through its buffered descriptor,
    // and the pages it brought in are dropped again.
    int fd = h.Get();
    const unsigned align = h.DirectAlign();
    const bool buffered = h.Buffered() >= 0 && align > 0 &&
                          (static_cast<uint64_t>(offset) % align || len % align ||
                           reinterpret_cast<uintptr_t>(buf) % align);
    if (buffered) fd = h.Buffered();
    while (got < len) {
        ssize_t n = ::pread(fd, p + got, len - got, offset + static_cast<int64_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            if (buffered) ::posix_fadvise(fd, offset, static_cast<off_t>(len), POSIX_FADV_DONTNEED);
            return MakeError(e, "read at byte " + std::to_string(offset + static_cast<int64_t>(got)));
        }
        if (n == 0) break;  // the end
        got += static_cast<size_t>(n);
    }
    if (buffered) ::posix_fadvise(fd, offset, static_cast<off_t>(len), POSIX_FADV_DONTNEED);
    return {};
}

SysError WriteAt(const Handle& h, const void* buf, size_t len, int64_t offset, size_t& done) {
    done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < len) {
        ssize_t n = ::pwrite(h.Get(), p + done, len - done, offset + static_cast<int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return MakeError(errno, "write at byte " + std::to_string(offset + static_cast<int64_t>(done)));
        }
        if (n == 0) return MakeError(ENOSPC, "write at byte " + std::to_string(offset + static_cast<int64_t>(done)));
        done += static_cast<size_t>(n);
    }
    return {};
}

SysError Flush(const Handle& h) {
    if (::fsync(h.Get()) != 0) return MakeError(errno, "flush");
    return {};
}

namespace posix {

// A file this run is to trust or write into must be its own user's.
SysError CheckOwnFile(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return MakeError(errno, "check " + path);
    if (st.st_uid == ::geteuid()) return {};
    return Condition(Cause::AccessDenied, path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                                              "); move it away, or make it this user's own");
}

}  // namespace posix

SysError OpenImageForUpdate(const std::string& path, Handle& out) {
    const std::string action = "open " + path + " for writing";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Condition(Cause::WrongKind, action + ": it is a symbolic link; a rescue goes on only in the image "
                                                    "file itself, never through a link");
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDWR | O_NOFOLLOW, action, fd, kind)) return e;
    Handle h(fd, 1, false);
    if (kind != PathKind::RegularFile) return Condition(Cause::WrongKind, action + ": it is not a regular file");
    if (SysError o = CheckOwnFile(fd, path)) return o;
    // A file of several names may be another file's data under the image's name: writing
    // the volume into it would overwrite that file too.
    if (::fstat(fd, &st) != 0) return MakeError(errno, action);
    if (st.st_nlink > 1)
        return Condition(Cause::WrongKind, action + ": it has " + std::to_string(st.st_nlink) +
                                               " names (hard links); a rescue goes on only in an image file of its own");
    if (SysError l = LockFile(fd, F_WRLCK, path)) return l;
    out = std::move(h);
    return {};
}

Identity IdentityOf(const Handle& h, const std::string&) {
    Identity id;
    struct stat st {};
    if (!h.Valid() || ::fstat(h.Get(), &st) != 0) return id;
    if (S_ISBLK(st.st_mode)) {
        id.known = true;
        id.device = st.st_rdev;
    } else if (S_ISREG(st.st_mode)) {
        id.known = true;
        id.file = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

std::string OpenedPath(const Handle& h, const std::string& root) {
    if (!h.Valid()) return root;
    const std::string path = "/proc/self/fd/" + std::to_string(h.Get());
    // Where /proc is not mounted the entry names nothing (and every check on it would
    // pass): the path given is all there is then, and the identity check still holds.
    struct stat viaProc {}, opened {};
    if (::stat(path.c_str(), &viaProc) != 0 || ::fstat(h.Get(), &opened) != 0 || viaProc.st_dev != opened.st_dev ||
        viaProc.st_ino != opened.st_ino)
        return root;
    return path;
}

bool ZeroRange(const Handle& h, int64_t offset, int64_t length) {
    // Files are left out: zeroing past a file's end would not lengthen it as a write does.
    struct stat st {};
    if (::fstat(h.Get(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    // The kernel sends the device a write-zeroes command where it has one (keeping the
    // blocks allocated, so that they read back as zeros on every device) and otherwise
    // writes zero pages itself; either way the range reads as zeros when this returns.
    int rc;
    do {
        rc = ::fallocate(h.Get(), FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

SysError SetLength(const Handle& h, int64_t length) {
    int rc;
    do {
        rc = ::ftruncate(h.Get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return MakeError(errno, "set the length to " + std::to_string(length) + " bytes");
    return {};
}

void* AllocateAligned(size_t bytes) {
    // Chunk buffers of megabytes come in huge pages where the system gives them: a
    // handful of page faults on first touch instead of thousands, and a direct request
    // reaches the device in a few large pieces. The buffer is rounded up to whole huge
    // pages, so that its tail (a chunk is a whole number of blocks, a little under 4 MiB)
    // is not left in small pages.
    constexpr size_t kHugePage = 2 << 20;
    const bool large = bytes >= kHugePage;
    const size_t span = large ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes == 0 ? kIoAlignment : bytes;
    void* p = nullptr;
    if (::posix_memalign(&p, large ? kHugePage : kIoAlignment, span) != 0) return nullptr;
    if (large) ::madvise(p, span, MADV_HUGEPAGE);
    return p;
}

void FreeAligned(void* p) noexcept { std::free(p); }

}  // namespace vs
