// The passes and jobs on real volumes: loop devices over sparse files, and the FUSE
// fault disk under a loop device where the kernel's own EIO must reach the engine.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "BlockWalk.h"
#include "Checksums.h"
#include "DozizAduv.h"
#include "Fixtures.h"
#include "Operation.h"
#include "VolumeServices.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 10 * 1024;

// Every report of the current pass, for tests that check what was reported.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> all;
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        all.clear();
    }
    int CountAt(int64_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& r : all) n += r.first == index;
        return n;
    }
} g_reports;

void Record(int64_t index, int64_t bad) {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    g_reports.all.emplace_back(index, bad);
}

std::atomic<int64_t> g_lastIndex{-1};
std::atomic<int> g_doneCalls{0};
std::atomic<int64_t> g_reportsAfterDone{0};
void TrackIndex(int64_t index, int64_t) {
    if (g_doneCalls.load()) ++g_reportsAfterDone;
    g_lastIndex = index;
}
void CountDone() { ++g_doneCalls; }

// Waits until a running job has reported the given index; false if it never does.
bool WaitForIndex(int64_t index) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (g_lastIndex < index && g_doneCalls == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return g_lastIndex >= index;
}

// The expected image of a volume: its bytes with the given ranges zeroed.
std::vector<uint8_t> WithZeros(std::vector<uint8_t> bytes, const std::vector<sw::ByteRange>& ranges) {
    for (const auto& r : ranges) std::fill_n(bytes.begin() + r.offset, r.length, 0);
    return bytes;
}

TEST(Passes, CreateScanRestoreRoundTripIsByteExact) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    // 8 MiB and 5 sectors: not a whole number of blocks, so the last block is partial.
    const int64_t size = 8 * 1024 * 1024 + 5 * 512;
    swt::MakeSparseFile(dir / "source", size);
    swt::WritePattern(dir / "source", 1, 0, size);
    swt::MakeSparseFile(dir / "target", size);
    swt::LoopDevice source(dir / "source");
    swt::LoopDevice target(dir / "target");

    g_reports.Clear();
    sw::Outcome created = sw::CopyVolumeToImage(source.path(), dir / "a.img", 10, Record, kBlock, true);
    ASSERT_EQ(created.result, sw::PassResult::Completed) << created.error.message;
    const int64_t blocks = sw::PassBlockCount(size, kBlock);
    EXPECT_EQ(created.blocks, blocks);
    EXPECT_EQ(created.bytesRead, size);
    EXPECT_EQ(created.bytesWritten, size);
    EXPECT_EQ(swt::ReadFile(dir / "a.img"), swt::ReadFile(dir / "source"));
    ASSERT_EQ(static_cast<int64_t>(g_reports.all.size()), blocks);
    for (int64_t i = 0; i < blocks; ++i) ASSERT_EQ(g_reports.all[i], std::make_pair(i, int64_t{0}));

    sw::Outcome scanned = sw::ScanVolume(source.path(), nullptr, kBlock);
    EXPECT_EQ(scanned.result, sw::PassResult::Completed) << scanned.error.message;
    EXPECT_EQ(scanned.bytesRead, size);

    sw::Outcome restored = sw::CopyImageToVolume(target.path(), dir / "a.img", 10, nullptr, 1024, true);
    ASSERT_EQ(restored.result, sw::PassResult::Completed) << restored.error.message;
    EXPECT_EQ(restored.blocks, sw::PassBlockCount(size, 1024));
    EXPECT_EQ(restored.bytesWritten, size);
    EXPECT_EQ(swt::ReadDevice(target.path(), 0, size), swt::ReadFile(dir / "source"));
}

TEST(Passes, RestoreOfAnImageWithAnOddLengthKeepsTheRestOfTheLastSector) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 1024 * 1024;
    swt::MakeSparseFile(dir / "target", size);
    swt::WritePattern(dir / "target", 7, 0, size);
    swt::MakeSparseFile(dir / "odd.img", 3000);
    swt::WritePattern(dir / "odd.img", 8, 0, 3000);
    swt::LoopDevice target(dir / "target");

    sw::Outcome o = sw::CopyImageToVolume(target.path(), dir / "odd.img", 10, nullptr, 1024, true);
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(o.bytesWritten, 3000);
    std::vector<uint8_t> expected = swt::PatternBytes(7, 0, size);
    const auto image = swt::ReadFile(dir / "odd.img");
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_EQ(swt::ReadDevice(target.path(), 0, size), expected);
}

// A fault disk of 4 MiB with patterned data under a loop device.
struct FaultyVolume {
    FaultyVolume(const std::string& dirPath, std::vector<swt::FaultRange> ranges, int64_t size = 4 << 20)
        : data(dirPath + "/data") {
        swt::MakeSparseFile(data, size);
        swt::WritePattern(data, 2, 0, size);
        disk = std::make_unique<swt::FaultDisk>(data, std::move(ranges));
        loop = std::make_unique<swt::LoopDevice>(disk->file());
        disk->Arm();
    }
    ~FaultyVolume() {
        loop.reset();  // detach before the fault disk goes away
        disk.reset();
    }
    std::string data;
    std::unique_ptr<swt::FaultDisk> disk;
    std::unique_ptr<swt::LoopDevice> loop;
};

TEST(BadSectors, OnlyTheUnreadableSectorsAreZeroAndEverythingStaysAtItsOffset) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    // One bad sector inside block 5, and two bad sectors straddling blocks 200 and 201.
    const std::vector<sw::ByteRange> bad = {{5 * kBlock + 1024, 512}, {201 * kBlock - 512, 1024}};
    FaultyVolume v(dir.path(), {{bad[0].offset, bad[0].length, swt::FaultRange::ReadAlways, 0},
                                {bad[1].offset, bad[1].length, swt::FaultRange::ReadAlways, 0}});

    for (bool readBad : {true, false}) {
        SCOPED_TRACE(readBad ? "retry policy" : "skip policy");
        const std::string image = dir / (readBad ? "retry.img" : "skip.img");
        sw::Outcome o = sw::CopyVolumeToImage(v.loop->path(), image, 3, nullptr, kBlock, readBad);
        ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
        EXPECT_EQ(o.badRanges, bad);
        EXPECT_EQ(swt::ReadFile(image), WithZeros(swt::ReadFile(v.data), bad));
        // Two separate bad stretches; the skip policy counts each of the three blocks.
        EXPECT_EQ(o.badBlocks, readBad ? 2 : 3);
    }

    sw::Outcome scan = sw::ScanVolume(v.loop->path(), nullptr, kBlock);
    EXPECT_EQ(scan.result, sw::PassResult::CompletedWithBadBlocks);
    EXPECT_EQ(scan.badBlocks, 2);
    EXPECT_EQ(scan.badRanges, bad);
}

TEST(BadSectors, CountsAndRetriesFollowThePolicy) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    // Blocks 10, 11 and 12 wholly unreadable, then block 20 on its own.
    FaultyVolume v(dir.path(), {{10 * kBlock, 3 * kBlock, swt::FaultRange::ReadAlways, 0},
                                {20 * kBlock, kBlock, swt::FaultRange::ReadAlways, 0}});
    struct Case {
        const char* name;
        bool scan;
        bool readBad;
        int retries;
        int64_t bad;
        int readsOfFirstBadBlock;
    };
    const Case cases[] = {
        {"skip", false, false, 10, 4, 1},     {"retry 1", false, true, 1, 2, 1},
        {"retry 3", false, true, 3, 2, 3},    {"retry 10", false, true, 10, 2, 10},
        {"scan", true, false, 0, 2, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_reports.Clear();
        const std::string image = dir / ("img" + std::to_string(n++));
        sw::Outcome o = c.scan ? sw::ScanVolume(v.loop->path(), Record, kBlock)
                               : sw::CopyVolumeToImage(v.loop->path(), image, c.retries, Record, kBlock, c.readBad);
        EXPECT_EQ(o.badBlocks, c.bad);
        EXPECT_EQ(g_reports.CountAt(10), c.readsOfFirstBadBlock);
        // Further blocks of a bad run move on after one read.
        EXPECT_EQ(g_reports.CountAt(11), 1);
        EXPECT_EQ(g_reports.CountAt(20), c.readsOfFirstBadBlock);
        EXPECT_EQ(o.badRanges, (std::vector<sw::ByteRange>{{10 * kBlock, 3 * kBlock}, {20 * kBlock, kBlock}}));
        // The bad count a report carries never falls and ends at the outcome's count.
        int64_t last = 0;
        for (auto& r : g_reports.all) {
            ASSERT_GE(r.second, last);
            last = r.second;
        }
        EXPECT_EQ(last, c.bad);
    }
}

TEST(BadSectors, AFlakyBlockThatReadsOnTheThirdAttemptIsKeptWhole) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    // The chunk read that first meets the block spends one attempt of the disk; the
    // block's own reads are the 2nd, 3rd and 4th: the 4th succeeds.
    FaultyVolume v(dir.path(), {{5 * kBlock, 512, swt::FaultRange::ReadFlaky, 4}});
    g_reports.Clear();
    sw::Outcome o = sw::CopyVolumeToImage(v.loop->path(), dir / "a.img", 10, Record, kBlock, true);
    EXPECT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks);
    EXPECT_EQ(o.badBlocks, 1);
    EXPECT_TRUE(o.badRanges.empty());
    EXPECT_EQ(g_reports.CountAt(5), 3);
    EXPECT_EQ(swt::ReadFile(dir / "a.img"), swt::ReadFile(v.data));
}

TEST(Failures, PassesRefuseOrFailBeforeWritingAnything) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "source", 1 << 20);
    swt::WritePattern(dir / "source", 3, 0, 1 << 20);
    swt::LoopDevice source(dir / "source");

    // An existing image, or the unfinished one of an earlier run, is never replaced, and
    // the volume is not read.
    for (const std::string& existing : {dir / "exists.img", dir / "earlier.img.partial"}) {
        SCOPED_TRACE(existing);
        swt::WriteRange(existing, 0, {1, 2, 3});
        const std::string image = existing.substr(0, existing.find(".partial"));
        sw::Outcome o = sw::CopyVolumeToImage(source.path(), image, 10, Record, kBlock, true);
        EXPECT_EQ(o.result, sw::PassResult::Refused);
        EXPECT_EQ(o.rule, sw::Rule::ImageExists);
        EXPECT_NE(o.error.message.find(existing), std::string::npos) << o.error.message;
        EXPECT_EQ(swt::ReadFile(existing), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(o.bytesRead, 0);
        EXPECT_TRUE(o.partialImage.empty());
    }

    // An image inside the volume it is made of is refused.
    swt::MakeSparseFile(dir / "fs", 16 << 20);
    swt::LoopDevice fsDevice(dir / "fs");
    swt::MountedExt4 mounted(fsDevice.path());
    sw::Outcome o = sw::CopyVolumeToImage(fsDevice.path(), mounted.path() + "/self.img", 10, nullptr, kBlock, true);
    EXPECT_EQ(o.result, sw::PassResult::Refused);
    EXPECT_EQ(o.rule, sw::Rule::ImageInsideVolume);
    EXPECT_FALSE(vs::PathExists(mounted.path() + "/self.img"));
    EXPECT_FALSE(vs::PathExists(mounted.path() + "/self.img.partial"));

    // A volume that cannot be opened names itself and the system's reason; no image is made.
    for (const std::string& missing : {std::string("/dev/sw-no-such-volume"), dir / "no-such-file"}) {
        o = sw::CopyVolumeToImage(missing, dir / "never.img", 10, nullptr, kBlock, true);
        EXPECT_EQ(o.result, sw::PassResult::Failed);
        EXPECT_EQ(o.step, sw::Step::OpenVolume);
        EXPECT_EQ(o.error.cause, vs::SysError::Cause::NotFound);
        EXPECT_NE(o.error.message.find(missing), std::string::npos) << o.error.message;
        EXPECT_NE(o.error.message.find("No such file or directory"), std::string::npos) << o.error.message;
        EXPECT_FALSE(vs::PathExists(dir / "never.img"));
        EXPECT_FALSE(vs::PathExists(dir / "never.img.partial"));
        o = sw::ScanVolume(missing, nullptr, kBlock);
        EXPECT_EQ(o.step, sw::Step::OpenVolume);
    }

    // A volume of no whole KiB (no medium) is refused, not an empty success.
    swt::MakeSparseFile(dir / "empty", 0);
    o = sw::ScanVolume(dir / "empty", nullptr, kBlock);
    EXPECT_EQ(o.result, sw::PassResult::Refused);
    EXPECT_EQ(o.rule, sw::Rule::VolumeTooSmall);
}

TEST(Failures, RunningOutOfSpaceMidCreateKeepsWhatWasWrittenUnderTheTemporaryName) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "source", 8 << 20);
    swt::WritePattern(dir / "source", 4, 0, 8 << 20);
    swt::LoopDevice source(dir / "source");
    swt::TmpfsMount small(2 << 20);
    const std::string image = small.path() + "/a.img";

    sw::Outcome o = sw::CopyVolumeToImage(source.path(), image, 10, nullptr, kBlock, true);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.step, sw::Step::WriteImage);
    EXPECT_EQ(o.error.cause, vs::SysError::Cause::NoSpace);
    EXPECT_NE(o.error.message.find("No space left on device"), std::string::npos) << o.error.message;
    // The chosen name never holds an unfinished image; the temporary one holds exactly
    // the bytes the outcome counts, and they are the volume's.
    EXPECT_FALSE(vs::PathExists(image));
    ASSERT_EQ(o.partialImage, image + ".partial");
    EXPECT_GT(o.bytesWritten, 0);
    EXPECT_LT(o.bytesWritten, 8 << 20);
    EXPECT_EQ(o.failedAt, o.bytesWritten);
    EXPECT_EQ(swt::FileSize(o.partialImage), o.bytesWritten);
    EXPECT_EQ(swt::ReadFile(o.partialImage), swt::PatternBytes(4, 0, static_cast<size_t>(o.bytesWritten)));
}

// A sector that takes no write ends the restore there, whether the image holds data at
// it or a long zero stretch (which the device is asked to zero; the fault disk fails
// that, so the zeros are written and the failing sector found as for data). The sector
// lies in the middle of the first 4 MiB chunk: the request for the whole chunk changed
// bytes past it, which the outcome owns up to, and the next chunk is never written.
TEST(Failures, AWriteErrorOnTheTargetEndsTheRestoreAtTheExactSector) {
    SW_REQUIRE_FUSE();
    const int64_t size = 8 << 20;
    const int64_t badAt = (2 << 20) + 3 * 512;
    for (bool zeros : {false, true}) {
        SCOPED_TRACE(zeros ? "in a zero stretch" : "in data");
        swt::TempDir dir;
        FaultyVolume v(dir.path(), {{badAt, 512, swt::FaultRange::WriteFails, 0}}, size);
        const auto before = swt::ReadFile(v.data);
        swt::MakeSparseFile(dir / "a.img", size);
        swt::WritePattern(dir / "a.img", 9, 0, zeros ? 1 << 20 : size);
        const auto image = swt::ReadFile(dir / "a.img");
        sw::Outcome o = sw::CopyImageToVolume(v.loop->path(), dir / "a.img", 10, nullptr, 1024, true);
        EXPECT_EQ(o.result, sw::PassResult::Failed);
        EXPECT_EQ(o.step, sw::Step::WriteVolume);
        EXPECT_EQ(o.error.cause, vs::SysError::Cause::Medium);
        EXPECT_EQ(o.failedAt, badAt);
        EXPECT_EQ(o.bytesWritten, badAt);
        EXPECT_EQ(o.failedBlock, badAt / 1024);
        // Everything before the failing sector holds the image; the sector itself does not.
        const auto after = swt::ReadFile(v.data);
        EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + badAt),
                  std::vector<uint8_t>(image.begin(), image.begin() + badAt));
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + badAt, after.begin() + badAt + 512),
                  std::vector<uint8_t>(before.begin() + badAt, before.begin() + badAt + 512));
        // Past changedTo nothing was touched: the rest of the chunk may have been, the
        // next chunk was not.
        ASSERT_GE(o.changedTo, badAt + 512);
        ASSERT_LE(o.changedTo, int64_t{4 << 20});
        EXPECT_TRUE(std::equal(after.begin() + o.changedTo, after.end(), before.begin() + o.changedTo));
        const std::string text = sw::Describe(sw::Kind::Restore, o).Text();
        EXPECT_NE(text.find("up to byte " + std::to_string(badAt)), std::string::npos) << text;
        EXPECT_NE(text.find("up to byte " + std::to_string(o.changedTo)), std::string::npos) << text;
    }
}

// An image on a failing disk: the restore writes every block before the unreadable one
// and nothing from it on (never invented bytes), and names the block.
TEST(Failures, AnUnreadableStretchOfTheImageEndsTheRestoreBeforeIt) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 4 << 20;
    const int64_t badAt = (1 << 20) + 3 * 512;
    swt::MakeSparseFile(dir / "image-data", size);
    swt::WritePattern(dir / "image-data", 9, 0, size);
    swt::FaultDisk image(dir / "image-data", {{badAt, 512, swt::FaultRange::ReadAlways, 0}});
    image.Arm();
    swt::MakeSparseFile(dir / "target", size);
    swt::WritePattern(dir / "target", 5, 0, size);
    swt::LoopDevice target(dir / "target");
    for (bool readBad : {true, false}) {
        SCOPED_TRACE(readBad ? "retry policy" : "skip policy");
        sw::Outcome o = sw::CopyImageToVolume(target.path(), image.file(), 2, nullptr, 1024, readBad);
        EXPECT_EQ(o.result, sw::PassResult::Failed);
        EXPECT_EQ(o.step, sw::Step::ReadImage);
        EXPECT_EQ(o.error.cause, vs::SysError::Cause::Medium) << o.error.message;
        EXPECT_EQ(o.failedBlock, badAt / 1024);
        EXPECT_EQ(o.bytesWritten, badAt / 1024 * 1024);
        const auto after = swt::ReadFile(target.path());
        const int64_t kept = badAt / 1024 * 1024;
        EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + kept), swt::PatternBytes(9, 0, kept));
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + kept, after.end()), swt::PatternBytes(5, kept, size - kept));
    }
}

TEST(Restore, RefusesUnsafeTargetsBeforeWritingAnything) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "small", 1 << 20);
    swt::WritePattern(dir / "small", 5, 0, 1 << 20);
    swt::LoopDevice small(dir / "small");
    const auto before = swt::ReadFile(dir / "small");

    // Too small: the image's bytes beyond the target's end are not all zero.
    swt::MakeSparseFile(dir / "big.img", 2 << 20);
    swt::WriteRange(dir / "big.img", (2 << 20) - 1, {1});
    // A loop device over the image file holds the image itself.
    swt::MakeSparseFile(dir / "self.img", 1 << 20);
    swt::LoopDevice self(dir / "self.img");
    // A mounted target.
    swt::MakeSparseFile(dir / "fs", 16 << 20);
    swt::LoopDevice fsDevice(dir / "fs");
    swt::MountedExt4 mounted(fsDevice.path());
    swt::MakeSparseFile(dir / "tiny.img", 4096);

    struct Case {
        std::string target, image, reasonWord;
    } cases[] = {
        {small.path(), dir / "big.img", "smaller"},
        {self.path(), dir / "self.img", "holds"},
        {fsDevice.path(), dir / "tiny.img", "mounted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " <- " + c.image);
        sw::Outcome o = sw::CopyImageToVolume(c.target, c.image, 10, Record, 1024, true);
        EXPECT_EQ(o.result, sw::PassResult::Refused);
        EXPECT_NE(o.error.message.find(c.reasonWord), std::string::npos) << o.error.message;
        EXPECT_EQ(o.bytesWritten, 0);
    }
    EXPECT_EQ(swt::ReadFile(dir / "small"), before);

    // An image padded with zeros beyond the target's end restores without the padding.
    swt::MakeSparseFile(dir / "padded.img", 2 << 20);
    swt::WritePattern(dir / "padded.img", 6, 0, 1 << 20);
    sw::Outcome o = sw::CopyImageToVolume(small.path(), dir / "padded.img", 10, nullptr, 1024, true);
    EXPECT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(o.bytesWritten, 1 << 20);
    EXPECT_EQ(swt::ReadDevice(small.path(), 0, 1 << 20), swt::PatternBytes(6, 0, 1 << 20));
}

// A 16 MiB file holding two 4 MiB partitions, under a loop device that shows them.
struct PartitionedLoop {
    explicit PartitionedLoop(const std::string& file) {
        swt::MakeSparseFile(file, 16 << 20);
        if (swt::Run("printf 'start=2048,size=8192\nstart=10240,size=8192\n' | sfdisk -q " + file) != 0)
            throw std::runtime_error("sfdisk failed on " + file);
        std::string out;
        if (swt::Run("losetup --find --show --partscan " + file, &out) != 0)
            throw std::runtime_error("losetup --partscan failed: " + out);
        disk = out.substr(0, out.find('\n'));
        // Kernels without the partition-table parsers get them through partx.
        for (int i = 0; i < 50 && !(vs::PathExists(Part(1)) && vs::PathExists(Part(2))); ++i)
            std::this_thread::sleep_for(10ms);
        if (!vs::PathExists(Part(2))) swt::Run("partx -a " + disk);
    }
    ~PartitionedLoop() { swt::Run("losetup -d " + disk); }
    std::string Part(int n) const { return disk + "p" + std::to_string(n); }
    std::string disk;
};

TEST(Restore, NeverWritesAVolumeInUseByAnotherName) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "fsfile", 16 << 20);
    swt::LoopDevice overFile(dir / "fsfile");
    swt::MountedExt4 mounted(overFile.path());
    const auto fsBefore = swt::ReadFile(dir / "fsfile");
    PartitionedLoop parts(dir / "parted");
    ASSERT_TRUE(vs::PathExists(parts.Part(2))) << "the kernel showed no partitions of " << parts.disk;
    swt::WritePattern(dir / "parted", 40, 0, 16 << 20);
    swt::Run("blockdev --flushbufs " + parts.disk);
    swt::MakeSparseFile(dir / "small.img", 1 << 20);
    swt::WritePattern(dir / "small.img", 41, 0, 1 << 20);

    struct Case {
        const char* name;
        std::string target, image;
        sw::Rule rule;
        std::vector<std::string> named;
    } cases[] = {
        {"the file behind a mounted loop device", dir / "fsfile", dir / "small.img", sw::Rule::TargetMounted,
         {overFile.path(), mounted.path()}},
        {"a whole disk onto its own partition", parts.Part(1), parts.disk, sw::Rule::TargetHoldsImage, {}},
        {"a partition onto its whole disk", parts.disk, parts.Part(2), sw::Rule::TargetHoldsImage, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sw::Outcome o = sw::CopyImageToVolume(c.target, c.image, 10, nullptr, 1024, true);
        EXPECT_EQ(o.result, sw::PassResult::Refused) << o.error.message;
        EXPECT_EQ(o.rule, c.rule) << o.error.message;
        for (const std::string& word : c.named) EXPECT_NE(o.error.message.find(word), std::string::npos) << o.error.message;
        EXPECT_EQ(o.bytesWritten, 0);
    }
    EXPECT_EQ(swt::ReadFile(dir / "fsfile"), fsBefore);
    EXPECT_EQ(swt::ReadFile(dir / "parted"), swt::PatternBytes(40, 0, 16 << 20));

    // Two partitions of one disk share no bytes: one restores onto the other.
    sw::Outcome o = sw::CopyImageToVolume(parts.Part(2), parts.Part(1), 10, nullptr, 1024, true);
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(swt::ReadDevice(parts.Part(2), 0, 4 << 20), swt::PatternBytes(40, 1 << 20, 4 << 20));
}

// The drive list: each disk followed by its partitions, loop devices named as such with
// their backing file, and the order stable from one listing to the next.
TEST(Drives, DisksComeBeforeTheirPartitionsInAStableOrder) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PartitionedLoop parts(dir / "parted");
    ASSERT_TRUE(vs::PathExists(parts.Part(2))) << "the kernel showed no partitions of " << parts.disk;
    const std::vector<vs::DriveInfo> drives = vs::ListDrives();
    std::vector<std::string> roots;
    for (const auto& d : drives) roots.push_back(d.root);
    const auto at = std::find(roots.begin(), roots.end(), parts.disk);
    ASSERT_NE(at, roots.end());
    ASSERT_LT(at + 2, roots.end());
    EXPECT_EQ(*(at + 1), parts.Part(1));
    EXPECT_EQ(*(at + 2), parts.Part(2));
    const vs::DriveInfo& disk = drives[at - roots.begin()];
    EXPECT_EQ(disk.kind, "loop");
    EXPECT_EQ(disk.backingFile, dir / "parted");
    EXPECT_EQ(drives[at - roots.begin() + 1].kind, "partition");
    EXPECT_EQ(drives[at - roots.begin() + 1].parent, parts.disk);
    // Whole disks in natural order: loop2 before loop10.
    std::vector<std::string> disks;
    for (const auto& d : drives)
        if (d.parent.empty()) disks.push_back(d.root);
    for (size_t i = 1; i < disks.size(); ++i) {
        const auto number = [](const std::string& r) {
            const size_t k = r.find_first_of("0123456789");
            return k == std::string::npos ? -1 : std::stoi(r.substr(k));
        };
        if (disks[i].rfind("/dev/loop", 0) == 0 && disks[i - 1].rfind("/dev/loop", 0) == 0) {
            EXPECT_LT(number(disks[i - 1]), number(disks[i])) << disks[i - 1] << " before " << disks[i];
        }
    }
    // Tests running beside this one attach and detach loop devices meanwhile: the drives
    // present in both listings keep their order.
    std::vector<std::string> again;
    for (const auto& d : vs::ListDrives()) again.push_back(d.root);
    const auto inBoth = [](const std::vector<std::string>& list, const std::vector<std::string>& other) {
        std::vector<std::string> kept;
        for (const std::string& r : list)
            if (std::find(other.begin(), other.end(), r) != other.end()) kept.push_back(r);
        return kept;
    };
    const std::vector<std::string> stable = inBoth(again, roots);
    EXPECT_EQ(stable, inBoth(roots, again));
    EXPECT_NE(std::find(stable.begin(), stable.end(), parts.Part(2)), stable.end());
}

TEST(Restore, TwoRunsNeverWriteOneFileAtOnce) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 64 << 20;
    swt::MakeSparseFile(dir / "target", size);
    swt::MakeSparseFile(dir / "first.img", size);
    swt::WritePattern(dir / "first.img", 50, 0, size);
    swt::MakeSparseFile(dir / "second.img", size);
    swt::WritePattern(dir / "second.img", 51, 0, size);

    g_lastIndex = -1;
    g_doneCalls = 0;
    sw::TWriteImage first;
    first.Drive = dir / "target";
    first.ImageFile = dir / "first.img";
    first.OnProgress = TrackIndex;
    first.OnDone = CountDone;
    first.Resume();
    ASSERT_TRUE(WaitForIndex(10)) << "the first restore reported no progress";
    first.Suspend();
    // While the first holds the file, a second restore into it, or a create that would
    // read it, is refused as in use.
    sw::Outcome second = sw::CopyImageToVolume(dir / "target", dir / "second.img", 10, nullptr, 1024, true);
    EXPECT_EQ(second.result, sw::PassResult::Refused);
    EXPECT_EQ(second.error.cause, vs::SysError::Cause::InUse) << second.error.message;
    sw::Outcome reader = sw::CopyVolumeToImage(dir / "target", dir / "copy.img", 10, nullptr, kBlock, true);
    EXPECT_EQ(reader.result, sw::PassResult::Refused) << reader.error.message;
    first.Resume();
    first.WaitFor();
    ASSERT_EQ(first.Result.result, sw::PassResult::Completed) << first.Result.error.message;
    EXPECT_EQ(swt::ReadFile(dir / "target"), swt::PatternBytes(50, 0, size));
}

// Kills the process whose command line names the mount point (the fault disk's daemon).
bool KillServer(const std::string& mountPoint) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<uint8_t> raw = swt::ReadRange(e.path().string() + "/cmdline", 0, 4096);
        std::string cmdline(raw.begin(), raw.end());
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("sw_faultdisk") == std::string::npos || cmdline.find(mountPoint) == std::string::npos)
            continue;
        return ::kill(std::stoi(pid), SIGKILL) == 0;
    }
    return false;
}

TEST(Failures, ASourceThatDisappearsFailsInsteadOfBecomingABadRange) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 64 << 20;
    swt::MakeSparseFile(dir / "data", size);
    swt::WritePattern(dir / "data", 60, 0, size);
    swt::FaultDisk disk(dir / "data", {});
    const std::string volume = disk.file();  // the FUSE file itself stands as the volume
    const std::string mountPoint = volume.substr(0, volume.rfind('/'));

    // The job holds at its 100th block (its report waits) while the daemon behind the
    // file system goes away, as a crashed one or a dropped network volume does.
    static std::atomic<int> stage{0};  // 1: the job holds; 2: it may go on
    stage = 0;
    sw::TCreateImage job;
    job.Drive = volume;
    job.ImageFile = dir / "a.img";
    job.OnProgress = [](int64_t index, int64_t) {
        if (index != 100) return;
        stage = 1;
        while (stage != 2) std::this_thread::sleep_for(1ms);
    };
    job.Resume();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (stage != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stage, 1) << "the create never reached its 100th block";
    const bool killed = KillServer(mountPoint);
    std::this_thread::sleep_for(200ms);
    stage = 2;
    job.WaitFor();
    ASSERT_TRUE(killed) << "no fault disk process serves " << mountPoint;
    EXPECT_EQ(job.Result.result, sw::PassResult::Failed);
    EXPECT_EQ(job.Result.step, sw::Step::ReadVolume);
    EXPECT_EQ(job.Result.error.cause, vs::SysError::Cause::DeviceGone) << job.Result.error.message;
    EXPECT_TRUE(job.Result.badRanges.empty());
    EXPECT_FALSE(vs::PathExists(dir / "a.img"));
    EXPECT_EQ(job.Result.partialImage, dir / "a.img.partial");
}

TEST(BadSectors, AFileStandingAsAVolumeIsSalvagedSectorBySector) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 4 << 20;
    swt::MakeSparseFile(dir / "data", size);
    swt::WritePattern(dir / "data", 61, 0, size);
    std::vector<sw::ByteRange> bad;
    std::vector<swt::FaultRange> faults;
    for (int i = 0; i < 20; ++i) {
        const int64_t at = (i * 47 + 13) * int64_t{4096} + (i % 8) * 512;  // one sector inside a page
        bad.push_back({at, 512});
        faults.push_back({at, 512, swt::FaultRange::ReadAlways, 0});
    }
    swt::FaultDisk disk(dir / "data", faults);
    disk.Arm();
    for (bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "scan" : "create");
        sw::Outcome o = scan ? sw::ScanVolume(disk.file(), nullptr, kBlock)
                             : sw::CopyVolumeToImage(disk.file(), dir / "a.img", 1, nullptr, kBlock, true);
        ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
        EXPECT_EQ(o.badRanges, bad);
        EXPECT_EQ(o.bytesRead, size - 20 * 512);
        if (!scan) {
            EXPECT_EQ(swt::ReadFile(dir / "a.img"), WithZeros(swt::ReadFile(dir / "data"), bad));
        }
    }
}

TEST(LargeVolumes, SizesAndOffsetsPastFourGibibytesStayExact) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 5LL << 30;
    const int64_t badAt = (9LL << 29) + 4096;  // 4.5 GiB and a page
    FaultyVolume v(dir.path(), {{badAt, 512, swt::FaultRange::ReadAlways, 0}}, size);
    swt::WritePattern(v.data, 11, size - 4096, 4096);
    EXPECT_EQ(vs::VolumeSize(v.loop->path()), size);
    EXPECT_EQ(sw::ImageFileSize(v.data), size);

    sw::Outcome scan = sw::ScanVolume(v.loop->path(), nullptr, kBlock);
    EXPECT_EQ(scan.blocks, sw::PassBlockCount(size, kBlock));
    EXPECT_EQ(scan.badBlocks, 1);
    EXPECT_EQ(scan.badRanges, (std::vector<sw::ByteRange>{{badAt, 512}}));
    EXPECT_EQ(scan.bytesRead, size - 512);

    // A 5 GiB image restores whole: its last bytes reach the volume's last bytes.
    swt::MakeSparseFile(dir / "target", size);
    swt::LoopDevice target(dir / "target");
    sw::Outcome restored = sw::CopyImageToVolume(target.path(), v.data, 10, nullptr, 1024, true);
    ASSERT_EQ(restored.result, sw::PassResult::Completed) << restored.error.message;
    EXPECT_EQ(restored.bytesWritten, size);
    EXPECT_EQ(swt::ReadDevice(target.path(), size - 4096, 4096), swt::PatternBytes(11, size - 4096, 4096));
}

TEST(Jobs, PauseFreezesTheBlockIndexAndResumeMovesItOn) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 256LL << 20;
    swt::MakeSparseFile(dir / "source", size);
    swt::WritePattern(dir / "source", 12, 0, 1 << 20);
    swt::LoopDevice source(dir / "source");

    g_lastIndex = -1;
    g_doneCalls = 0;
    g_reportsAfterDone = 0;
    sw::TCreateImage job;
    job.Drive = source.path();
    job.ImageFile = dir / "a.img";
    job.BlockSize = 10;
    job.OnProgress = TrackIndex;
    job.OnDone = CountDone;
    job.Resume();
    ASSERT_TRUE(WaitForIndex(100)) << "the job reported no progress";
    job.Suspend();
    std::this_thread::sleep_for(100ms);
    const int64_t frozen = g_lastIndex;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_lastIndex, frozen);
    EXPECT_FALSE(job.Finished());
    job.Resume();
    job.WaitFor();
    EXPECT_EQ(g_doneCalls, 1);
    EXPECT_EQ(g_reportsAfterDone, 0);
    EXPECT_EQ(job.BlockSize, kBlock);
    EXPECT_EQ(job.Result.result, sw::PassResult::Completed) << job.Result.error.message;
    EXPECT_EQ(g_lastIndex, sw::PassBlockCount(size, kBlock) - 1);
    EXPECT_EQ(swt::FileSize(dir / "a.img"), size);
    EXPECT_FALSE(vs::PathExists(dir / "a.img.partial"));
}

TEST(Jobs, CancelStopsAtABlockBoundaryAndKeepsWhatWasWrittenUnderTheTemporaryName) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 256LL << 20;
    swt::MakeSparseFile(dir / "source", size);
    swt::WritePattern(dir / "source", 13, 0, size);
    swt::LoopDevice source(dir / "source");

    g_lastIndex = -1;
    g_doneCalls = 0;
    sw::TCreateImage job;
    job.Drive = source.path();
    job.ImageFile = dir / "a.img";
    job.OnProgress = TrackIndex;
    job.OnDone = CountDone;
    job.Resume();
    ASSERT_TRUE(WaitForIndex(100)) << "the job reported no progress";
    job.Suspend();  // a paused job must still be cancellable
    job.Cancel();
    job.WaitFor();
    EXPECT_EQ(g_doneCalls, 1);
    EXPECT_EQ(job.Result.result, sw::PassResult::Cancelled);
    EXPECT_FALSE(vs::PathExists(dir / "a.img")) << "a cancelled image took the finished name";
    ASSERT_EQ(job.Result.partialImage, dir / "a.img.partial");
    const int64_t written = swt::FileSize(job.Result.partialImage);
    EXPECT_EQ(written, job.Result.bytesWritten);
    EXPECT_EQ(written, (g_lastIndex + 1) * kBlock);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, size);
    EXPECT_EQ(swt::ReadFile(job.Result.partialImage), swt::PatternBytes(13, 0, static_cast<size_t>(written)));
}

// One walk, several targets: each chunk is read once and written to every target; the
// target that fails stops alone at its exact sector, the others get every byte, and the
// pass tells the failure.
TEST(Walk, EachTargetFailsAloneAndTheOthersGetEveryByte) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 12 << 20;
    const int64_t badAt = (5 << 20) + 3 * 512;
    swt::MakeSparseFile(dir / "source", size);
    swt::WritePattern(dir / "source", 21, 0, size);
    swt::LoopDevice source(dir / "source");
    swt::MakeSparseFile(dir / "a", size);
    swt::MakeSparseFile(dir / "c", size);
    swt::LoopDevice a(dir / "a"), c(dir / "c");
    FaultyVolume b(dir.path(), {{badAt, 512, swt::FaultRange::WriteFails, 0}}, size);
    vs::Handle in, ta, tb, tc;
    ASSERT_FALSE(vs::OpenVolumeForRead(source.path(), in));
    ASSERT_FALSE(vs::OpenVolumeForWrite(a.path(), ta));
    ASSERT_FALSE(vs::OpenVolumeForWrite(b.loop->path(), tb));
    ASSERT_FALSE(vs::OpenVolumeForWrite(c.path(), tc));
    sw::PassChecksums sums;
    sums.xxh = true;
    sw::PassIo io;
    io.source = &in;
    io.sourceBytes = size;
    io.sums = &sums;
    io.targets = {{&ta, nullptr, sw::Step::WriteVolume, sw::Step::FlushVolume},
                  {&tb, nullptr, sw::Step::WriteVolume, sw::Step::FlushVolume},
                  {&tc, nullptr, sw::Step::WriteVolume, sw::Step::FlushVolume}};
    sw::Outcome o;
    sw::RunPass(io, kBlock, sw::BadBlockPolicy{}, nullptr, nullptr, o);
    ta.Close();
    tb.Close();
    tc.Close();

    const std::vector<uint8_t> bytes = swt::ReadFile(dir / "source");
    ASSERT_EQ(o.targets.size(), 3u);
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(o.targets[i].result, sw::PassResult::Completed) << i << ": " << o.targets[i].error.message;
        EXPECT_EQ(o.targets[i].bytesWritten, size);
    }
    EXPECT_EQ(swt::ReadFile(dir / "a"), bytes);
    EXPECT_EQ(swt::ReadFile(dir / "c"), bytes);
    const sw::TargetOutcome& failed = o.targets[1];
    EXPECT_EQ(failed.result, sw::PassResult::Failed);
    EXPECT_EQ(failed.step, sw::Step::WriteVolume);
    EXPECT_EQ(failed.failedAt, badAt);
    EXPECT_EQ(failed.bytesWritten, badAt);
    const std::vector<uint8_t> onB = swt::ReadFile(b.data);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + badAt, onB.begin()));
    // The pass read everything once and tells the target that failed.
    EXPECT_EQ(o.bytesRead, size);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.failedAt, badAt);
    sw::Xxh128 whole;
    whole.Update(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(sums.xxh128, whole.Hex());
}

// A walk over byte ranges reads those bytes only, writes them at their own offsets, and
// counts blocks and reports progress over the ranges' bytes.
TEST(Walk, ReadsOnlyItsRangesAndCountsTheirBlocks) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 8 << 20;
    const std::string log = dir / "reads.log";
    swt::MakeSparseFile(dir / "data", size);
    swt::WritePattern(dir / "data", 23, 0, size);
    swt::FaultDiskOptions options;
    options.logFile = log;
    swt::FaultDisk disk(dir / "data", {}, options);
    swt::LoopDevice source(disk.file());
    swt::MakeSparseFile(dir / "target", size);
    swt::LoopDevice target(dir / "target");
    disk.Arm();
    vs::Handle in, out;
    ASSERT_FALSE(vs::OpenVolumeForRead(source.path(), in));
    ASSERT_FALSE(vs::OpenVolumeForWrite(target.path(), out));
    // The first range is widened to whole 4 KiB; the second is taken as it is.
    const std::vector<sw::ByteRange> ranges = {{(1 << 20) + 100, 64 << 10}, {5 << 20, 1 << 20}};
    const std::vector<sw::ByteRange> walked = {{1 << 20, (64 << 10) + 4096}, {5 << 20, 1 << 20}};
    sw::PassIo io;
    io.source = &in;
    io.sourceBytes = size;
    io.ranges = ranges;
    io.targets = {{&out, nullptr, sw::Step::WriteVolume, sw::Step::FlushVolume}};
    static std::vector<int64_t> reported;
    reported.clear();
    sw::Outcome o;
    sw::RunPass(io, kBlock, sw::BadBlockPolicy{}, [](int64_t index, int64_t) { reported.push_back(index); }, nullptr, o);
    out.Close();
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;

    EXPECT_EQ(sw::PassRanges(ranges, size, 4096), walked);
    int64_t blocks = 0, bytes = 0;
    for (const auto& r : walked) {
        blocks += sw::PassBlockCount(r.length, kBlock);
        bytes += r.length;
    }
    EXPECT_EQ(o.bytesRead, bytes);
    EXPECT_EQ(o.bytesWritten, bytes);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), blocks - 1);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    // The target holds the ranges' bytes at their offsets and nothing else.
    std::vector<uint8_t> expected(static_cast<size_t>(size), 0);
    for (const auto& r : walked) {
        const auto part = swt::PatternBytes(23, r.offset, static_cast<size_t>(r.length));
        std::copy(part.begin(), part.end(), expected.begin() + r.offset);
    }
    EXPECT_EQ(swt::ReadFile(dir / "target"), expected);
    disk.Counters();
    const auto reads = swt::ReadFaultLog(log);
    ASSERT_FALSE(reads.empty());
    for (const auto& r : reads) {
        const bool inside = std::any_of(walked.begin(), walked.end(), [&](const sw::ByteRange& w) {
            return r.offset >= w.offset && r.offset + r.length <= w.offset + w.length;
        });
        EXPECT_TRUE(inside) << "a read at " << r.offset << "+" << r.length << " outside the ranges";
    }
}

// A restore onto three drives at once, the middle one failing a write half-way: it ends
// failed at the exact byte, the other two complete and read back equal, and the restore
// says the worst. The same drive named twice, or by a link, is refused before anything is
// written.
TEST(Restore, OntoSeveralDrivesEachEndsAlone) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 8 << 20;
    const int64_t badAt = (3 << 20) + 512;
    swt::MakeSparseFile(dir / "a.img", size);
    swt::WritePattern(dir / "a.img", 41, 0, size);
    swt::MakeSparseFile(dir / "x", size);
    swt::MakeSparseFile(dir / "z", size);
    swt::LoopDevice x(dir / "x"), z(dir / "z");
    FaultyVolume y(dir.path(), {{badAt, 512, swt::FaultRange::WriteFails, 0}}, size);
    sw::PassOptions options;
    options.verify = true;
    const sw::Outcome o = sw::CopyImageToVolumes({x.path(), y.loop->path(), z.path()}, dir / "a.img", 10, nullptr,
                                                 1024, true, nullptr, options);
    const std::vector<uint8_t> image = swt::ReadFile(dir / "a.img");
    ASSERT_EQ(o.targets.size(), 3u);
    for (size_t i : {0u, 2u}) {
        SCOPED_TRACE(o.targets[i].volume);
        EXPECT_EQ(o.targets[i].result, sw::PassResult::Completed) << o.targets[i].error.message;
        EXPECT_TRUE(o.targets[i].verified);
        EXPECT_EQ(o.targets[i].bytesWritten, size);
        EXPECT_EQ(o.targets[i].xxh128.size(), 32u);
    }
    EXPECT_EQ(o.targets[0].volume, x.path());
    EXPECT_EQ(swt::ReadFile(dir / "x"), image);
    EXPECT_EQ(swt::ReadFile(dir / "z"), image);
    const sw::TargetOutcome& failed = o.targets[1];
    EXPECT_EQ(failed.volume, y.loop->path());
    EXPECT_EQ(failed.result, sw::PassResult::Failed);
    EXPECT_EQ(failed.failedAt, badAt);
    EXPECT_EQ(failed.bytesWritten, badAt);
    EXPECT_FALSE(failed.verified);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.failedAt, badAt);
    EXPECT_FALSE(o.verified);

    // Drives of two sizes: the smaller takes the image up to its end where only zeros lie
    // beyond, and fails where the image holds data there; the larger takes all of it.
    for (const bool dataBeyond : {false, true}) {
        SCOPED_TRACE(dataBeyond ? "data beyond the small drive's end" : "zeros beyond it");
        swt::TempDir d2;
        swt::MakeSparseFile(d2 / "b.img", 8 << 20);
        swt::WritePattern(d2 / "b.img", 43, 0, dataBeyond ? (5 << 20) : (4 << 20));
        swt::MakeSparseFile(d2 / "small", 4 << 20);
        swt::MakeSparseFile(d2 / "large", 8 << 20);
        swt::WritePattern(d2 / "small", 44, 0, 4 << 20);
        swt::WritePattern(d2 / "large", 45, 0, 8 << 20);
        swt::LoopDevice small(d2 / "small"), large(d2 / "large");
        const sw::Outcome sized = sw::CopyImageToVolumes({small.path(), large.path()}, d2 / "b.img", 10, nullptr, 1024,
                                                         true, nullptr, options);
        if (dataBeyond) {
            // A raw image with data beyond a target's end is refused before anything is written.
            EXPECT_EQ(sized.result, sw::PassResult::Refused);
            EXPECT_EQ(sized.rule, sw::Rule::TargetTooSmall);
            EXPECT_EQ(swt::ReadFile(d2 / "large"), swt::PatternBytes(45, 0, 8 << 20));
            continue;
        }
        ASSERT_EQ(sized.result, sw::PassResult::Completed) << sw::StepName(sized.step) << ": " << sized.error.message;
        const std::vector<uint8_t> b = swt::ReadFile(d2 / "b.img");
        EXPECT_EQ(swt::ReadFile(d2 / "small"), std::vector<uint8_t>(b.begin(), b.begin() + (4 << 20)));
        EXPECT_EQ(swt::ReadFile(d2 / "large"), b);
        EXPECT_EQ(sized.targets[0].bytesWritten, 4 << 20);
        EXPECT_EQ(sized.targets[1].bytesWritten, 8 << 20);
    }

    // One drive twice, by its name and through a link: nothing is written to it.
    swt::MakeSparseFile(dir / "w", size);
    swt::LoopDevice w(dir / "w");
    std::filesystem::create_symlink(w.path(), dir / "link");
    for (const std::string& again : {w.path(), dir / "link"}) {
        const sw::Outcome twice = sw::CopyImageToVolumes({w.path(), again}, dir / "a.img", 10, nullptr, 1024, true);
        EXPECT_EQ(twice.result, sw::PassResult::Refused);
        EXPECT_EQ(twice.rule, sw::Rule::TargetInUse);
        EXPECT_NE(twice.error.message.find(again), std::string::npos) << twice.error.message;
        EXPECT_EQ(swt::ReadFile(dir / "w"), std::vector<uint8_t>(static_cast<size_t>(size), 0));
        const sw::Prepared p = sw::PrepareRestore({w.path(), again}, dir / "a.img", sw::Settings{});
        EXPECT_EQ(p.verdict.rule, sw::Rule::TargetInUse) << p.verdict.error.message;
        EXPECT_NE(p.verdict.error.message.find(again + " is the same device as " + w.path()), std::string::npos)
            << p.verdict.error.message;
    }
}

// A clone from a failing drive onto two drives at once: the source is read once, its
// exact bad ranges are zeros on both targets and everything else equal, each target is
// read back, and a larger target keeps what lies beyond the source's end.
TEST(Clone, KeepsTheExactBadRangesOnEveryTarget) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 4 << 20;
    const std::vector<sw::ByteRange> bad = {{(1 << 20) + 3 * 512, 512}, {(3 << 20) + 4096, 8192}};
    FaultyVolume v(dir.path(), {{bad[0].offset, bad[0].length, swt::FaultRange::ReadAlways, 0},
                                {bad[1].offset, bad[1].length, swt::FaultRange::ReadAlways, 0}},
                   size);
    swt::MakeSparseFile(dir / "x", size);
    swt::MakeSparseFile(dir / "y", size + (1 << 20));
    swt::WritePattern(dir / "x", 61, 0, size);
    swt::WritePattern(dir / "y", 62, 0, size + (1 << 20));
    swt::LoopDevice x(dir / "x"), y(dir / "y");
    sw::PassOptions options;
    options.verify = true;
    const sw::Outcome o = sw::CloneVolume(v.loop->path(), {x.path(), y.path()}, 2, nullptr, kBlock, true, nullptr,
                                          options);
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << sw::StepName(o.step) << ": " << o.error.message;
    EXPECT_EQ(o.badRanges, bad);
    EXPECT_EQ(o.volumeBytes, size);
    EXPECT_TRUE(o.image.empty());
    std::vector<uint8_t> expected = swt::ReadFile(v.data);
    for (const auto& r : bad) std::fill_n(expected.begin() + r.offset, r.length, 0);
    EXPECT_EQ(swt::ReadFile(dir / "x"), expected);
    std::vector<uint8_t> onY = swt::ReadFile(dir / "y");
    EXPECT_EQ(std::vector<uint8_t>(onY.begin(), onY.begin() + size), expected);
    EXPECT_EQ(std::vector<uint8_t>(onY.begin() + size, onY.end()), swt::PatternBytes(62, size, 1 << 20));
    ASSERT_EQ(o.targets.size(), 2u);
    for (const sw::TargetOutcome& t : o.targets) {
        SCOPED_TRACE(t.volume);
        EXPECT_EQ(t.result, sw::PassResult::CompletedWithBadBlocks) << t.error.message;
        EXPECT_TRUE(t.verified);
        EXPECT_EQ(t.bytesWritten, size);
        EXPECT_EQ(t.xxh128, o.xxh128);
    }
    EXPECT_EQ(o.xxh128.size(), 32u);
    const sw::Description d = sw::Describe(sw::Kind::Clone, o);
    EXPECT_NE(d.headline.find("zeros on the target"), std::string::npos) << d.headline;
    EXPECT_EQ(sw::TargetLines(sw::Kind::Clone, o),
              (std::vector<std::string>{x.path() + ": completed with bad blocks, verified",
                                        y.path() + ": completed with bad blocks, verified"}));

    // A target smaller than the source, whose bytes beyond its end are zeros, takes the
    // bytes before its end and is read back against the pass's checksums, never by reading
    // the failing source again.
    swt::TempDir d2;
    FaultyVolume w(d2.path(), {{bad[0].offset, bad[0].length, swt::FaultRange::ReadAlways, 0}}, size);
    swt::WriteRange(w.data, 3 << 20, std::vector<uint8_t>(1 << 20, 0));
    swt::MakeSparseFile(d2 / "small", 3 << 20);
    swt::LoopDevice small(d2 / "small");
    swt::MakeSparseFile(d2 / "full", size);
    swt::LoopDevice full(d2 / "full");
    const sw::Outcome sized = sw::CloneVolume(w.loop->path(), {full.path(), small.path()}, 2, nullptr, kBlock, true,
                                              nullptr, options);
    ASSERT_EQ(sized.targets.size(), 2u);
    for (const sw::TargetOutcome& t : sized.targets) {
        SCOPED_TRACE(t.volume);
        EXPECT_EQ(t.result, sw::PassResult::CompletedWithBadBlocks) << sw::StepName(t.step) << ": " << t.error.message;
        EXPECT_TRUE(t.verified);
    }
    std::vector<uint8_t> held = swt::ReadFile(w.data);
    std::fill_n(held.begin() + bad[0].offset, bad[0].length, 0);
    EXPECT_EQ(swt::ReadFile(d2 / "full"), held);
    EXPECT_EQ(swt::ReadFile(d2 / "small"), std::vector<uint8_t>(held.begin(), held.begin() + (3 << 20)));
}

// A clone never writes a target that is its source, shares storage with it, is given
// twice or is too small for what the source holds: the check before the job and the
// pass's own both refuse, and no target changes.
TEST(Clone, RefusesUnsafeTargetsBeforeWritingAnything) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 2 << 20;
    swt::MakeSparseFile(dir / "src", size);
    swt::WritePattern(dir / "src", 63, 0, size);
    swt::MakeSparseFile(dir / "x", size);
    swt::MakeSparseFile(dir / "small", 1 << 20);
    swt::LoopDevice src(dir / "src"), x(dir / "x"), small(dir / "small");
    std::filesystem::create_symlink(src.path(), dir / "link");
    PartitionedLoop parts(dir / "parted");
    swt::WritePattern(parts.disk, 64, 0, 16 << 20);

    struct Case {
        const char* name;
        std::string source;
        std::vector<std::string> targets;
        sw::Rule rule;
        std::string words;
        std::string passWords = {};  // where the pass words it otherwise
    } cases[] = {
        {"the source itself", src.path(), {src.path()}, sw::Rule::TargetHoldsImage, " is the source "},
        {"the source by a link", src.path(), {x.path(), dir / "link"}, sw::Rule::TargetHoldsImage, " is the source "},
        {"the source's own file", src.path(), {dir / "src"}, sw::Rule::TargetInUse, "in use by " + src.path()},
        {"a partition of the source", parts.disk, {parts.Part(2)}, sw::Rule::TargetHoldsImage, "the source"},
        // The pass opens each target exclusively: the second open of one device fails.
        {"one target twice", src.path(), {x.path(), x.path()}, sw::Rule::TargetInUse, " is the same device as ",
         "in use"},
        {"too small for the source's data", src.path(), {small.path()}, sw::Rule::TargetTooSmall, "smaller than the source"},
    };
    const auto before = [&] {
        return std::vector<std::vector<uint8_t>>{swt::ReadFile(dir / "x"), swt::ReadFile(dir / "small"),
                                                 swt::ReadFile(dir / "src")};
    };
    const auto was = before();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sw::Prepared p = sw::PrepareClone(c.source, c.targets, sw::Settings{});
        if (c.rule != sw::Rule::TargetTooSmall) {  // the size is the pass's to check, reading the source
            EXPECT_EQ(p.verdict.rule, c.rule) << p.verdict.error.message;
            EXPECT_NE(p.verdict.error.message.find(c.words), std::string::npos) << p.verdict.error.message;
        }
        const sw::Outcome o = sw::CloneVolume(c.source, c.targets, 1, nullptr, kBlock, true);
        EXPECT_EQ(o.result, sw::PassResult::Refused);
        EXPECT_EQ(o.rule, c.rule) << o.error.message;
        EXPECT_NE(o.error.message.find(c.passWords.empty() ? c.words : c.passWords), std::string::npos)
            << o.error.message;
        EXPECT_EQ(o.bytesWritten, 0);
    }
    EXPECT_EQ(before(), was);
}

}  // namespace
