// The kernel32 backend on a real raw drive: X: is a loop device that the test script
// mapped to a drive letter and filled with the bytes of SW_TEST_DRIVE_REF.
#include "VolumeServices.h"

#include <windows.h>
#undef GetDriveType

#include <algorithm>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WinTestEnv.h"

namespace {

using ::testing::HasSubstr;

// Memory for the raw drive reads comes from vs::AllocateAligned and goes back through its partner
// vs::FreeAligned when the scope ends, even when an ASSERT leaves the test early.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t n) : p(static_cast<uint8_t*>(vs::AllocateAligned(n))), size(n) {}
    ~AlignedBuffer() { vs::FreeAligned(p); }
    // Copies the first n bytes so they can be compared with a reference vector. The caller keeps n
    // within size, as nothing here checks it.
    std::vector<uint8_t> Bytes(size_t n) const { return {p, p + n}; }
    uint8_t* p;
    size_t size;
};

// The rows give one drive in four spellings, which must all come out with an upper-case letter and
// no trailing slash. "EE:" has two characters before the colon, so it is not a drive root and must
// pass through unchanged.
TEST(Win32Names, RootsNormaliseToOneDevicePath) {
    struct Case {
        const char* root;
        const char* device;
    } cases[] = {
        {"E:\\", "\\\\.\\E:"}, {"E:", "\\\\.\\E:"},   {"e:", "\\\\.\\E:"},
        {"e:/", "\\\\.\\E:"},  {"\\\\.\\F:", "\\\\.\\F:"},
        // Not drive roots: regular file paths stand as themselves.
        {"C:\\images\\disk.img", "C:\\images\\disk.img"}, {"disk.img", "disk.img"},
        {"EE:", "EE:"},
    };
    for (const Case& c : cases) EXPECT_EQ(vs::DevicePath(c.root), c.device) << c.root;
}

TEST(Win32Names, SystemMessageIsTheSystemsTextWithoutLineEnd) {
    // Windows says "The system cannot find the file specified.", Wine "File not found."
    const std::string text = vs::SystemMessage(ERROR_FILE_NOT_FOUND);
    EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("cannot find the file"), HasSubstr("not found")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("system error")));
    // back() on an empty string is undefined, so the test has to stop here if there is no text.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    const vs::SysError e = vs::MakeError(ERROR_ACCESS_DENIED, "open \\\\.\\E:");
    EXPECT_EQ(e.code, ERROR_ACCESS_DENIED);
    // The context, ": " and the system's text are joined. The context here already ends in the
    // drive's colon, hence the two colons in a row.
    EXPECT_EQ(e.message, "open \\\\.\\E:: " + vs::SystemMessage(ERROR_ACCESS_DENIED));
}

TEST(Win32Names, ErrorsAreClassifiedByWhatTheyMean) {
    using C = vs::SysError::Cause;
    const struct {
        int code;
        C cause;
    } table[] = {
        // Bad stretches: Wine reports 21, Windows 23 or 1117, drivers other codes.
        {ERROR_NOT_READY, C::Medium},       {ERROR_CRC, C::Medium},
        {ERROR_IO_DEVICE, C::Medium},       {ERROR_SECTOR_NOT_FOUND, C::Medium},
        {ERROR_READ_FAULT, C::Medium},      {ERROR_SEM_TIMEOUT, C::Medium},
        // A device or a network volume that went away ends a pass.
        {ERROR_DEV_NOT_EXIST, C::DeviceGone}, {ERROR_DEVICE_REMOVED, C::DeviceGone},
        {ERROR_NETNAME_DELETED, C::DeviceGone},
        {ERROR_ACCESS_DENIED, C::AccessDenied}, {ERROR_SHARING_VIOLATION, C::InUse},
        {ERROR_FILE_EXISTS, C::AlreadyExists}, {ERROR_PATH_NOT_FOUND, C::NotFound},
        {ERROR_DISK_FULL, C::NoSpace},       {ERROR_NO_MEDIA_IN_DRIVE, C::NoMedium},
        {ERROR_INVALID_PARAMETER, C::Other},
    };
    // Each code is checked twice: for its cause, and for IsUnreadable, which must hold for the
    // Medium rows and no others. ERROR_DEVICE_REMOVED, for example, must not count as an
    // unreadable stretch.
    for (const auto& row : table) {
        const vs::SysError e = vs::MakeError(row.code, "read");
        EXPECT_EQ(e.cause, row.cause) << row.code;
        EXPECT_EQ(vs::IsUnreadable(e), row.cause == C::Medium) << row.code;
    }
}

TEST(Win32Drives, TestDriveIsListedWithTypeAndSize) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    const std::string drive = swt::Env("SW_TEST_DRIVE");  // "X:"
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    const std::vector<vs::DriveInfo> drives = vs::ListDrives();
    auto it = std::find_if(drives.begin(), drives.end(),
                           [&](const vs::DriveInfo& d) { return d.root == drive + "\\"; });
    // The iterator is dereferenced below, so a missing drive must end the test here.
    ASSERT_NE(it, drives.end()) << drive << " is not listed";
    EXPECT_EQ(it->size, size);
    EXPECT_TRUE(it->mountPoints.empty());
    // Wine lists a drive mapped to a device as a fixed disk.
    EXPECT_EQ(it->type, vs::DriveType::Fixed);
    std::string lower = drive;
    // With "X:" as the drive, the loop below asks for "X:", "X:\" and "x:", and all three must
    // give the listed type and size.
    lower[0] = static_cast<char>(std::tolower(lower[0]));
    for (const std::string& root : {drive, drive + "\\", lower}) {
        EXPECT_EQ(vs::GetDriveType(root), it->type) << root;
        EXPECT_EQ(vs::VolumeSize(root), size) << root;
    }
    // The form of the root is checked for every listed drive, not just the test drive: a letter, a
    // colon and a backslash. The length comes first because substr(1) throws on an empty string.
    for (const vs::DriveInfo& d : drives) {
        ASSERT_EQ(d.root.size(), 3u) << d.root;
        EXPECT_EQ(d.root.substr(1), ":\\");
    }
}

TEST(Win32Drives, AbsentDriveAndAbsentFileHaveNoSize) {
    const std::vector<vs::DriveInfo> drives = vs::ListDrives();
    char unused = 0;
    // Searches from Z down to D and stops at the first letter that no listed drive has. If Z and Y
    // are taken, W is not looked at once X is found free.
    for (char c = 'Z'; c >= 'D' && !unused; --c)
        if (std::none_of(drives.begin(), drives.end(),
                         [&](const vs::DriveInfo& d) { return d.root[0] == c; }))
            unused = c;
    // With every letter from D to Z in use there is no absent drive to test with.
    ASSERT_NE(unused, 0);
    const std::string root = std::string(1, unused) + ":";
    EXPECT_EQ(vs::VolumeSize(root), -1);
    EXPECT_EQ(vs::GetDriveType(root), vs::DriveType::Unknown);
    vs::Handle h;
    const vs::SysError e = vs::OpenVolumeForRead(root, h);
    EXPECT_NE(e.code, 0);
    // The message names the device path and not the root as given, so for "Z:" it begins with
    // "open \\.\Z:: ".
    EXPECT_THAT(e.message, HasSubstr("open \\\\.\\" + root + ": "));
    EXPECT_FALSE(h.Valid());
    // A missing file gives -1, which keeps it apart from an empty file of size 0.
    EXPECT_EQ(vs::ImageFileSize("C:\\no-such-folder\\none.img"), -1);
    EXPECT_FALSE(vs::PathExists("C:\\no-such-folder\\none.img"));
}

TEST(Win32Volume, ReadsTheDrivesBytesAtAlignedOffsetsAndStopsAtItsEnd) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    const std::string drive = swt::Env("SW_TEST_DRIVE");
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    const std::string ref = swt::Env("SW_TEST_DRIVE_REF");
    ASSERT_NE(size % 65536, 0) << "the script makes a size that is no multiple of 64 KiB";

    vs::Handle h;
    const vs::SysError e = vs::OpenVolumeForRead(drive, h);
    // A SysError converts to true when it holds an error, so ASSERT_FALSE means that the call
    // succeeded.
    ASSERT_FALSE(e) << e.message;
    EXPECT_TRUE(h.IsVolume());
    EXPECT_EQ(h.SectorSize(), 512u);
    int64_t sized = 0;
    ASSERT_FALSE(vs::SizeOf(h, sized));
    EXPECT_EQ(sized, size);

    // One MiB is more than the longest read below, which is 65536 bytes.
    AlignedBuffer buf(1 << 20);
    // The offsets are multiples of the 512-byte sector. The second, 512512, is not a multiple of
    // 4096, and the read there needs a drive of at least 578048 bytes. The one at size - 1536
    // leaves three sectors, so a 64 KiB request gets 1536 bytes.
    struct Case {
        int64_t offset;
        size_t len;
        size_t expect;
    } cases[] = {
        {0, 4096, 4096},
        {512 * 1001, 65536, 65536},
        {size - 65536, 65536, 65536},
        {size - 1536, 65536, 1536},  // short read at the end
        {size, 4096, 0},             // at the end
        {size + (1 << 20), 4096, 0}, // past it
    };
    for (const Case& c : cases) {
        // 99 is not an expected count in any row, so the rows that expect 0 also prove that ReadAt
        // sets got.
        size_t got = 99;
        const vs::SysError r = vs::ReadAt(h, buf.p, c.len, c.offset, got);
        // Reading at or past the end must succeed with zero bytes; it is not an error.
        ASSERT_FALSE(r) << c.offset << ": " << r.message;
        ASSERT_EQ(got, c.expect) << c.offset;
        if (got) {
            EXPECT_EQ(buf.Bytes(got), swt::ReadFileRange(ref, c.offset, got)) << c.offset;
        }
    }
}

TEST(Win32Files, CreateImageFileNeverReplacesAFile) {
    swt::ScratchDir dir;
    const std::string path = dir / "a.img";
    vs::Handle h;
    ASSERT_FALSE(vs::CreateImageFile(path, h));
    EXPECT_FALSE(h.IsVolume());
    // An image file reports a sector size of 1, whereas the raw drive reports 512.
    EXPECT_EQ(h.SectorSize(), 1u);
    const std::vector<uint8_t> data = {'k', 'e', 'e', 'p'};
    size_t done = 0;
    ASSERT_FALSE(vs::WriteAt(h, data.data(), data.size(), 0, done));
    EXPECT_EQ(done, data.size());
    ASSERT_FALSE(vs::Flush(h));
    ASSERT_FALSE(h.Close());
    EXPECT_FALSE(h.Valid());

    vs::Handle again;
    // The second create must fail with the file left as it was: the four bytes written above are
    // read back below.
    const vs::SysError e = vs::CreateImageFile(path, again);
    EXPECT_EQ(e.code, ERROR_FILE_EXISTS);
    EXPECT_EQ(e.cause, vs::SysError::Cause::AlreadyExists);
    EXPECT_EQ(e.message, "create " + path + ": " + vs::SystemMessage(ERROR_FILE_EXISTS));
    EXPECT_FALSE(again.Valid());
    EXPECT_EQ(swt::ReadWholeFile(path), data);
    EXPECT_TRUE(vs::PathExists(path));

    vs::Handle missing;
    const vs::SysError m = vs::OpenImageForRead(dir / "none.img", missing);
    EXPECT_EQ(m.code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m.cause, vs::SysError::Cause::NotFound);
    EXPECT_THAT(m.message, HasSubstr("none.img: "));
}

TEST(Win32Files, SizesAndOffsetsBeyondFourGiB) {
    swt::ScratchDir dir;
    const std::string path = dir / "big.img";
    const int64_t fiveGiB = int64_t{5} << 30;
    // Cut to 32 bits, this offset of 4831850553 would become 536883257, so a lost high half would
    // put the data in the wrong place.
    const int64_t at = (int64_t{9} << 29) + 12345;  // 4.5 GiB and an odd offset
    std::vector<uint8_t> data(70000);
    // Neighbouring bytes differ (7, 138, 13 and so on), so data that is shifted by a byte does not
    // match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    {
        vs::Handle h;
        ASSERT_FALSE(vs::CreateImageFile(path, h));
        // A sparse 5 GiB file: set its end without writing.
        LARGE_INTEGER end;
        end.QuadPart = fiveGiB;
        ASSERT_TRUE(SetFilePointerEx(h.Get(), end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h.Get()));
        size_t done = 0;
        ASSERT_FALSE(vs::WriteAt(h, data.data(), data.size(), at, done));
        int64_t size = 0;
        ASSERT_FALSE(vs::SizeOf(h, size));
        // The write ends at 4831920553, below the end set above, so it must leave the size alone.
        EXPECT_EQ(size, fiveGiB);
    }
    EXPECT_EQ(vs::ImageFileSize(path), fiveGiB);
    EXPECT_EQ(vs::VolumeSize(path), fiveGiB);  // a file standing as a volume
    EXPECT_EQ(swt::ReadFileRange(path, at, data.size()), data);

    vs::Handle h;
    ASSERT_FALSE(vs::OpenImageForRead(path, h));
    // The read starts 100 bytes before the data, in a stretch that was not written. These bytes
    // are skipped in the comparison.
    std::vector<uint8_t> back(data.size() + 100);
    size_t got = 0;
    ASSERT_FALSE(vs::ReadAt(h, back.data(), back.size(), at - 100, got));
    ASSERT_EQ(got, back.size());
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 100, back.end()), data);
    // The last bytes of the file: a short read, then the end.
    ASSERT_FALSE(vs::ReadAt(h, back.data(), 4096, fiveGiB - 1000, got));
    // 4096 bytes are asked for where only 1000 are left.
    EXPECT_EQ(got, 1000u);
    ASSERT_FALSE(vs::ReadAt(h, back.data(), 4096, fiveGiB, got));
    EXPECT_EQ(got, 0u);
}

TEST(Win32Files, StorageIsSharedByDriveLetterOrByTheSameFile) {
    char cwd[MAX_PATH] = {};
    ASSERT_TRUE(GetCurrentDirectoryA(sizeof cwd, cwd));
    // The first two characters are the drive, such as "C:", which needs a current folder on a
    // drive letter.
    const std::string cwdDrive(cwd, 2);
    // holds is true when writing to path would land on the storage behind root. The rows mix
    // letter case, slash direction and ".." to show that the spelling does not decide it.
    struct Case {
        std::string root, path;
        bool holds;
    } cases[] = {
        {"X:\\", "X:\\a.img", true},
        {"x:", "X:\\dir\\a.img", true},
        {"X:", "x:/dir/../a.img", true},
        {"Y:\\", "X:\\a.img", false},
        {cwdDrive, "relative.img", true},  // resolved against the current folder
        {"C:\\disk.img", "c:\\DISK.img", true},  // a file standing as the volume
        {"C:\\disk.img", "C:\\other.img", false},
        {"X:", "\\\\.\\x:", true},  // two names of one drive
    };
    for (const Case& c : cases)
        EXPECT_EQ(vs::SharesStorage(c.root, c.path), c.holds) << c.root << " " << c.path;
}

}  // namespace
