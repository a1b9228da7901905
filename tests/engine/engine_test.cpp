// The passes and jobs on real volumes: loop devices over sparse files, and the FUSE
// fault disk under a loop device where the kernel's own EIO must reach the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "DozizAduv.h"
#include "Fixtures.h"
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
    ASSERT_EQ(created.result, sw::PassResult::Completed) << created.message;
    const int64_t blocks = sw::PassBlockCount(size, kBlock);
    EXPECT_EQ(created.blocks, blocks);
    EXPECT_EQ(created.bytesRead, size);
    EXPECT_EQ(created.bytesWritten, size);
    EXPECT_EQ(swt::ReadFile(dir / "a.img"), swt::ReadFile(dir / "source"));
    ASSERT_EQ(static_cast<int64_t>(g_reports.all.size()), blocks);
    for (int64_t i = 0; i < blocks; ++i) ASSERT_EQ(g_reports.all[i], std::make_pair(i, int64_t{0}));

    sw::Outcome scanned = sw::ScanVolume(source.path(), nullptr, kBlock);
    EXPECT_EQ(scanned.result, sw::PassResult::Completed) << scanned.message;
    EXPECT_EQ(scanned.bytesRead, size);

    sw::Outcome restored = sw::CopyImageToVolume(target.path(), dir / "a.img", 10, nullptr, 1024, true);
    ASSERT_EQ(restored.result, sw::PassResult::Completed) << restored.message;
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
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.message;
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
        ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.message;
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

    // An existing image is never replaced, and the volume is not read.
    swt::WriteRange(dir / "exists.img", 0, {1, 2, 3});
    sw::Outcome o = sw::CopyVolumeToImage(source.path(), dir / "exists.img", 10, Record, kBlock, true);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_TRUE(o.refused);
    EXPECT_NE(o.message.find("exists.img"), std::string::npos);
    EXPECT_EQ(swt::ReadFile(dir / "exists.img"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(o.bytesRead, 0);

    // An image inside the volume it is made of is refused.
    swt::MakeSparseFile(dir / "fs", 16 << 20);
    swt::LoopDevice fsDevice(dir / "fs");
    swt::MountedExt4 mounted(fsDevice.path());
    o = sw::CopyVolumeToImage(fsDevice.path(), mounted.path() + "/self.img", 10, nullptr, kBlock, true);
    EXPECT_TRUE(o.refused);
    EXPECT_NE(o.message.find("holds"), std::string::npos) << o.message;
    EXPECT_FALSE(vs::PathExists(mounted.path() + "/self.img"));

    // A volume that cannot be opened names itself and the system's reason; no image is made.
    for (const std::string& missing : {std::string("/dev/sw-no-such-volume"), dir / "no-such-file"}) {
        o = sw::CopyVolumeToImage(missing, dir / "never.img", 10, nullptr, kBlock, true);
        EXPECT_EQ(o.result, sw::PassResult::Failed);
        EXPECT_FALSE(o.refused);
        EXPECT_EQ(o.failedStep, "open volume");
        EXPECT_NE(o.message.find(missing), std::string::npos) << o.message;
        EXPECT_NE(o.message.find("No such file or directory"), std::string::npos) << o.message;
        EXPECT_FALSE(vs::PathExists(dir / "never.img"));
        o = sw::ScanVolume(missing, nullptr, kBlock);
        EXPECT_EQ(o.failedStep, "open volume");
    }

    // A volume of no bytes (no medium) is a failure, not an empty success.
    swt::MakeSparseFile(dir / "empty", 0);
    o = sw::ScanVolume(dir / "empty", nullptr, kBlock);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_NE(o.message.find("size of 0"), std::string::npos) << o.message;
}

TEST(Failures, RunningOutOfSpaceMidCreateFailsWithTheSystemsMessage) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "source", 8 << 20);
    swt::WritePattern(dir / "source", 4, 0, 8 << 20);
    swt::LoopDevice source(dir / "source");
    swt::TmpfsMount small(2 << 20);

    sw::Outcome o = sw::CopyVolumeToImage(source.path(), small.path() + "/a.img", 10, nullptr, kBlock, true);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_FALSE(o.refused);
    EXPECT_EQ(o.failedStep, "write image");
    EXPECT_EQ(o.errorCode, ENOSPC);
    EXPECT_NE(o.message.find("No space left on device"), std::string::npos) << o.message;
    EXPECT_LT(o.bytesWritten, 8 << 20);
}

TEST(Failures, AWriteErrorOnTheTargetEndsTheRestore) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    FaultyVolume v(dir.path(), {{2 << 20, 4096, swt::FaultRange::WriteFails, 0}});
    swt::MakeSparseFile(dir / "a.img", 4 << 20);
    swt::WritePattern(dir / "a.img", 9, 0, 4 << 20);
    sw::Outcome o = sw::CopyImageToVolume(v.loop->path(), dir / "a.img", 10, nullptr, 1024, true);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.failedStep, "write volume");
    EXPECT_EQ(o.errorCode, EIO);
    EXPECT_LE(o.bytesWritten, 2 << 20);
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
        const std::string reason = sw::CheckRestoreTarget(c.target, c.image);
        EXPECT_NE(reason.find(c.reasonWord), std::string::npos) << reason;
        sw::Outcome o = sw::CopyImageToVolume(c.target, c.image, 10, Record, 1024, true);
        EXPECT_TRUE(o.refused);
        EXPECT_EQ(o.result, sw::PassResult::Failed);
        EXPECT_EQ(o.bytesWritten, 0);
    }
    EXPECT_EQ(swt::ReadFile(dir / "small"), before);

    // An image padded with zeros beyond the target's end restores without the padding.
    swt::MakeSparseFile(dir / "padded.img", 2 << 20);
    swt::WritePattern(dir / "padded.img", 6, 0, 1 << 20);
    EXPECT_EQ(sw::CheckRestoreTarget(small.path(), dir / "padded.img"), "");
    sw::Outcome o = sw::CopyImageToVolume(small.path(), dir / "padded.img", 10, nullptr, 1024, true);
    EXPECT_EQ(o.result, sw::PassResult::Completed) << o.message;
    EXPECT_EQ(o.bytesWritten, 1 << 20);
    EXPECT_EQ(swt::ReadDevice(small.path(), 0, 1 << 20), swt::PatternBytes(6, 0, 1 << 20));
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
    ASSERT_EQ(restored.result, sw::PassResult::Completed) << restored.message;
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
    EXPECT_EQ(job.Result.result, sw::PassResult::Completed) << job.Result.message;
    EXPECT_EQ(g_lastIndex, sw::PassBlockCount(size, kBlock) - 1);
    EXPECT_EQ(swt::FileSize(dir / "a.img"), size);
}

TEST(Jobs, CancelStopsAtABlockBoundaryAndKeepsWhatWasWritten) {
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
    const int64_t written = swt::FileSize(dir / "a.img");
    EXPECT_EQ(written, job.Result.bytesWritten);
    EXPECT_EQ(written, (g_lastIndex + 1) * kBlock);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, size);
    EXPECT_EQ(swt::ReadFile(dir / "a.img"), swt::PatternBytes(13, 0, static_cast<size_t>(written)));
}

}  // namespace
