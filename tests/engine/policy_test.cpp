// Exact read and report sequences of the bad-block policies, against a scripted volume.
#include <gtest/gtest.h>

#include <algorithm>

#include "DozizAduv.h"
#include "fake_volume.h"

namespace {

using Report = std::pair<int64_t, int64_t>;
std::vector<Report> g_reports;
void Record(int64_t index, int64_t bad) { g_reports.emplace_back(index, bad); }

int ReadsOf(int64_t offset, size_t length) {
    return static_cast<int>(std::count(fake::g.reads.begin(), fake::g.reads.end(), std::make_pair(offset, length)));
}

std::vector<char> VolumeWithZeros(int64_t from, int64_t to) {
    std::vector<char> v = fake::g.volume;
    std::fill(v.begin() + from, v.begin() + to, 0);
    return v;
}

// Eight 1 KiB blocks of 512-byte sectors; blocks 2 and 3 never read.
void TwoBadBlocks() {
    fake::Reset(8 * 1024, 512);
    for (int64_t s : {4, 5, 6, 7}) fake::g.failing[s] = -1;
    g_reports.clear();
}

TEST(Policy, ReportSequencesOfTheSkipAndRetryPoliciesAndTheScan) {
    struct Case {
        const char* name;
        bool scan, readBad;
        int retries;
        std::vector<Report> reports;
        int readsOfBlock2;
    };
    const Case cases[] = {
        {"retry 3", false, true, 3, {{0, 0}, {1, 0}, {2, 1}, {2, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}, 3},
        {"retry 0 gives up at once", false, true, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}, 1},
        {"skip", false, false, 10, {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}}, 1},
        {"scan", true, false, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoBadBlocks();
        sw::Outcome o = c.scan ? sw::ScanVolume("vol", Record, 1024)
                               : sw::CopyVolumeToImage("vol", "img", c.retries, Record, 1024, c.readBad);
        EXPECT_EQ(g_reports, c.reports);
        EXPECT_EQ(ReadsOf(2048, 1024), c.readsOfBlock2);
        EXPECT_EQ(ReadsOf(3072, 1024), 1);
        EXPECT_EQ(o.badRanges, (std::vector<sw::ByteRange>{{2048, 2048}}));
        if (!c.scan) {
            EXPECT_EQ(fake::g.image, VolumeWithZeros(2048, 4096));
        }
    }
}

TEST(Policy, AFlakyBlockIsRetriedUntilItReadsOrSalvaged) {
    for (int retries : {3, 2}) {
        SCOPED_TRACE(retries);
        fake::Reset(8 * 1024, 512);
        fake::g.failing[4] = 3;  // the chunk read and the block's first two reads fail
        g_reports.clear();
        sw::Outcome o = sw::CopyVolumeToImage("vol", "img", retries, Record, 1024, true);
        EXPECT_EQ(o.badBlocks, 1);
        EXPECT_TRUE(o.badRanges.empty());
        EXPECT_EQ(fake::g.image, fake::g.volume);
        const auto at2 = std::count(g_reports.begin(), g_reports.end(), Report{2, 1});
        // With 3 attempts the third read succeeds; with 2 the sector salvage recovers it.
        EXPECT_EQ(at2, retries == 3 ? 3 : 2);
    }
}

TEST(Policy, EveryReadStaysSectorAlignedOnLargeSectorDevices) {
    // 4 KiB sectors under 10 KiB blocks: block 2 ends and block 3 starts mid-sector, and
    // the bad sector 7 straddles both.
    fake::Reset(64 * 1024, 4096);
    fake::g.failing[7] = -1;
    g_reports.clear();
    sw::Outcome o = sw::CopyVolumeToImage("vol", "img", 1, Record, 10 * 1024, true);
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
    for (const auto& [offset, length] : fake::g.reads) {
        ASSERT_EQ(offset % 4096, 0);
        ASSERT_EQ(length % 4096, 0u);
    }
    EXPECT_EQ(o.badBlocks, 1);
    EXPECT_EQ(o.badRanges, (std::vector<sw::ByteRange>{{7 * 4096, 4096}}));
    EXPECT_EQ(fake::g.image, VolumeWithZeros(7 * 4096, 8 * 4096));
    EXPECT_EQ(g_reports.back(), (Report{6, 1}));
}

TEST(Policy, FailuresOfTheDeviceOrTheImageEndThePass) {
    // A device that disappears is not a bad sector: the pass fails instead of zero-filling.
    fake::Reset(4 << 20, 512);
    fake::g.goneAfterReads = 1;
    sw::Outcome o = sw::CopyVolumeToImage("vol", "img", 10, nullptr, 10240, true);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.step, sw::Step::ReadVolume);
    EXPECT_EQ(o.error.code, ENODEV);
    EXPECT_GT(o.failedBlock, 0);
    EXPECT_EQ(o.bytesRead, o.failedBlock * 10240);
    EXPECT_EQ(o.badBlocks, 0);
    // The data read before stays under the temporary name; the image was not made.
    EXPECT_EQ(o.partialImage, "img.partial");
    EXPECT_TRUE(fake::g.files.count("img.partial"));
    EXPECT_FALSE(fake::g.files.count("img"));

    // A full image file ends the pass at once with the system's error, at the exact byte
    // where writing stopped: every byte that reached the image is counted, none more.
    const int64_t full = (3 << 20) + 700;
    fake::Reset(4 << 20, 512);
    fake::g.imageFullAt = full;
    o = sw::CopyVolumeToImage("vol", "img", 10, nullptr, 1024, true);
    EXPECT_EQ(o.result, sw::PassResult::Failed);
    EXPECT_EQ(o.step, sw::Step::WriteImage);
    EXPECT_EQ(o.error.code, ENOSPC);
    EXPECT_EQ(o.failedAt, full);
    EXPECT_EQ(o.bytesWritten, full);
    EXPECT_EQ(o.failedBlock, full / 1024);
    EXPECT_EQ(static_cast<int64_t>(fake::g.image.size()), full);
    EXPECT_EQ(o.partialImage, "img.partial");
}

}  // namespace
