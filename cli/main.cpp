// sectorwise-cli: the command-line face of the engine. It parses the command, refuses what
// must not start, asks before overwriting a volume, runs one job, shows its progress and
// prints the outcome. Everything that touches drives, volumes or files goes through the
// engine and VolumeServices.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "DozizAduv.h"
#include "VolumeServices.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

enum ExitCode { kCompleted = 0, kBadBlocks = 1, kRefused = 2, kFailed = 3, kCancelled = 130 };

// Handed from the job's thread to the display. The progress report only stores integers.
std::atomic<int64_t> gIndex{-1};
std::atomic<int64_t> gBad{0};
std::mutex gDoneMutex;
std::condition_variable gDoneSignal;
bool gDone = false;

// Set by the Ctrl-C handler; the main thread turns it into a Cancel().
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnProgress(int64_t index, int64_t badCount) {
    gIndex.store(index, std::memory_order_relaxed);
    gBad.store(badCount, std::memory_order_relaxed);
}

void OnDone() {
    {
        std::lock_guard<std::mutex> lock(gDoneMutex);
        gDone = true;
    }
    gDoneSignal.notify_all();
}

// The first Ctrl-C asks the job to stop at the next block boundary, so the image is
// flushed and closed; a second one falls back to the default and ends the program.
extern "C" void OnInterrupt(int) {
    gInterrupts.fetch_add(1, std::memory_order_relaxed);
    std::signal(SIGINT, SIG_DFL);
}

bool IsTerminal(FILE* f) {
#ifdef _WIN32
    return _isatty(_fileno(f)) != 0;
#else
    return isatty(fileno(f)) != 0;
#endif
}

std::string HumanBytes(int64_t bytes) {
    if (bytes < 0) return "unknown";
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        ++u;
    }
    char buf[48];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string Clock_hms(double seconds) {
    if (seconds < 0 || seconds > 359999) return "--:--";
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

double MBps(int64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

// One progress line on stderr, redrawn in place.
class ProgressLine {
public:
    ProgressLine(bool enabled, int64_t totalBlocks, int64_t blockBytes)
        : enabled_(enabled), total_(totalBlocks), blockBytes_(blockBytes) {}

    void Draw(Clock::time_point start) {
        if (!enabled_) return;
        const int64_t index = gIndex.load(std::memory_order_relaxed);
        const int64_t bad = gBad.load(std::memory_order_relaxed);
        const int64_t done = index + 1;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double rate = elapsed > 0 ? static_cast<double>(done) * blockBytes_ / elapsed : 0;
        const double percent =
            total_ > 0 ? std::min(100.0, 100.0 * static_cast<double>(done) / total_) : 0.0;
        const double left =
            rate > 0 && total_ > done ? static_cast<double>(total_ - done) * blockBytes_ / rate : -1;
        char buf[160];
        std::snprintf(buf, sizeof buf, "%5.1f%%  block %lld of %lld  bad %lld  %.1f MB/s  %s left",
                      percent, static_cast<long long>(std::max<int64_t>(done, 0)),
                      static_cast<long long>(total_), static_cast<long long>(bad), rate / 1e6,
                      Clock_hms(left).c_str());
        Put(buf);
    }

    void Note(const std::string& text) {
        if (!enabled_) return;
        Clear();
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    void Clear() {
        if (!enabled_ || width_ == 0) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
        std::fflush(stderr);
        width_ = 0;
    }

private:
    void Put(const std::string& text) {
        // Pad over a longer previous line; plain spaces work on every console.
        std::fprintf(stderr, "\r%s%*s", text.c_str(),
                     static_cast<int>(width_ > text.size() ? width_ - text.size() : 0), "");
        std::fflush(stderr);
        width_ = std::max(width_, text.size());
    }

    bool enabled_;
    int64_t total_;
    int64_t blockBytes_;
    size_t width_ = 0;
};

// Starts the job and waits for it, drawing progress a few times a second and turning
// Ctrl-C into a Cancel at the next block boundary.
template <class Job>
void RunJob(Job& job, ProgressLine& progress) {
    gIndex.store(-1);
    gBad.store(0);
    gDone = false;
    gInterrupts.store(0);
    job.OnProgress = OnProgress;
    job.OnDone = OnDone;
    auto previous = std::signal(SIGINT, OnInterrupt);

    const auto start = Clock::now();
    auto nextDraw = start + std::chrono::milliseconds(250);
    bool cancelAsked = false;
    job.Resume();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(gDoneMutex);
            gDoneSignal.wait_for(lock, std::chrono::milliseconds(50), [] { return gDone; });
            if (gDone) break;
        }
        if (job.Finished()) break;
        if (!cancelAsked && gInterrupts.load(std::memory_order_relaxed) > 0) {
            cancelAsked = true;
            job.Cancel();
            progress.Note("Stopping at the next block boundary (Ctrl-C again to abort at once)...");
        }
        if (Clock::now() >= nextDraw) {
            progress.Draw(start);
            nextDraw += std::chrono::milliseconds(250);
        }
    }
    job.WaitFor();
    progress.Clear();
    std::signal(SIGINT, previous == SIG_ERR ? SIG_DFL : previous);
}

const char* ResultText(sw::PassResult r) {
    switch (r) {
        case sw::PassResult::Completed: return "completed";
        case sw::PassResult::CompletedWithBadBlocks: return "completed with bad blocks";
        case sw::PassResult::Failed: return "failed";
        case sw::PassResult::Cancelled: return "cancelled";
    }
    return "unknown";
}

int ExitFor(const sw::Outcome& o) {
    if (o.refused) return kRefused;
    switch (o.result) {
        case sw::PassResult::Completed: return kCompleted;
        case sw::PassResult::CompletedWithBadBlocks: return kBadBlocks;
        case sw::PassResult::Failed: return kFailed;
        case sw::PassResult::Cancelled: return kCancelled;
    }
    return kFailed;
}

void PrintError(const std::string& text) { std::fprintf(stderr, "sectorwise-cli: %s\n", text.c_str()); }

// The line a person reads when a pass failed or was refused: the system's message, with
// the path it concerns when the message does not already name it.
std::string FailureText(const sw::Outcome& o, const std::string& volume, const std::string& image) {
    const std::string& path =
        (!image.empty() && o.failedStep.find("image") != std::string::npos) ? image : volume;
    std::string text = o.message.empty() ? o.failedStep : o.message;
    if (text.empty()) text = "failed";
    if (text.find(path) == std::string::npos) {
        std::string step = o.failedStep.empty() ? std::string("error") : o.failedStep;
        text = step + " " + path + ": " + (o.message.empty() ? "failed" : o.message);
    }
    if (o.refused) text = "refused: " + text;
    if (o.failedBlock >= 0) text += " (at block " + std::to_string(o.failedBlock) + ")";
    return text;
}

struct Report {
    const char* operation;   // "create", "restore", "scan"
    const char* title;       // as a person reads it
    std::string volume;
    std::string image;       // empty for a scan
};

void PrintJson(const Report& r, const sw::Outcome& o) {
    json ranges = json::array();
    for (const auto& br : o.badRanges) ranges.push_back(json::array({br.offset, br.length}));
    json j;
    j["operation"] = r.operation;
    j["volume"] = r.volume;
    j["image"] = r.image.empty() ? json(nullptr) : json(r.image);
    j["block_bytes"] = o.blockBytes;
    j["blocks"] = o.blocks;
    j["bad_blocks"] = o.badBlocks;
    j["bad_ranges"] = std::move(ranges);
    j["bytes_read"] = o.bytesRead;
    j["bytes_written"] = o.bytesWritten;
    j["seconds"] = o.seconds;
    j["result"] = sw::PassResultName(o.result);
    const bool failed = o.refused || o.result == sw::PassResult::Failed;
    j["error"] = failed && !o.message.empty() ? json(o.message) : json(nullptr);
    std::cout << j.dump(2) << std::endl;
}

void PrintSummary(const Report& r, const sw::Outcome& o) {
    std::printf("%s: %s\n", r.title, o.refused ? "refused" : ResultText(o.result));
    std::printf("  volume:     %s\n", r.volume.c_str());
    if (!r.image.empty()) std::printf("  image:      %s\n", r.image.c_str());
    std::printf("  blocks:     %lld of %lld bytes, %lld bad\n", static_cast<long long>(o.blocks),
                static_cast<long long>(o.blockBytes), static_cast<long long>(o.badBlocks));
    if (!o.badRanges.empty()) {
        std::printf("  bad ranges: ");
        const size_t shown = std::min<size_t>(o.badRanges.size(), 5);
        for (size_t i = 0; i < shown; ++i)
            std::printf("%s%lld+%lld", i ? ", " : "", static_cast<long long>(o.badRanges[i].offset),
                        static_cast<long long>(o.badRanges[i].length));
        if (o.badRanges.size() > shown)
            std::printf(" and %zu more", o.badRanges.size() - shown);
        std::printf(" (byte offset+length)\n");
    }
    std::printf("  read:       %s, written %s\n", HumanBytes(o.bytesRead).c_str(),
                HumanBytes(o.bytesWritten).c_str());
    const int64_t moved = std::max(o.bytesRead, o.bytesWritten);
    std::printf("  time:       %.2f s, %.1f MB/s\n", o.seconds, MBps(moved, o.seconds));
    std::fflush(stdout);
}

int Finish(const Report& r, const sw::Outcome& o, bool asJson) {
    const int code = ExitFor(o);
    if (code == kFailed || code == kRefused) PrintError(FailureText(o, r.volume, r.image));
    if (asJson)
        PrintJson(r, o);
    else
        PrintSummary(r, o);
    return code;
}

struct Common {
    bool json = false;
    bool quiet = false;
};

// A refusal before any job starts: one line on stderr and, with --json, the same object
// a pass would give, so that a script always finds one.
int RefuseBeforeStart(const Report& r, const std::string& message, const Common& c) {
    PrintError(message);
    if (c.json) {
        sw::Outcome o;
        o.result = sw::PassResult::Failed;
        o.refused = true;
        o.message = message;
        PrintJson(r, o);
    }
    return kRefused;
}

bool ShowProgress(const Common& c) { return !c.quiet && IsTerminal(stderr); }

int CmdList(bool asJson) {
    const std::vector<vs::DriveInfo> drives = vs::ListDrives();
    if (asJson) {
        json arr = json::array();
        for (const auto& d : drives) {
            json j;
            j["root"] = d.root;
            j["type"] = vs::DriveTypeName(d.type);
            j["size"] = d.size >= 0 ? json(d.size) : json(nullptr);
            j["description"] = d.description;
            j["mount_points"] = d.mountPoints;
            arr.push_back(std::move(j));
        }
        std::cout << arr.dump(2) << std::endl;
        return kCompleted;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"ROOT", "TYPE", "SIZE", "MODEL/LABEL", "MOUNTED ON"});
    for (const auto& d : drives) {
        std::string mounts;
        for (const auto& m : d.mountPoints) mounts += (mounts.empty() ? "" : ", ") + m;
        rows.push_back({d.root, vs::DriveTypeName(d.type), HumanBytes(d.size), d.description,
                        mounts.empty() ? "-" : mounts});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    if (drives.empty()) std::printf("(no drives found)\n");
    return kCompleted;
}

int CmdCreate(const std::string& volume, const std::string& image, int blockKiB, int retries,
              bool skipBad, const Common& c) {
    if (vs::PathExists(image)) {
        return RefuseBeforeStart({"create", "Create an Image", volume, image},
                                 image + ": the image file already exists; an image never replaces a file", c);
    }
    const int64_t blockBytes = int64_t{blockKiB} * 1024;
    ProgressLine progress(ShowProgress(c), sw::PassBlockCount(vs::VolumeSize(volume), blockBytes),
                          blockBytes);
    sw::TCreateImage job;
    job.Drive = volume;
    job.ImageFile = image;
    job.Retries = retries;
    job.ReadBadSectors = !skipBad;
    job.BlockSize = blockKiB;
    RunJob(job, progress);
    return Finish({"create", "Create an Image", volume, image}, job.Result, c.json);
}

int CmdScan(const std::string& volume, int blockKiB, const Common& c) {
    const int64_t blockBytes = int64_t{blockKiB} * 1024;
    ProgressLine progress(ShowProgress(c), sw::PassBlockCount(vs::VolumeSize(volume), blockBytes),
                          blockBytes);
    sw::TAnalyzeDrive job;
    job.Drive = volume;
    job.BlockSize = blockKiB;
    RunJob(job, progress);
    return Finish({"scan", "Drive Scan", volume, ""}, job.Result, c.json);
}

// What a person should know about the volume about to be overwritten.
std::string DescribeVolume(const std::string& volume) {
    vs::DriveInfo info;
    bool found = false;
    for (auto& d : vs::ListDrives()) {
        if (d.root == volume || d.root == volume + "\\") {
            info = std::move(d);
            found = true;
            break;
        }
    }
    if (!found) {
        info.root = volume;
        info.type = vs::GetDriveType(volume);
        info.size = vs::VolumeSize(volume);
        info.mountPoints = vs::MountPoints(volume);
    }
    std::string text = info.root + ": " + vs::DriveTypeName(info.type) + ", " + HumanBytes(info.size);
    if (!info.description.empty()) text += ", \"" + info.description + "\"";
    if (info.mountPoints.empty()) {
        text += ", no file system mounted";
    } else {
        text += ", mounted on ";
        for (size_t i = 0; i < info.mountPoints.size(); ++i)
            text += (i ? ", " : "") + info.mountPoints[i];
    }
    return text;
}

bool Confirm(const std::string& image, const std::string& volume) {
    std::fprintf(stderr,
                 "Restore %s (%s) onto %s?\n  %s\nEverything on %s will be overwritten. "
                 "Continue? [y/N] ",
                 image.c_str(), HumanBytes(sw::ImageFileSize(image)).c_str(), volume.c_str(),
                 DescribeVolume(volume).c_str(), volume.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return answer == "y" || answer == "yes";
}

int CmdRestore(const std::string& image, const std::string& volume, bool yes, const Common& c) {
    const Report report{"restore", "Restore from an Image", volume, image};
    const std::string why = sw::CheckRestoreTarget(volume, image);
    if (!why.empty()) return RefuseBeforeStart(report, "will not restore " + image + " onto " + volume + ": " + why, c);
    if (!yes) {
        if (!IsTerminal(stdin)) {
            return RefuseBeforeStart(report, "restore overwrites " + volume +
                                                 "; without a terminal to confirm on, pass --yes", c);
        }
        if (!Confirm(image, volume)) return RefuseBeforeStart(report, "not confirmed; " + volume + " was not touched", c);
    }
    constexpr int kRestoreBlockKiB = 1;
    const int64_t blockBytes = kRestoreBlockKiB * 1024;
    ProgressLine progress(ShowProgress(c), sw::PassBlockCount(sw::ImageFileSize(image), blockBytes),
                          blockBytes);
    sw::TWriteImage job;
    job.Drive = volume;
    job.ImageFile = image;
    job.BlockSize = kRestoreBlockKiB;
    RunJob(job, progress);
    return Finish(report, job.Result, c.json);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sectorwise: image, restore and scan whole volumes block by block."};
    app.require_subcommand(1);

    Common common;
    std::string volume, image;
    int blockKiB = 10;
    int retries = 10;
    bool skipBad = false;
    bool yes = false;

    auto addOutput = [&](CLI::App* sub) {
        sub->add_flag("--json", common.json, "Print one JSON object with the outcome on stdout");
        sub->add_flag("-q,--quiet", common.quiet, "Show no progress");
    };
    auto addBlockSize = [&](CLI::App* sub) {
        sub->add_option("--block-size", blockKiB, "Block size in KiB")
            ->check(CLI::Range(1, 16))
            ->capture_default_str();
    };

    CLI::App* list = app.add_subcommand("list", "List the drives");
    bool listJson = false;
    list->add_flag("--json", listJson, "Print the drives as a JSON array");

    CLI::App* create = app.add_subcommand("create", "Create an image of a volume");
    create->add_option("VOLUME", volume, "Volume to read (block device, drive root or file)")
        ->required();
    create->add_option("IMAGE", image, "Image file to create (must not exist)")->required();
    addBlockSize(create);
    create->add_option("--retries", retries, "Reads of a failing block before giving up on it")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    create->add_flag("--skip-bad", skipBad,
                     "Skip a failing block instead of salvaging its readable sectors");
    addOutput(create);

    CLI::App* restore = app.add_subcommand("restore", "Restore an image onto a volume");
    restore->add_option("IMAGE", image, "Image file to read")->required();
    restore->add_option("VOLUME", volume, "Volume to overwrite")->required();
    restore->add_flag("-y,--yes", yes, "Overwrite without asking");
    addOutput(restore);

    CLI::App* scan = app.add_subcommand("scan", "Scan a volume for unreadable blocks");
    scan->add_option("VOLUME", volume, "Volume to scan")->required();
    addBlockSize(scan);
    addOutput(scan);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kCompleted : kRefused;
    }

    if (list->parsed()) return CmdList(listJson);
    if (create->parsed()) return CmdCreate(volume, image, blockKiB, retries, skipBad, common);
    if (restore->parsed()) return CmdRestore(image, volume, yes, common);
    return CmdScan(volume, blockKiB, common);
}
