// A rescue of a failing disk: the map and its file, and the phased walk on the FUSE fault
// disk under a loop device, with scattered, clustered and long bad areas, a stop and a
// resume, and the good data read before the bad areas are ground through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "DozizAduv.h"
#include "Fixtures.h"
#include "Rescue.h"
#include "RescueMap.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kSector = 512;

TEST(RescueMap, KeepsContiguousMergedStretchesAndFindsThemBothWays) {
    sw::RescueMap map(100 * kSector);
    map.Set(10 * kSector, 5 * kSector, sw::Area::BadSector);
    map.Set(15 * kSector, 5 * kSector, sw::Area::BadSector);  // merges with the one before
    map.Set(0, 10 * kSector, sw::Area::Finished);
    map.Set(50 * kSector, 10 * kSector, sw::Area::NonTrimmed);
    map.Set(55 * kSector, 1 * kSector, sw::Area::Finished);  // splits it
    const std::vector<sw::MapExtent> want = {
        {0, 10 * kSector, sw::Area::Finished},          {10 * kSector, 10 * kSector, sw::Area::BadSector},
        {20 * kSector, 30 * kSector, sw::Area::NonTried}, {50 * kSector, 5 * kSector, sw::Area::NonTrimmed},
        {55 * kSector, 1 * kSector, sw::Area::Finished},  {56 * kSector, 4 * kSector, sw::Area::NonTrimmed},
        {60 * kSector, 40 * kSector, sw::Area::NonTried},
    };
    EXPECT_EQ(map.Extents(), want);
    EXPECT_EQ(map.Total(sw::Area::NonTrimmed), 9 * kSector);
    int64_t pos = 0, size = 0;
    ASSERT_TRUE(map.NextFrom(53 * kSector, sw::Area::NonTrimmed, pos, size));
    EXPECT_EQ(pos, 53 * kSector);
    EXPECT_EQ(size, 2 * kSector);
    ASSERT_TRUE(map.PreviousBefore(70 * kSector, sw::Area::NonTried, pos, size));
    EXPECT_EQ(pos, 60 * kSector);
    EXPECT_EQ(size, 10 * kSector);
    ASSERT_TRUE(map.PreviousBefore(60 * kSector, sw::Area::NonTried, pos, size));
    EXPECT_EQ(pos, 20 * kSector);
    EXPECT_FALSE(map.NextFrom(0, sw::Area::NonScraped, pos, size));

    // Its file reads back as the same map; a file that is not one of this volume is refused.
    map.phase = sw::RescuePhase::Trimming;
    map.currentPos = 50 * kSector;
    const std::string text = sw::FormatMap(map, "sectorwise-cli create --map m /dev/x x.img");
    sw::RescueMap back;
    std::string why;
    ASSERT_TRUE(sw::ParseMap(text, 100 * kSector, back, why)) << why;
    EXPECT_EQ(back.Extents(), want);
    EXPECT_EQ(back.phase, sw::RescuePhase::Trimming);
    EXPECT_EQ(back.currentPos, 50 * kSector);
    const struct {
        const char* name;
        std::string text;
        int64_t size;
    } bad[] = {
        {"another volume's size", text, 99 * kSector},
        {"a gap", "0 ? 1\n0 512 +\n1024 50176 ?\n", 100 * kSector},
        {"no status line", "# nothing\n", 100 * kSector},
        {"an unknown status", "0 ? 1\n0 51200 x\n", 100 * kSector},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(sw::ParseMap(b.text, b.size, back, why));
        EXPECT_FALSE(why.empty());
    }
}

// A fault disk of data under a loop device, logging every read.
struct FailingVolume {
    FailingVolume(const swt::TempDir& dir, int64_t size, const std::vector<swt::FaultRange>& ranges)
        : data(dir / "data"), log(dir / "reads.log") {
        swt::MakeSparseFile(data, size);
        swt::WritePattern(data, 70, 0, size);
        swt::FaultDiskOptions options;
        options.logFile = log;
        disk = std::make_unique<swt::FaultDisk>(data, ranges, options);
        loop = std::make_unique<swt::LoopDevice>(disk->file());
        disk->Arm();
    }
    ~FailingVolume() {
        loop.reset();
        disk.reset();
    }
    std::vector<swt::LoggedRead> Reads() {
        disk->Counters();  // flushes the log
        return swt::ReadFaultLog(log);
    }
    std::string data, log;
    std::unique_ptr<swt::FaultDisk> disk;
    std::unique_ptr<swt::LoopDevice> loop;
};

std::vector<uint8_t> WithZeros(std::vector<uint8_t> bytes, const std::vector<sw::ByteRange>& ranges) {
    for (const auto& r : ranges) std::fill_n(bytes.begin() + r.offset, r.length, 0);
    return bytes;
}

sw::PassOptions Rescue(const std::string& map) {
    sw::PassOptions o;
    o.rescue = true;
    o.mapFile = map;
    o.commandLine = "sectorwise-cli create --map " + map;
    return o;
}

TEST(Rescue, EveryReadableByteKeptEveryBadSectorTriedAndTheMapIsDdrescues) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 24 << 20;
    // Scattered sectors, a 64 KiB cluster, and a long 3 MiB stretch.
    std::vector<sw::ByteRange> bad = {{(1 << 20) + 7 * kSector, kSector},
                                      {(3 << 20) + 100 * kSector, 3 * kSector},
                                      {(6 << 20) + 4096, 64 << 10},
                                      {(10 << 20) + 2 * kSector, 3 << 20},
                                      {(20 << 20) - kSector, kSector}};
    std::vector<swt::FaultRange> faults;
    for (const auto& b : bad) faults.push_back({b.offset, b.length, swt::FaultRange::ReadAlways, 0});
    FailingVolume v(dir, size, faults);
    const std::string map = dir / "x.map";

    sw::Outcome o = sw::CopyVolumeToImage(v.loop->path(), dir / "x.img", 1, nullptr, 10 * 1024, true, nullptr,
                                          Rescue(map));
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
    EXPECT_EQ(o.badRanges, bad);
    EXPECT_EQ(swt::ReadFile(dir / "x.img"), WithZeros(swt::ReadFile(v.data), bad));
    EXPECT_FALSE(vs::PathExists(dir / "x.img.partial"));
    // Bad blocks as the retry policy counts them: each run of bad 10 KiB blocks once.
    EXPECT_EQ(o.badBlocks, 5);

    // A sector is called bad only after a read of that sector alone failed.
    const auto reads = v.Reads();
    for (const auto& b : bad)
        for (int64_t s = b.offset; s < b.offset + b.length; s += kSector)
            ASSERT_TRUE(std::any_of(reads.begin(), reads.end(),
                                    [&](const swt::LoggedRead& r) { return !r.ok && r.offset == s && r.length == kSector; }))
                << "sector at " << s << " was never tried on its own";
    // Good data first: every readable byte after the long stretch was read before the
    // stretch's sectors were tried one by one.
    const int64_t stretchEnd = bad[3].offset + bad[3].length;
    double lastGoodAfter = 0, firstSectorInside = 1e9;
    for (const auto& r : reads) {
        if (r.ok && r.offset >= stretchEnd && r.offset < bad[4].offset - (1 << 20)) lastGoodAfter = std::max(lastGoodAfter, r.seconds);
        if (r.length == kSector && r.offset > bad[3].offset + kSector && r.offset < stretchEnd - kSector)
            firstSectorInside = std::min(firstSectorInside, r.seconds);
    }
    EXPECT_LT(lastGoodAfter, firstSectorInside);
    // What a single request read whole (a piece or a sector) is finished: nothing reads
    // it again. Only the good requests of a big read that failed as a whole are reread.
    for (size_t i = 0; i < reads.size(); ++i) {
        const auto& done = reads[i];
        if (!done.ok || done.length > (64 << 10)) continue;
        for (size_t j = i + 1; j < reads.size(); ++j)
            ASSERT_FALSE(reads[j].offset < done.offset + done.length && done.offset < reads[j].offset + reads[j].length)
                << "bytes at " << done.offset << "+" << done.length << " were read again at " << reads[j].offset << "+"
                << reads[j].length;
    }

    // The map file is GNU ddrescue's: its own tool reads it, with our totals.
    if (swt::Run("command -v ddrescuelog") == 0) {
        std::string out;
        ASSERT_EQ(swt::Run("ddrescuelog -t " + map, &out), 0) << out;
        EXPECT_NE(out.find("current status: finished"), std::string::npos) << out;
        for (const char* line : {"non-tried:        0 B", "non-trimmed:        0 B", "non-scraped:        0 B"})
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        EXPECT_NE(out.find("in      " + std::to_string(bad.size()) + " area(s)"), std::string::npos) << out;
    }
}

TEST(Rescue, AStoppedRescueResumesFromItsMapAndNeverRereadsFinishedBytes) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 32 << 20;
    const std::vector<sw::ByteRange> bad = {{(4 << 20) + 3 * kSector, 200 * kSector},
                                            {(17 << 20) + 11 * kSector, 5 * kSector},
                                            {(25 << 20), 1 << 20}};
    std::vector<swt::FaultRange> faults;
    for (const auto& b : bad) faults.push_back({b.offset, b.length, swt::FaultRange::ReadAlways, 0});
    FailingVolume v(dir, size, faults);
    const std::string map = dir / "x.map";

    // Stop the rescue several times as it goes, and go on each time with the same map.
    static std::atomic<int64_t> reports{0};
    auto count = [](int64_t, int64_t) { ++reports; };
    std::vector<std::pair<double, std::vector<sw::MapExtent>>> stops;
    int runs = 0;
    sw::Outcome o;
    for (int64_t stopAfter : {40, 400, 3000, -1}) {
        ++runs;
        reports = 0;
        sw::TCreateImage job;
        job.Drive = v.loop->path();
        job.ImageFile = dir / "x.img";
        job.Retries = 1;
        job.OnProgress = count;
        job.Options = Rescue(map);
        job.Resume();
        if (stopAfter >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (reports < stopAfter && !job.Finished() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            job.Cancel();
        }
        job.WaitFor();
        o = job.Result;
        if (o.result != sw::PassResult::Cancelled) break;
        EXPECT_EQ(o.partialImage, dir / "x.img.partial");
        EXPECT_FALSE(vs::PathExists(dir / "x.img"));
        std::string text, why;
        ASSERT_FALSE(vs::ReadTextFile(map, text));
        sw::RescueMap saved;
        ASSERT_TRUE(sw::ParseMap(text, size, saved, why)) << why;
        const auto reads = v.Reads();
        stops.push_back({reads.empty() ? 0.0 : reads.back().seconds, saved.Extents()});
    }
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
    EXPECT_GE(runs, 3) << "the rescue finished before it could be stopped";
    EXPECT_EQ(o.badRanges, bad);
    EXPECT_EQ(swt::ReadFile(dir / "x.img"), WithZeros(swt::ReadFile(v.data), bad));

    // No read after a stop touched what that stop's map called finished.
    const auto reads = v.Reads();
    for (const auto& [at, extents] : stops) {
        for (const auto& r : reads) {
            if (r.seconds <= at) continue;
            for (const auto& e : extents) {
                if (e.status != sw::Area::Finished) continue;
                ASSERT_FALSE(r.offset < e.pos + e.size && e.pos < r.offset + r.length)
                    << "a read at " << r.offset << "+" << r.length << " after a stop touched finished bytes";
            }
        }
    }

    // A map of another volume is refused, and nothing is written.
    swt::MakeSparseFile(dir / "other", 8 << 20);
    swt::LoopDevice other(dir / "other");
    const sw::Outcome refused = sw::CopyVolumeToImage(other.path(), dir / "y.img", 1, nullptr, 10240, true, nullptr,
                                                      Rescue(map));
    EXPECT_EQ(refused.result, sw::PassResult::Refused);
    EXPECT_EQ(refused.rule, sw::Rule::MapUnusable);
    EXPECT_FALSE(vs::PathExists(dir / "y.img.partial"));
}

}  // namespace
