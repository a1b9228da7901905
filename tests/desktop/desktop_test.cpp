// What a desktop user meets. As an unprivileged user over udisks2 and polkit, on a
// private system bus the tests start themselves: the list, create, scan and restore of a
// loop device; a deny rule's refusal; the descriptor udisks2 hands over, checked as an own
// open. As root: the disk that holds the running system, and drive details without udev.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Desktop.h"
#include "Fixtures.h"
#include "Operation.h"
#include "VolumeServices.h"

namespace {

using json = nlohmann::json;
constexpr int64_t MiB = 1 << 20;

std::string Cli() { return SECTORWISE_CLI; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The JSON object or array at the end of a command's output (stderr lines come first).
json LastJson(const std::string& out) {
    const size_t at = std::min(out.find("\n{"), out.find("\n["));
    const size_t start = out[0] == '{' || out[0] == '[' ? 0 : at == std::string::npos ? std::string::npos : at + 1;
    if (start == std::string::npos) return json();
    return json::parse(out.substr(start), nullptr, false);
}

json ListEntry(const json& list, const std::string& root) {
    if (list.is_array())
        for (const json& d : list)
            if (d.value("root", "") == root) return d;
    return json();
}

// A folder under the test's own that the test user may write.
std::string UserFolder(const swt::TempDir& dir) {
    const std::string path = dir / "user";
    std::filesystem::create_directory(path);
    const passwd* pw = getpwnam(swt::kTestUser);
    if (pw) (void)!chown(path.c_str(), pw->pw_uid, pw->pw_gid);
    chmod(dir.path().c_str(), 0755);
    return path;
}

// ---------------------------------------------------------------------------------------
// As a user, through udisks2

TEST(DesktopRights, UserListsImagesScansAndRestoresThroughUdisks) {
    SW_REQUIRE_DESKTOP_SERVICES();
    swt::TempDir dir;
    const std::string user = UserFolder(dir);
    swt::MakeSparseFile(dir / "disk", 8 * MiB);
    swt::WritePattern(dir / "disk", 1, 0, 8 * MiB);
    swt::LoopDevice loop(dir / "disk");
    // The user may not open the device itself: what follows goes through udisks2.
    std::string out;
    ASSERT_NE(swt::RunAsUser("head -c 512 " + loop.path() + " >/dev/null", "", &out), 0)
        << swt::kTestUser << " can read " << loop.path() << " without udisks2";

    swt::DesktopServices services(swt::DesktopServices::Rule::Allow);
    services.Announce(loop.path());

    out.clear();
    ASSERT_EQ(swt::RunAsUser(Cli() + " list --json", services.bus(), &out), 0) << out;
    const json entry = ListEntry(LastJson(out), loop.path());
    ASSERT_TRUE(entry.is_object()) << out;
    EXPECT_EQ(entry["size"], 8 * MiB);
    EXPECT_EQ(entry["source"], "udisks2");
    EXPECT_EQ(entry["connection"], "loop");
    EXPECT_EQ(entry["backing_file"], dir / "disk");
    EXPECT_EQ(entry["system"], false);
    out.clear();
    ASSERT_EQ(swt::RunAsUser(Cli() + " list", services.bus(), &out), 0) << out;
    // Its row: device, kind, size, connection (columns are as wide as the machine's
    // drives make them).
    std::istringstream rows(out);
    std::string row;
    std::vector<std::string> cells;
    while (std::getline(rows, row)) {
        std::istringstream words(row);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (!w.empty() && w[0] == loop.path()) cells = w;
    }
    EXPECT_EQ(std::vector<std::string>(cells.begin(), cells.begin() + std::min<size_t>(cells.size(), 5)),
              (std::vector<std::string>{loop.path(), "loop", "8.0", "MiB", "loop"}))
        << out;

    out.clear();
    ASSERT_EQ(swt::RunAsUser(Cli() + " create " + loop.path() + " " + user + "/a.img -q", services.bus(), &out), 0)
        << out;
    EXPECT_EQ(swt::ReadFile(user + "/a.img"), swt::ReadFile(dir / "disk"));

    out.clear();
    ASSERT_EQ(swt::RunAsUser(Cli() + " scan " + loop.path() + " -q --json", services.bus(), &out), 0) << out;
    EXPECT_EQ(LastJson(out)["bytes_read"], 8 * MiB) << out;

    swt::MakeSparseFile(user + "/b.img", 8 * MiB);
    swt::WritePattern(user + "/b.img", 2, 0, 8 * MiB);
    chmod((user + "/b.img").c_str(), 0644);
    out.clear();
    ASSERT_EQ(swt::RunAsUser(Cli() + " restore " + user + "/b.img " + loop.path() + " --yes -q", services.bus(), &out),
              0)
        << out;
    EXPECT_EQ(swt::ReadDevice(loop.path(), 0, 8 * MiB), swt::PatternBytes(2, 0, 8 * MiB));
}

TEST(DesktopRights, DenyRuleRefusesAndNothingIsWritten) {
    SW_REQUIRE_DESKTOP_SERVICES();
    swt::TempDir dir;
    const std::string user = UserFolder(dir);
    swt::MakeSparseFile(dir / "disk", 4 * MiB);
    swt::WritePattern(dir / "disk", 3, 0, 4 * MiB);
    swt::LoopDevice loop(dir / "disk");
    swt::MakeSparseFile(user + "/b.img", 4 * MiB);
    swt::WritePattern(user + "/b.img", 4, 0, 4 * MiB);
    chmod((user + "/b.img").c_str(), 0644);

    swt::DesktopServices services(swt::DesktopServices::Rule::Deny);
    services.Announce(loop.path());

    std::string out;
    const int restore =
        swt::RunAsUser(Cli() + " restore " + user + "/b.img " + loop.path() + " --yes -q --json", services.bus(), &out);
    EXPECT_NE(restore, 0) << out;
    EXPECT_NE(restore, 1) << out;
    const json j = LastJson(out);
    EXPECT_TRUE(Contains(j.value("error", ""), "not authorized")) << out;
    EXPECT_EQ(j["bytes_written"], 0) << out;
    EXPECT_EQ(swt::ReadDevice(loop.path(), 0, 4 * MiB), swt::PatternBytes(3, 0, 4 * MiB));

    out.clear();
    EXPECT_NE(swt::RunAsUser(Cli() + " create " + loop.path() + " " + user + "/a.img -q", services.bus(), &out), 0);
    EXPECT_TRUE(Contains(out, "not authorized")) << out;
    EXPECT_FALSE(std::filesystem::exists(user + "/a.img"));
    EXPECT_FALSE(std::filesystem::exists(user + "/a.img.partial")) << out;
}

TEST(DesktopRights, HandedDescriptorIsCheckedAndClaimsTheDevice) {
    SW_REQUIRE_DESKTOP_SERVICES();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "disk", 4 * MiB);
    swt::LoopDevice loop(dir / "disk", 4096);
    swt::DesktopServices services(swt::DesktopServices::Rule::Allow);
    services.Announce(loop.path());
    const passwd* pw = getpwnam(swt::kTestUser);
    ASSERT_NE(pw, nullptr);

    struct Case {
        const char* name;
        bool forWrite;
    } cases[] = {{"read", false}, {"write", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2], release[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(release), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            close(release[1]);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", services.bus().c_str(), 1);
            std::string text;
            if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
                text = "error cannot become the test user";
            } else {
                vs::Handle h;
                const vs::SysError e = c.forWrite ? vs::OpenVolumeForWrite(loop.path(), h)
                                                  : vs::OpenVolumeForRead(loop.path(), h);
                int64_t size = -1;
                if (e) {
                    text = "error " + e.message;
                } else {
                    (void)vs::SizeOf(h, size);
                    const int flags = fcntl(h.Get(), F_GETFL);
                    text = "ok " + std::to_string((flags & O_DIRECT) != 0) + " " + std::to_string(h.SectorSize()) +
                           " " + std::to_string(size);
                }
                (void)!write(report[1], text.data(), text.size());
                close(report[1]);
                char b;
                (void)!read(release[0], &b, 1);  // hold the handle until the parent has looked
                _exit(0);
            }
            (void)!write(report[1], text.data(), text.size());
            _exit(1);
        }
        close(report[1]);
        close(release[0]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(report[0]);
        EXPECT_EQ(text, "ok 1 4096 " + std::to_string(4 * MiB));
        // udisks2 opened it with O_EXCL: while the handle is open, nobody else claims it.
        const int other = open(loop.path().c_str(), O_RDWR | O_EXCL);
        const int otherErrno = errno;
        if (other >= 0) close(other);
        EXPECT_EQ(other, -1);
        EXPECT_EQ(otherErrno, EBUSY) << std::strerror(otherErrno);
        (void)!write(release[1], "x", 1);
        close(release[1]);
        int status = 0;
        waitpid(child, &status, 0);
        // The system's own probes may open the device for a moment after the handle
        // closes (udev looks at a device closed after writing); the claim must not stay.
        int after = -1;
        for (int i = 0; i < 40 && after < 0; ++i) {
            after = open(loop.path().c_str(), O_RDWR | O_EXCL);
            if (after < 0 && errno == EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(after, 0) << "the claim outlived the handle: " << std::strerror(errno);
        if (after >= 0) close(after);
    }
}

TEST(DesktopRights, WithoutUdisksTheMessageSaysWhatToDo) {
    SW_REQUIRE_LOOP();
    if (!getpwnam(swt::kTestUser) || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs the user " << swt::kTestUser << " and setpriv";
    swt::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    swt::MakeSparseFile(dir / "disk", MiB);
    swt::LoopDevice loop(dir / "disk");
    std::string out;
    // A bus address where no bus listens: as on a machine without udisks2.
    EXPECT_EQ(swt::RunAsUser(Cli() + " scan " + loop.path() + " -q", "unix:path=" + dir / "no-bus", &out), 3) << out;
    for (const char* part : {"Permission denied", "udisks2", "root", "disk group"})
        EXPECT_TRUE(Contains(out, part)) << part << " missing in: " << out;
}

// ---------------------------------------------------------------------------------------
// The disk that holds the running system

// The whole disk under the mounted /, as /dev/NAME, or empty where / lies on no disk.
std::string DiskOfRoot() {
    std::string out;
    if (swt::Run("findmnt -no MAJ:MIN /", &out) != 0) return {};
    out.erase(out.find_last_not_of(" \n") + 1);
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::canonical("/sys/dev/block/" + out, ec);
    if (ec) return {};
    if (std::filesystem::exists(dir / "partition")) dir = dir.parent_path();
    return "/dev/" + dir.filename().string();
}

TEST(SystemDisk, TheDiskHoldingRootIsMarkedAndALoopOverAFileIsNot) {
    SW_REQUIRE_LOOP();
    const std::string rootDisk = DiskOfRoot();
    swt::TempDir dir;  // on the file system of /, or near it
    swt::MakeSparseFile(dir / "disk", MiB);
    swt::LoopDevice loop(dir / "disk");
    bool sawRootDisk = false, sawLoop = false;
    for (const vs::DriveInfo& d : vs::ListDrives()) {
        if (d.root == rootDisk) {
            sawRootDisk = true;
            EXPECT_NE(std::find(d.systemUses.begin(), d.systemUses.end(), "/"), d.systemUses.end()) << d.root;
        }
        if (d.root == loop.path()) {
            sawLoop = true;
            EXPECT_TRUE(d.systemUses.empty()) << d.systemUses.front();
        }
    }
    EXPECT_TRUE(sawLoop);
    if (rootDisk.empty())
        GTEST_SKIP() << "/ lies on no block device here; only the loop device was checked";
    EXPECT_TRUE(sawRootDisk) << rootDisk;
}

TEST(SystemDisk, SwapInUseMarksItsDiskAndGuardsRestoreOntoIt) {
    SW_REQUIRE_LOOP();
    if (access("/sbin/swapon", X_OK) != 0 && access("/usr/sbin/swapon", X_OK) != 0) GTEST_SKIP() << "no swapon";
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "disk", 24 * MiB);
    swt::PartitionedLoop disk(dir / "disk", "label: gpt\nsize=8MiB\nsize=8MiB\n");
    swt::MakeSparseFile(dir / "other", MiB);
    swt::LoopDevice other(dir / "other");
    swt::MakeSparseFile(dir / "img", 4 * MiB);
    swt::WritePattern(dir / "img", 5, 0, 4 * MiB);
    const std::string swap = disk.partition(1), free = disk.partition(2);
    const std::vector<uint8_t> freeBefore = swt::ReadDevice(free, 0, 4 * MiB);
    {
        swt::SwapOn on(swap);
        const std::vector<std::string> uses{"swap " + swap};
        // The whole disk and both partitions: the free one lies on the system disk too.
        EXPECT_EQ(vs::SystemUses(disk.path()), uses);
        EXPECT_EQ(vs::SystemUses(swap), uses);
        EXPECT_EQ(vs::SystemUses(free), uses);
        EXPECT_TRUE(vs::SystemUses(other.path()).empty());

        // The list: the disk, then its partitions, all marked; the swap's type named.
        const auto drives = vs::ListDrives();
        auto at = std::find_if(drives.begin(), drives.end(), [&](const vs::DriveInfo& d) { return d.root == disk.path(); });
        ASSERT_NE(at, drives.end());
        ASSERT_GE(drives.end() - at, 3);
        EXPECT_EQ(at[1].root, swap);
        EXPECT_EQ(at[2].root, free);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(at[i].systemUses, uses) << at[i].root;
        EXPECT_EQ(at[1].parent, disk.path());
        EXPECT_EQ(at[1].fsType, "swap");

        // A restore onto it needs a second yes; imaging and scanning do not.
        sw::Settings settings;
        sw::Prepared p = sw::Prepare(sw::Kind::Restore, free, dir / "img", settings);
        EXPECT_EQ(p.verdict.result, sw::PassResult::Refused);
        EXPECT_EQ(p.verdict.rule, sw::Rule::TargetIsSystem);
        EXPECT_TRUE(Contains(p.verdict.error.message, "running system")) << p.verdict.error.message;
        EXPECT_TRUE(Contains(p.verdict.error.message, "swap " + swap)) << p.verdict.error.message;
        settings.allowSystemDisk = true;
        EXPECT_TRUE(sw::Prepare(sw::Kind::Restore, free, dir / "img", settings).Startable());
        EXPECT_TRUE(sw::Prepare(sw::Kind::Scan, free, "", sw::Settings{}).Startable());
        EXPECT_TRUE(sw::Prepare(sw::Kind::Create, free, dir / "new.img", sw::Settings{}).Startable());

        std::string out;
        EXPECT_EQ(swt::Run(Cli() + " restore " + dir / "img" + " " + free + " --yes -q", &out), 2) << out;
        EXPECT_TRUE(Contains(out, "running system")) << out;
        EXPECT_TRUE(Contains(out, "--force-system")) << out;
        EXPECT_EQ(swt::ReadDevice(free, 0, 4 * MiB), freeBefore);
        out.clear();
        EXPECT_EQ(swt::Run(Cli() + " scan " + free + " -q", &out), 0) << out;
        out.clear();
        EXPECT_EQ(swt::Run(Cli() + " restore " + dir / "img" + " " + free + " --yes --force-system -q", &out), 0) << out;
        EXPECT_EQ(swt::ReadDevice(free, 0, 4 * MiB), swt::PatternBytes(5, 0, 4 * MiB));
    }
    // Swap off: the disk holds nothing of the running system any more.
    EXPECT_TRUE(vs::SystemUses(free).empty());
}

// A restore prepared onto a link to a plain device, the link then re-pointed to a
// partition of the system disk: the job refuses and writes neither. A job started
// without a plan (no identity to hold it to) still refuses the system disk it opened.
TEST(SystemDisk, ARestoreNeverWritesASystemDiskALinkWasSwitchedTo) {
    SW_REQUIRE_LOOP();
    if (access("/sbin/swapon", X_OK) != 0 && access("/usr/sbin/swapon", X_OK) != 0) GTEST_SKIP() << "no swapon";
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "disk", 24 * MiB);
    swt::PartitionedLoop disk(dir / "disk", "label: gpt\nsize=8MiB\nsize=8MiB\n");
    swt::MakeSparseFile(dir / "plain", 4 * MiB);
    swt::WritePattern(dir / "plain", 21, 0, 4 * MiB);
    swt::LoopDevice plain(dir / "plain");
    swt::MakeSparseFile(dir / "img", 4 * MiB);
    swt::WritePattern(dir / "img", 5, 0, 4 * MiB);
    const std::string free = disk.partition(2);
    const std::vector<uint8_t> freeBefore = swt::ReadDevice(free, 0, 8 * MiB);
    const std::string link = dir / "target";
    auto pointAt = [&](const std::string& device) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(device, link);
    };
    swt::SwapOn on(disk.partition(1));
    ASSERT_FALSE(vs::SystemUses(free).empty());

    pointAt(plain.path());
    const sw::Prepared p = sw::Prepare(sw::Kind::Restore, link, dir / "img", sw::Settings{});
    ASSERT_TRUE(p.Startable()) << p.verdict.error.message;
    pointAt(free);
    for (bool fromPlan : {true, false}) {
        SCOPED_TRACE(fromPlan ? "configured from the plan" : "without a plan");
        sw::TWriteImage job;
        if (fromPlan) {
            sw::Configure(job, p.plan);
        } else {
            job.Drive = link;
            job.ImageFile = dir / "img";
        }
        job.Resume();
        job.WaitFor();
        EXPECT_EQ(job.Result.result, sw::PassResult::Refused);
        EXPECT_EQ(job.Result.rule, fromPlan ? sw::Rule::TargetChanged : sw::Rule::TargetIsSystem);
        EXPECT_TRUE(Contains(job.Result.error.message, link)) << job.Result.error.message;
        EXPECT_EQ(job.Result.bytesWritten, 0);
        EXPECT_EQ(swt::ReadDevice(free, 0, 8 * MiB), freeBefore);
        EXPECT_EQ(swt::ReadDevice(plain.path(), 0, 4 * MiB), swt::PatternBytes(21, 0, 4 * MiB));
    }
}

// ---------------------------------------------------------------------------------------
// Drive details

TEST(DriveDetails, FileSystemAndLabelAreNamedAndTheListGainsFields) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "fs", 16 * MiB);
    std::string out;
    if (swt::Run("mkfs.ext4 -q -F -L SWLABEL " + dir / "fs", &out) != 0) GTEST_SKIP() << "no mkfs.ext4: " << out;
    swt::LoopDevice loop(dir / "fs");

    vs::DriveInfo d;
    ASSERT_TRUE(vs::DescribeDrive(loop.path(), d));
    EXPECT_EQ(d.fsType, "ext4");
    EXPECT_EQ(d.label, "SWLABEL");
    EXPECT_EQ(d.connection, "loop");
    EXPECT_EQ(d.backingFile, dir / "fs");
    EXPECT_EQ(d.description, dir / "fs" + ", label SWLABEL");
    EXPECT_FALSE(vs::DescribeDrive(dir / "fs", d)) << "a file is no drive";

    out.clear();
    ASSERT_EQ(swt::Run(Cli() + " list --json 2>/dev/null", &out), 0) << out;
    const json entry = ListEntry(LastJson(out), loop.path());
    ASSERT_TRUE(entry.is_object()) << out;
    // Every field the list had, and the new ones.
    for (const char* key : {"root", "kind", "type", "size", "parent", "backing_file", "fs_type", "label", "description",
                            "mount_points", "vendor", "model", "serial", "connection", "removable", "system",
                            "system_uses", "source"})
        EXPECT_TRUE(entry.contains(key)) << key;
    EXPECT_EQ(entry["fs_type"], "ext4");
    EXPECT_EQ(entry["label"], "SWLABEL");
    EXPECT_EQ(entry["size"], 16 * MiB);
    EXPECT_EQ(entry["removable"], false);
}

}  // namespace

namespace {

// Listing must not read a device whose reads wait on a program: a loop device over a
// file a FUSE file system serves (here the fault disk, which counts every read).
TEST(DriveDetails, ListingReadsNothingFromADeviceAUserSpaceFileSystemServes) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "data", MiB);
    std::string out;
    if (swt::Run("mkfs.ext4 -q -F -L FUSED " + dir / "data", &out) != 0) GTEST_SKIP() << "no mkfs.ext4: " << out;
    swt::FaultDisk disk(dir / "data", {{0, 4096, swt::FaultRange::ReadAlways, 0}});
    swt::LoopDevice loop(disk.file());
    disk.Arm();
    bool listed = false;
    for (const vs::DriveInfo& d : vs::ListDrives()) listed = listed || d.root == loop.path();
    vs::DriveInfo d;
    EXPECT_TRUE(vs::DescribeDrive(loop.path(), d));
    EXPECT_TRUE(listed);
    EXPECT_EQ(disk.ReadsTouching(0), 0);
}

}  // namespace
