// Files by name on Linux.
#include "PosixCommon.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vs {

// Because stat follows links, a dangling link comes out as Missing, and so does a path that stat
// fails on for another reason.
PathKind KindOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    return KindOfMode(st.st_mode);
}

int64_t ImageFileSize(const std::string& path) {
    const PathKind kind = KindOf(path);
    // Directories, pipes and character devices turn back here, before anything is opened.
    if (kind != PathKind::RegularFile && kind != PathKind::BlockDevice) return -1;
    int fd = -1;
    PathKind opened{};
    if (OpenChecked(path, O_RDONLY, "size " + path, fd, opened)) return -1;
    Handle h(fd, 1, false);
    int64_t size = -1;
    // A SysError that holds a failure converts to true, so a failed SizeOf gives -1 whatever it
    // left in size.
    return SizeOf(h, size) ? -1 : size;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link counts as existing here although KindOf
    // calls it Missing.
    return ::lstat(path.c_str(), &st) == 0;
}

SysError RenameNoReplace(const std::string& from, const std::string& to) {
    const std::string action = "rename " + from + " to " + to;
    // The kernel tests for the name and renames in one step, so no other process can create the
    // target in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // These two codes mean that the flag or the call is not supported. Any other, such as
        // EEXIST for a taken name, is final.
        if (errno != EINVAL && errno != ENOSYS) return MakeError(errno, action);
        // A file system without RENAME_NOREPLACE: link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) != 0) return MakeError(errno, action);
        // The file has both names until this point. The old one goes only once the new one exists,
        // so a stop in between loses no data.
        if (::unlink(from.c_str()) != 0) return MakeError(errno, action);
    }
    // The new name is durable once its folder is.
    const fs::path folder = fs::path(to).parent_path();
    // A bare name such as "a.img" has an empty parent path, which stands for the current folder.
    const int dir = OpenRetryingEintr(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        const int rc = ::fsync(dir);
        // Kept before close, which may overwrite errno.
        const int e = errno;
        ::close(dir);
        // EINVAL means that this file system cannot flush a folder, which is no failure. On any
        // other error the rename has already taken place.
        if (rc != 0 && e != EINVAL) return MakeError(e, "flush the folder of " + to);
    }
    return {};
}

SysError RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return MakeError(errno, "remove " + path);
    return {};
}

namespace {

// The same directory entry: the folder resolved, the last name kept as it is.
fs::path EntryOf(const std::string& path) {
    const fs::path p(path);
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
    if (ec) folder = fs::absolute(p.parent_path(), ec);
    return (folder / p.filename()).lexically_normal();
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    const fs::path ea = EntryOf(a), eb = EntryOf(b);
    fs::path ra = fs::weakly_canonical(a, ec);
    if (ec) ra = ea;
    fs::path rb = fs::weakly_canonical(b, ec);
    if (ec) rb = eb;
    // Names are compared first because they also answer for files that do not exist yet; the stat
    // test below needs both.
    if (ea == eb || ra == rb || ea == rb || ra == eb) return true;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    // Two device nodes in different folders have different inodes yet can name one device, so the
    // device number decides.
    if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
    // An inode number is unique only within its file system, hence st_dev as well.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

SysError CheckNameFits(const std::string& path) {
    const fs::path p(path);
    const std::string name = p.filename().string();
    const std::string folder = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
    errno = 0;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 for a failure and for no limit, and both pass. With a limit of 255, a name
    // of 255 bytes fits and one of 256 is refused.
    if (limit <= 0 || static_cast<long>(name.size()) <= limit) return {};
    return Condition(Cause::Other, path + ": its name is " + std::to_string(name.size()) +
                                       " bytes long, and file names in " + folder + " take at most " +
                                       std::to_string(limit) + " bytes");
}

SysError ReadTextFile(const std::string& path, std::string& text, int64_t maxBytes) {
    int fd = -1;
    PathKind kind{};
    if (SysError e = OpenChecked(path, O_RDONLY, "open " + path, fd, kind)) return e;
    Handle h(fd, 1, false);
    if (SysError o = CheckOwnFile(fd, path)) return o;
    int64_t size = 0;
    if (SysError e = SizeOf(h, size)) return e;
    // Tested before the allocation below, so maxBytes also bounds the memory taken.
    if (kind != PathKind::RegularFile || size > maxBytes)
        return Condition(Cause::WrongKind, path + " is no small text file");
    text.assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    if (SysError e = ReadAt(h, text.data(), text.size(), 0, got)) return e;
    // The file may have shrunk since its size was taken; the text keeps only the bytes read.
    text.resize(got);
    return {};
}

std::string ReplacingTemporaryName(const std::string& path) { return path + ".XXXXXX"; }

SysError WriteFileReplacing(const std::string& path, const std::string& text) {
    std::string temp = ReplacingTemporaryName(path);
    // mkostemp writes the chosen characters over the six X in temp itself, so the later rename and
    // unlink use the real name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return MakeError(errno, "create a file beside " + path);
    Handle h(fd, 1, false);
    size_t done = 0;
    SysError e = WriteAt(h, text.data(), text.size(), 0, done);
    // Flushed before the rename: otherwise a crash could leave path naming a file whose data never
    // reached the disk.
    if (!e) e = Flush(h);
    if (!e) e = h.Close();
    if (!e && ::rename(temp.c_str(), path.c_str()) != 0) e = MakeError(errno, "rename " + temp + " to " + path);
    if (e) {
        ::unlink(temp.c_str());
        e.message = "write " + path + ": " + e.message;
    }
    return e;
}

int64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

}  // namespace vs
