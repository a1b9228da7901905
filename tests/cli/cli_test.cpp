// End-to-end tests of sectorwise-cli: the built program runs against real loop devices,
// the FUSE fault disk and plain files; the tests read its exit status, its JSON and the
// bytes it left on the volumes and images.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Fixtures.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Where a child's stdout goes: a file the test reads, a device that is always full, or
// nowhere (closed).
enum class Stdout { File, Full, Closed };

// sectorwise-cli running as a child, stdin from /dev/null (no terminal), stdout and
// stderr into files. Killed and reaped in the destructor if still running.
class Cli {
public:
    explicit Cli(const std::vector<std::string>& args, Stdout stdoutTo = Stdout::File) : dir_() {
        std::vector<std::string> all{SECTORWISE_CLI};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (stdoutTo == Stdout::File)
            posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else if (stdoutTo == Stdout::Full)
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
        else
            posix_spawn_file_actions_addclose(&fa, 1);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Cli() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Cli(const Cli&) = delete;
    Cli& operator=(const Cli&) = delete;

    void Signal(int sig) { if (pid_ > 0) ::kill(pid_, sig); }

    // The exit status (128 + signal when killed), or -1 on a timeout (the child is killed).
    int Wait(std::chrono::seconds timeout = 120s) {
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > end) return -1;  // destructor kills it
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

    std::string Out() const { return Text("out"); }
    std::string Err() const { return Text("err"); }

private:
    std::string Text(const char* name) const {
        const auto bytes = swt::ReadFile(dir_ / name);
        return std::string(bytes.begin(), bytes.end());
    }
    swt::TempDir dir_;
    pid_t pid_ = -1;
};

struct Ran {
    int code;
    std::string out, err;
    json Json() const {
        json j = json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "stdout is not JSON:\n" << out << "\nstderr:\n" << err;
        return j;
    }
};

Ran RunCli(const std::vector<std::string>& args, Stdout stdoutTo = Stdout::File) {
    Cli cli(args, stdoutTo);
    const int code = cli.Wait();
    return {code, stdoutTo == Stdout::File ? cli.Out() : std::string(), cli.Err()};
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The size of a file, -1 when there is none (yet).
int64_t SizeOrNone(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A file's whole content as text.
std::string TextOf(const std::string& path) {
    const auto bytes = swt::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The lines of a text, each without its newline.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

bool SameBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && a == b;
}

std::string MakePatternedFile(const std::string& path, int64_t size, uint64_t seed) {
    swt::MakeSparseFile(path, size);
    swt::WritePattern(path, seed, 0, size);
    return path;
}

// A patterned file with a loop device over it.
struct PatternedLoop {
    PatternedLoop(const swt::TempDir& dir, const std::string& name, int64_t size, uint64_t seed)
        : file(MakePatternedFile(dir / name, size, seed)), loop(file) {}
    std::string file;
    swt::LoopDevice loop;
};

// ---- create: the round trip, for block sizes that divide the volume and ones that don't

struct CreateCase {
    int blockKiB;
    int64_t size;
    bool skipBad;
};

class CreateRoundTrip : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateRoundTrip, ImageEqualsTheVolumeAndJsonDescribesIt) {
    SW_REQUIRE_LOOP();
    const CreateCase c = GetParam();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", c.size, 11);
    const std::string image = dir / "vol.img";

    std::vector<std::string> args{"create", vol.loop.path(), image, "--block-size",
                                  std::to_string(c.blockKiB), "--json", "--quiet"};
    if (c.skipBad) args.push_back("--skip-bad");
    const Ran r = RunCli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(SameBytes(swt::ReadFile(image), swt::ReadFile(vol.file)));

    const json j = r.Json();
    const int64_t blockBytes = c.blockKiB * KiB;
    EXPECT_EQ(j["operation"], "create");
    EXPECT_EQ(j["volume"], vol.loop.path());
    EXPECT_EQ(j["image"], image);
    EXPECT_EQ(j["block_bytes"], blockBytes);
    EXPECT_EQ(j["blocks"], (c.size + blockBytes - 1) / blockBytes);
    EXPECT_EQ(j["bad_blocks"], 0);
    EXPECT_EQ(j["bad_ranges"], json::array());
    EXPECT_EQ(j["bytes_read"], c.size);
    EXPECT_EQ(j["bytes_written"], c.size);
    EXPECT_TRUE(j["seconds"].is_number());
    EXPECT_EQ(j["result"], "completed");
    EXPECT_TRUE(j["error"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CreateRoundTrip,
                         ::testing::Values(CreateCase{10, 5 * MiB + 1536, false},  // partial last block
                                           CreateCase{1, 1 * MiB + 512, true},
                                           CreateCase{16, 3 * MiB, false}));

TEST(CliCreate, HumanSummaryWithoutJson) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", 2 * MiB, 3);
    const Ran r = RunCli({"create", vol.loop.path(), dir / "x.img"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("completed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(vol.loop.path()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MiB/s"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << "no progress or errors on a non-terminal stderr: " << r.err;
}

// ---- bad blocks on the FUSE fault disk: create and scan both report the exact range

TEST(CliBadBlocks, CreateAndScanReportTheExactUnreadableRanges) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 4 * MiB;
    const std::string data = MakePatternedFile(dir / "data", size, 5);
    // With 10 KiB blocks: the first lies inside block 103, the second inside block 204.
    const std::vector<swt::FaultRange> bad{{MiB + 8192, 4096, swt::FaultRange::ReadAlways, 0},
                                           {2 * MiB + 512, 1024, swt::FaultRange::ReadAlways, 0}};
    swt::FaultDisk disk(data, bad);
    swt::LoopDevice loop(disk.file());
    disk.Arm();
    json ranges = json::array();
    for (const auto& r : bad) ranges.push_back(json::array({r.offset, r.length}));

    const Ran scan = RunCli({"scan", loop.path(), "--json", "--quiet"});
    EXPECT_EQ(scan.code, 1) << scan.err;
    json j = scan.Json();
    EXPECT_EQ(j["operation"], "scan");
    EXPECT_TRUE(j["image"].is_null());
    EXPECT_EQ(j["result"], "completed_with_bad_blocks");
    EXPECT_EQ(j["bad_ranges"], ranges);
    EXPECT_EQ(j["bad_blocks"], 2);
    EXPECT_EQ(j["bytes_written"], 0);

    const std::string image = dir / "bad.img";
    const Ran create = RunCli({"create", loop.path(), image, "--retries", "2", "--json", "--quiet"});
    EXPECT_EQ(create.code, 1) << create.err;
    j = create.Json();
    EXPECT_EQ(j["result"], "completed_with_bad_blocks");
    EXPECT_EQ(j["bad_ranges"], ranges);
    EXPECT_EQ(j["bad_blocks"], 2);
    // Every byte keeps its offset: readable bytes copied, the unreadable ones zero.
    std::vector<uint8_t> expected = swt::ReadFile(data);
    for (const auto& r : bad) std::fill_n(expected.begin() + r.offset, r.length, 0);
    EXPECT_TRUE(SameBytes(swt::ReadFile(image), expected));

    // The summary a person reads names the first bad range.
    const Ran human = RunCli({"scan", loop.path()});
    EXPECT_EQ(human.code, 1);
    EXPECT_NE(human.out.find("bytes " + std::to_string(bad[0].offset) + " to " + std::to_string(bad[0].offset + 4095)),
              std::string::npos)
        << human.out;
}

// ---- refusals and failures: nothing is written, one line on stderr names the path

TEST(CliCreate, ExistingImageIsRefusedAndLeftAlone) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", 1 * MiB, 1);
    const std::string image = dir / "keep.img";
    swt::WriteRange(image, 0, {'k', 'e', 'e', 'p'});

    const Ran r = RunCli({"create", vol.loop.path(), image, "--json"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
    EXPECT_EQ(swt::ReadFile(image), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    // A script still gets its one object, saying what was refused.
    const json j = r.Json();
    EXPECT_EQ(j["result"], "refused");
    EXPECT_NE(j["error"].get<std::string>().find("already exists"), std::string::npos);
    EXPECT_EQ(j["bytes_written"], 0);
    EXPECT_EQ(j["block_bytes"], 10240);
}

TEST(CliCreate, UnopenableVolumeFailsNamingThePathAndWritesNothing) {
    swt::TempDir dir;
    const std::string missing = dir / "no-such-volume";
    const std::string image = dir / "x.img";

    const Ran r = RunCli({"create", missing, image, "--json"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << "the system's message: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(Exists(image)) << "an image file was left behind";
    const json j = r.Json();
    EXPECT_EQ(j["result"], "failed");
    ASSERT_TRUE(j["error"].is_string());
    EXPECT_NE(j["error"].get<std::string>().find(missing), std::string::npos);
}

struct BadArgs {
    const char* name;
    std::vector<std::string> args;
};

class CliBadArguments : public ::testing::TestWithParam<BadArgs> {};

TEST_P(CliBadArguments, ExitTwoAndCreateNothing) {
    swt::TempDir dir;
    const std::string volume = dir / "vol";
    swt::MakeSparseFile(volume, 64 * KiB);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args)
        args.push_back(a == "VOL" ? volume : a == "IMG" ? dir / "x.img" : a == "MAP" ? dir / "x.map" : a);
    const Ran r = RunCli(args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(Exists(dir / "x.img")) << "an image file was created";
    EXPECT_FALSE(Exists(dir / "x.map")) << "a map file was created";
    // With --json a script still gets its one object, saying what was wrong.
    args.push_back("--json");
    const Ran j = RunCli(args);
    EXPECT_EQ(j.code, 2) << j.out << j.err;
    const json o = j.Json();
    EXPECT_EQ(o["result"], "failed");
    EXPECT_TRUE(o["error"].is_string());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliBadArguments,
    ::testing::Values(BadArgs{"BlockSize17", {"create", "VOL", "IMG", "--block-size", "17"}},
                      BadArgs{"BlockSize0", {"create", "VOL", "IMG", "--block-size", "0"}},
                      BadArgs{"BlockSizeText", {"scan", "VOL", "--block-size", "ten"}},
                      BadArgs{"ScanBlockSize17", {"scan", "VOL", "--block-size", "17"}},
                      BadArgs{"Retries0", {"create", "VOL", "IMG", "--retries", "0"}},
                      BadArgs{"Retries1001", {"create", "VOL", "IMG", "--retries", "1001"}},
                      BadArgs{"RestoreRetries0", {"restore", "IMG", "VOL", "--retries", "0"}},
                      BadArgs{"MissingImage", {"create", "VOL"}},
                      BadArgs{"NoCommand", {}},
                      BadArgs{"UnknownCommand", {"copy", "VOL", "IMG"}},
                      BadArgs{"RestoreHasNoBlockSize", {"restore", "IMG", "VOL", "--block-size", "4"}},
                      BadArgs{"VerifyAndNoVerify", {"create", "VOL", "IMG", "--verify", "--no-verify"}},
                      BadArgs{"ScanHasNoSparse", {"scan", "VOL", "--no-sparse"}},
                      BadArgs{"VerifyWithoutImage", {"verify"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A rescue reads a failing volume once: asking it for a read-back or a checksum is
// refused by the operation layer, as in the windows, and nothing is made.
class CliRescueWithChecks : public ::testing::TestWithParam<BadArgs> {};

TEST_P(CliRescueWithChecks, IsRefusedAndMakesNothing) {
    swt::TempDir dir;
    const std::string volume = dir / "vol";
    swt::MakeSparseFile(volume, 64 * KiB);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args)
        args.push_back(a == "VOL" ? volume : a == "IMG" ? dir / "x.img" : a == "MAP" ? dir / "x.map" : a);
    args.push_back("--json");
    const Ran r = RunCli(args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("reads a failing volume once"), std::string::npos) << r.err;
    const json o = r.Json();
    EXPECT_EQ(o["result"], "refused");
    EXPECT_NE(o["error"].get<std::string>().find("neither SHA-256"), std::string::npos) << r.out;
    for (const char* made : {"x.img", "x.img.partial", "x.map", "x.img.sha256"})
        EXPECT_FALSE(Exists(dir / made)) << made << " was created";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliRescueWithChecks,
    ::testing::Values(BadArgs{"MapWithVerify", {"create", "VOL", "IMG", "--map", "MAP", "--verify"}},
                      BadArgs{"MapWithSha256", {"create", "VOL", "IMG", "--map", "MAP", "--sha256"}},
                      BadArgs{"ScanMapWithSha256", {"scan", "VOL", "--map", "MAP", "--sha256"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A rescue whose map would take the name of the image's temporary file is refused before
// anything is made; one that goes on from a map naming no volume (GNU ddrescue's) says so.
TEST(CliRescue, AMapThatWouldReplaceTheImageIsRefusedAndAMapOfNoVolumeIsNoted) {
    swt::TempDir dir;
    const std::string volume = dir / "v.bin";
    swt::MakeSparseFile(volume, 256 * KiB);
    swt::WritePattern(volume, 4, 0, 256 * KiB);
    const Ran refused = RunCli({"create", volume, dir / "b.img", "--map", dir / "b.img.partial", "--json"});
    EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
    EXPECT_EQ(refused.Json()["result"], "refused");
    EXPECT_FALSE(Exists(dir / "b.img"));
    EXPECT_FALSE(Exists(dir / "b.img.partial"));
    // Nor the name of the record of its used space, which the rescue writes or removes.
    const Ran record = RunCli({"create", volume, dir / "b.img", "--map", dir / "b.img.used", "--json"});
    EXPECT_EQ(record.code, 2) << record.out << record.err;
    EXPECT_NE(record.Json()["error"].dump().find("the record of the image's used space"), std::string::npos) << record.out;
    for (const char* made : {"b.img", "b.img.partial", "b.img.used"}) EXPECT_FALSE(Exists(dir / made)) << made;

    std::ofstream(dir / "c.map") << "0x0 ? 1\n0x0 0x40000 ?\n";
    const Ran noted = RunCli({"create", volume, dir / "c.img", "--map", dir / "c.map", "--json"});
    EXPECT_EQ(noted.code, 0) << noted.out << noted.err;
    const json j = noted.Json();
    ASSERT_EQ(j["notes"].size(), 1u) << noted.out;
    EXPECT_NE(j["notes"][0].get<std::string>().find("does not say which volume"), std::string::npos);
    EXPECT_TRUE(SameBytes(swt::ReadFile(dir / "c.img"), swt::ReadFile(volume)));
    // From then on the map names its volume: no note, and the summary has none either.
    const Ran again = RunCli({"create", volume, dir / "c.img", "--map", dir / "c.map"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("Note:"), std::string::npos) << again.out;
}

TEST(CliUsage, VersionHelpAndUnknownCommandsSpeakAsTheProgram) {
    const Ran version = RunCli({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "sectorwise-cli 1.0\n");
    const Ran help = RunCli({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* part : {"Usage: sectorwise-cli", "Exit status:", "130", "Examples:", "sectorwise-cli restore"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << " in\n" << help.out;
    EXPECT_EQ(help.out.find(SECTORWISE_CLI), std::string::npos) << "the build path shows in the usage";
    // The skip policy still keeps a failing block's readable sectors, and says so.
    const Ran createHelp = RunCli({"create", "--help"});
    EXPECT_NE(createHelp.out.find("readable sectors are still kept"), std::string::npos) << createHelp.out;
    const Ran unknown = RunCli({"copy", "a", "b"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("unknown command 'copy'"), std::string::npos) << unknown.err;
}

// Things that are no volume or image are refused at once, before anything opens them
// for I/O (a pipe's open would wait for a writer forever).
TEST(CliUsage, PipesDirectoriesAndCharacterDevicesAreRefusedAtOnce) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    ASSERT_EQ(swt::Run("mkfifo " + dir / "fifo"), 0);
    PatternedLoop vol(dir, "vol", 1 * MiB, 7);
    const std::string image = MakePatternedFile(dir / "in.img", 1 * MiB, 8);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* words;
    } table[] = {
        {"scan of a pipe", {"scan", dir / "fifo"}, "named pipe"},
        {"create from a pipe", {"create", dir / "fifo", dir / "x.img"}, "named pipe"},
        {"restore from a pipe", {"restore", dir / "fifo", vol.loop.path(), "--yes"}, "named pipe"},
        {"restore onto a pipe", {"restore", image, dir / "fifo", "--yes"}, "named pipe"},
        {"restore from a directory", {"restore", dir.path(), vol.loop.path(), "--yes"}, "is a directory"},
        {"scan of a directory", {"scan", dir.path()}, "is a directory"},
        {"scan of a character device", {"scan", "/dev/null"}, "character device"},
    };
    const auto before = swt::ReadFile(vol.file);
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.push_back("--json");
        Cli cli(args);
        const int code = cli.Wait(10s);
        EXPECT_EQ(code, 2) << cli.Err();
        const json j = json::parse(cli.Out(), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << cli.Out();
        EXPECT_EQ(j["result"], "refused");
        EXPECT_NE(j["error"].get<std::string>().find(row.words), std::string::npos) << j.dump();
    }
    EXPECT_FALSE(Exists(dir / "x.img"));
    EXPECT_TRUE(SameBytes(swt::ReadFile(vol.file), before));
}

// Without the rights to a raw volume the message says so and what helps; a folder the
// user cannot write to gets the system's message, and no advice about volumes.
TEST(CliUsage, PermissionDeniedSaysWhatHelpsOnlyWhereItHelps) {
    SW_REQUIRE_LOOP();
    if (swt::Run("command -v runuser") != 0) GTEST_SKIP() << "needs runuser (util-linux)";
    swt::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The program where the unprivileged user can run it.
    ASSERT_EQ(swt::Run(std::string("cp ") + SECTORWISE_CLI + " " + dir / "cli && chmod 755 " + dir / "cli"), 0);
    PatternedLoop vol(dir, "vol", 1 * MiB, 9);
    const std::string readable = MakePatternedFile(dir / "readable", 1 * MiB, 10);
    ::chmod(readable.c_str(), 0644);
    auto asNobody = [&](const std::string& args) {
        std::string out;
        // No system bus: udisks2, which would ask polkit on a desktop, cannot help here.
        const int code = swt::Run("runuser -u nobody -- env DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir / "no-bus" + " " +
                                      dir / "cli" + " " + args + " 2>&1",
                                  &out);
        return std::make_pair(code, out);
    };
    const auto [deviceCode, deviceOut] = asNobody("scan " + vol.loop.path());
    EXPECT_EQ(deviceCode, 3) << deviceOut;
    EXPECT_NE(deviceOut.find("Permission denied"), std::string::npos) << deviceOut;
    EXPECT_NE(deviceOut.find("disk group"), std::string::npos) << deviceOut;
    const auto [folderCode, folderOut] = asNobody("create " + readable + " " + dir / "x.img");
    EXPECT_EQ(folderCode, 3) << folderOut;
    EXPECT_NE(folderOut.find("Permission denied"), std::string::npos) << folderOut;
    EXPECT_EQ(folderOut.find("disk group"), std::string::npos) << folderOut;
    EXPECT_FALSE(Exists(dir / "x.img"));
    EXPECT_FALSE(Exists(dir / "x.img.partial"));
}

// ---- restore

TEST(CliRestore, RoundTripWithYesWritesTheImageAndNothingElse) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t imageSize = 3 * MiB + 512;  // ends mid-block of 1 KiB
    const std::string image = dir / "in.img";
    MakePatternedFile(image, imageSize, 21);
    PatternedLoop target(dir, "target", 4 * MiB, 22);
    const std::vector<uint8_t> before = swt::ReadFile(target.file);

    const Ran r = RunCli({"restore", image, target.loop.path(), "--yes", "--retries", "3", "--skip-bad", "--json",
                          "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> expected = swt::ReadFile(image);
    expected.insert(expected.end(), before.begin() + imageSize, before.end());
    EXPECT_TRUE(SameBytes(swt::ReadFile(target.file), expected));

    const json j = r.Json();
    EXPECT_EQ(j["operation"], "restore");
    EXPECT_EQ(j["volume"], target.loop.path());
    EXPECT_EQ(j["image"], image);
    EXPECT_EQ(j["block_bytes"], 1024);
    EXPECT_EQ(j["blocks"], (imageSize + 1023) / 1024);
    EXPECT_EQ(j["bytes_written"], imageSize);
    EXPECT_TRUE(j["failed_at"].is_null());
    EXPECT_TRUE(j["changed_to"].is_null());
    EXPECT_EQ(j["result"], "completed");
    EXPECT_TRUE(j["error"].is_null());
}

// A sector in the middle of a chunk that takes no write: the JSON names it, counts only
// the bytes before it as written, and says how far the target may have changed; past
// that it keeps its old bytes.
TEST(CliRestore, AWriteErrorSaysWhereAndHowFarTheTargetChanged) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 8 * MiB;
    const int64_t badAt = 2 * MiB + 7 * 512;
    const std::string image = MakePatternedFile(dir / "in.img", size, 31);
    const std::string data = MakePatternedFile(dir / "data", size, 32);
    swt::FaultDisk disk(data, {{badAt, 512, swt::FaultRange::WriteFails, 0}});
    std::vector<uint8_t> after;
    json j;
    {
        swt::LoopDevice target(disk.file());
        disk.Arm();
        const Ran r = RunCli({"restore", image, target.path(), "--yes", "--json", "--quiet"});
        EXPECT_EQ(r.code, 3) << r.err;  // failed
        j = r.Json();
    }
    after = swt::ReadFile(data);
    EXPECT_EQ(j["result"], "failed");
    EXPECT_EQ(j["failed_at"], badAt);
    EXPECT_EQ(j["bytes_written"], badAt);
    ASSERT_TRUE(j["changed_to"].is_number()) << j.dump();
    const int64_t changedTo = j["changed_to"];
    EXPECT_GE(changedTo, badAt + 512);
    EXPECT_LT(changedTo, size);
    const std::vector<uint8_t> kept = swt::PatternBytes(31, 0, static_cast<size_t>(badAt));
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), after.begin()));
    const std::vector<uint8_t> old = swt::PatternBytes(32, changedTo, static_cast<size_t>(size - changedTo));
    EXPECT_TRUE(std::equal(old.begin(), old.end(), after.begin() + changedTo));
}

// Each refusal leaves the target's bytes as they were.
// One image onto two drives at once: each target's result in the JSON and a line of the
// summary each; the same drive given twice is refused before anything is written.
TEST(CliRestore, OntoTwoDrivesAtOnceEachHasItsResult) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string image = MakePatternedFile(dir / "a.img", 2 * MiB, 51);
    PatternedLoop x(dir, "x", 2 * MiB, 52), y(dir, "y", 3 * MiB, 53);
    const Ran r = RunCli({"restore", image, x.loop.path(), y.loop.path(), "--yes", "--json", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json j = r.Json();
    ASSERT_EQ(j["targets"].size(), 2u) << r.out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(j["targets"][i]["volume"], i == 0 ? x.loop.path() : y.loop.path());
        EXPECT_EQ(j["targets"][i]["result"], "completed");
        EXPECT_EQ(j["targets"][i]["verified"], true);
        EXPECT_EQ(j["targets"][i]["bytes_written"], 2 * MiB);
        EXPECT_EQ(j["targets"][i]["xxh128"], j["xxh128"]);
    }
    EXPECT_TRUE(SameBytes(swt::ReadFile(x.file), swt::ReadFile(image)));
    const auto onY = swt::ReadFile(y.file);
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(onY.begin(), onY.begin() + 2 * MiB), swt::ReadFile(image)));
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(onY.begin() + 2 * MiB, onY.end()), swt::PatternBytes(53, 2 * MiB, MiB)));

    const Ran summary = RunCli({"restore", image, x.loop.path(), y.loop.path(), "--yes", "--quiet"});
    EXPECT_EQ(summary.code, 0) << summary.err;
    EXPECT_NE(summary.out.find("target:     " + y.loop.path() + ": completed, verified"), std::string::npos)
        << summary.out;

    const auto before = swt::ReadFile(x.file);
    const Ran twice = RunCli({"restore", image, x.loop.path(), x.loop.path(), "--yes", "--json"});
    EXPECT_EQ(twice.code, 2) << twice.out;
    EXPECT_EQ(twice.Json()["result"], "refused");
    EXPECT_TRUE(SameBytes(swt::ReadFile(x.file), before));
}

// Every target that failed says why in its entry of the JSON, in the system's words: one
// of several whose writes fail (it ends alone), for a restore and a clone alike; each of
// several when the image cannot be read; the one target whose read-back differs.
TEST(CliRestore, EveryFailedTargetGivesItsError) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const std::string image = MakePatternedFile(dir / "in.img", 2 * MiB, 57);
    PatternedLoop source(dir, "s", 2 * MiB, 58), x(dir, "x", 2 * MiB, 59), y(dir, "y", 2 * MiB, 61);
    const std::string data = MakePatternedFile(dir / "data", 2 * MiB, 60);
    const std::string unreadable = MakePatternedFile(dir / "unreadable", 2 * MiB, 62);
    const std::string dropped = MakePatternedFile(dir / "dropped", 2 * MiB, 63);
    swt::FaultDisk disk(data, {{1 * MiB, 512, swt::FaultRange::WriteFails, 0}});
    swt::FaultDisk badImage(unreadable, {{1 * MiB, 512, swt::FaultRange::ReadAlways, 0}});
    swt::FaultDisk dropping(dropped, {{1 * MiB, 4096, swt::FaultRange::WriteDrops, 0}});
    swt::LoopDevice bad(disk.file()), badImageLoop(badImage.file()), drops(dropping.file());
    const std::string eio = std::strerror(EIO);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> results;  // each target's
        const char* says;                  // in each failed target's error
    } cases[] = {
        {"a restore onto two, one failing its writes", {"restore", image, x.loop.path(), bad.path()},
         {"completed", "failed"}, eio.c_str()},
        {"a clone onto two, one failing its writes", {"clone", source.loop.path(), x.loop.path(), bad.path()},
         {"completed", "failed"}, eio.c_str()},
        {"a restore onto two of an image that cannot be read", {"restore", badImageLoop.path(), x.loop.path(),
                                                                 y.loop.path(), "--retries", "1"},
         {"failed", "failed"}, eio.c_str()},
        {"a restore onto one whose read-back differs", {"restore", image, drops.path()}, {"failed"}, "differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--yes", "--json", "--quiet"});
        for (swt::FaultDisk* d : {&disk, &badImage, &dropping}) d->Arm();
        const Ran r = RunCli(args);
        for (swt::FaultDisk* d : {&disk, &badImage, &dropping}) d->Disarm();
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        const json j = r.Json();
        ASSERT_EQ(j["targets"].size(), c.results.size()) << r.out;
        for (size_t i = 0; i < c.results.size(); ++i) {
            const json& t = j["targets"][i];
            EXPECT_EQ(t["result"], c.results[i]) << t;
            if (c.results[i] != "failed") {
                EXPECT_TRUE(t["error"].is_null()) << t;
                continue;
            }
            if (!t["error"].is_string()) {
                ADD_FAILURE() << "no error: " << t;
                continue;
            }
            EXPECT_NE(t["error"].get<std::string>().find(c.says), std::string::npos) << t;
        }
        ASSERT_TRUE(j["error"].is_string()) << j;
        EXPECT_NE(j["error"].get<std::string>().find(c.says), std::string::npos) << j["error"];
    }
}

// A drive cloned onto two others at once: the JSON gives the source's figures and each
// target's result, the summary a line per target; without a terminal it needs --yes, and
// a target that is the source is refused, nothing written.
TEST(CliClone, OntoTwoDrivesEachHasItsResult) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop source(dir, "s", 2 * MiB, 54), x(dir, "x", 2 * MiB, 55), y(dir, "y", 3 * MiB, 56);
    const auto xBefore = swt::ReadFile(x.file);
    const Ran unasked = RunCli({"clone", source.loop.path(), x.loop.path()});
    EXPECT_EQ(unasked.code, 2);
    EXPECT_NE(unasked.err.find("--yes"), std::string::npos) << unasked.err;
    const Ran itself = RunCli({"clone", source.loop.path(), source.loop.path(), "--yes", "--json"});
    EXPECT_EQ(itself.code, 2);
    EXPECT_EQ(itself.Json()["result"], "refused");
    EXPECT_TRUE(SameBytes(swt::ReadFile(x.file), xBefore));

    const Ran r = RunCli({"clone", source.loop.path(), x.loop.path(), y.loop.path(), "--yes", "--json", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json j = r.Json();
    EXPECT_EQ(j["operation"], "clone");
    EXPECT_EQ(j["volume"], source.loop.path());
    EXPECT_TRUE(j["image"].is_null());
    EXPECT_EQ(j["bytes_read"], 2 * MiB);
    EXPECT_EQ(j["verified"], true);
    ASSERT_EQ(j["targets"].size(), 2u) << r.out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(j["targets"][i]["volume"], i == 0 ? x.loop.path() : y.loop.path());
        EXPECT_EQ(j["targets"][i]["result"], "completed");
        EXPECT_EQ(j["targets"][i]["verified"], true);
        EXPECT_EQ(j["targets"][i]["xxh128"], j["xxh128"]);
    }
    const auto data = swt::ReadFile(source.file);
    EXPECT_TRUE(SameBytes(swt::ReadFile(x.file), data));
    const auto onY = swt::ReadFile(y.file);
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(onY.begin(), onY.begin() + 2 * MiB), data));

    const Ran summary = RunCli({"clone", source.loop.path(), x.loop.path(), "--yes", "--quiet"});
    EXPECT_EQ(summary.code, 0) << summary.err;
    EXPECT_NE(summary.out.find("target:     " + x.loop.path() + ": completed, verified"), std::string::npos)
        << summary.out;
}

TEST(CliRestore, RefusesWithoutConfirmationTooSmallOrMountedTargets) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string image = dir / "in.img";
    MakePatternedFile(image, 4 * MiB, 31);  // non-zero up to its end

    {
        SCOPED_TRACE("no terminal and no --yes");
        PatternedLoop target(dir, "t1", 4 * MiB, 32);
        const auto before = swt::ReadFile(target.file);
        const Ran r = RunCli({"restore", image, target.loop.path()});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
        EXPECT_TRUE(SameBytes(swt::ReadFile(target.file), before));
    }
    {
        SCOPED_TRACE("target smaller than the image");
        PatternedLoop target(dir, "t2", 2 * MiB, 33);
        const auto before = swt::ReadFile(target.file);
        const Ran r = RunCli({"restore", image, target.loop.path(), "--yes", "--json"});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(target.loop.path()), std::string::npos) << r.err;
        EXPECT_NE(r.Json()["error"].get<std::string>().find("smaller"), std::string::npos);
        EXPECT_TRUE(SameBytes(swt::ReadFile(target.file), before));
    }
    {
        SCOPED_TRACE("target mounted");
        swt::MakeSparseFile(dir / "t3", 8 * MiB);
        swt::LoopDevice loop(dir / "t3");
        swt::MountedExt4 mounted(loop.path());
        swt::WriteRange(mounted.path() + "/marker", 0, {'m'});
        const Ran r = RunCli({"restore", image, loop.path(), "--yes"});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(loop.path()), std::string::npos) << r.err;
        EXPECT_EQ(swt::ReadFile(mounted.path() + "/marker"), std::vector<uint8_t>{'m'});
    }
    {
        SCOPED_TRACE("image missing");
        PatternedLoop target(dir, "t4", 1 * MiB, 34);
        const Ran r = RunCli({"restore", dir / "missing.img", target.loop.path(), "--yes"});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(dir / "missing.img"), std::string::npos) << r.err;
    }
}

// ---- images people keep: checksums, the checksum file, read-back, sparse and compressed

// The first word a shell command prints (a checksum tool's digest).
std::string Digest(const std::string& command) {
    std::string out;
    if (swt::Run(command + " 2>/dev/null", &out) != 0) return "(" + command + " failed: " + out + ")";
    return out.substr(0, out.find_first_of(" \n"));
}

// A create with --sha256 --verify says so in its JSON, its checksums are the standard
// tools', its checksum file passes sha256sum -c, and its sparse image takes a fraction
// of its length. verify IMAGE and verify IMAGE VOLUME agree until a byte of the image
// changes; then they say so, the second naming that byte.
TEST(CliImages, ChecksumsTheChecksumFileAndVerify) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 8 * MiB;
    swt::MakeSparseFile(dir / "vol", size);
    swt::WritePattern(dir / "vol", 41, 0, 2 * MiB);  // the rest is zeros
    swt::LoopDevice vol(dir / "vol");
    const std::string image = dir / "v.img";

    const Ran made = RunCli({"create", vol.path(), image, "--sha256", "--verify", "--json", "--quiet"});
    ASSERT_EQ(made.code, 0) << made.err;
    json j = made.Json();
    EXPECT_EQ(j["xxh128"], Digest("xxh128sum " + dir / "vol"));
    EXPECT_EQ(j["sha256"], Digest("sha256sum " + dir / "vol"));
    EXPECT_EQ(j["verified"], true);
    EXPECT_EQ(j["sidecar"], image + ".sha256");
    EXPECT_EQ(j["image_bytes"], size);
    EXPECT_LE(j["allocated_bytes"].get<int64_t>(), size * 3 / 10);
    std::string out;
    EXPECT_EQ(swt::Run("cd " + dir.path() + " && sha256sum -c v.img.sha256", &out), 0) << out;
    EXPECT_TRUE(SameBytes(swt::ReadFile(image), swt::ReadFile(dir / "vol")));

    // Without --verify nothing is read back, and the JSON says it was not asked.
    const Ran plain = RunCli({"create", vol.path(), dir / "w.img", "--no-sparse", "--json", "--quiet"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_TRUE(plain.Json()["verified"].is_null());
    EXPECT_TRUE(plain.Json()["sha256"].is_null());
    EXPECT_GE(plain.Json()["allocated_bytes"].get<int64_t>(), size);
    EXPECT_FALSE(Exists(dir / "w.img.sha256"));

    EXPECT_EQ(RunCli({"verify", image, "--quiet"}).code, 0);
    const Ran same = RunCli({"verify", image, vol.path(), "--json", "--quiet"});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.Json()["result"], "completed");
    EXPECT_EQ(same.Json()["xxh128"], j["xxh128"]);

    const int64_t at = MiB + 12345;
    swt::WriteRange(image, at, {static_cast<uint8_t>(swt::ReadRange(image, at, 1)[0] ^ 1)});
    const Ran side = RunCli({"verify", image});
    EXPECT_EQ(side.code, 1) << side.out << side.err;
    EXPECT_NE(side.out.find("does not match its checksum file"), std::string::npos) << side.out;
    const Ran differs = RunCli({"verify", image, vol.path(), "--json", "--quiet"});
    EXPECT_EQ(differs.code, 1) << differs.err;
    j = differs.Json();
    EXPECT_EQ(j["result"], "different");
    EXPECT_EQ(j["differing_ranges"], json::array({json::array({at, 1})}));
    EXPECT_EQ(j["differing_bytes"], 1);
    const Ran human = RunCli({"verify", image, vol.path()});
    EXPECT_NE(human.out.find("bytes " + std::to_string(at) + " to " + std::to_string(at)), std::string::npos)
        << human.out;
}

// Each compressed kind is written by its name, restored with the default read-back, and
// compared with the volume; the image takes less space than the data it holds.
TEST(CliImages, CompressedImagesRoundTrip) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 6 * MiB + 512;
    swt::MakeSparseFile(dir / "vol", size);
    swt::WritePattern(dir / "vol", 42, 3 * MiB, 3 * MiB);
    swt::LoopDevice vol(dir / "vol");
    PatternedLoop target(dir, "target", size, 43);
    for (const char* kind : {"zst", "xz", "gz"}) {
        SCOPED_TRACE(kind);
        const std::string image = dir / ("v.img." + std::string(kind));
        const Ran made = RunCli({"create", vol.path(), image, "--json", "--quiet"});
        ASSERT_EQ(made.code, 0) << made.err;
        const json j = made.Json();
        EXPECT_EQ(j["image_bytes"], size);
        EXPECT_EQ(j["stored_bytes"], swt::FileSize(image));
        EXPECT_LT(j["stored_bytes"].get<int64_t>(), size);
        const Ran restored = RunCli({"restore", image, target.loop.path(), "--yes", "--json", "--quiet"});
        ASSERT_EQ(restored.code, 0) << restored.err;
        EXPECT_EQ(restored.Json()["verified"], true);
        EXPECT_EQ(restored.Json()["xxh128"], j["xxh128"]);
        EXPECT_TRUE(SameBytes(swt::ReadFile(target.file), swt::ReadFile(dir / "vol")));
        EXPECT_EQ(RunCli({"verify", image, vol.path(), "--quiet"}).code, 0);
        const Ran unchecked = RunCli({"restore", image, target.loop.path(), "--yes", "--no-verify", "--json", "--quiet"});
        EXPECT_TRUE(unchecked.Json()["verified"].is_null());
    }
    // A cut-short image is a failure naming where decoding stopped; the summary never
    // says completed.
    ASSERT_EQ(::truncate((dir / "v.img.zst").c_str(), swt::FileSize(dir / "v.img.zst") / 2), 0);
    const Ran broken = RunCli({"restore", dir / "v.img.zst", target.loop.path(), "--yes", "--json", "--quiet"});
    EXPECT_EQ(broken.code, 3);
    EXPECT_EQ(broken.Json()["result"], "failed");
    EXPECT_NE(broken.err.find("of its data, byte"), std::string::npos) << broken.err;
}

// An image pzstd made (frames without their sizes, each after a skippable frame) restores
// whole, read back, and verifies; the JSON gives the length the frames decoded to.
TEST(CliImages, APzstdImageRestoresAndVerifies) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const int64_t size = 6 * MiB + 512;
    swt::MakeSparseFile(dir / "vol", size);
    swt::WritePattern(dir / "vol", 45, 0, 2 * MiB);
    swt::WritePattern(dir / "vol", 46, 4 * MiB, size - 4 * MiB);
    const std::string image = dir / "p.img.zst";
    ASSERT_EQ(swt::Run("pzstd -q -1 -p 2 -c " + dir / "vol" + " > " + image), 0);
    PatternedLoop target(dir, "target", 8 * MiB, 47);
    const std::vector<uint8_t> before = swt::ReadFile(target.file);

    const Ran r = RunCli({"restore", image, target.loop.path(), "--yes", "--json", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = r.Json();
    EXPECT_EQ(j["result"], "completed");
    EXPECT_EQ(j["verified"], true);
    EXPECT_EQ(j["bytes_written"], size);
    EXPECT_EQ(j["image_bytes"], size);
    std::vector<uint8_t> expected = swt::ReadFile(dir / "vol");
    expected.insert(expected.end(), before.begin() + size, before.end());
    EXPECT_TRUE(SameBytes(swt::ReadFile(target.file), expected));
    EXPECT_EQ(RunCli({"verify", image, target.loop.path(), "--quiet"}).code, 0);
}

// verify exits 3 when it cannot read the volume, 2 when there is nothing to check.
TEST(CliImages, VerifyThatCannotReadFails) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const std::string data = MakePatternedFile(dir / "data", 2 * MiB, 44);
    ASSERT_EQ(swt::Run("cp " + data + " " + dir / "d.img"), 0);
    swt::FaultDisk disk(data, {{MiB, 512, swt::FaultRange::ReadAlways, 0}});
    swt::LoopDevice loop(disk.file());
    disk.Arm();
    const Ran r = RunCli({"verify", dir / "d.img", loop.path(), "--json", "--quiet"});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.Json()["result"], "failed");
    const Ran none = RunCli({"verify", dir / "d.img", "--json"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.Json()["error"].get<std::string>().find("no checksum file"), std::string::npos);
}

// ---- stopping: Ctrl-C, SIGTERM and SIGHUP stop a long create at a block boundary; what
// was written is flushed and kept under the temporary name, never the image's own

class CliStop : public ::testing::TestWithParam<int> {};

TEST_P(CliStop, ASignalStopsALongCreateAndKeepsTheDataUnderTheTemporaryName) {
    SW_REQUIRE_LOOP();
    const int sig = GetParam();
    swt::TempDir dir;
    const std::string source = dir / "big";
    const int64_t size = 64LL * 1024 * MiB;  // sparse: reads fast, never finishes in time
    swt::MakeSparseFile(source, size);
    swt::LoopDevice loop(source);
    // The image goes to a small tmpfs: a create that ignored the signal would fail there
    // instead of filling a disk.
    swt::TmpfsMount tmpfs(512 * MiB);
    const std::string image = tmpfs.path() + "/big.img";
    const std::string partial = image + ".partial";

    Cli cli({"create", loop.path(), image, "--json", "--quiet"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (SizeOrNone(partial) <= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_GT(SizeOrNone(partial), 0) << "create never started writing";
    EXPECT_FALSE(Exists(image)) << "an unfinished image is under the chosen name";
    cli.Signal(sig);
    const int code = cli.Wait(60s);
    EXPECT_EQ(code, 128 + sig) << cli.Err();
    const json j = json::parse(cli.Out(), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << cli.Out();
    EXPECT_EQ(j["result"], "cancelled");
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_EQ(j["image"], image);
    EXPECT_EQ(j["partial_image"], partial);
    EXPECT_LT(j["bytes_read"].get<int64_t>(), size);
    EXPECT_FALSE(Exists(image));
    // What was written is on disk and matches the count the outcome gives.
    EXPECT_EQ(swt::FileSize(partial), j["bytes_written"].get<int64_t>());
    // And a later create under that name is refused until the data is moved away.
    const Ran again = RunCli({"create", loop.path(), image, "--json"});
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.Json()["error"].get<std::string>().find(partial), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
    return std::string(info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
});

// A look at a volume's structures stops at once on a stop signal, however slow the
// volume: a copy of the used space and damaged, both reading a start whose every read
// fails after 3 s, end within a read of the signal, cancelled, with their report.
TEST(CliStop, ASignalStopsALookAtTheStructuresAtOnce) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const std::string disk = MakePatternedFile(dir / "disk", 64 * MiB, 34), img = dir / "a.img";
    std::string out;
    ASSERT_EQ(swt::Run("mkfs.ext4 -q -F -E nodiscard '" + disk + "'", &out), 0) << out;
    std::ofstream(dir / "ranges") << 40 * MiB << " 4096\n";
    swt::FaultDiskOptions slow;
    slow.badReadDelayMs = 3000;
    swt::FaultDisk fault(disk, {{0, 64 * KiB, swt::FaultRange::ReadAlways}}, slow);
    swt::LoopDevice loop(fault.file());
    fault.Arm();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", loop.path(), img, "--used-only", "--json", "--quiet"},
          std::vector<std::string>{"damaged", loop.path(), "--ranges", dir / "ranges", "--json"}}) {
        SCOPED_TRACE(args.front());
        Cli cli(args);
        std::this_thread::sleep_for(5s);
        const auto signalled = std::chrono::steady_clock::now();
        cli.Signal(SIGTERM);
        EXPECT_EQ(cli.Wait(180s), 128 + SIGTERM) << cli.Out() << cli.Err();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
        const json j = json::parse(cli.Out(), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << cli.Out() << cli.Err();
        EXPECT_EQ(j["result"], "cancelled");
        EXPECT_TRUE(j["error"].is_null()) << j;
    }
    EXPECT_FALSE(Exists(img));
    EXPECT_FALSE(Exists(img + ".partial"));
}

// The progress line on a narrow terminal: redrawn in place, never wider than the
// terminal, in the units the sizes use.
TEST(CliProgress, FitsANarrowTerminal) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "big", 64LL * 1024 * MiB);
    swt::LoopDevice loop(dir / "big");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    struct winsize ws {};
    ws.ws_col = 40;
    ws.ws_row = 24;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    const std::string slave = ::ptsname(master);
    std::vector<std::string> all{SECTORWISE_CLI, "scan", loop.path()};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, slave.c_str(), O_RDWR, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    size_t lines = 0;
    size_t start = 0;
    for (size_t i = 0; i <= seen.size(); ++i) {
        if (i < seen.size() && seen[i] != '\r' && seen[i] != '\n') continue;
        const std::string line = seen.substr(start, i - start);
        start = i + 1;
        if (line.find_first_not_of(' ') == std::string::npos) continue;
        ++lines;
        EXPECT_LT(line.size(), 40u) << "'" << line << "'";
        EXPECT_NE(line.find('%'), std::string::npos) << "'" << line << "'";
        EXPECT_EQ(line.find("MB"), std::string::npos) << "'" << line << "'";
    }
    EXPECT_GE(lines, 3u) << "the progress line was drawn " << lines << " times:\n" << seen;
}

// ---- list

TEST(CliList, ShowsAnAttachedLoopDeviceWithSizeAndMountPoint) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    swt::MakeSparseFile(dir / "vol", 8 * MiB);
    swt::LoopDevice loop(dir / "vol");
    swt::MountedExt4 mounted(loop.path());

    const Ran r = RunCli({"list", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = r.Json();
    ASSERT_TRUE(j.is_array());
    const json* ours = nullptr;
    for (const auto& d : j) {
        for (const char* key : {"root", "kind", "type", "size", "parent", "backing_file", "fs_type", "label",
                                "description", "mount_points"})
            EXPECT_TRUE(d.contains(key)) << key << " missing in " << d.dump();
        if (d["root"] == loop.path()) ours = &d;
    }
    ASSERT_NE(ours, nullptr) << loop.path() << " not listed:\n" << r.out;
    EXPECT_EQ((*ours)["size"], 8 * MiB);
    EXPECT_EQ((*ours)["kind"], "loop");
    EXPECT_EQ((*ours)["backing_file"], dir / "vol");
    EXPECT_EQ((*ours)["mount_points"], json::array({mounted.path()}));

    const Ran table = RunCli({"list"});
    ASSERT_EQ(table.code, 0) << table.err;
    const auto line = table.out.find(loop.path() + " ");
    ASSERT_NE(line, std::string::npos) << table.out;
    const std::string row = table.out.substr(line, table.out.find('\n', line) - line);
    EXPECT_NE(row.find("8.0 MiB"), std::string::npos) << row;
    EXPECT_NE(row.find("loop"), std::string::npos) << row;
    EXPECT_NE(row.find(dir / "vol"), std::string::npos) << row;
    EXPECT_NE(row.find(mounted.path()), std::string::npos) << row;
}

// ---- names: any bytes a file system allows, in every output and every file written

// The text in single quotes for sh, whatever bytes it holds.
std::string ShellQuoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
    return hex;
}

// A string of a JSON text as Python's json module decodes it, turned back into bytes
// the way file names are (surrogateescape: each \udcXX is the byte XX), in hex.
// expression picks it out of the decoded value j; arg is there as a.
std::string PythonBytes(const std::string& jsonText, const std::string& expression, const std::string& arg = "") {
    swt::TempDir dir;
    swt::WriteRange(dir / "report.json", 0, std::vector<uint8_t>(jsonText.begin(), jsonText.end()));
    std::string out;
    const int rc = swt::Run("python3 -c " +
                                ShellQuoted("import json, sys\n"
                                            "j = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                            "a = sys.argv[2].encode('utf-8', 'surrogateescape').decode('utf-8', "
                                            "'surrogateescape')\n"
                                            "print((" + expression + ").encode('utf-8', 'surrogateescape').hex())") +
                                " " + dir / "report.json" + " " + ShellQuoted(arg),
                            &out);
    EXPECT_EQ(rc, 0) << out << "\nthe report:\n" << jsonText;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Text meant for a terminal holds none of the bytes a terminal acts on, and no byte that
// is not part of valid UTF-8 (the names in these tests hold only 0xff of those).
void ExpectTerminalSafe(const std::string& text) {
    for (char c : std::string("\r\t\x1b\x7f\xff")) EXPECT_EQ(text.find(c), std::string::npos) << Hex(text);
}

// Each name is made exactly as given: the JSON decodes to its bytes, the checksum file
// passes the real sha256sum -c from the image's folder and our own verify, and the text
// of a run (a refusal of the same name) shows it escaped, one line of the report per line.
TEST(CliNames, AnyNameComesOutWholeInTheJsonTheChecksumFileAndTheSummary) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", 1 * MiB, 61);
    ASSERT_EQ(::mkdir((dir / "images").c_str(), 0755), 0);
    struct Name {
        std::string name, shown;
    };
    const Name names[] = {
        {"a b.img", "a b.img"},
        {"it's \"q\".img", "it's \"q\".img"},
        {"back\\slash.img", "back\\\\slash.img"},
        {"back\\nslash.img", "back\\\\nslash.img"},
        {"new\nline.img", "new\\nline.img"},
        {"cr\rx.img", "cr\\rx.img"},
        {"tab\tx.img", "tab\\tx.img"},
        {"ff\xff.img", "ff\\xff.img"},
        {"-dash.img", "-dash.img"},
        {"esc\x1b[2J.img", "esc\\x1b[2J.img"},
        {"caf\xc3\xa9.img", "caf\xc3\xa9.img"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.shown);
        const std::string image = dir / ("images/" + n.name);
        const Ran made = RunCli({"create", vol.loop.path(), image, "--sha256", "--json", "--quiet"});
        ASSERT_EQ(made.code, 0) << made.out << made.err;
        EXPECT_EQ(PythonBytes(made.out, "j['image']"), Hex(image));
        EXPECT_EQ(PythonBytes(made.out, "j['sidecar']"), Hex(image + ".sha256"));
        EXPECT_EQ(PythonBytes(made.out, "j['result']"), Hex("completed"));
        ASSERT_TRUE(SameBytes(swt::ReadFile(image), swt::ReadFile(vol.file)));
        std::string out;
        EXPECT_EQ(swt::Run("cd " + dir / "images" + " && sha256sum -c -- " + ShellQuoted(n.name + ".sha256"), &out),
                  0)
            << out;
        const Ran verified = RunCli({"verify", image, "--quiet"});
        EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
        ExpectTerminalSafe(verified.out);

        const Ran again = RunCli({"create", vol.loop.path(), image});
        EXPECT_EQ(again.code, 2) << again.out << again.err;
        ExpectTerminalSafe(again.out);
        ExpectTerminalSafe(again.err);
        EXPECT_NE(again.out.find("  image:      " + dir / ("images/" + n.shown) + "\n"), std::string::npos) << again.out;
        EXPECT_NE(again.err.find(dir / ("images/" + n.shown) + " already exists"), std::string::npos) << again.err;
        const Ran refusedJson = RunCli({"create", vol.loop.path(), image, "--json"});
        EXPECT_EQ(refusedJson.code, 2) << refusedJson.err;
        EXPECT_EQ(PythonBytes(refusedJson.out, "j['error']"), Hex(image + " already exists; an image never replaces a file"));
    }
    // The names are the files made, and nothing else is there: no temporary is left.
    std::string listing;
    ASSERT_EQ(swt::Run("find " + dir / "images" + " -mindepth 1 -printf . | wc -c", &listing), 0);
    EXPECT_EQ(std::stoi(listing), 2 * static_cast<int>(std::size(names))) << listing;
}

// A loop device over a file of a hostile name, as any user may attach one through
// udisks2: the drive list gives its exact bytes in JSON and shows it escaped.
TEST(CliNames, TheDriveListGivesABackingFileOfAnyName) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string name = "bad\xff\n\x1b[31mred\r.img";
    swt::MakeSparseFile(dir / name, 4 * MiB);
    swt::LoopDevice loop(dir / name);

    const Ran j = RunCli({"list", "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(PythonBytes(j.out, "next(d for d in j if d['root'] == a)['backing_file']", loop.path()),
              Hex(dir / name));

    const Ran table = RunCli({"list"});
    ASSERT_EQ(table.code, 0) << table.err;
    ExpectTerminalSafe(table.out);
    const auto at = table.out.find(loop.path() + " ");
    ASSERT_NE(at, std::string::npos) << table.out;
    const std::string row = table.out.substr(at, table.out.find('\n', at) - at);
    EXPECT_NE(row.find(dir / "bad\\xff\\n\\x1b[31mred\\r.img"), std::string::npos) << row;
}

// The restore question on a terminal shows the image's and the target's names escaped:
// here the target is a loop device over a file of a hostile name, which its
// description in the question gives.
TEST(CliNames, TheRestoreQuestionShowsNamesEscaped) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    if (swt::Run("command -v script >/dev/null") != 0) GTEST_SKIP() << "needs script (util-linux) for a terminal";
    const std::string image = dir / "img\x1b[2J\xff\nEverything is\\fine.img";
    MakePatternedFile(image, 1 * MiB, 66);
    swt::MakeSparseFile(dir / "target\x1b]0;x\x07\xfe", 1 * MiB);
    swt::LoopDevice target(dir / "target\x1b]0;x\x07\xfe");
    const std::string command = std::string(SECTORWISE_CLI) + " restore " + ShellQuoted(image) + " " + target.path();
    std::string seen;
    EXPECT_EQ(swt::Run("echo n | script -qec " + ShellQuoted(command) + " /dev/null", &seen), 2) << seen;
    // The terminal ends each line with \r\n itself.
    std::string lines;
    for (size_t i = 0; i < seen.size(); ++i)
        if (!(seen[i] == '\r' && i + 1 < seen.size() && seen[i + 1] == '\n')) lines += seen[i];
    ExpectTerminalSafe(lines);
    EXPECT_NE(seen.find("Restore the image " + dir / "img\\x1b[2J\\xff\\nEverything is\\\\fine.img ("),
              std::string::npos)
        << seen;
    EXPECT_EQ(lines.find("\nEverything is"), std::string::npos) << "a name broke the question's lines:\n" << lines;
    EXPECT_NE(seen.find("not confirmed"), std::string::npos) << seen;
    EXPECT_TRUE(SameBytes(swt::ReadFile(dir / "target\x1b]0;x\x07\xfe"), std::vector<uint8_t>(1 * MiB, 0)));
}

// A report that cannot be written fails the run, with a line on stderr saying why, also
// when the operation itself completed; what the operation made stays made.
TEST(CliReport, AReportThatCannotBeWrittenIsAFailure) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", 1 * MiB, 62);
    const std::pair<Stdout, const char*> ways[] = {{Stdout::Full, "No space left on device"},
                                                   {Stdout::Closed, "Bad file descriptor"}};
    int made = 0;
    for (const auto& [to, why] : ways) {
        const std::string expected =
            std::string("sectorwise-cli: cannot write the report to standard output: ") + why + "\n";
        for (const bool asJson : {false, true}) {
            SCOPED_TRACE(std::string(why) + (asJson ? ", --json" : ", summary"));
            const std::string image = dir / ("i" + std::to_string(made++) + ".img");
            std::vector<std::string> args = {"create", vol.loop.path(), image, "--quiet"};
            if (asJson) args.push_back("--json");
            const Ran r = RunCli(args, to);
            EXPECT_EQ(r.code, 3);
            EXPECT_EQ(r.err, expected);
            EXPECT_TRUE(SameBytes(swt::ReadFile(image), swt::ReadFile(vol.file)));

            const Ran list = RunCli(asJson ? std::vector<std::string>{"list", "--json"} : std::vector<std::string>{"list"}, to);
            EXPECT_EQ(list.code, 3);
            EXPECT_EQ(list.err, expected);
        }
    }
    // A refusal's report is lost the same way; its own line on stderr still comes first.
    const Ran refused = RunCli({"create", vol.loop.path(), dir / "i0.img", "--json"}, Stdout::Full);
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("cannot write the report to standard output: No space left on device"),
              std::string::npos)
        << refused.err;
}

// Every file a create will make is checked by name before anything is read: a name the
// folder cannot take is refused at the start, naming the file and the limit, and leaves
// nothing behind.
TEST(CliNames, ANameTheFolderCannotTakeIsRefusedBeforeAnythingIsRead) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", 1 * MiB, 63);
    ASSERT_EQ(::mkdir((dir / "images").c_str(), 0755), 0);
    const long max = ::pathconf((dir / "images").c_str(), _PC_NAME_MAX);
    ASSERT_GT(max, 20);
    const std::string limit = "take at most " + std::to_string(max) + " bytes";
    struct Case {
        size_t length;
        bool sha256;
        const char* refusedFile;  // the ending of the file named in the refusal; nullptr: it completes
    };
    const Case cases[] = {
        {static_cast<size_t>(max) - 5, true, ".partial"},                 // IMAGE.partial is too long
        {static_cast<size_t>(max) - 5, false, ".partial"},
        {static_cast<size_t>(max) - 10, true, ".sha256.XXXXXX"},          // only the checksum file's temporary
        {static_cast<size_t>(max) - 10, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.sha256 ? " with --sha256" : ""));
        const std::string image = dir / ("images/" + std::string(c.length - 4, 'n') + ".img");
        std::vector<std::string> args = {"create", vol.loop.path(), image, "--json", "--quiet"};
        if (c.sha256) args.push_back("--sha256");
        const Ran r = RunCli(args);
        std::string listing;
        swt::Run("ls -A " + dir / "images", &listing);
        if (!c.refusedFile) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(SameBytes(swt::ReadFile(image), swt::ReadFile(vol.file)));
            ASSERT_EQ(::unlink(image.c_str()), 0);
            continue;
        }
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        const json j = r.Json();
        EXPECT_EQ(j["result"], "refused");
        EXPECT_EQ(j["bytes_read"], 0);
        const std::string error = j["error"].get<std::string>();
        EXPECT_EQ(error.rfind(image + c.refusedFile + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(limit), std::string::npos) << error;
        EXPECT_EQ(listing, "") << "left behind: " << listing;
    }
    // A rescue's map is saved through a temporary beside it (MAP.XXXXXX): a map whose
    // temporary the folder cannot take is refused before the first read, not at its first save.
    const std::string map = dir / ("images/" + std::string(static_cast<size_t>(max) - 3, 'm'));
    const Ran r = RunCli({"create", vol.loop.path(), dir / "images/x.img", "--map", map, "--json", "--quiet"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    const json j = r.Json();
    EXPECT_EQ(j["bytes_read"], 0);
    const std::string error = j["error"].get<std::string>();
    EXPECT_EQ(error.rfind(map + ".XXXXXX: ", 0), 0u) << error;
    std::string listing;
    swt::Run("ls -A " + dir / "images", &listing);
    EXPECT_EQ(listing, "") << "left behind: " << listing;
}

// A checksum file's temporary left by an earlier run under the old fixed name stands in
// no later create's way, and is left as it is.
TEST(CliNames, AStaleChecksumTemporaryDoesNotBlockACreate) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", 1 * MiB, 64);
    swt::WriteRange(dir / "s.img.sha256.partial", 0, {'o', 'l', 'd'});
    const Ran r = RunCli({"create", vol.loop.path(), dir / "s.img", "--sha256", "--json", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string out;
    EXPECT_EQ(swt::Run("cd " + dir.path() + " && sha256sum -c s.img.sha256", &out), 0) << out;
    EXPECT_EQ(swt::ReadFile(dir / "s.img.sha256.partial"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    std::string listing;
    EXPECT_EQ(swt::Run("cd " + dir.path() + " && ls -A", &listing), 0);
    EXPECT_EQ(listing, "s.img\ns.img.sha256\ns.img.sha256.partial\nvol\n");
}

// A create that fails right after making its temporary file, before anything is written
// (here: no memory for the pass's buffers under a small address-space limit), removes
// that empty file, so the same create runs once there is memory again.
TEST(CliNames, ACreateThatCannotStartItsPassLeavesNothingBehind) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    PatternedLoop vol(dir, "vol", 16 * MiB, 65);
    const std::string image = dir / "m.img";
    // The limits at which the program starts but its pass cannot get its buffers depend
    // on the machine: step up through them until the create goes through.
    int failedStarts = 0;
    bool completed = false;
    for (int mib = 16; mib <= 1024 && !completed; mib += 2) {
        std::string out;
        const int rc = swt::Run("ulimit -v " + std::to_string(mib * 1024) + " && " SECTORWISE_CLI " create " +
                                    vol.loop.path() + " " + image + " --json --quiet 2>/dev/null",
                                &out);
        if (rc == 0) {
            completed = true;
            break;
        }
        if (rc == 3 && out.find("(allocate buffers)") != std::string::npos) {
            ++failedStarts;
            EXPECT_FALSE(Exists(image + ".partial")) << "at " << mib << " MiB:\n" << out;
            EXPECT_FALSE(Exists(image));
            ::unlink((image + ".partial").c_str());
        }
    }
    if (failedStarts == 0) GTEST_SKIP() << "no address-space limit made the pass fail at its start here";
    EXPECT_TRUE(completed);
    EXPECT_TRUE(SameBytes(swt::ReadFile(image), swt::ReadFile(vol.file)));
}

}  // namespace

// ---- create --used-only: only what the file systems use, checked against the tools
// people trust with those file systems

// The ranges a domain map of partclone's -D marks used ('+').
std::vector<std::pair<int64_t, int64_t>> DomainUsed(const std::string& map) {
    std::vector<std::pair<int64_t, int64_t>> used;
    std::ifstream in(map);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.rfind("#      pos", 0) == 0) table = true;
        if (!table || line.empty() || line[0] == '#') continue;
        char status = 0;
        unsigned long long pos = 0, size = 0;
        if (std::sscanf(line.c_str(), "%llx %llx %c", &pos, &size, &status) == 3 && status == '+')
            used.emplace_back(static_cast<int64_t>(pos), static_cast<int64_t>(size));
    }
    return used;
}

struct UsedCase {
    const char* name;
    const char* make;     // makes the file system on $V
    const char* fill;     // puts $F in as "big" and $S as "small", removes $D after writing it
    const char* read;     // prints "big" of the file system in $V
    const char* check;    // the file system's own check of $V, read only
    const char* partclone;
    bool fuse;
};

class CliUsedOnly : public ::testing::TestWithParam<UsedCase> {};

// dir/vol: 96 MiB of old data (free space that is not zeros), the file system made on it,
// holding "big" (9 MiB) and "small" (20 KiB), and the blocks of "gone" (12 MiB), written
// and removed; the three files' bytes stay beside it under those names.
void MakeFilledFileSystem(const swt::TempDir& dir, const UsedCase& c) {
    const std::string vol = dir / "vol";
    MakePatternedFile(vol, 96 * MiB, 7);
    MakePatternedFile(dir / "big", 9 * MiB, 8);
    MakePatternedFile(dir / "small", 20 * KiB, 9);
    MakePatternedFile(dir / "gone", 12 * MiB, 10);
    const std::string env = "V='" + vol + "' F='" + std::string(dir / "big") + "' S='" + std::string(dir / "small") +
                            "' D='" + std::string(dir / "gone") + "' M='" + std::string(dir / "mnt") + "'; ";
    std::string out;
    ASSERT_EQ(swt::Run(env + c.make, &out), 0) << out;
    ASSERT_EQ(swt::Run(env + c.fill, &out), 0) << out;
}

// Every block the file system uses (by partclone's domain map) holds the volume's bytes,
// the free space is zeros, the image passes the file system's own check and its files
// read back equal; verify compares the held ranges only, and finds a change in them.
TEST_P(CliUsedOnly, HoldsEveryUsedBlockAndTheFileSystemChecksClean) {
    SW_REQUIRE_LOOP();
    const UsedCase c = GetParam();
    if (c.fuse && !swt::FuseUnavailableReason().empty()) GTEST_SKIP() << swt::FuseUnavailableReason();
    swt::TempDir dir;
    const std::string vol = dir / "vol", img = dir / "vol.img";
    MakeFilledFileSystem(dir, c);
    if (HasFatalFailure()) return;
    std::string out;
    {
        swt::LoopDevice loop(vol);
        const Ran r = RunCli({"create", loop.path(), img, "--used-only", "--verify", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const json j = r.Json();
        EXPECT_EQ(j["result"], "completed");
        EXPECT_EQ(j["verified"], true);
        EXPECT_EQ(j["image_bytes"], 96 * MiB);
        const int64_t held = j["held_bytes"].get<int64_t>();
        EXPECT_GT(held, 9 * MiB);
        EXPECT_LT(held, 40 * MiB) << j["notes"];
        EXPECT_EQ(j["bytes_read"], held);
        EXPECT_EQ(j["held_record"], img + ".used");
        EXPECT_EQ(SizeOrNone(img), 96 * MiB);

        const Ran v = RunCli({"verify", img, loop.path(), "--json"});
        EXPECT_EQ(v.code, 0) << v.out << v.err;
        EXPECT_EQ(v.Json()["held_bytes"], held);
    }
    const std::vector<uint8_t> volume = swt::ReadFile(vol), image = swt::ReadFile(img);
    ASSERT_EQ(image.size(), volume.size());
    ASSERT_EQ(swt::Run(std::string(c.partclone) + " -D -s '" + vol + "' -o '" + std::string(dir / "domain") + "' >/dev/null 2>&1"), 0);
    const auto used = DomainUsed(dir / "domain");
    ASSERT_FALSE(used.empty());
    int64_t usedBytes = 0;
    for (const auto& [at, n] : used) {
        usedBytes += n;
        ASSERT_TRUE(std::equal(volume.begin() + at, volume.begin() + at + n, image.begin() + at))
            << "the used bytes at " << at << " (" << n << ") differ in the image";
    }
    // What the image leaves out is only free space, read as zeros.
    int64_t zeroed = 0;
    for (size_t i = 0; i < image.size(); ++i) zeroed += image[i] == 0 && volume[i] != 0;
    EXPECT_GT(zeroed, 40 * MiB) << "the free space's old data was copied";
    EXPECT_LT(usedBytes, 40 * MiB);

    // The image, a restore of it and a clone of the volume, both onto drives full of other
    // data that only the used ranges overwrite: each passes the file system's check and
    // holds the file.
    const auto holdsTheFileSystem = [&](const std::string& path) {
        EXPECT_EQ(swt::Run("V='" + path + "'; " + c.check + " >/dev/null 2>&1"), 0) << c.check << " " << path;
        std::string big;
        EXPECT_EQ(swt::Run("V='" + path + "' M='" + std::string(dir / "mnt2") + "'; { " + c.read + "; } | cmp - '" +
                               std::string(dir / "big") + "'", &big), 0) << path << ": " << big;
    };
    holdsTheFileSystem(img);
    const std::string restored = MakePatternedFile(dir / "restored", 96 * MiB, 13);
    const std::string cloned = MakePatternedFile(dir / "cloned", 96 * MiB, 14);
    {
        swt::LoopDevice source(vol), target(restored), clone(cloned);
        const Ran r = RunCli({"restore", img, target.path(), "--yes", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.Json()["verified"], true);
        EXPECT_EQ(r.Json()["bytes_written"], r.Json()["held_bytes"]);
        const Ran v = RunCli({"verify", img, target.path(), "--json"});
        EXPECT_EQ(v.code, 0) << v.out;
        const Ran k = RunCli({"clone", source.path(), clone.path(), "--used-only", "--yes", "--json"});
        ASSERT_EQ(k.code, 0) << k.out << k.err;
        EXPECT_EQ(k.Json()["verified"], true);
        EXPECT_LT(k.Json()["bytes_read"].get<int64_t>(), 40 * MiB);
    }
    holdsTheFileSystem(restored);
    holdsTheFileSystem(cloned);
    EXPECT_TRUE(swt::ReadFile(restored) != swt::ReadFile(img)) << "the target's free space was overwritten";

    // A byte changed in a held range is found, and the image no longer matches its record:
    // verify and a restore fail.
    swt::WriteRange(img, used.back().first + used.back().second - 1, {0x5a});
    swt::LoopDevice loop(vol), target(restored);
    const Ran v = RunCli({"verify", img, loop.path(), "--json"});
    EXPECT_NE(v.code, 0) << v.out;
    EXPECT_NE(v.Json()["result"], "completed");
    const Ran r = RunCli({"restore", img, target.path(), "--yes", "--json"});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.Json()["error"].dump().find("the image has changed"), std::string::npos) << r.out;
}

// Where 512 bytes of a file lie on the volume: found by its bytes, which the patterned
// files make unique; -1 where they are not on it.
int64_t WhereOnVolume(const std::vector<uint8_t>& volume, const std::vector<uint8_t>& file, int64_t at) {
    for (size_t v = 0; v + 512 <= volume.size(); v += 512)
        if (std::memcmp(volume.data() + v, file.data() + at, 512) == 0) return static_cast<int64_t>(v);
    return -1;
}

// Bad sectors inside two files (one of them twice) and in a deleted file's free space
// are named: the files by path with the sectors' places in them, each file once in the
// summary, and free space. A scan, a create, a rescue and a clone of a fault disk under
// the file system name the same, as does `damaged` with the ranges, or with GNU ddrescue's
// map.
TEST_P(CliUsedOnly, NamesTheFilesABadSectorHit) {
    SW_REQUIRE_FUSE();
    const UsedCase c = GetParam();
    swt::TempDir dir;
    const std::string vol = dir / "vol";
    MakeFilledFileSystem(dir, c);
    if (HasFatalFailure()) return;
    std::string out;
    const auto volume = swt::ReadFile(vol);
    const auto big = swt::ReadFile(dir / "big"), small = swt::ReadFile(dir / "small"), gone = swt::ReadFile(dir / "gone");
    const struct {
        const char* path;  // null: free space
        const std::vector<uint8_t>& bytes;
        int64_t at;
    } hits[] = {{"/big", big, 40960}, {"/small", small, 4096}, {"/big", big, 5 * MiB}, {nullptr, gone, 1 * MiB}};
    std::vector<std::pair<int64_t, const void*>> placed;
    for (const auto& h : hits) {
        const int64_t v = WhereOnVolume(volume, h.bytes, h.at);
        ASSERT_GE(v, 0) << (h.path ? h.path : "gone") << " at " << h.at << " is not on the volume";
        placed.push_back({v, &h});
    }
    std::sort(placed.begin(), placed.end());
    std::string list;
    std::vector<swt::FaultRange> faults;
    for (const auto& [v, h] : placed) {
        list += std::to_string(v) + " 512\n";
        faults.push_back({v, 512, swt::FaultRange::ReadAlways, 0});
    }
    std::ofstream(dir / "ranges") << list;
    // What each bad range must be named.
    const auto check = [&](const json& j) {
        ASSERT_EQ(j["damaged"].size(), placed.size()) << j.dump(1);
        for (size_t i = 0; i < placed.size(); ++i) {
            const auto* h = static_cast<decltype(&hits[0])>(placed[i].second);
            const json& d = j["damaged"][i];
            EXPECT_EQ(d["offset"], placed[i].first);
            EXPECT_EQ(d["length"], 512);
            if (h->path) {
                EXPECT_EQ(d["kind"], "file") << d;
                EXPECT_EQ(d["path"], h->path) << d;
                EXPECT_EQ(d["file_offset"], h->at) << d;
            } else {
                EXPECT_EQ(d["kind"], "free") << d;
            }
        }
    };
    const Ran named = RunCli({"damaged", vol, "--ranges", dir / "ranges", "--json"});
    ASSERT_EQ(named.code, 0) << named.out << named.err;
    check(named.Json());
    const Ran text = RunCli({"damaged", vol, "--ranges", dir / "ranges"});
    EXPECT_EQ(text.code, 0);
    size_t bigLines = 0;
    for (size_t at = text.out.find("file /big:"); at != std::string::npos; at = text.out.find("file /big:", at + 1)) ++bigLines;
    EXPECT_EQ(bigLines, 1u) << text.out;
    EXPECT_NE(text.out.find("bytes 40960 to 41471 (512 bytes), bytes 5242880 to 5243391 (512 bytes) of it"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("free space: 512 bytes"), std::string::npos) << text.out;

    // Through the kernel's own errors: a scan names them from the volume after its pass,
    // a create from the image it wrote.
    swt::FaultDisk fault(vol, faults);
    swt::LoopDevice loop(fault.file());
    fault.Arm();
    const Ran scanned = RunCli({"scan", loop.path(), "--json"});
    const Ran created = RunCli({"create", loop.path(), dir / "c.img", "--json"});
    const Ran rescued = RunCli({"create", loop.path(), dir / "r.img", "--map", dir / "r.map", "--json"});
    MakePatternedFile(dir / "target", 96 * MiB, 11);
    swt::LoopDevice target(dir / "target");
    const Ran cloned = RunCli({"clone", loop.path(), target.path(), "--yes", "--no-verify", "--json"});
    // GNU ddrescue's map of the same disk names the same, read from its image.
    const bool ddrescue = swt::Run("command -v ddrescue >/dev/null") == 0;
    if (ddrescue)
        swt::Run("ddrescue -d -q " + loop.path() + " '" + std::string(dir / "d.img") + "' '" +
                 std::string(dir / "d.map") + "' 2>&1", &out);
    fault.Disarm();
    ASSERT_EQ(scanned.code, 1) << scanned.out << scanned.err;
    check(scanned.Json());
    ASSERT_EQ(created.code, 1) << created.out << created.err;
    check(created.Json());
    ASSERT_EQ(rescued.code, 1) << rescued.out << rescued.err;
    check(rescued.Json());
    ASSERT_EQ(cloned.code, 1) << cloned.out << cloned.err;
    check(cloned.Json());
    if (!ddrescue) return;
    const Ran mapped = RunCli({"damaged", dir / "d.img", "--map", dir / "d.map", "--json"});
    ASSERT_EQ(mapped.code, 0) << mapped.out << mapped.err << out;
    check(mapped.Json());
}

// On ext4 a bad block in a directory, the journal, an inode table and a block bitmap is
// named as such, and one in a file by the path debugfs's icheck and ncheck give.
TEST(CliDamaged, NamesExtDirectoriesAndStructuresAsDebugfsDoes) {
    swt::TempDir dir;
    const std::string vol = MakePatternedFile(dir / "vol", 64 * MiB, 21);
    MakePatternedFile(dir / "photo", 1 * MiB, 22);
    std::string out;
    // The directory hit is another than the file's: a lost directory block hides its files.
    ASSERT_EQ(swt::Run("mkfs.ext4 -q -F -b 4096 -E nodiscard '" + vol + "' && debugfs -w -R 'mkdir photos' '" + vol +
                           "' && debugfs -w -R 'mkdir docs' '" + vol + "' && debugfs -w -R 'write " + dir / "photo" +
                           " docs/one.jpg' '" + vol + "' && debugfs -w -R 'ln docs/one.jpg docs/same.jpg' '" + vol +
                           "' && debugfs -w -R 'sif docs/one.jpg links_count 2' '" + vol + "'",
                       &out), 0) << out;
    const auto debugfs = [&](const std::string& request) {
        std::string answer;
        EXPECT_EQ(swt::Run("debugfs -R '" + request + "' '" + vol + "' 2>/dev/null", &answer), 0) << request;
        return answer;
    };
    const auto firstNumber = [](const std::string& text, const std::string& after) {
        const size_t at = text.find(after);
        return at == std::string::npos ? int64_t{-1} : std::stoll(text.substr(at + after.size()));
    };
    const int64_t directory = std::stoll(debugfs("blocks photos"));
    const int64_t journal = std::stoll(debugfs("bmap <8> 10"));
    const int64_t fileBlock = std::stoll(debugfs("bmap docs/one.jpg 7"));
    std::string layout;
    ASSERT_EQ(swt::Run("dumpe2fs '" + vol + "' 2>/dev/null", &layout), 0);
    const int64_t bitmap = firstNumber(layout, "Block bitmap at ");
    const int64_t inodes = firstNumber(layout, "Inode table at ") + 3;
    ASSERT_GT(bitmap, 0);
    // The file's block as debugfs names it: its inode, then that inode's path (it has two,
    // and is named once, by either).
    const int64_t inode = firstNumber(debugfs("icheck " + std::to_string(fileBlock)), std::to_string(fileBlock) + "\t");
    const std::string names = debugfs("ncheck " + std::to_string(inode));
    const size_t slash = names.find('/');
    ASSERT_NE(slash, std::string::npos) << names;
    std::string path = names.substr(slash, names.find('\n', slash) - slash);
    while (path.rfind("//", 0) == 0) path.erase(0, 1);
    const struct {
        int64_t block;
        const char* kind;
        std::string path;
        int64_t fileOffset;
    } want[] = {{bitmap, "metadata", "ext4 block bitmap, group 0", 0},
                {inodes, "metadata", "ext4 inode table, group 0", 3 * 4096},
                {journal, "metadata", "ext4 journal", 10 * 4096},
                {directory, "directory", "/photos", 0},
                {fileBlock, "file", path, 7 * 4096}};
    std::vector<std::pair<int64_t, size_t>> order;
    for (size_t i = 0; i < std::size(want); ++i) order.push_back({want[i].block, i});
    std::sort(order.begin(), order.end());
    std::string list;
    for (const auto& [block, i] : order) list += std::to_string(block * 4096) + " 4096\n";
    std::ofstream(dir / "ranges") << list;
    const Ran r = RunCli({"damaged", vol, "--ranges", dir / "ranges", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json j = r.Json();
    ASSERT_EQ(j["damaged"].size(), std::size(want)) << r.out;
    EXPECT_TRUE(path == "/docs/one.jpg" || path == "/docs/same.jpg") << path;
    for (size_t k = 0; k < order.size(); ++k) {
        const auto& w = want[order[k].second];
        const json& d = j["damaged"][k];
        EXPECT_EQ(d["offset"], w.block * 4096) << d;
        EXPECT_EQ(d["kind"], w.kind) << d;
        if (w.block == fileBlock)
            EXPECT_TRUE(d["path"] == "/docs/one.jpg" || d["path"] == "/docs/same.jpg") << d;
        else
            EXPECT_EQ(d["path"], w.path) << d;
        EXPECT_EQ(d["file_offset"], w.fileOffset) << d;
    }
}

// damaged fails, saying what is wrong, on a list it cannot trust or a volume it cannot
// read; without a list it is a usage error.
TEST(CliDamaged, AnInputItCannotUseFailsSayingWhy) {
    swt::TempDir dir;
    const std::string vol = MakePatternedFile(dir / "vol", 1 * MiB, 24);
    const struct {
        const char* name;
        std::string volume;
        std::string ranges;  // the list's text; empty: no list given
        int code;
        std::string error;
    } cases[] = {
        {"out of order", vol, "8192 512\n0 512\n", 3, "line 2: not an \"OFFSET LENGTH\" range"},
        {"beyond the end", vol, "# one range\n1048064 1024\n", 3, "line 2: not an \"OFFSET LENGTH\" range"},
        {"not a number", vol, "0x10 twelve\n", 3, "line 1: not an \"OFFSET LENGTH\" range"},
        {"no volume", dir / "none", "0 512\n", 3, dir / "none"},
        {"no list", vol, "", 2, "--map MAP or --ranges FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"damaged", c.volume, "--json"};
        if (!c.ranges.empty()) {
            std::ofstream(dir / "ranges", std::ios::trunc) << c.ranges;
            args.insert(args.end(), {"--ranges", dir / "ranges"});
        }
        const Ran r = RunCli(args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_EQ(r.Json()["result"], "failed") << r.out;
        EXPECT_NE(r.Json()["error"].get<std::string>().find(c.error), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CliUsedOnly,
    ::testing::Values(
        UsedCase{"ext4", "mkfs.ext4 -q -F -b 4096 -E nodiscard \"$V\"",
                 "debugfs -w -R \"write $F big\" \"$V\" && debugfs -w -R \"write $S small\" \"$V\" && "
                 "debugfs -w -R \"write $D gone\" \"$V\" && debugfs -w -R \"rm gone\" \"$V\"",
                 "debugfs -R 'cat big' \"$V\" 2>/dev/null", "e2fsck -fn \"$V\"", "partclone.ext4", false},
        UsedCase{"fat32", "mkfs.vfat -F 32 \"$V\" >/dev/null",
                 "mcopy -i \"$V\" \"$F\" ::big && mcopy -i \"$V\" \"$S\" ::small && mcopy -i \"$V\" \"$D\" ::gone && "
                 "mdel -i \"$V\" ::gone",
                 "mtype -i \"$V\" ::big", "fsck.vfat -n \"$V\"", "partclone.fat32", false},
        UsedCase{"ntfs", "mkfs.ntfs -F -Q -q \"$V\"",
                 "ntfscp -q \"$V\" \"$F\" big && ntfscp -q \"$V\" \"$S\" small && ntfscp -q \"$V\" \"$D\" gone && "
                 "mkdir -p \"$M\" && ntfs-3g \"$V\" \"$M\" && rm \"$M/gone\" && umount \"$M\"",
                 "ntfscat \"$V\" big", "ntfsfix -n \"$V\"", "partclone.ntfs", true},
        UsedCase{"exfat", "mkfs.exfat \"$V\" >/dev/null",
                 "mkdir -p \"$M\" && L=$(losetup -f --show \"$V\") && mount.exfat-fuse $L \"$M\" && "
                 "cp \"$F\" \"$M/big\" && cp \"$S\" \"$M/small\" && cp \"$D\" \"$M/gone\" && sync && "
                 "rm \"$M/gone\" && umount \"$M\" && losetup -d $L",
                 "mkdir -p \"$M\" && L=$(losetup -r -f --show \"$V\") && mount.exfat-fuse -o ro $L \"$M\" && "
                 "cat \"$M/big\"; umount \"$M\"; losetup -d $L",
                 "fsck.exfat -n \"$V\"", "partclone.exfat", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A compressed copy of the used space decodes to the raw one (zeros over the free space)
// and restores only its ranges.
TEST(CliUsedOnly, ACompressedCopyDecodesToTheRawOneAndRestores) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string vol = MakePatternedFile(dir / "vol", 64 * MiB, 15);
    std::string out;
    ASSERT_EQ(swt::Run("mkfs.ext4 -q -F -E nodiscard '" + vol + "' && head -c 5M /dev/urandom > '" +
                           std::string(dir / "f") + "' && debugfs -w -R \"write " + std::string(dir / "f") +
                           " f\" '" + vol + "'", &out), 0) << out;
    const std::string target = MakePatternedFile(dir / "target", 64 * MiB, 16);
    swt::LoopDevice source(vol), onto(target);
    for (const char* name : {"raw.img", "z.img.zst"}) {
        const Ran r = RunCli({"create", source.path(), dir / name, "--used-only", "--verify", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.Json()["verified"], true);
    }
    EXPECT_EQ(swt::Run("zstd -dcq '" + std::string(dir / "z.img.zst") + "' | cmp - '" + std::string(dir / "raw.img") + "'"), 0);
    const Ran r = RunCli({"restore", dir / "z.img.zst", onto.path(), "--yes", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.Json()["bytes_written"], r.Json()["held_bytes"]);
    EXPECT_EQ(swt::Run("e2fsck -fn " + onto.path() + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(swt::Run("debugfs -R 'cat f' " + onto.path() + " 2>/dev/null | cmp - '" + std::string(dir / "f") + "'"), 0);
}

// The byte ranges of a file on an ext4 volume of 4 KiB blocks, from debugfs.
std::vector<std::pair<int64_t, int64_t>> FileExtents(const std::string& volume, const std::string& name) {
    std::string out;
    EXPECT_EQ(swt::Run("debugfs -R 'blocks " + name + "' '" + volume + "' 2>/dev/null", &out), 0);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::istringstream in(out);
    for (int64_t block = 0; in >> block;) {
        if (!ranges.empty() && ranges.back().first + ranges.back().second == block * 4096)
            ranges.back().second += 4096;
        else
            ranges.emplace_back(block * 4096, 4096);
    }
    return ranges;
}

// A rescue of a failing ext4 volume reads every block of its files before any free one;
// of the used space, never a free one, and its image gets its record.
TEST(CliUsedOnly, ARescueReadsTheFilesFirstAndTheFreeSpaceLastOrNever) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const std::string vol = MakePatternedFile(dir / "vol", 64 * MiB, 17);
    std::string out;
    MakePatternedFile(dir / "gone", 24 * MiB, 18);
    MakePatternedFile(dir / "keep", 8 * MiB, 19);
    // "gone" takes the blocks first and is removed: free space lies before "keep".
    ASSERT_EQ(swt::Run("mkfs.ext4 -q -F -b 4096 -E nodiscard '" + vol + "' && debugfs -w -R 'write " + dir / "gone" +
                           " gone' '" + vol + "' && debugfs -w -R 'write " + dir / "keep" + " keep' '" + vol + "'",
                       &out), 0) << out;
    const auto gone = FileExtents(vol, "gone"), keep = FileExtents(vol, "keep");
    ASSERT_EQ(swt::Run("debugfs -w -R 'rm gone' '" + vol + "'", &out), 0) << out;
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(keep.empty());
    ASSERT_LT(gone.front().first, keep.front().first);
    // One bad sector in the middle of "keep".
    const int64_t bad = keep.front().first + 4 * MiB;
    const auto touches = [](const swt::LoggedRead& x, const std::pair<int64_t, int64_t>& e) {
        return x.offset < e.first + e.second && e.first < x.offset + x.length;
    };
    // A rescue create into img (its map beside it) of the volume under a fault disk whose
    // 4 KiB at badAt cannot be read (none where badAt is -1), logging the disk's reads to log.
    const auto rescue = [&](int64_t badAt, const std::string& log, const std::string& img, bool usedOnly) {
        swt::FaultDiskOptions options;
        options.logFile = log;
        std::vector<swt::FaultRange> faults;
        if (badAt >= 0) faults.push_back({badAt, 4096, swt::FaultRange::ReadAlways, 0});
        swt::FaultDisk fault(vol, faults, options);
        swt::LoopDevice loop(fault.file());
        fault.Arm();
        std::vector<std::string> args = {"create", loop.path(), img, "--map", img + ".map", "--json"};
        if (usedOnly) args.push_back("--used-only");
        Ran r = RunCli(args);
        fault.Disarm();
        return r;
    };
    // What an image of the whole volume holds with the 4 KiB at badAt unreadable.
    const auto volumeBut = [&](int64_t badAt) {
        auto bytes = swt::ReadFile(vol);
        std::fill(bytes.begin() + badAt, bytes.begin() + badAt + 4096, 0);
        return bytes;
    };
    for (const bool usedOnly : {true, false}) {
        SCOPED_TRACE(usedOnly ? "--used-only" : "every byte");
        const std::string log = dir / (usedOnly ? "log1" : "log2");
        const std::string img = dir / (usedOnly ? "b.img" : "c.img");
        const Ran r = rescue(bad, log, img, usedOnly);
        ASSERT_EQ(r.code, 1) << r.out << r.err;  // completed with the bad sector
        const json j = r.Json();
        EXPECT_EQ(j["bad_ranges"], json::array({json::array({bad, 4096})}));
        EXPECT_EQ(swt::Run("e2fsck -fn '" + img + "' >/dev/null 2>&1"), 0);
        EXPECT_TRUE(swt::ReadRange(img, bad, 4096) == std::vector<uint8_t>(4096, 0));
        const auto reads = swt::ReadFaultLog(log);
        size_t firstFree = reads.size();
        for (size_t i = 0; i < reads.size() && firstFree == reads.size(); ++i)
            for (const auto& e : gone)
                if (touches(reads[i], e)) firstFree = i;
        if (usedOnly) {
            EXPECT_EQ(firstFree, reads.size()) << "a free block was read";
            EXPECT_EQ(j["held_record"], img + ".used");
        } else {
            // The free space comes last, and is read: the image is the volume but for the
            // bad sector, and no byte read whole was read again (the structures' reads
            // are part of the rescue, not a look before it).
            ASSERT_LT(firstFree, reads.size()) << "the free space was never read";
            for (size_t i = firstFree; i < reads.size(); ++i)
                for (const auto& e : keep) EXPECT_FALSE(reads[i].ok && touches(reads[i], e)) << "read " << i << " of the file came after the free space";
            EXPECT_TRUE(swt::ReadFile(img) == volumeBut(bad)) << "the image is not the volume";
            for (size_t i = 0; i < reads.size(); ++i) {
                if (!reads[i].ok || reads[i].length > (64 << 10)) continue;
                for (size_t k = i + 1; k < reads.size(); ++k)
                    ASSERT_FALSE(touches(reads[k], {reads[i].offset, reads[i].length}))
                        << "bytes at " << reads[i].offset << " were read again";
            }
            EXPECT_NE(j["notes"].dump().find("use are read first"), std::string::npos) << j["notes"];
            EXPECT_FALSE(j.contains("held_record") && !j["held_record"].is_null()) << j["held_record"];
        }
        // Every block of "keep" away from the bad sector was read, before any free block.
        for (const auto& e : keep) {
            for (int64_t at = e.first; at < e.first + e.second; at += 4096) {
                if (at > bad - MiB && at < bad + MiB) continue;
                bool read = false;
                for (size_t i = 0; i < firstFree && !read; ++i) read = reads[i].ok && touches(reads[i], {at, 4096});
                EXPECT_TRUE(read) << "block at " << at << " of the file was not read";
                if (!read) break;
            }
        }
    }
    // Two copies of the rescue of the used space, its map and its record, to go on with
    // once the bad sector reads.
    const std::string img = dir / "b.img";
    for (const char* copy : {"e.img", "f.img"})
        for (const char* part : {"", ".map", ".used"})
            ASSERT_EQ(swt::Run("cp --sparse=always '" + img + part + "' '" + std::string(dir / copy) + part + "'"), 0);
    // The rescue of the used space, resumed from its map without --used-only, reads the
    // free space into the same image and nothing it had read: the structures come from
    // the image.
    const Ran r = rescue(bad, dir / "log3", img, false);
    ASSERT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(swt::ReadFile(img) == volumeBut(bad)) << "the image is not the volume";
    const auto reads = swt::ReadFaultLog(dir / "log3");
    EXPECT_FALSE(reads.empty());
    for (const auto& x : reads) {
        const bool tag = x.length == 4096 && (x.offset == 0 || x.offset == 64 * MiB - 4096);
        if (tag || !x.ok) continue;
        for (const auto& e : keep) ASSERT_FALSE(touches(x, e)) << "the file was read again at " << x.offset;
        EXPECT_TRUE(std::any_of(gone.begin(), gone.end(), [&](const auto& e) { return touches(x, e); }) ||
                    x.offset >= keep.back().first + keep.back().second)
            << "a read at " << x.offset << " is neither free space nor after the files";
    }
    // The image now holds every byte the volume gave: the record of its used space is
    // gone, and a restore writes it whole, as verify compares it.
    EXPECT_FALSE(Exists(img + ".used"));
    EXPECT_NE(r.Json()["notes"].dump().find(img + ".used, was removed"), std::string::npos) << r.out;
    const auto restoresWhole = [&](const std::string& image) {
        swt::LoopDevice onto(MakePatternedFile(dir / "target", 64 * MiB, 22));
        const Ran w = RunCli({"restore", image, onto.path(), "--yes", "--json"});
        EXPECT_EQ(w.code, 0) << w.out << w.err;
        EXPECT_EQ(RunCli({"verify", image, onto.path(), "--json"}).code, 0);
        EXPECT_TRUE(swt::ReadFile(onto.path()) == swt::ReadFile(image)) << image << " was not restored whole";
    };
    restoresWhole(img);
    // Once the bad sector reads, a rescue of every byte that goes on leaves the image no
    // record (the one it had would no longer match what the image holds), and a rescue
    // of the used space that goes on rewrites the record for what the image now holds.
    const std::string every = dir / "e.img";
    const Ran e = rescue(-1, dir / "log6", every, false);
    ASSERT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_FALSE(Exists(every + ".used"));
    EXPECT_TRUE(swt::ReadFile(every) == swt::ReadFile(vol)) << "the image is not the volume";
    const Ran ev = RunCli({"verify", every, vol, "--json"});
    EXPECT_EQ(ev.code, 0) << ev.out;
    restoresWhole(every);
    const std::string used = dir / "f.img", record = TextOf(used + ".used");
    const Ran u = rescue(-1, dir / "log5", used, true);
    ASSERT_EQ(u.code, 0) << u.out << u.err;
    EXPECT_EQ(u.Json()["held_record"], used + ".used");
    EXPECT_NE(TextOf(used + ".used"), record);
    const Ran uv = RunCli({"verify", used, vol, "--json"});
    EXPECT_EQ(uv.code, 0) << uv.out;

    // A bad sector in the first group's block bitmap: the allocation cannot be read, so
    // the rescue reads from the volume's start, as a rescue of an unknown volume does, and
    // says why.
    std::string found;
    ASSERT_EQ(swt::Run("dumpe2fs '" + vol + "' 2>/dev/null | sed -n 's/^  Block bitmap at \\([0-9]*\\).*/\\1/p' | "
                       "head -1", &found), 0);
    const int64_t bitmap = std::stoll(found) * 4096;
    const std::string whole = dir / "d.img";
    const Ran w = rescue(bitmap, dir / "log4", whole, false);
    ASSERT_EQ(w.code, 1) << w.out << w.err;
    EXPECT_EQ(w.Json()["bad_ranges"], json::array({json::array({bitmap, 4096})}));
    EXPECT_NE(w.Json()["notes"].dump().find("structures could not be read (read at byte"), std::string::npos) << w.out;
    EXPECT_NE(w.Json()["notes"].dump().find("the volume is read from its start"), std::string::npos) << w.out;
    EXPECT_TRUE(swt::ReadFile(whole) == volumeBut(bitmap)) << "the image is not the volume";
    const auto order = swt::ReadFaultLog(dir / "log4");
    const auto first = [&](const std::vector<std::pair<int64_t, int64_t>>& extents) {
        for (size_t i = 0; i < order.size(); ++i)
            for (const auto& e : extents)
                if (order[i].ok && touches(order[i], e)) return i;
        return order.size();
    };
    EXPECT_LT(first(gone), first(keep)) << "the free space before the file was not read first";
}

// The block size of the ext2/3/4 at volume.
int64_t Ext2BlockBytes(const std::string& volume) {
    std::string out;
    EXPECT_EQ(swt::Run("dumpe2fs -h '" + volume + "' 2>/dev/null | sed -n 's/^Block size: *//p'", &out), 0);
    return std::atoll(out.c_str());
}

// The blocks dumpe2fs calls free on the ext2/3/4 at volume, as byte ranges.
std::vector<std::pair<int64_t, int64_t>> DumpedFreeBlocks(const std::string& volume) {
    const int64_t block = Ext2BlockBytes(volume);
    EXPECT_GT(block, 0);
    std::string out;
    EXPECT_EQ(swt::Run("dumpe2fs '" + volume + "' 2>/dev/null | sed -n 's/^  Free blocks: //p' | tr ',' '\\n'", &out), 0);
    std::vector<std::pair<int64_t, int64_t>> free;
    std::istringstream in(out);
    for (std::string item; std::getline(in, item);) {
        long long a = 0, b = 0;
        const int n = std::sscanf(item.c_str(), " %lld-%lld", &a, &b);
        if (n < 1) continue;
        if (n == 1) b = a;
        free.emplace_back(a * block, (b - a + 1) * block);
    }
    return free;
}

// A rescue of the used space of an ext4 made by mkfs reads not one byte of what dumpe2fs
// calls free: not in the look at its structures (the library's reads too), not in the
// copying pieces, trimming or scraping around its used stretches. A bad sector in the
// free space is never met, so it neither fails the rescue nor sends it back to reading
// the whole volume.
TEST(CliUsedOnly, ARescueOfTheUsedSpaceReadsNoFreeByte) {
    SW_REQUIRE_FUSE();
    // mkfs's own choice for 256 MiB (1 KiB blocks), and 4 KiB blocks.
    for (const char* blockOption : {"", "-b 4096 "}) {
        SCOPED_TRACE(*blockOption ? blockOption : "mkfs's block size");
        swt::TempDir dir;
        const std::string vol = MakePatternedFile(dir / "vol", 256 * MiB, 23);
        MakePatternedFile(dir / "a", 9 * MiB, 24);
        MakePatternedFile(dir / "b", 20 * KiB, 25);
        std::string out;
        ASSERT_EQ(swt::Run("mkfs.ext4 -q -F " + std::string(blockOption) + "'" + vol + "' && debugfs -w -R 'write " +
                               dir / "a" + " a' '" + vol + "' && debugfs -w -R 'mkdir d' '" + vol +
                               "' && debugfs -w -R 'write " + dir / "b" + " d/b' '" + vol + "'", &out), 0) << out;
        const auto free = DumpedFreeBlocks(vol);
        ASSERT_FALSE(free.empty());
        // A bad 4 KiB in the middle of the longest free stretch, and one at the start of
        // the first free stretch after the file "a".
        auto longest = *std::max_element(free.begin(), free.end(), [](auto& x, auto& y) { return x.second < y.second; });
        std::string blocks;
        ASSERT_EQ(swt::Run("debugfs -R 'blocks a' '" + vol + "' 2>/dev/null | tr ' ' '\\n' | sort -n | tail -1", &blocks),
                  0);
        const int64_t aEnd = (std::atoll(blocks.c_str()) + 1) * Ext2BlockBytes(vol);
        ASSERT_GT(aEnd, 0);
        int64_t afterA = -1;
        for (const auto& f : free)
            if (afterA < 0 && f.first >= aEnd && f.second >= 4096) afterA = f.first;
        ASSERT_GE(afterA, 0);
        std::vector<int64_t> bad = {longest.first + longest.second / 2 / 4096 * 4096, afterA};
        // And at the start of the first free stretches, right after used blocks and the
        // structures, where a read around them would spill first.
        for (const auto& f : free)
            if (f.second >= 4096 && f.first != afterA && bad.size() < 12) bad.push_back(f.first);
        swt::FaultDiskOptions options;
        options.logFile = dir / "log";
        std::vector<swt::FaultRange> faults;
        for (const int64_t b : bad) faults.push_back({b, 4096, swt::FaultRange::ReadAlways, 0});
        swt::FaultDisk fault(vol, faults, options);
        swt::LoopDevice loop(fault.file());
        // The free bytes the fault disk was asked for since it was armed, and in how many
        // requests.
        const auto freeRead = [&](int64_t& requests) {
            int64_t spilled = 0;
            requests = 0;
            for (const auto& x : swt::ReadFaultLog(dir / "log")) {
                bool hit = false;
                for (const auto& f : free) {
                    const int64_t from = std::max(x.offset, f.first), to = std::min(x.offset + x.length, f.first + f.second);
                    if (to > from) {
                        spilled += to - from;
                        hit = true;
                    }
                }
                requests += hit;
            }
            return spilled;
        };
        fault.Arm();
        const std::string img = dir / "x.img";
        const Ran r = RunCli({"create", loop.path(), img, "--map", img + ".map", "--used-only", "--json"});
        fault.Disarm();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const json j = r.Json();
        EXPECT_EQ(j["bad_ranges"], json::array()) << j["bad_ranges"];
        EXPECT_EQ(j["notes"].dump().find("from its start"), std::string::npos) << j["notes"];
        int64_t requests = 0;
        EXPECT_EQ(freeRead(requests), 0) << requests << " requests read free bytes";
        EXPECT_EQ(swt::Run("e2fsck -fn '" + img + "' >/dev/null 2>&1"), 0);

        // A map an earlier rescue of the whole volume left, with a failed piece and a bad
        // sector in the free space: trimming, scraping and retrying the used space leave
        // them as they are.
        const int64_t at = bad.front() - 8192;
        char map[512];
        std::snprintf(map, sizeof map, "0x0 ? 1\n0x0 0x%llx ?\n0x%llx 0x2000 *\n0x%llx 0x1000 -\n0x%llx 0x%llx ?\n",
                      static_cast<long long>(at), static_cast<long long>(at), static_cast<long long>(at + 8192),
                      static_cast<long long>(at + 12288), static_cast<long long>(256 * MiB - at - 12288));
        std::ofstream(dir / "y.map") << map;
        fault.Arm();
        const Ran again = RunCli({"create", loop.path(), dir / "y.img", "--map", dir / "y.map", "--used-only",
                                  "--retries", "3", "--json"});
        fault.Disarm();
        EXPECT_EQ(again.code, 1) << again.out << again.err;  // the bad sector the map keeps
        EXPECT_EQ(freeRead(requests), 0) << requests << " requests read free bytes";
        std::ifstream in(dir / "y.map");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(" *\n"), std::string::npos) << "the failed piece in the free space was trimmed:\n" << text;
    }
}

// A record beside an image that is not a well-formed record of it fails verify and the
// restore before the target is touched; it never narrows what is compared or written.
TEST(CliUsedOnly, AMalformedRecordIsNeverTrusted) {
    swt::TempDir dir;
    const std::string img = MakePatternedFile(dir / "x.img", 1 * MiB, 20);
    const std::string vol = MakePatternedFile(dir / "vol", 1 * MiB, 20);
    const std::string target = MakePatternedFile(dir / "target", 1 * MiB, 21);
    const std::string sum = "0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        std::string text;
    } records[] = {
        {"no heading", "length 1048576\nxxh128 " + sum + "\n0 4096\n"},
        {"another length", "sectorwise-held 1\nlength 2097152\nxxh128 " + sum + "\n0 4096\n"},
        {"short checksum", "sectorwise-held 1\nlength 1048576\nxxh128 0123\n0 4096\n"},
        {"out of order", "sectorwise-held 1\nlength 1048576\nxxh128 " + sum + "\n8192 4096\n0 4096\n"},
        {"overlapping", "sectorwise-held 1\nlength 1048576\nxxh128 " + sum + "\n0 8192\n4096 4096\n"},
        {"beyond the end", "sectorwise-held 1\nlength 1048576\nxxh128 " + sum + "\n1044480 8192\n"},
        {"not a number", "sectorwise-held 1\nlength 1048576\nxxh128 " + sum + "\n0 -4096\n"},
    };
    const auto before = swt::ReadFile(target);
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        std::ofstream(img + ".used", std::ios::trunc) << r.text;
        const Ran v = RunCli({"verify", img, vol, "--json"});
        EXPECT_EQ(v.code, 3) << v.out;
        const std::string error = v.Json()["error"].get<std::string>();
        EXPECT_TRUE(error.find(img + ".used cannot be used") != std::string::npos ||
                    error.find(img + ".used is the record of an image of") != std::string::npos)
            << error;
        const Ran w = RunCli({"restore", img, target, "--yes", "--json"});
        EXPECT_NE(w.code, 0) << w.out;
        EXPECT_TRUE(swt::ReadFile(target) == before) << "the target was written";
    }
}

// dir/name: 32 MiB of old data with an ext4 made on it, holding a file of 3 MiB of its own.
// disk: a disk instead, its table (the same for every seed) and the old data before its
// partition those of every such disk, the ext4 in its one partition from 1 MiB on.
std::string MakeExt4WithAFile(const swt::TempDir& dir, const std::string& name, uint64_t seed, bool disk = false) {
    const std::string vol = MakePatternedFile(dir / name, 32 * MiB, disk ? 1 : seed);
    const std::string file = MakePatternedFile(dir / (name + ".file"), 3 * MiB, seed + 1);
    const std::string fs = disk ? MakePatternedFile(dir / (name + ".part"), 31 * MiB, seed) : vol;
    std::string out;
    EXPECT_EQ(swt::Run("mkfs.ext4 -q -F -E nodiscard '" + fs + "' && debugfs -w -R \"write " + file + " f\" '" + fs +
                           "'", &out), 0) << out;
    if (disk) {
        EXPECT_EQ(swt::Run("printf 'label: dos\\nlabel-id: 0x5eC7012e\\nstart=2048, size=63488, type=83\\n' | sfdisk -q '" +
                               vol + "' && dd if='" + fs + "' of='" + vol + "' bs=1M seek=1 conv=notrunc status=none",
                           &out), 0) << out;
    }
    return vol;
}

// A record cut short, emptied, edited or made for another image of the same length (of a
// disk whose first MiB is this one's) is refused by verify and by the restore before the
// target is opened for writing: the target keeps every byte, and the error names the
// record and what to do. The image's own record then restores. Raw and compressed images
// alike.
TEST(CliUsedOnly, ABrokenOrForeignRecordIsRefusedBeforeTheTargetIsWritten) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    // Two disks of the same length whose first MiB (their table, and old data) is the same.
    const std::string a = MakeExt4WithAFile(dir, "a", 30, true), b = MakeExt4WithAFile(dir, "b", 40, true);
    if (HasFailure()) return;
    ASSERT_TRUE(swt::ReadRange(a, 0, MiB) == swt::ReadRange(b, 0, MiB));
    swt::LoopDevice onto(MakePatternedFile(dir / "target", 32 * MiB, 50));
    const auto before = swt::ReadFile(onto.path());
    for (const std::string ending : {".img", ".img.zst"}) {
        SCOPED_TRACE(ending);
        const std::string img = dir / ("a" + ending), other = dir / ("b" + ending);
        for (const auto& [vol, image] : {std::pair{a, img}, std::pair{b, other}}) {
            const Ran r = RunCli({"create", vol, image, "--used-only", "--json"});
            ASSERT_EQ(r.code, 0) << r.out << r.err;
        }
        const std::string own = TextOf(img + ".used");
        const std::vector<std::string> lines = LinesOf(own);
        // The ranges are the lines that start with a digit; the longest of them loses 4 KiB.
        std::vector<std::string> cut, noRanges, edited = lines;
        size_t longest = 0;
        int64_t longestBytes = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(lines[i][0]))) {
                noRanges.push_back(lines[i]);
                continue;
            }
            if (cut.empty()) cut.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            const int64_t n = std::stoll(lines[i].substr(lines[i].find(' ') + 1));
            if (n > longestBytes) longest = i, longestBytes = n;
        }
        ASSERT_GT(longestBytes, 4096) << own;
        edited[longest] = lines[longest].substr(0, lines[longest].find(' ')) + " " + std::to_string(longestBytes - 4096);
        ASSERT_NE(TextOf(other + ".used"), own);
        const struct {
            const char* name;
            std::string text;
        } records[] = {
            {"cut after its first range", Joined(cut)},
            {"cut before its last line", Joined({lines.begin(), lines.end() - 1})},
            {"emptied", ""},
            {"its ranges removed", Joined(noRanges)},
            {"a range edited, the last line kept", Joined(edited)},
            {"another image's record of the same length", TextOf(other + ".used")},
        };
        for (const auto& r : records) {
            SCOPED_TRACE(r.name);
            std::ofstream(img + ".used", std::ios::trunc | std::ios::binary) << r.text;
            const Ran v = RunCli({"verify", img, a, "--json"});
            EXPECT_EQ(v.code, 3) << v.out;
            const std::string said = v.Json()["error"].dump();
            EXPECT_NE(said.find(img + ".used"), std::string::npos) << said;
            EXPECT_NE(said.find("move " + img + ".used away"), std::string::npos) << said;
            const Ran w = RunCli({"restore", img, onto.path(), "--yes", "--json"});
            EXPECT_NE(w.code, 0) << w.out;
            EXPECT_EQ(w.Json()["error"].dump(), said) << w.out;
            EXPECT_EQ(w.Json()["bytes_written"], 0) << w.out;
            EXPECT_TRUE(swt::ReadFile(onto.path()) == before) << "the target was written";
        }
        // With its own record the image verifies and restores; a plain create beside a
        // record left over would have its new image taken for a copy of the used space.
        std::ofstream(img + ".used", std::ios::trunc | std::ios::binary) << own;
        const Ran v = RunCli({"verify", img, a, "--json"});
        EXPECT_EQ(v.code, 0) << v.out;
        const Ran w = RunCli({"restore", img, onto.path(), "--yes", "--json"});
        EXPECT_EQ(w.code, 0) << w.out;
        EXPECT_EQ(RunCli({"verify", img, onto.path(), "--json"}).code, 0);
        swt::WriteRange(onto.path(), 0, std::vector<uint8_t>(before.begin(), before.end()));
        // An image with its record is no target: written over, its record would be false.
        const auto image = swt::ReadFile(img);
        const Ran o = RunCli({"restore", other, img, "--yes", "--json"});
        EXPECT_EQ(o.code, 2) << o.out;
        EXPECT_NE(o.Json()["error"].dump().find(img + ".used"), std::string::npos) << o.out;
        EXPECT_TRUE(swt::ReadFile(img) == image) << "the image was written";
        const std::string fresh = dir / ("c" + ending);
        std::ofstream(fresh + ".used") << own;
        const Ran c = RunCli({"create", a, fresh, "--json"});
        EXPECT_EQ(c.code, 2) << c.out;
        EXPECT_NE(c.Json()["error"].dump().find(fresh + ".used already exists"), std::string::npos) << c.out;
        EXPECT_FALSE(Exists(fresh)) << "the image was made";
    }
}

// A record of the earlier version (no pieces, no checksum of its own) still restores, and
// the notes say what it cannot vouch for; one cut inside a line is refused before the
// target is written.
TEST(CliUsedOnly, ARecordOfTheEarlierVersionStillRestores) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string a = MakeExt4WithAFile(dir, "a", 60), img = dir / "a.img";
    if (HasFailure()) return;
    const Ran r = RunCli({"create", a, img, "--used-only", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> old;
    for (const std::string& line : LinesOf(TextOf(img + ".used")))
        if (line.rfind("piece ", 0) != 0 && line.rfind("check ", 0) != 0) old.push_back(line);
    old.front() = "sectorwise-held 1";
    swt::LoopDevice onto(MakePatternedFile(dir / "target", 32 * MiB, 61));
    const auto before = swt::ReadFile(onto.path());
    std::string cut = Joined(old);
    cut.resize(cut.size() - 3);
    std::ofstream(img + ".used", std::ios::trunc) << cut;
    const Ran w = RunCli({"restore", img, onto.path(), "--yes", "--json"});
    EXPECT_NE(w.code, 0) << w.out;
    EXPECT_NE(w.Json()["error"].dump().find("cut short"), std::string::npos) << w.out;
    EXPECT_TRUE(swt::ReadFile(onto.path()) == before) << "the target was written";

    std::ofstream(img + ".used", std::ios::trunc) << Joined(old);
    const Ran k = RunCli({"restore", img, onto.path(), "--yes", "--json"});
    ASSERT_EQ(k.code, 0) << k.out << k.err;
    EXPECT_EQ(k.Json()["bytes_written"], k.Json()["held_bytes"]);
    EXPECT_NE(k.Json()["notes"].dump().find("written by an earlier version"), std::string::npos) << k.out;
    EXPECT_EQ(RunCli({"verify", img, onto.path(), "--json"}).code, 0);
    EXPECT_EQ(swt::Run("e2fsck -fn " + onto.path() + " >/dev/null 2>&1"), 0);
}

// A whole disk: its partition table, the gap between the partitions and what follows
// them are held whole; each partition's file system only where it is used.
TEST(CliUsedOnly, ADiskKeepsItsTablesAndGapsAndEachPartitionsUsedBlocks) {
    SW_REQUIRE_LOOP();
    for (const char* label : {"dos", "gpt"}) {
        SCOPED_TRACE(label);
        swt::TempDir dir;
        const std::string disk = dir / "disk", img = dir / "disk.img";
        MakePatternedFile(disk, 128 * MiB, 11);
        std::string out;
        // Partition 1: 1 MiB to 49 MiB; a 15 MiB gap; partition 2: 64 MiB to 112 MiB.
        ASSERT_EQ(swt::Run("printf 'label: " + std::string(label) +
                               "\\nstart=2048, size=98304\\nstart=131072, size=98304\\n' | sfdisk -q '" + disk + "'",
                           &out), 0) << out;
        swt::LoopDevice loop(disk);
        ASSERT_EQ(swt::Run("losetup -o " + std::to_string(1 * MiB) + " --sizelimit " + std::to_string(48 * MiB) +
                               " -f --show '" + disk + "' > '" + std::string(dir / "p1") + "'"), 0);
        const std::string p1 = [&] { auto b = swt::ReadFile(dir / "p1"); return std::string(b.begin(), b.end() - 1); }();
        ASSERT_EQ(swt::Run("mkfs.ext4 -q -F -E nodiscard " + p1 + "; rc=$?; losetup -d " + p1 + "; exit $rc", &out), 0) << out;
        ASSERT_EQ(swt::Run("mkfs.vfat -F 32 --offset 131072 '" + disk + "' 49152 >/dev/null", &out), 0) << out;
        const Ran r = RunCli({"create", loop.path(), img, "--used-only", "--verify", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const json j = r.Json();
        EXPECT_LT(j["held_bytes"].get<int64_t>(), 48 * MiB) << j["notes"];
        const std::string notes = j["notes"].dump();
        // The partitions by the numbers the system gives them (sdb1, sdb2).
        EXPECT_NE(notes.find("partition 1 (48.0 MiB at byte 1048576): ext4"), std::string::npos) << notes;
        EXPECT_NE(notes.find("partition 2 (48.0 MiB at byte 67108864): FAT32"), std::string::npos) << notes;
        const auto same = [&](int64_t at, int64_t n) {
            return swt::ReadRange(disk, at, static_cast<size_t>(n)) == swt::ReadRange(img, at, static_cast<size_t>(n));
        };
        EXPECT_TRUE(same(0, 1 * MiB)) << "the table and what precedes the first partition";
        EXPECT_TRUE(same(49 * MiB, 15 * MiB)) << "the gap";
        EXPECT_TRUE(same(112 * MiB, 16 * MiB)) << "what follows the last partition (a GPT's backup)";
        EXPECT_EQ(swt::Run("sfdisk -d '" + img + "' >/dev/null 2>&1"), 0);
        // Each partition of the image passes its file system's check.
        for (const auto& [at, check] : {std::pair{1 * MiB, "e2fsck -fn"}, std::pair{64 * MiB, "fsck.vfat -n"}}) {
            ASSERT_EQ(swt::Run("losetup -r -o " + std::to_string(at) + " --sizelimit " + std::to_string(48 * MiB) +
                                   " -f --show '" + img + "' > '" + std::string(dir / "part") + "'"), 0);
            const auto b = swt::ReadFile(dir / "part");
            const std::string part(b.begin(), b.end() - 1);
            EXPECT_EQ(swt::Run(std::string(check) + " " + part + " >/dev/null 2>&1"), 0) << check;
            swt::Run("losetup -d " + part);
        }
        // A bad sector in the gap is outside every partition; one in the second FAT
        // sector of partition 2 is that partition's FAT.
        std::ofstream(dir / "ranges") << 50 * MiB << " 512\n" << 64 * MiB + 32 * 512 + 512 << " 512\n";
        const Ran n = RunCli({"damaged", disk, "--ranges", dir / "ranges", "--json"});
        ASSERT_EQ(n.code, 0) << n.out << n.err;
        const json d = n.Json()["damaged"];
        ASSERT_EQ(d.size(), 2u) << n.out;
        EXPECT_EQ(d[0]["kind"], "unknown") << d[0];
        EXPECT_EQ(d[0]["path"], "outside every partition") << d[0];
        EXPECT_EQ(d[1]["kind"], "metadata") << d[1];
        EXPECT_EQ(d[1]["path"], "FAT32 FAT") << d[1];
        EXPECT_EQ(d[1]["area"], "partition 2 (48.0 MiB at byte 67108864)") << d[1];
        EXPECT_EQ(d[1]["file_offset"], 512) << d[1];
    }
}

// Rewrites a partition table on $V in place (python3): "mbr START:SIZE ..." writes an MBR
// of those entries (type 0x83), "gpt-last N LBA" moves the N-th GPT entry's last sector
// and recomputes both CRCs, "gpt-flip BIT" flips one bit of the GPT header's entry count
// and recomputes nothing, "bootcode" writes boot code that looks like a first entry
// (sectors 100 to 199, boot flag 0x31) where an MBR's entries are.
constexpr const char* kEditTable = R"(import struct, sys, zlib
f = open(sys.argv[1], 'r+b'); what = sys.argv[2]
if what == 'bootcode':
    f.seek(446); f.write(struct.pack('<BBBBBBBBII', 0x31, 0xc0, 0x8e, 0xd0, 0xbc, 0, 0x7c, 0xfb, 100, 100))
elif what == 'mbr':
    f.seek(0); s = bytearray(f.read(512)); s[446:510] = bytes(64)
    for i, e in enumerate(sys.argv[3:]):
        start, size = map(int, e.split(':'))
        struct.pack_into('<BBBBBBBBII', s, 446 + 16 * i, 0, 0, 0, 0, 0x83, 0, 0, 0, start, size)
    s[510:512] = b'\x55\xaa'; f.seek(0); f.write(s)
else:
    f.seek(512); h = bytearray(f.read(512)); size = struct.unpack_from('<I', h, 12)[0]
    if what == 'gpt-flip':
        struct.pack_into('<I', h, 80, struct.unpack_from('<I', h, 80)[0] ^ (1 << int(sys.argv[3])))
    else:
        at, count, esize = struct.unpack_from('<QII', h, 72)
        f.seek(at * 512); e = bytearray(f.read(count * esize))
        struct.pack_into('<Q', e, (int(sys.argv[3]) - 1) * esize + 40, int(sys.argv[4]))
        f.seek(at * 512); f.write(e)
        struct.pack_into('<I', h, 88, zlib.crc32(e))
        struct.pack_into('<I', h, 16, 0); struct.pack_into('<I', h, 16, zlib.crc32(bytes(h[:size])))
    f.seek(512); f.write(h)
)";

// Runs a shell command with V set to the volume and edit running kEditTable's script on it.
int OnVolume(const swt::TempDir& dir, const std::string& volume, const std::string& command, std::string* out) {
    std::ofstream(dir / "edit.py", std::ios::trunc) << kEditTable;
    return swt::Run("V='" + volume + "'; edit() { python3 '" + std::string(dir / "edit.py") + "' \"$V\" \"$@\"; }; " +
                        command, out);
}

// Where the probes of a disk disagree, or its table cannot be trusted, one guess at its
// layout could leave out data another holds: the disk is copied whole, the notes say
// why, the restore gives it back byte for byte, and its bad ranges are not named from
// the guess. A FAT or NTFS volume, whose boot sector ends as an MBR does, and a disk whose
// table checks out are still copied by their used space.
TEST(CliUsedOnly, AContradictoryLayoutIsCopiedWholeAndNotNamed) {
    // 64 MiB of old data: 131072 sectors. mkfs at 1 MiB makes a 32 MiB ext4 in partition 1.
    const std::string part1 = "mkfs.ext4 -q -F -E nodiscard,offset=1048576 $V 32M";
    const struct {
        const char* name;
        std::string make;
        const char* note;  // empty: read by its used space
    } cases[] = {
        {"a DOS table over a stale whole-disk ext4",
         "mkfs.ext4 -q -F -E nodiscard $V && edit mbr 2048:65536 && " + part1,
         "a dos partition table and a file system (ext4) both begin at its start"},
        {"overlapping partitions, each a clean ext4",
         "edit mbr 2048:65536 40960:65536 && " + part1 + " && mkfs.ext4 -q -F -E nodiscard,offset=20971520 $V 32M",
         "partition 1 and partition 2 overlap"},
        {"a partition past the volume's end", "edit mbr 2048:196608 && " + part1, "runs past the volume's end"},
        {"a partition on the table's own sector", "edit mbr 0:65536 2048:65536 && " + part1,
         "starts on the table itself"},
        {"a GPT partition past the last usable sector",
         "printf 'label: gpt\\nstart=2048, size=65536\\n' | sfdisk -q $V && " + part1 + " && edit gpt-last 1 131070",
         "partition 1 (sectors 2048 to 131070) lies outside the GPT's usable sectors (2048 to 131038)"},
        {"a GPT whose entry count has a bit flipped",
         "printf 'label: gpt\\nstart=2048, size=65536\\n' | sfdisk -q $V && " + part1 + " && edit gpt-flip 9",
         "its GPT's primary header fails its CRC (its backup header at sector 131071 is intact"},
        {"an ext4 and a FAT32 signature",
         "mkfs.ext4 -q -F $V && dd if=$V of=$V.sb bs=1024 skip=1 count=1 status=none && mkfs.vfat -F 32 $V >/dev/null "
         "&& dd if=$V.sb of=$V bs=1024 seek=1 conv=notrunc status=none",
         "it holds the signatures of more than one file system (ext2/3/4 and FAT or exFAT)"},
        {"a FAT16 volume", "mkfs.vfat -F 16 $V >/dev/null", ""},
        // Boot code where an MBR keeps its entries, read as one by the library's probe.
        {"a FAT32 volume whose boot code looks like a table entry", "mkfs.vfat -F 32 $V >/dev/null && edit bootcode",
         ""},
        {"an NTFS volume", "mkfs.ntfs -F -Q -q $V 2>/dev/null", ""},
        {"a DOS table that checks out", "edit mbr 2048:65536 && " + part1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        swt::TempDir dir;
        const std::string disk = MakePatternedFile(dir / "disk", 64 * MiB, 31), img = dir / "disk.img";
        std::string out;
        ASSERT_EQ(OnVolume(dir, disk, c.make, &out), 0) << out;
        const bool whole = *c.note != 0;
        // A generous limit: a hang fails here instead of holding up the run.
        Cli create({"create", disk, img, "--used-only", "--json"});
        ASSERT_EQ(create.Wait(60s), 0) << create.Out() << create.Err();
        const json j = json::parse(create.Out());
        const std::string notes = j["notes"].dump();
        if (!whole) {
            EXPECT_LT(j["held_bytes"].get<int64_t>(), 40 * MiB) << notes;
            EXPECT_EQ(notes.find("contradictory"), std::string::npos) << notes;
            EXPECT_EQ(notes.find("invalid"), std::string::npos) << notes;
            continue;
        }
        EXPECT_EQ(j["held_bytes"], 64 * MiB) << notes;
        EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
        EXPECT_NE(notes.find("; copied whole"), std::string::npos) << notes;
        const std::string target = MakePatternedFile(dir / "target", 64 * MiB, 32);
        const Ran r = RunCli({"restore", img, target, "--yes", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(SameBytes(swt::ReadFile(target), swt::ReadFile(disk))) << "the restore did not give the disk back";
        // A bad sector in partition 1's first group is not named from a guess at the layout.
        std::ofstream(dir / "ranges") << 1 * MiB + 8 * KiB << " 4096\n";
        Cli named({"damaged", disk, "--ranges", dir / "ranges", "--json"});
        ASSERT_EQ(named.Wait(60s), 0) << named.Out() << named.Err();
        const json d = json::parse(named.Out());
        EXPECT_TRUE(d["damaged"].empty()) << d;
        EXPECT_NE(d["notes"].dump().find(c.note), std::string::npos) << d["notes"];
        EXPECT_NE(d["notes"].dump().find("its bad ranges are not named"), std::string::npos) << d["notes"];
    }
}

// One flipped bit in a GPT's entry count, on a disk of old data: the library would take
// each of tens of thousands of garbage entries for a partition (minutes). The table is
// not walked: a copy of the used space, damaged, and the naming after a create of a
// failing disk end at once, saying why.
TEST(CliDamaged, AGptWithAFlippedEntryCountEndsPromptly) {
    swt::TempDir dir;
    const std::string disk = MakePatternedFile(dir / "disk", 64 * MiB, 33);
    std::string out;
    ASSERT_EQ(OnVolume(dir, disk,
                       "printf 'label: gpt\\nstart=2048, size=65536\\nstart=67584, size=61440\\n' | sfdisk -q $V && "
                       "mkfs.ext4 -q -F -E nodiscard,offset=1048576 $V 32M && edit gpt-flip 16",
                       &out), 0) << out;
    const char* why = "its GPT's primary header fails its CRC";
    std::ofstream(dir / "ranges") << 40 * MiB << " 4096\n";
    const auto within = [&](const std::vector<std::string>& args, int code) {
        const auto start = std::chrono::steady_clock::now();
        Cli cli(args);
        const int got = cli.Wait(90s);
        EXPECT_EQ(got, code) << cli.Out() << cli.Err();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        return json::parse(cli.Out(), nullptr, false);
    };
    json j = within({"create", disk, dir / "a.img", "--used-only", "--json"}, 0);
    EXPECT_EQ(j["held_bytes"], 64 * MiB);
    EXPECT_NE(j["notes"].dump().find(why), std::string::npos) << j["notes"];
    j = within({"damaged", disk, "--ranges", dir / "ranges", "--json"}, 0);
    EXPECT_NE(j["notes"].dump().find(why), std::string::npos) << j["notes"];
    if (!swt::FuseUnavailableReason().empty()) GTEST_SKIP() << "needs FUSE: " << swt::FuseUnavailableReason();
    swt::FaultDisk fault(disk, {{40 * MiB, 4096, swt::FaultRange::ReadAlways}});
    swt::LoopDevice loop(fault.file());
    fault.Arm();
    j = within({"create", loop.path(), dir / "b.img", "--json", "--quiet"}, 1);
    EXPECT_EQ(j["result"], "completed_with_bad_blocks");
    EXPECT_TRUE(Exists(dir / "b.img"));
    EXPECT_NE(j["notes"].dump().find(why), std::string::npos) << j["notes"];
}

// A checksum file, which describes every byte of an image, is refused with --used-only
// before anything is made.
TEST(CliUsedOnly, AChecksumFileIsRefused) {
    swt::TempDir dir;
    const std::string volume = dir / "vol";
    swt::MakeSparseFile(volume, 1 * MiB);
    const Ran r = RunCli({"create", volume, dir / "x.img", "--used-only", "--json", "--sha256"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.Json()["result"], "refused");
    EXPECT_NE(r.Json()["error"].get<std::string>().find("--used-only"), std::string::npos) << r.out;
    for (const char* made : {"x.img", "x.img.partial", "x.img.used", "x.img.sha256"})
        EXPECT_FALSE(Exists(dir / made)) << made << " was created";
}

// An NTFS volume marked dirty (not cleanly unmounted) may have a bitmap that does not
// say what is in use: it is copied whole, and once its flag is cleared, only its used space.
TEST(CliUsedOnly, ADirtyNtfsIsCopiedWholeUntilItsFlagIsCleared) {
    swt::TempDir dir;
    const std::string vol = MakePatternedFile(dir / "vol", 64 * MiB, 23);
    std::string out;
    ASSERT_EQ(swt::Run("mkfs.ntfs -F -Q -q '" + vol + "'", &out), 0) << out;
    // The flag: $Volume's (MFT record 3) volume information, a word at its byte 10.
    std::ofstream(dir / "dirty.py") << R"(import struct, sys
f = open(sys.argv[1], 'r+b'); b = f.read(512)
bps, spc = struct.unpack_from('<H', b, 0x0b)[0], b[0x0d]
mft, c = struct.unpack_from('<q', b, 0x30)[0], struct.unpack_from('<b', b, 0x40)[0]
cluster = bps * spc; record = cluster * c if c > 0 else 1 << -c
at = mft * cluster + 3 * record; f.seek(at); r = f.read(record)
a = struct.unpack_from('<H', r, 0x14)[0]
while struct.unpack_from('<I', r, a)[0] != 0x70: a += struct.unpack_from('<I', r, a + 4)[0]
flags = at + a + struct.unpack_from('<H', r, a + 0x14)[0] + 0x0a
f.seek(flags); word = struct.unpack('<H', f.read(2))[0]; f.seek(flags); f.write(struct.pack('<H', word | 1))
)";
    const std::string setDirty = "python3 '" + std::string(dir / "dirty.py") + "' '" + vol + "'";
    std::string said;
    ASSERT_EQ(swt::Run(setDirty, &said), 0) << said;
    Ran r = RunCli({"create", vol, dir / "a.img", "--used-only", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.Json()["held_bytes"], 64 * MiB);
    EXPECT_NE(r.Json()["notes"].dump().find("NTFS marked dirty (not cleanly unmounted)"), std::string::npos) << r.out;
    ASSERT_EQ(swt::Run("ntfsfix -d '" + vol + "'", &out), 0) << out;
    r = RunCli({"create", vol, dir / "b.img", "--used-only", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_LT(r.Json()["held_bytes"].get<int64_t>(), 32 * MiB) << r.out;
}

// The held ranges an IMAGE.used record lists.
std::vector<std::pair<int64_t, int64_t>> HeldRanges(const std::string& record) {
    // The range lines are the ones of two numbers alone; the others have a word first.
    std::ifstream in(record);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        int64_t at = 0, n = 0;
        std::string more;
        if (words >> at >> n && !(words >> more)) ranges.emplace_back(at, n);
    }
    return ranges;
}

// A restore of an image of the used space writes only its held ranges: its summary says
// how much in how many ranges up to which byte, and that the rest keeps its contents,
// never that the volume's first bytes were written; after a write error its JSON's
// bytes_written counts the held bytes before failed_at, which hold the image, while the
// bytes between the ranges and from changed_to on keep their old contents.
TEST(CliUsedOnly, ARestoreOfTheUsedSpaceSaysWhatItWroteAndWhere) {
    SW_REQUIRE_FUSE();
    swt::TempDir dir;
    const int64_t size = 32 * MiB;
    const std::string vol = MakePatternedFile(dir / "vol", size, 75);
    std::string out;
    // Files written and two of them removed again: the used space lies in several ranges.
    std::string build = "mkfs.ext4 -q -F -b 4096 -E nodiscard '" + vol + "'";
    for (const char* name : {"gone1", "keep1", "gone2", "keep2"}) {
        MakePatternedFile(dir / name, name[0] == 'g' ? 6 * MiB : 2 * MiB, 78);
        build += " && debugfs -w -R 'write " + dir / name + " " + name + "' '" + vol + "'";
    }
    build += " && debugfs -w -R 'rm gone1' '" + vol + "' && debugfs -w -R 'rm gone2' '" + vol + "'";
    ASSERT_EQ(swt::Run(build + " >/dev/null 2>&1", &out), 0) << out;
    const std::string img = dir / "vol.img";
    const Ran made = RunCli({"create", vol, img, "--used-only", "--json"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const auto held = HeldRanges(img + ".used");
    ASSERT_GE(held.size(), 3u);
    int64_t heldBytes = 0;
    for (const auto& [at, n] : held) heldBytes += n;
    ASSERT_LT(held.back().first + held.back().second, size) << "the last range reaches the end";
    const auto image = swt::ReadFile(img);
    const auto inHeld = [&](int64_t at) {
        return std::any_of(held.begin(), held.end(), [&](const auto& r) { return at >= r.first && at < r.first + r.second; });
    };
    // Byte by byte: the image's in the held ranges before reached, seed's elsewhere.
    const auto expectHolds = [&](const std::vector<uint8_t>& target, int64_t reached, int64_t keptFrom, uint64_t seed) {
        const auto old = swt::PatternBytes(seed, 0, static_cast<size_t>(size));
        int64_t wrong = 0, first = -1;
        for (int64_t at = 0; at < size; ++at) {
            const bool written = inHeld(at) && at < reached;
            const bool kept = !inHeld(at) || at >= keptFrom;
            const uint8_t b = target[static_cast<size_t>(at)];
            if ((written && b != image[static_cast<size_t>(at)]) || (!written && kept && b != old[static_cast<size_t>(at)])) {
                if (first < 0) first = at;
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << "first wrong byte at " << first;
    };
    {
        SCOPED_TRACE("completed");
        const std::string target = MakePatternedFile(dir / "target", size, 76);
        const Ran r = RunCli({"restore", img, target, "--yes", "--quiet"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const int64_t end = held.back().first + held.back().second;
        EXPECT_NE(r.out.find("Only the image's held ranges were written: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" in " + std::to_string(held.size()) + " ranges, up to byte " + std::to_string(end) +
                             "; the other "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("of the volume, between and after them, keep their contents."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("The first"), std::string::npos) << r.out;
        expectHolds(swt::ReadFile(target), size, 0, 76);
    }
    {
        SCOPED_TRACE("a write error in a later range");
        // A range past the first two, a sector into it.
        const auto& range = held[held.size() / 2 + 1 < held.size() ? held.size() / 2 + 1 : held.size() - 1];
        const int64_t badAt = range.first + (range.second > 4096 ? 4096 : 0);
        int64_t before = 0;
        for (const auto& [at, n] : held) before += std::clamp<int64_t>(badAt - at, 0, n);
        // The restore onto a target over a fault disk whose sector at badAt takes no write;
        // the disk's data afterwards into after.
        const auto restore = [&](const std::vector<std::string>& options, std::vector<uint8_t>& after) {
            const std::string data = MakePatternedFile(dir / "data", size, 77);
            swt::FaultDisk disk(data, {{badAt, 512, swt::FaultRange::WriteFails, 0}});
            Ran r{};
            {
                swt::LoopDevice target(disk.file());
                std::vector<std::string> args = {"restore", img, target.path(), "--yes", "--quiet"};
                args.insert(args.end(), options.begin(), options.end());
                disk.Arm();
                r = RunCli(args);
                disk.Disarm();
            }
            after = swt::ReadFile(data);
            return r;
        };
        std::vector<uint8_t> after;
        const Ran text = restore({}, after);
        const Ran r = restore({"--json"}, after);
        EXPECT_EQ(r.code, 3) << r.err;
        const json j = r.Json();
        EXPECT_EQ(j["result"], "failed");
        EXPECT_EQ(j["failed_at"], badAt);
        EXPECT_EQ(j["bytes_written"], before) << "the held bytes before failed_at";
        ASSERT_TRUE(j["changed_to"].is_number()) << j.dump();
        const int64_t changedTo = j["changed_to"];
        EXPECT_GE(changedTo, badAt + 512);
        EXPECT_EQ(text.code, 3) << text.out << text.err;
        EXPECT_NE(text.out.find("Of the image's held ranges (" + std::to_string(held.size()) + " ranges, "),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("were written, in order, up to byte " + std::to_string(badAt) + ", where writing failed"),
                  std::string::npos)
            << text.out;
        EXPECT_EQ(text.out.find("holds the image's bytes up to byte"), std::string::npos) << text.out;
        expectHolds(after, badAt, changedTo, 77);
    }
}

// A loop device attached by losetup with the options given ("-o 1048576 --sizelimit N",
// "-P"), detached in the destructor.
class AttachedLoop {
public:
    AttachedLoop(const std::string& file, const std::string& options) {
        std::string out;
        if (swt::Run("losetup " + options + " -f --show '" + file + "'", &out) == 0)
            path_ = out.substr(0, out.find('\n'));
        EXPECT_FALSE(path_.empty()) << "losetup " << options << " " << file << ": " << out;
    }
    ~AttachedLoop() {
        if (!path_.empty()) swt::Run("losetup -d " + path_);
    }
    AttachedLoop(const AttachedLoop&) = delete;
    AttachedLoop& operator=(const AttachedLoop&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// NTFS mounted read-write through ntfs-3g, a file system in user space, from a device
// (its mount is of type fuseblk) or from a file (of type fuse, the file its source), on a
// fresh directory; unmounted and the directory removed in the destructor.
class Ntfs3gMount {
public:
    explicit Ntfs3gMount(const std::string& source) {
        char pattern[] = "/tmp/sw-ntfs3g-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
        std::string out;
        mounted_ = !path_.empty() && swt::Run("ntfs-3g '" + source + "' " + path_, &out) == 0;
        EXPECT_TRUE(mounted_) << "ntfs-3g " << source << ": " << out;
    }
    ~Ntfs3gMount() {
        // A mount still busy is detached lazily: nothing of it may outlive the test.
        if (mounted_ && swt::Run("umount " + path_ + " 2>/dev/null") != 0) swt::Run("umount -l " + path_);
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    Ntfs3gMount(const Ntfs3gMount&) = delete;
    Ntfs3gMount& operator=(const Ntfs3gMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// A volume that a file system in user space has mounted, given under another name for
// the same storage (its loop device, the file behind it, a second loop device over that
// file, the disk whose partition is mounted), is mounted: a copy of its used space reads
// it whole and says so, as a create and as a clone's source, and a restore or a clone onto
// it is refused. A file that merely lies on the mounted file system is no volume in use.
TEST(CliUsedOnly, AVolumeMountedUnderAnotherNameIsCopiedWholeAndNeverWritten) {
    SW_REQUIRE_FUSE();
    if (swt::Run("command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null") != 0)
        GTEST_SKIP() << "needs ntfs-3g and mkntfs";
    swt::TempDir dir;
    const int64_t size = 16 * MiB;
    const std::string image = MakePatternedFile(dir / "small.img", 1 * MiB, 71);
    PatternedLoop source(dir, "source", 1 * MiB, 72);
    std::string out;
    const auto mkntfs = [&](const std::string& where) {
        EXPECT_EQ(swt::Run("mkntfs -F -Q -q '" + where + "' >/dev/null 2>&1", &out), 0) << out;
    };
    // Every check made of one name for the mounted storage.
    const auto expectMounted = [&](const std::string& name, const std::string& mountPoint) {
        SCOPED_TRACE(name);
        std::string told;
        const int64_t bytes = swt::Run("blockdev --getsize64 '" + name + "' 2>/dev/null", &told) == 0
                                  ? std::stoll(told)
                                  : swt::FileSize(name);
        const std::string copy = dir / "copy.img";
        ::unlink(copy.c_str());
        ::unlink((copy + ".used").c_str());
        const Ran made = RunCli({"create", name, copy, "--used-only", "--json"});
        ASSERT_EQ(made.code, 0) << made.out << made.err;
        EXPECT_EQ(made.Json()["held_bytes"], bytes) << made.out;
        EXPECT_NE(made.Json()["notes"].dump().find(name + " is mounted"), std::string::npos) << made.out;

        const std::string target = MakePatternedFile(dir / "target", bytes, 73);
        const Ran cloned = RunCli({"clone", name, target, "--used-only", "--yes", "--json"});
        ASSERT_EQ(cloned.code, 0) << cloned.out << cloned.err;
        EXPECT_EQ(cloned.Json()["held_bytes"], bytes) << cloned.out;
        EXPECT_NE(cloned.Json()["notes"].dump().find(name + " is mounted"), std::string::npos) << cloned.out;

        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"restore", image, name, "--yes", "--json"},
              std::vector<std::string>{"clone", source.loop.path(), name, "--yes", "--json"}}) {
            SCOPED_TRACE(args.front());
            const Ran r = RunCli(args);
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_EQ(r.Json()["result"], "refused");
            EXPECT_NE(r.Json()["error"].get<std::string>().find(name + " is mounted at " + mountPoint),
                      std::string::npos)
                << r.out;
        }
    };

    {
        SCOPED_TRACE("ntfs-3g on a loop device");
        const std::string file = dir / "ntfs";
        swt::MakeSparseFile(file, size);
        mkntfs(file);
        swt::LoopDevice loop(file);
        Ntfs3gMount mount(loop.path());
        ASSERT_TRUE(mount.mounted());
        AttachedLoop second(file, "");
        expectMounted(loop.path(), mount.path());
        expectMounted(file, mount.path());
        expectMounted(second.path(), mount.path());

        // A file lying on the mounted NTFS is a file like any other.
        const std::string inner = MakePatternedFile(mount.path() + "/inner", 2 * MiB, 74);
        ASSERT_EQ(swt::Run("mkfs.ext4 -q -F '" + inner + "'", &out), 0) << out;
        const Ran made = RunCli({"create", inner, dir / "inner.img", "--used-only", "--json"});
        ASSERT_EQ(made.code, 0) << made.out << made.err;
        EXPECT_EQ(made.Json()["notes"].dump().find("is mounted"), std::string::npos) << made.out;
        EXPECT_LT(made.Json()["held_bytes"].get<int64_t>(), 2 * MiB) << made.out;
        const Ran restored = RunCli({"restore", image, inner, "--yes", "--json"});
        EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
    }
    {
        SCOPED_TRACE("ntfs-3g on a file");
        const std::string file = dir / "ntfs-file";
        swt::MakeSparseFile(file, size);
        mkntfs(file);
        Ntfs3gMount mount(file);
        ASSERT_TRUE(mount.mounted());
        swt::LoopDevice loop(file);
        expectMounted(file, mount.path());
        expectMounted(loop.path(), mount.path());
    }
    {
        SCOPED_TRACE("ntfs-3g on a partition");
        // A disk with one partition, 1 MiB to 17 MiB, mounted through a loop device of
        // its own over the partition's bytes.
        const std::string disk = dir / "disk";
        swt::MakeSparseFile(disk, size + 2 * MiB);
        ASSERT_EQ(swt::Run("printf 'label: dos\\nstart=2048, size=32768\\n' | sfdisk -q '" + disk + "'", &out), 0)
            << out;
        AttachedLoop partition(disk, "-o " + std::to_string(1 * MiB) + " --sizelimit " + std::to_string(size));
        mkntfs(partition.path());
        Ntfs3gMount mount(partition.path());
        ASSERT_TRUE(mount.mounted());
        AttachedLoop whole(disk, "-P");
        // Kernels without the partition-table parsers get the partitions through partx.
        for (int i = 0; i < 50 && !Exists(whole.path() + "p1"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!Exists(whole.path() + "p1")) swt::Run("partx -a " + whole.path() + " 2>/dev/null");
        expectMounted(disk, mount.path());
        expectMounted(whole.path(), mount.path());
        // Where the loop device shows its partitions, the first is the mounted one.
        if (Exists(whole.path() + "p1"))
            expectMounted(whole.path() + "p1", mount.path());
        else
            std::cout << "[ note ] " << whole.path() << " shows no partitions here: its partition is not tried\n";
    }
}

// What the readers cannot vouch for is copied whole, and the outcome says why: a mounted
// file system, and one whose block bitmap was damaged (it no longer agrees with its counts).
TEST(CliUsedOnly, AMountedOrDamagedFileSystemIsCopiedWholeAndSaysWhy) {
    SW_REQUIRE_LOOP();
    swt::TempDir dir;
    const std::string vol = dir / "vol";
    MakePatternedFile(vol, 64 * MiB, 12);
    std::string out;
    ASSERT_EQ(swt::Run("mkfs.ext4 -q -F -b 4096 -O ^metadata_csum '" + vol + "'", &out), 0) << out;
    swt::LoopDevice loop(vol);
    {
        swt::TempDir mnt;
        ASSERT_EQ(swt::Run("mount -o ro " + loop.path() + " '" + std::string(mnt.path()) + "'", &out), 0) << out;
        const Ran r = RunCli({"create", loop.path(), dir / "a.img", "--used-only", "--json"});
        swt::Run("umount '" + std::string(mnt.path()) + "'");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.Json()["held_bytes"], 64 * MiB);
        EXPECT_NE(r.Json()["notes"].dump().find("is mounted"), std::string::npos) << r.out;
    }
    // The first group's block bitmap, zeroed: it would call the file system's own
    // metadata free.
    ASSERT_EQ(swt::Run("dumpe2fs '" + vol + "' 2>/dev/null | sed -n 's/^  Block bitmap at \\([0-9]*\\).*/\\1/p' | "
                       "head -1 > '" + std::string(dir / "bitmap") + "'"), 0);
    const auto text = swt::ReadFile(dir / "bitmap");
    const int64_t block = std::stoll(std::string(text.begin(), text.end()));
    swt::WriteRange(loop.path(), block * 4096, std::vector<uint8_t>(4096, 0));
    const Ran r = RunCli({"create", loop.path(), dir / "b.img", "--used-only", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.Json()["held_bytes"], 64 * MiB);
    EXPECT_NE(r.Json()["notes"].dump().find("copied whole"), std::string::npos) << r.out;
    EXPECT_TRUE(SameBytes(swt::ReadFile(vol), swt::ReadFile(dir / "b.img")));
}

// A file system whose allocation lies, its counts still adding up, is copied whole, and
// its area line says why: a block of a file (its data, an indirect block, an extent
// tree's index block, its extended attribute block) that the ext2/4 block bitmap calls
// free while another free block is called in use, a FAT16 whose first FAT calls a cluster of a file free while the second
// does not, an NTFS whose $Bitmap calls a cluster of a file free. The same file systems
// before they lie are copied used-only.
TEST(CliUsedOnly, ALyingAllocationIsCopiedWholeAndSaysWhy) {
    SW_REQUIRE_LOOP();
    // Frees $C blocks from block $B on in the bitmap (and the counts) and takes as many
    // free ones from block 12000 on, so that the counts still add up.
    const std::string lie =
        "T=$(debugfs -R \"ffb $C 12000\" \"$V\" 2>/dev/null | sed 's/.*: //'); "
        "[ -n \"$B\" ] && [ -n \"$T\" ] && { echo \"freeb $B $C\"; for t in $T; do echo \"setb $t\"; done; } | "
        "debugfs -w -f - \"$V\" >/dev/null 2>&1";
    const std::string ext4 = "mkfs.ext4 -q -F -b 4096 -E nodiscard \"$V\" && debugfs -w -R \"write $F big\" \"$V\"";
    const std::string ext2 = "mkfs.ext2 -q -F -b 4096 \"$V\" && debugfs -w -R \"write $F big\" \"$V\"";
    const struct {
        const char* name;
        std::string make;  // makes the file system on $V with $F in it as "big"
        std::string lie;   // makes its allocation lie
        const char* why;
    } cases[] = {
        {"ext4 data blocks", ext4, "B=$(debugfs -R 'bmap big 100' \"$V\" 2>/dev/null) C=8; " + lie,
         "ext4 whose inode 12 references block "},
        {"ext4 extended attribute block",
         ext4 + " && head -c 2000 /dev/zero | tr '\\0' x > \"$F.note\" && debugfs -w -R \"ea_set -f $F.note big user.note\" \"$V\"",
         "B=$(debugfs -R 'stat big' \"$V\" 2>/dev/null | sed -n 's/.*File ACL: \\([0-9]*\\).*/\\1/p') C=1; " + lie,
         "ext4 whose inode 12 references block "},
        {"ext4 extent tree's index block",
         "mkfs.ext4 -q -F -b 4096 -E nodiscard \"$V\" && truncate -s 1M \"$F.holes\" && for i in 0 2 4 6 8 10 12 14 16 18; do "
         "dd if=\"$F\" of=\"$F.holes\" bs=4096 skip=$i seek=$i count=1 conv=notrunc 2>/dev/null; done && "
         "debugfs -w -R \"write $F.holes holes\" \"$V\"",
         "B=$(debugfs -R 'stat holes' \"$V\" 2>/dev/null | grep -o '(ETB0):[0-9]*' | cut -d: -f2) C=1; " + lie,
         "ext4 whose inode 12 references block "},
        {"ext2 indirect block",
         ext2, "B=$(debugfs -R 'stat big' \"$V\" 2>/dev/null | grep -o '(IND):[0-9]*' | head -1 | cut -d: -f2) C=1; " + lie,
         "ext2 whose inode 12 references block "},
        {"ext2 data block under a double indirect one",
         ext2, "B=$(debugfs -R 'bmap big 2000' \"$V\" 2>/dev/null) C=1; " + lie, "ext2 whose inode 12 references block "},
        {"FAT16 whose first FAT frees a cluster of a file",
         "mkfs.vfat -F 16 \"$V\" >/dev/null && mcopy -i \"$V\" \"$F\" ::big",
         "python3 -c \"\n"
         "import struct, sys\n"
         "f = open(sys.argv[1], 'r+b'); b = f.read(512)\n"
         "at = struct.unpack_from('<H', b, 14)[0] * struct.unpack_from('<H', b, 11)[0] + 40 * 2\n"
         "f.seek(at); assert f.read(2) != bytes(2); f.seek(at); f.write(bytes(2))\n\" \"$V\"",
         "FAT16 whose two FATs differ (at cluster 40)"},
        {"NTFS whose bitmap frees a cluster of a file",
         "mkfs.ntfs -F -Q -q \"$V\" && ntfscp -q \"$V\" \"$F\" big",
         "python3 -c \"\n"
         "import struct, sys\n"
         "f = open(sys.argv[1], 'r+b'); image = f.read(); data = open(sys.argv[2], 'rb').read()\n"
         "b = image[:512]; bps, spc = struct.unpack_from('<H', b, 0x0b)[0], b[0x0d]; cluster = bps * spc\n"
         "mft, c = struct.unpack_from('<q', b, 0x30)[0], struct.unpack_from('<b', b, 0x40)[0]\n"
         "record = cluster * c if c > 0 else 1 << -c\n"
         "r = bytearray(image[mft * cluster + 6 * record:mft * cluster + 7 * record])  # \\$Bitmap\n"
         "usa, n = struct.unpack_from('<HH', r, 4)\n"
         "for i in range(1, n): r[i * bps - 2:i * bps] = r[usa + 2 * i:usa + 2 * i + 2]\n"
         "a = struct.unpack_from('<H', r, 0x14)[0]\n"
         "while struct.unpack_from('<I', r, a)[0] != 0x80: a += struct.unpack_from('<I', r, a + 4)[0]\n"
         "p, lcn, runs = a + struct.unpack_from('<H', r, a + 0x20)[0], 0, []\n"
         "while r[p]:\n"
         "    ln, lo = r[p] & 15, r[p] >> 4\n"
         "    count = int.from_bytes(r[p + 1:p + 1 + ln], 'little')\n"
         "    lcn += int.from_bytes(r[p + 1 + ln:p + 1 + ln + lo], 'little', signed=True)\n"
         "    runs.append((lcn, count)); p += 1 + ln + lo\n"
         "def where(byte):\n"
         "    vcn = byte // cluster\n"
         "    for l, k in runs:\n"
         "        if vcn < k: return (l + vcn) * cluster + byte % cluster\n"
         "        vcn -= k\n"
         "def flip(c, on):\n"
         "    o = where(c // 8); v = image[o]\n"
         "    f.seek(o); f.write(bytes([v | 1 << c % 8 if on else v & ~(1 << c % 8)]))\n"
         "used = image.find(data[1 << 20:(1 << 20) + 4096]) // cluster\n"
         "total = struct.unpack_from('<q', b, 0x28)[0] // spc\n"
         "free = next(c for c in range(total - 64, 0, -1) if not image[where(c // 8)] >> c % 8 & 1)\n"
         "assert used > 0; flip(used, False); flip(free, True)\n\" \"$V\" \"$F\"",
         "which its bitmap calls free"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        swt::TempDir dir;
        const std::string vol = MakePatternedFile(dir / "vol", 64 * MiB, 25);
        MakePatternedFile(dir / "big", 9 * MiB, 26);
        std::string out;
        const std::string env = "V='" + vol + "' F='" + std::string(dir / "big") + "'; ";
        ASSERT_EQ(swt::Run(env + c.make, &out), 0) << out;
        {
            // Before it lies, the file system is copied used-only: the checks pass a healthy one.
            swt::LoopDevice loop(vol);
            const Ran h = RunCli({"create", loop.path(), dir / "h.img", "--used-only", "--json"});
            ASSERT_EQ(h.code, 0) << h.out << h.err;
            EXPECT_LT(h.Json()["held_bytes"].get<int64_t>(), 32 * MiB) << h.Json()["notes"];
            EXPECT_EQ(h.Json()["notes"].dump().find("copied whole"), std::string::npos) << h.Json()["notes"];
        }
        ASSERT_EQ(swt::Run(env + c.lie, &out), 0) << out;
        swt::LoopDevice loop(vol);
        const Ran r = RunCli({"create", loop.path(), dir / "a.img", "--used-only", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const json j = r.Json();
        EXPECT_EQ(j["result"], "completed");
        EXPECT_EQ(j["held_bytes"], 64 * MiB) << j["notes"];
        EXPECT_NE(j["notes"].dump().find(c.why), std::string::npos) << j["notes"];
        EXPECT_NE(j["notes"].dump().find("copied whole"), std::string::npos) << j["notes"];
        EXPECT_TRUE(SameBytes(swt::ReadFile(vol), swt::ReadFile(dir / "a.img"))) << "the image is not the volume";
    }
}

// A bad range over a file system's boot sector or superblock, which then reads as zeros,
// is named as that structure, the file system recognised by the copy it keeps elsewhere
// (ext: the backup superblock in group 1; NTFS: the last sector; FAT32 with its backup
// unreadable too, and FAT16, which keeps none: the FAT after the reserved sectors).
TEST(CliDamaged, NamesAnUnreadableBootSectorOrSuperblock) {
    const struct {
        const char* name;
        const char* make;  // on $V, 160 MiB of old data
        int64_t badLength;  // from byte 0
        const char* first;  // the path of the piece at byte 0
        int64_t firstLength;
        const char* second;  // of the piece after it, if any
        const char* note;
    } cases[] = {
        {"ext4, 4 KiB blocks", "mkfs.ext4 -q -F -b 4096 -E nodiscard \"$V\"", 4096, "ext4 boot block", 1024,
         "ext4 superblock", "its ext4 superblock cannot be read (the file system was recognised by its backup in group 1)"},
        {"ext2, 1 KiB blocks", "mkfs.ext2 -q -F -b 1024 \"$V\"", 2048, "ext2 boot block", 1024, "ext2 superblock",
         "its ext2 superblock cannot be read"},
        {"NTFS", "mkfs.ntfs -F -Q -q \"$V\"", 512, "NTFS boot sector", 512, nullptr,
         "its NTFS boot sector cannot be read (the file system was recognised by its backup in its last sector)"},
        {"FAT32", "mkfs.vfat -F 32 \"$V\" >/dev/null", 4096, "FAT32 boot sector", 512, "FAT32 reserved sectors",
         "its FAT32 boot sector cannot be read (its first FAT was found at sector 32"},
        {"FAT16", "mkfs.vfat -F 16 \"$V\" >/dev/null", 512, "FAT boot sector", 512, nullptr,
         "FAT12 and FAT16 keep no copy of their boot sector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        swt::TempDir dir;
        const std::string vol = MakePatternedFile(dir / "vol", 160 * MiB, 27);
        std::string out;
        ASSERT_EQ(swt::Run("V='" + vol + "'; " + c.make, &out), 0) << out;
        std::ofstream(dir / "ranges") << "0 " << c.badLength << "\n";
        const Ran r = RunCli({"damaged", vol, "--ranges", dir / "ranges", "--json"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const json j = r.Json();
        const json& d = j["damaged"];
        EXPECT_EQ(d.size(), c.second ? 2u : 1u) << r.out;
        if (d.size() != (c.second ? 2u : 1u)) continue;
        EXPECT_EQ(d[0]["kind"], "metadata") << d[0];
        EXPECT_EQ(d[0]["path"], c.first) << d[0];
        EXPECT_EQ(d[0]["offset"], 0) << d[0];
        EXPECT_EQ(d[0]["length"], c.firstLength) << d[0];
        if (c.second) {
            EXPECT_EQ(d[1]["kind"], "metadata") << d[1];
            EXPECT_EQ(d[1]["path"], c.second) << d[1];
            EXPECT_EQ(d[1]["offset"], c.firstLength) << d[1];
            EXPECT_EQ(d[1]["length"], c.badLength - c.firstLength) << d[1];
        }
        EXPECT_NE(j["notes"].dump().find(c.note), std::string::npos) << j["notes"];
    }
}
