// A rescue of a failing disk: the map and its file, and the phased walk on the FUSE fault
// disk under a loop device, with scattered, clustered and long bad areas, a stop and a
// resume, and the good data read before the bad areas are ground through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Checksums.h"
#include "DozizAduv.h"
#include "Fixtures.h"
#include "Operation.h"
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
    // A command line holding a newline stays one comment line: no name poses as a block.
    map.volume = {100 * kSector, std::string(32, 'a'), "", "/dev/x\nwith a newline"};
    const std::string named = sw::FormatMap(map, "create --map 'm\n0x0 0x100 +\n' /dev/x x.img");
    ASSERT_TRUE(sw::ParseMap(named, 100 * kSector, back, why)) << why << "\n" << named;
    EXPECT_EQ(back.Extents(), want);
    EXPECT_EQ(back.volume.size, 100 * kSector);
    EXPECT_EQ(back.volume.head, std::string(32, 'a'));
    EXPECT_EQ(back.volume.tail, "");
    EXPECT_EQ(back.volume.name, "/dev/x\nwith a newline");
    EXPECT_FALSE(back.target.Known());
    // A clone's target line keeps its fields apart, whatever a backing file's name holds.
    map.target = {100 * kSector, "loop", "", "", "/srv/old disk=2\n.img", "", "", "/dev/loop7"};
    ASSERT_TRUE(sw::ParseMap(sw::FormatMap(map, "clone"), 100 * kSector, back, why)) << why;
    EXPECT_EQ(back.target.size, 100 * kSector);
    EXPECT_EQ(back.target.kind, "loop");
    EXPECT_EQ(back.target.backing, "/srv/old disk=2\n.img");
    EXPECT_EQ(back.target.serial, "");
    EXPECT_EQ(back.target.name, "/dev/loop7");
    EXPECT_EQ(back.Extents(), want);
    // The status line of older GNU ddrescue versions has no pass: it is the first.
    ASSERT_TRUE(sw::ParseMap("# Rescue Logfile\n0x200 *\n0x0 0x200 +\n0x200 0xC600 *\n", 100 * kSector, back, why))
        << why;
    EXPECT_EQ(back.phase, sw::RescuePhase::Trimming);
    EXPECT_EQ(back.pass, 1);
    EXPECT_EQ(back.currentPos, 512);
    EXPECT_EQ(back.Total(sw::Area::NonTrimmed), 99 * kSector);

    const struct {
        const char* name;
        std::string text;
        int64_t size;
    } bad[] = {
        {"another volume's size", text, 99 * kSector},
        {"a gap", "0 ? 1\n0 512 +\n1024 50176 ?\n", 100 * kSector},
        {"no status line", "# nothing\n", 100 * kSector},
        {"an unknown status", "0 ? 1\n0 51200 x\n", 100 * kSector},
        {"a status line of one field", "0\n0 51200 +\n", 100 * kSector},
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

// A scan with a map walks the same phases and keeps nothing: after the pieces read
// around a bad sector, big reads again, and the exact bad ranges in its map.
TEST(Rescue, AScanWithAMapFindsTheExactBadRanges) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 64 << 20;
    const std::vector<sw::ByteRange> bad = {{(1 << 20) + 3 * kSector, kSector}, {(60 << 20) + 4096, 8 * kSector}};
    std::vector<swt::FaultRange> faults;
    for (const auto& b : bad) faults.push_back({b.offset, b.length, swt::FaultRange::ReadAlways, 0});
    FailingVolume v(dir, size, faults);
    const sw::Outcome o = sw::ScanVolume(v.loop->path(), nullptr, 10 * 1024, nullptr, Rescue(dir / "scan.map"));
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
    EXPECT_EQ(o.badRanges, bad);
    std::string text;
    ASSERT_FALSE(vs::ReadTextFile(dir / "scan.map", text));
    EXPECT_NE(text.find("0x03C01000  0x00001000  -"), std::string::npos) << text;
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

    // No read after a stop touched what that stop's map called finished, but for the
    // first and last 4 KiB that each resume reads to make sure the map is this volume's.
    const auto reads = v.Reads();
    const auto isTagRead = [&](const swt::LoggedRead& r) {
        return r.ok && r.length == sw::kTagBytes && (r.offset == 0 || r.offset == size - sw::kTagBytes);
    };
    for (const auto& [at, extents] : stops) {
        for (const auto& r : reads) {
            if (r.seconds <= at || isTagRead(r)) continue;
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

// GNU ddrescue's maps in every state it leaves them: copying, trimming (stopped at the end
// of the block it trims backwards), scraping and retrying, each stopped by its read-error
// limit, and finished with non-scraped, non-trimmed or bad areas. Each goes on from its
// blocks alone, whatever its status line says, to the exact bad sectors.
TEST(Rescue, GoesOnFromGnuDdrescueMapsInEveryStateItLeavesThem) {
    SW_REQUIRE_FUSE();
    if (swt::Run("command -v ddrescue >/dev/null") != 0) GTEST_SKIP() << "needs GNU ddrescue";
    const int64_t size = 8 << 20;
    const std::vector<sw::ByteRange> bad = {{1 << 20, kSector}, {3 << 20, 64 << 10}, {(5 << 20) + 4096, 3 * kSector}};
    std::vector<swt::FaultRange> faults;
    for (const auto& b : bad) faults.push_back({b.offset, b.length, swt::FaultRange::ReadAlways, 0});
    const struct {
        const char* state;
        const char* options;
        char status;  // the status line ddrescue leaves
    } cases[] = {
        {"copying", "-X 1", '?'},
        {"trimming", "-X 5", '*'},
        {"scraping", "-X 9", '/'},
        {"retrying", "-r 3 -X 150", '-'},
        {"finished without scraping", "-n", '+'},
        {"finished without trimming", "-N", '+'},
        {"finished with bad areas", "", '+'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        swt::TempDir dir;
        FailingVolume v(dir, size, faults);
        const std::string map = dir / "x.map";
        std::string out;
        const int rc = swt::Run(std::string("ddrescue -d -q ") + c.options + " " + v.loop->path() + " " +
                                    (dir / "x.img.partial") + " " + map + " 2>&1",
                                &out);
        ASSERT_TRUE(rc == 0 || rc == 1) << out;
        std::string text, why;
        ASSERT_FALSE(vs::ReadTextFile(map, text));
        sw::RescueMap left;
        ASSERT_TRUE(sw::ParseMap(text, size, left, why)) << why;
        ASSERT_EQ(static_cast<char>(left.phase), c.status) << text;
        const size_t theirs = v.Reads().size();

        const sw::Outcome o =
            sw::CopyVolumeToImage(v.loop->path(), dir / "x.img", 1, nullptr, 10240, true, nullptr, Rescue(map));
        ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message << "\nthe map was\n" << text;
        EXPECT_EQ(o.badRanges, bad);
        EXPECT_EQ(swt::ReadFile(dir / "x.img"), WithZeros(swt::ReadFile(v.data), bad));
        EXPECT_FALSE(vs::PathExists(dir / "x.img.partial"));
        // The map's note; and the look for file systems, on this volume with nothing on it,
        // may say that a bad sector kept it from reading what is there.
        ASSERT_FALSE(o.notes.empty());
        EXPECT_NE(o.notes[0].find("does not say which volume"), std::string::npos) << o.notes[0];
        for (size_t i = 1; i < o.notes.size(); ++i)
            EXPECT_NE(o.notes[i].find("structures could not be read"), std::string::npos) << o.notes[i];

        // The map it ends with agrees: finished, every byte read or bad, this volume's.
        ASSERT_FALSE(vs::ReadTextFile(map, text));
        sw::RescueMap end;
        ASSERT_TRUE(sw::ParseMap(text, size, end, why)) << why;
        EXPECT_EQ(end.phase, sw::RescuePhase::Finished);
        EXPECT_EQ(end.Total(sw::Area::Finished) + end.Total(sw::Area::BadSector), size) << text;
        EXPECT_EQ(end.volume.size, size);
        EXPECT_EQ(end.volume.head.size(), 32u);

        // What ddrescue finished was not read again, but for the volume's first 4 KiB.
        const auto reads = v.Reads();
        for (size_t i = theirs; i < reads.size(); ++i) {
            const auto& r = reads[i];
            if (r.ok && r.length == sw::kTagBytes && (r.offset == 0 || r.offset == size - sw::kTagBytes)) continue;
            for (const auto& e : left.Extents())
                ASSERT_FALSE(e.status == sw::Area::Finished && r.offset < e.pos + e.size && e.pos < r.offset + r.length)
                    << "read at " << r.offset << "+" << r.length << " of bytes ddrescue had finished";
        }
    }
}

// Running a rescue again, over its finished map, does what the new options say: more
// retries read a sector that gave in only to them.
TEST(Rescue, AFinishedRescueRunAgainWithMoreRetriesRetriesItsBadSectors) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 4 << 20;
    const int64_t flaky = (2 << 20) + 5 * kSector;
    FailingVolume v(dir, size, {{flaky, kSector, swt::FaultRange::ReadFlaky, 12}});
    const std::string map = dir / "x.map";
    sw::Outcome o = sw::CopyVolumeToImage(v.loop->path(), dir / "x.img", 1, nullptr, 10240, true, nullptr, Rescue(map));
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
    EXPECT_EQ(o.badRanges, (std::vector<sw::ByteRange>{{flaky, kSector}}));
    o = sw::CopyVolumeToImage(v.loop->path(), dir / "x.img", 20, nullptr, 10240, true, nullptr, Rescue(map));
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_TRUE(o.badRanges.empty());
    EXPECT_EQ(swt::ReadFile(dir / "x.img"), swt::ReadFile(v.data));
    // Once nothing is left to do, a further run reads nothing but the map's check.
    const size_t before = v.Reads().size();
    o = sw::CopyVolumeToImage(v.loop->path(), dir / "x.img", 20, nullptr, 10240, true, nullptr, Rescue(map));
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(v.Reads().size() - before, 2u);
}

// A volume standing as a file, patterned, for the checks that need no failing disk.
struct FileVolume {
    FileVolume(const swt::TempDir& dir, const std::string& name, int64_t size, uint64_t seed) : path(dir / name) {
        swt::MakeSparseFile(path, size);
        swt::WritePattern(path, seed, 0, size);
    }
    std::string path;
};

sw::Settings RescueSettings(const std::string& map) {
    sw::Settings s;
    s.rescue = true;
    s.mapFile = map;
    return s;
}

// The map is never one of the files the pass reads or writes, however it is spelled:
// saving it would replace that file. Refused before anything is made.
TEST(Rescue, AMapIsNeverAFileThePassReadsOrWrites) {
    swt::TempDir dir;
    const FileVolume vol(dir, "vol", 1 << 20, 3);
    const std::vector<uint8_t> bytes = swt::ReadFile(vol.path);
    const std::string image = dir / "b.img";
    ASSERT_EQ(::symlink((dir / "b.img.partial").c_str(), (dir / "link-to-partial").c_str()), 0);
    ASSERT_EQ(::link(vol.path.c_str(), (dir / "hard-link-to-vol").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    const struct {
        const char* what;
        std::string map;
        bool scan;
    } cases[] = {
        {"the image's temporary file", dir / "b.img.partial", false},
        {"the same by another spelling", dir.path() + "/sub/../b.img.partial", false},
        {"the image", dir / "b.img", false},
        {"its checksum file", dir / "b.img.sha256", false},
        {"a link to the temporary file", dir / "link-to-partial", false},
        {"the volume", vol.path, false},
        {"a hard link to the volume", dir / "hard-link-to-vol", false},
        {"the scanned volume", dir.path() + "/./vol", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const sw::Kind kind = c.scan ? sw::Kind::Scan : sw::Kind::Create;
        const sw::Prepared p = sw::Prepare(kind, vol.path, c.scan ? "" : image, RescueSettings(c.map));
        EXPECT_EQ(p.verdict.rule, sw::Rule::MapUnusable) << p.verdict.error.message;
        const sw::Outcome o = c.scan ? sw::ScanVolume(vol.path, nullptr, 10240, nullptr, Rescue(c.map))
                                     : sw::CopyVolumeToImage(vol.path, image, 1, nullptr, 10240, true, nullptr,
                                                             Rescue(c.map));
        EXPECT_EQ(o.result, sw::PassResult::Refused);
        EXPECT_EQ(o.rule, sw::Rule::MapUnusable) << o.error.message;
        EXPECT_FALSE(vs::PathExists(image));
        EXPECT_FALSE(vs::PathExists(dir / "b.img.partial"));
        EXPECT_EQ(swt::ReadFile(vol.path), bytes);
    }
}

// A clean rescue gives the figures of any create: the image's length, what it takes,
// and the checksum of an image written from start to end in one run. The map names the
// volume, and a map of another volume of the same size is refused.
TEST(Rescue, ACleanRescueHasACreatesFiguresAndItsMapNamesTheVolume) {
    swt::TempDir dir;
    const int64_t size = 6 << 20;
    const FileVolume a(dir, "a", size, 11), b(dir, "b", size, 12);
    const std::string map = dir / "a.map";
    const sw::Outcome o = sw::CopyVolumeToImage(a.path, dir / "a.img", 1, nullptr, 10240, true, nullptr, Rescue(map));
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    const std::vector<uint8_t> bytes = swt::ReadFile(a.path);
    EXPECT_EQ(swt::ReadFile(dir / "a.img"), bytes);
    sw::Xxh128 want;
    want.Update(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(o.xxh128, want.Hex());
    EXPECT_EQ(o.imageBytes, size);
    EXPECT_GT(o.allocatedBytes, 0);
    EXPECT_TRUE(o.notes.empty());
    std::string text, why;
    ASSERT_FALSE(vs::ReadTextFile(map, text));
    EXPECT_NE(text.find("# Sectorwise volume: size=" + std::to_string(size) + " head="), std::string::npos) << text;

    const std::vector<uint8_t> other = swt::ReadFile(b.path);
    const sw::Outcome refused =
        sw::CopyVolumeToImage(b.path, dir / "b.img", 1, nullptr, 10240, true, nullptr, Rescue(map));
    EXPECT_EQ(refused.result, sw::PassResult::Refused);
    EXPECT_EQ(refused.rule, sw::Rule::MapUnusable);
    EXPECT_NE(refused.error.message.find("map of another volume"), std::string::npos) << refused.error.message;
    EXPECT_FALSE(vs::PathExists(dir / "b.img.partial"));
    EXPECT_EQ(swt::ReadFile(b.path), other);
}

// A rescue of a healthy volume in one run gives the image's XXH3-128 as a plain create
// does, also where a look at its structures read bits of it (the end among them) before
// the copying reached them, or its file system's used space came first.
TEST(Rescue, AHealthyRescueInOneRunHasTheChecksumOfItsImage) {
    const int64_t size = 64 << 20;
    const struct {
        const char* what;
        const char* make;  // run on $V
    } cases[] = {
        {"nothing on it", ""},
        {"an empty DOS partition table", "echo 'label: dos' | sfdisk -q \"$V\""},
        {"ext4 holding a file", "mkfs.ext4 -q -F -b 4096 -E nodiscard \"$V\" && head -c 5000000 \"$V\" > \"$V.f\" && "
                                "debugfs -w -R \"write $V.f f\" \"$V\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        swt::TempDir dir;
        const FileVolume vol(dir, "vol", size, 41);
        std::string out;
        if (*c.make) {
            ASSERT_EQ(swt::Run("V='" + vol.path + "'; " + c.make + " >/dev/null 2>&1", &out), 0) << out;
        }
        const sw::Outcome plain =
            sw::CopyVolumeToImage(vol.path, dir / "plain.img", 1, nullptr, 10240, true, nullptr, sw::PassOptions{});
        ASSERT_EQ(plain.result, sw::PassResult::Completed) << plain.error.message;
        const sw::Outcome o =
            sw::CopyVolumeToImage(vol.path, dir / "x.img", 1, nullptr, 10240, true, nullptr, Rescue(dir / "x.map"));
        ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
        const std::vector<uint8_t> bytes = swt::ReadFile(dir / "x.img");
        ASSERT_EQ(bytes, swt::ReadFile(vol.path));
        sw::Xxh128 want;
        want.Update(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        EXPECT_EQ(o.xxh128, want.Hex());
        EXPECT_EQ(o.xxh128, plain.xxh128);
    }
}

// A resume goes on only in an image file of its own: not through a link, not in a file
// another user owns (its data would be theirs to read), not in a file longer than the
// volume. The file it was pointed at is never written.
TEST(Rescue, AResumeGoesOnOnlyInAnImageFileOfItsOwn) {
    swt::TempDir dir;
    const int64_t size = 2 << 20;
    const FileVolume vol(dir, "vol", size, 5);
    const std::string map = dir / "x.map";
    // A map that says the first half is read.
    sw::RescueMap half(size);
    half.Set(0, size / 2, sw::Area::Finished);
    const struct {
        const char* what;
        std::string file;  // the name the resume would write
        int kind;          // 0 a link to precious, 1 owned by another user, 2 longer than the volume,
                           // 3 a hard link to precious
    } cases[] = {
        {"the temporary file is a link", dir / "x.img.partial", 0},
        {"the image is a link", dir / "x.img", 0},
        {"the temporary file is a hard link", dir / "x.img.partial", 3},
        {"the image is a hard link", dir / "x.img", 3},
        {"another user's file", dir / "x.img.partial", 1},
        {"a file longer than the volume", dir / "x.img.partial", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind == 1 && ::geteuid() != 0) continue;  // only root can give a file away
        const std::string precious = dir / "precious.txt";
        swt::MakeSparseFile(precious, c.kind == 2 ? size + 4096 : 4096);
        swt::WritePattern(precious, 9, 0, c.kind == 2 ? size + 4096 : 4096);
        const std::vector<uint8_t> kept = swt::ReadFile(precious);
        ASSERT_FALSE(vs::WriteFileReplacing(map, sw::FormatMap(half, "test")));
        if (c.kind == 0) {
            ASSERT_EQ(::symlink(precious.c_str(), c.file.c_str()), 0);
        } else if (c.kind == 3) {
            ASSERT_EQ(::link(precious.c_str(), c.file.c_str()), 0);
        } else {
            ASSERT_EQ(::rename(precious.c_str(), c.file.c_str()), 0);
            if (c.kind == 1) {
                ASSERT_EQ(::chown(c.file.c_str(), 65534, 65534), 0);
            }
        }
        const sw::Outcome o = sw::CopyVolumeToImage(vol.path, dir / "x.img", 1, nullptr, 10240, true, nullptr, Rescue(map));
        EXPECT_EQ(o.result, sw::PassResult::Refused) << o.error.message;
        EXPECT_EQ(o.rule, sw::Rule::ImageUnusable) << o.error.message;
        EXPECT_EQ(swt::ReadFile(c.kind == 0 || c.kind == 3 ? precious : c.file), kept);
        ::unlink(c.file.c_str());
        ::unlink(precious.c_str());
    }
}

// A rescue that made its image's temporary file and then could not even save its map
// (before any read) leaves nothing behind: the same create, given a map it can save, runs.
TEST(Rescue, ARescueThatCannotSaveItsMapLeavesNothingBehind) {
    swt::TempDir dir;
    const int64_t size = 1 << 20;
    const FileVolume vol(dir, "vol", size, 7);
    const std::string lost = dir / "no-such-folder/x.map";
    const sw::Outcome failed =
        sw::CopyVolumeToImage(vol.path, dir / "x.img", 1, nullptr, 10240, true, nullptr, Rescue(lost));
    EXPECT_EQ(failed.result, sw::PassResult::Failed) << failed.error.message;
    EXPECT_EQ(failed.step, sw::Step::SaveMap);
    EXPECT_EQ(failed.bytesRead, 0);
    EXPECT_TRUE(failed.partialImage.empty()) << failed.partialImage;
    EXPECT_FALSE(vs::PathExists(dir / "x.img.partial"));
    EXPECT_FALSE(vs::PathExists(dir / "x.img"));

    const sw::Outcome o =
        sw::CopyVolumeToImage(vol.path, dir / "x.img", 1, nullptr, 10240, true, nullptr, Rescue(dir / "x.map"));
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(swt::ReadFile(dir / "x.img"), swt::ReadFile(vol.path));
}

// An image that stops taking writes (its file system full) fails the rescue, and the map
// it leaves calls finished only what the image holds, though reading ran ahead of the
// writing: with room again, the same command ends with the volume's every byte.
TEST(Rescue, AnImageThatStopsTakingWritesLeavesAMapOfOnlyWhatItHolds) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 48 << 20;
    const FileVolume vol(dir, "vol", size, 17);
    swt::TmpfsMount small(12 << 20);
    const std::string image = small.path() + "/x.img";
    const std::string map = dir / "x.map";

    const sw::Outcome failed = sw::CopyVolumeToImage(vol.path, image, 1, nullptr, 10240, true, nullptr, Rescue(map));
    ASSERT_EQ(failed.result, sw::PassResult::Failed) << failed.error.message;
    EXPECT_EQ(failed.step, sw::Step::WriteImage);
    EXPECT_EQ(failed.error.cause, vs::SysError::Cause::NoSpace) << failed.error.message;
    std::string text, why;
    ASSERT_FALSE(vs::ReadTextFile(map, text));
    sw::RescueMap saved;
    ASSERT_TRUE(sw::ParseMap(text, size, saved, why)) << why;
    EXPECT_GT(saved.Total(sw::Area::Finished), 0);
    EXPECT_LT(saved.Total(sw::Area::Finished), size);
    const std::vector<uint8_t> want = swt::ReadFile(vol.path);
    const std::vector<uint8_t> held = swt::ReadFile(image + ".partial");
    ASSERT_EQ(held.size(), want.size());
    for (const sw::MapExtent& e : saved.Extents()) {
        if (e.status != sw::Area::Finished) continue;
        ASSERT_TRUE(std::equal(held.begin() + e.pos, held.begin() + e.pos + e.size, want.begin() + e.pos))
            << "the map calls bytes " << e.pos << " to " << e.pos + e.size << " finished, but the image lacks them";
    }

    ASSERT_EQ(swt::Run("mount -o remount,size=" + std::to_string(64 << 20) + " " + small.path()), 0);
    const sw::Outcome o = sw::CopyVolumeToImage(vol.path, image, 1, nullptr, 10240, true, nullptr, Rescue(map));
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(swt::ReadFile(image), want);
}

// A rescue's image is sparse like any raw image: the zero stretches of a mostly empty
// volume take no space, and the image reads back as the volume.
TEST(Rescue, TheImageOfAMostlyEmptyVolumeIsSparse) {
    swt::TempDir dir;
    const int64_t size = 32 << 20;
    swt::MakeSparseFile(dir / "vol", size);
    swt::WritePattern(dir / "vol", 31, 0, 1 << 20);
    swt::WritePattern(dir / "vol", 32, (20 << 20) + 4096, 12 << 10);
    swt::WritePattern(dir / "vol", 33, size - (1 << 20), 1 << 20);
    const sw::Outcome o =
        sw::CopyVolumeToImage(dir / "vol", dir / "x.img", 1, nullptr, 10240, true, nullptr, Rescue(dir / "x.map"));
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_EQ(swt::ReadFile(dir / "x.img"), swt::ReadFile(dir / "vol"));
    EXPECT_EQ(o.imageBytes, size);
    EXPECT_GT(o.allocatedBytes, 0);
    EXPECT_LT(o.allocatedBytes, int64_t{4 << 20}) << "the zero stretches were written";
    EXPECT_EQ(o.allocatedBytes, vs::AllocatedBytes(dir / "x.img"));
}

// A clone with a map is a rescue straight onto the target: stopped and resumed from its
// map it ends with the target equal to the source, the unreadable sectors zeroed over the
// target's old bytes. Resumed onto another drive, or onto two, it is refused.
TEST(Rescue, ACloneWithAMapStoppedAndResumedEndsEqual) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 16 << 20;
    const std::vector<sw::ByteRange> bad = {{(3 << 20) + 7 * kSector, 40 * kSector}, {(11 << 20), 256 << 10}};
    std::vector<swt::FaultRange> faults;
    for (const auto& b : bad) faults.push_back({b.offset, b.length, swt::FaultRange::ReadAlways, 0});
    FailingVolume v(dir, size, faults);
    swt::MakeSparseFile(dir / "target", size);
    swt::WritePattern(dir / "target", 71, 0, size);
    swt::LoopDevice target(dir / "target");
    swt::MakeSparseFile(dir / "second", size);
    swt::LoopDevice second(dir / "second");
    const std::string map = dir / "clone.map";

    static std::atomic<int64_t> reports{0};
    int runs = 0;
    sw::Outcome o;
    for (int64_t stopAfter : {30, 300, -1}) {
        ++runs;
        reports = 0;
        sw::TCloneDrive job;
        job.Drive = v.loop->path();
        job.Targets = {target.path()};
        job.Retries = 1;
        job.OnProgress = [](int64_t, int64_t) { ++reports; };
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
        if (runs > 1) continue;
        // The map now says the source's first 4 KiB are copied: a drive that does not hold
        // them is not this rescue's target.
        std::string text, why;
        ASSERT_FALSE(vs::ReadTextFile(map, text));
        sw::RescueMap stopped;
        ASSERT_TRUE(sw::ParseMap(text, size, stopped, why)) << why;
        ASSERT_EQ(stopped.Extents().front().status, sw::Area::Finished);
        const sw::Outcome other = sw::CloneVolume(v.loop->path(), {second.path()}, 1, nullptr, 10240, true, nullptr,
                                                  Rescue(map));
        EXPECT_EQ(other.result, sw::PassResult::Refused);
        EXPECT_EQ(other.rule, sw::Rule::MapUnusable);
        EXPECT_NE(other.error.message.find("it is not the drive this rescue wrote"), std::string::npos)
            << other.error.message;
    }
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
    EXPECT_GE(runs, 2) << "the rescue finished before it could be stopped";
    EXPECT_EQ(o.badRanges, bad);
    EXPECT_EQ(swt::ReadFile(dir / "target"), WithZeros(swt::ReadFile(v.data), bad));
    ASSERT_EQ(o.targets.size(), 1u);
    EXPECT_EQ(o.targets[0].volume, target.path());
    EXPECT_EQ(o.targets[0].result, sw::PassResult::CompletedWithBadBlocks);
    std::string text, why;
    ASSERT_FALSE(vs::ReadTextFile(map, text));
    sw::RescueMap saved;
    ASSERT_TRUE(sw::ParseMap(text, size, saved, why)) << why;
    EXPECT_EQ(saved.Total(sw::Area::BadSector), bad[0].length + bad[1].length);
    EXPECT_EQ(saved.Total(sw::Area::Finished), size - bad[0].length - bad[1].length);

    const sw::Outcome two = sw::CloneVolume(v.loop->path(), {target.path(), second.path()}, 1, nullptr, 10240, true,
                                            nullptr, Rescue(dir / "two.map"));
    EXPECT_EQ(two.result, sw::PassResult::Refused);
    EXPECT_EQ(two.rule, sw::Rule::RescueOptions);
    EXPECT_EQ(swt::ReadFile(dir / "second"), std::vector<uint8_t>(static_cast<size_t>(size), 0));
}


// A clone with a map stopped part-way goes on only onto the drive it wrote. An older copy
// of the source (its first and last 4 MiB the source's, the rest older) is refused and
// left as it was, with the map as written (which records the drive) and with a map that
// records none (an earlier version's: the samples of what it calls copied tell); a
// byte-for-byte copy of the target is refused where the map records the drive. The
// drive it wrote goes on to the end, also under a map that records none, with a note.
std::atomic<sw::TCloneDrive*> stopping{nullptr};
std::atomic<int64_t> stopAtBlock{0};

TEST(Rescue, AResumedCloneGoesOnOnlyOntoTheDriveItsMapWrote) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 48 << 20;
    const FileVolume source(dir, "source", size, 81);
    swt::LoopDevice src(source.path);
    swt::MakeSparseFile(dir / "target", size);
    swt::LoopDevice target(dir / "target");
    const std::string map = dir / "clone.map";

    sw::TCloneDrive job;
    job.Drive = src.path();
    job.Targets = {target.path()};
    job.Retries = 1;
    job.Options = Rescue(map);
    stopping = &job;
    stopAtBlock = size / 2 / 10240;
    job.OnProgress = [](int64_t block, int64_t) {
        if (block >= stopAtBlock) stopping.load()->Cancel();
    };
    job.Resume();
    job.WaitFor();
    stopping = nullptr;
    ASSERT_EQ(job.Result.result, sw::PassResult::Cancelled) << job.Result.error.message;
    std::string text, why;
    ASSERT_FALSE(vs::ReadTextFile(map, text));
    sw::RescueMap stopped;
    ASSERT_TRUE(sw::ParseMap(text, size, stopped, why)) << why;
    ASSERT_GT(stopped.Total(sw::Area::Finished), int64_t{8 << 20});
    ASSERT_LT(stopped.Total(sw::Area::Finished), size);
    EXPECT_TRUE(stopped.target.Known()) << text;
    EXPECT_EQ(stopped.target.backing, dir / "target") << text;
    // The same map without its target line.
    std::string bare;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind("# Sectorwise target:", 0) != 0) bare += line + "\n";
    }
    ASSERT_NE(bare, text);
    const std::string bareMap = dir / "bare.map";

    // An older copy of the source: its ends the source's, between them older data.
    swt::MakeSparseFile(dir / "older", size);
    swt::WritePattern(dir / "older", 81, 0, size);
    swt::WritePattern(dir / "older", 82, 4 << 20, size - (8 << 20));
    swt::LoopDevice older(dir / "older");
    // A byte-for-byte copy of the target as the stop left it.
    ASSERT_EQ(swt::Run("cp '" + std::string(dir / "target") + "' '" + std::string(dir / "copy") + "'"), 0);
    swt::LoopDevice copy(dir / "copy");
    const struct {
        const char* what;
        const swt::LoopDevice& drive;
        std::string file;
        bool bareToo;  // refused under the map without its target line as well
    } wrong[] = {
        {"an older copy of the source", older, dir / "older", true},
        {"a copy of the target", copy, dir / "copy", false},
    };
    for (const auto& w : wrong) {
        for (const bool withTarget : {true, false}) {
            if (!withTarget && !w.bareToo) continue;
            SCOPED_TRACE(std::string(w.what) + (withTarget ? ", the map as written" : ", a map without the target"));
            ASSERT_FALSE(vs::WriteFileReplacing(bareMap, bare));
            const std::vector<uint8_t> before = swt::ReadFile(w.file);
            const sw::Outcome o = sw::CloneVolume(src.path(), {w.drive.path()}, 1, nullptr, 10240, true, nullptr,
                                                  Rescue(withTarget ? map : bareMap));
            EXPECT_EQ(o.result, sw::PassResult::Refused) << o.error.message;
            EXPECT_EQ(o.rule, sw::Rule::MapUnusable);
            EXPECT_NE(o.error.message.find(w.drive.path()), std::string::npos) << o.error.message;
            EXPECT_NE(o.error.message.find("it is not the drive this rescue wrote"), std::string::npos)
                << o.error.message;
            EXPECT_TRUE(swt::ReadFile(w.file) == before) << "the refused drive was written";
        }
    }

    // The drive it wrote goes on to the end, under the map that records no drive too.
    ASSERT_FALSE(vs::WriteFileReplacing(bareMap, bare));
    const sw::Outcome o = sw::CloneVolume(src.path(), {target.path()}, 1, nullptr, 10240, true, nullptr, Rescue(bareMap));
    ASSERT_EQ(o.result, sw::PassResult::Completed) << o.error.message;
    EXPECT_TRUE(swt::ReadFile(dir / "target") == swt::ReadFile(source.path));
    std::string notes;
    for (const std::string& n : o.notes) notes += n + "\n";
    EXPECT_NE(notes.find("does not say which drive it wrote"), std::string::npos) << notes;
    ASSERT_FALSE(vs::ReadTextFile(bareMap, text));
    EXPECT_NE(text.find("# Sectorwise target: size=" + std::to_string(size)), std::string::npos) << text;
}


// Good data comes before the bad: a volume whose start shows no partition table or file
// system is read from its start at once, in the copying pass's pieces (nothing probes it
// first), and a chunk that lies in a bad stretch stops starting its pieces once two have
// failed, leaving the rest for the pass that comes back, instead of failing all of them.
TEST(Rescue, AChunkInABadStretchAndAVolumeWithNoFileSystemCostNoNeedlessReads) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 32 << 20;
    const sw::ByteRange bad = {5 << 20, 12 << 20};  // the second 4 MiB chunk's last 3 MiB, and more
    FailingVolume v(dir, size, {{bad.offset, bad.length, swt::FaultRange::ReadAlways, 0}});
    const std::vector<uint8_t> data = swt::ReadFile(v.data);
    ASSERT_FALSE(data[510] == 0x55 && data[511] == 0xAA) << "the pattern looks like a boot sector";
    sw::PassOptions options = Rescue(dir / "x.map");
    const sw::Outcome o = sw::CopyVolumeToImage(v.loop->path(), dir / "x.img", 1, nullptr, 10240, true, nullptr, options);
    ASSERT_EQ(o.result, sw::PassResult::CompletedWithBadBlocks) << o.error.message;
    EXPECT_EQ(o.badRanges, std::vector<sw::ByteRange>{bad});
    EXPECT_TRUE(swt::ReadFile(dir / "x.img") == WithZeros(data, {bad}));
    const std::vector<swt::LoggedRead> reads = v.Reads();
    ASSERT_FALSE(reads.empty());
    // The look at the first 4 KiB, then the first chunk's pieces.
    EXPECT_EQ(reads[0].offset, 0);
    EXPECT_EQ(reads[0].length, 4096);
    for (size_t i = 1; i < 9 && i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].length, 128 << 10) << "read " << i << " at " << reads[i].offset;
        EXPECT_LT(reads[i].offset, int64_t{4 << 20}) << "read " << i;
    }
    // The chunk in the stretch: its pieces in flight fail, no more.
    int failedPieces = 0;
    for (const swt::LoggedRead& r : reads) failedPieces += !r.ok && r.length == (128 << 10);
    EXPECT_LE(failedPieces, 9) << "of the 24 pieces of the chunk that lie in the bad stretch";
    EXPECT_GE(failedPieces, 2);
}

}  // namespace
