// sectorwise-cli: the command-line face of the engine. It parses the command, asks the
// operation layer whether and how the operation may run, asks before overwriting a
// volume, runs one job, shows its progress and prints what the operation layer says of
// the outcome.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "DozizAduv.h"
#include "ImageFormat.h"
#include "NameText.h"
#include "Operation.h"
#include "ReportChannel.h"
#include "VolumeServices.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

constexpr const char* kProgram = "sectorwise-cli";
constexpr const char* kVersion = "sectorwise-cli 1.0";

// Two names share 1 because a pass with bad blocks and a comparison that found differences come
// from different commands. Stops by a signal have no name here: ExitFor computes them as 128 plus
// the signal number, above all of these values.
enum ExitCode { kCompleted = 0, kBadBlocks = 1, kDifferent = 1, kRefused = 2, kFailed = 3 };

// The job's reports travel through one channel; the procedures handed to the job are
// plain and reach it by themselves.
sw::ReportChannel gChannel;
void OnProgress(int64_t index, int64_t badCount) { gChannel.Progress(index, badCount); }
void OnDone() { gChannel.Done(); }

// The first Ctrl-C, SIGTERM or SIGHUP asks the job to stop at the next block boundary,
// so that what was written is flushed and closed; the program then exits with 128 plus
// the signal. A second one falls back to the default and ends the program at once.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The exchange succeeds only while the flag is still 0, so the first signal decides the exit
// status: SIGINT followed by SIGTERM leaves SIGINT recorded. The default action is restored for
// the signal that arrived, so the same one again ends the process. Nothing else is done here
// because little is allowed inside a signal handler; Watch and CmdDamaged poll the flag and do the
// cancelling.
extern "C" void OnStopSignal(int sig) {
    int none = 0;
    gStopSignal.compare_exchange_strong(none, sig);
    std::signal(sig, SIG_DFL);
}

#ifdef _WIN32
// Windows has no SIGHUP; SIGBREAK is what Ctrl-Break raises there.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

bool IsTerminal(FILE* f) {
#ifdef _WIN32
    return _isatty(_fileno(f)) != 0;
#else
    return isatty(fileno(f)) != 0;
#endif
}

// The width of the terminal stderr shows on, 80 where it cannot be told.
size_t TerminalWidth() {
#ifdef _WIN32
    // The call fails when stderr is not a console, which leads to the 80 below. The window's edges
    // are both inclusive, hence the 1 added: columns 0 to 119 make a width of 120.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    // The ioctl fails when stderr is no terminal, and some terminals report 0 columns; both count
    // as unknown. The result is therefore at least 1, which ProgressLine::Draw relies on when it
    // subtracts one.
    struct winsize ws {};
    if (::ioctl(fileno(stderr), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
    return 80;
}

// Rounds to the nearest second and shows hours only when there are some: 59.6 gives "1:00" and
// 3725 gives "1:02:05". The upper limit, 359999, is 99:59:59; anything longer, or negative, is
// shown as unknown.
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

// A rate in the same binary units as the sizes: "123.4 MiB/s".
std::string RateText(int64_t bytes, double seconds) {
    char buf[48];
    // With no time elapsed the rate is given as 0.0, which avoids a division by zero.
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0);
    return buf;
}

// One progress line on stderr, redrawn in place and never wider than the terminal:
// parts are dropped from the right until it fits.
class ProgressLine {
public:
    // The plan is kept by reference, so it has to outlive this object. RunJob passes the plan
    // inside the Prepared that its caller holds until the job has ended.
    ProgressLine(bool enabled, const sw::Plan& plan) : enabled_(enabled), plan_(plan) {}

    // passBlocks: what the pass found it walks, where it learned that running; -1 otherwise.
    void Draw(int64_t index, int64_t bad, double elapsed, bool stopping, int64_t passBlocks = -1) {
        if (!enabled_) return;
        // A count learned while running replaces the plan's count, and the byte total is then
        // derived from it so that percentage, sizes and time left all refer to the same amount of
        // work.
        const int64_t blocks = passBlocks >= 0 ? passBlocks : plan_.passBlocks;
        const int64_t passBytes = passBlocks >= 0 ? passBlocks * plan_.blockBytes : plan_.passBytes;
        // The index is that of the last block dealt with, counted from 0, so index 4 means five
        // blocks done. A negative index counts as nothing done yet.
        const int64_t done = std::max<int64_t>(index + 1, 0);
        // The last block may be short. With 4 MiB blocks and a pass of 10 MiB, three finished
        // blocks would count as 12 MiB, so the figure is held at the pass's 10.
        const int64_t bytes = std::min(done * plan_.blockBytes, passBytes);
        const sw::Figures f = sw::ProgressFigures(index, blocks);
        // The order of the cases matters: a requested stop hides any estimate, and once every
        // block is reported the job may still be finishing its output. Otherwise the time left
        // assumes the average rate so far: 100 of 400 MiB in 10 s leaves 300 * 10 / 100 = 30,
        // shown as "0:30 left". Before the first bytes the tail stays empty and is skipped.
        std::string tail;
        if (stopping)
            tail = "stopping...";
        else if (done >= blocks)
            tail = "flushing...";
        else if (bytes > 0 && elapsed > 0)
            tail = Clock_hms(static_cast<double>(passBytes - bytes) * elapsed / static_cast<double>(bytes)) +
                   " left";
        const std::vector<std::string> parts = {
            std::to_string(f.percent) + "%",
            sw::SizeText(bytes) + " of " + sw::SizeText(passBytes),
            "bad " + std::to_string(bad),
            RateText(bytes, elapsed),
            tail,
        };
        // One column is left free: many terminals wrap after the last one, and the carriage return
        // would then go back to the start of the wrong row.
        const size_t width = TerminalWidth() - 1;
        std::string line;
        for (const std::string& part : parts) {
            if (part.empty()) continue;
            const std::string next = line.empty() ? part : line + "  " + part;
            // Stops at the first part that does not fit instead of trying later, shorter ones, so
            // the parts that remain keep their fixed order and the percentage is the last to go.
            if (next.size() > width) break;
            line = next;
        }
        Put(line.substr(0, width));
    }

    // Prints a line that stays on the screen. The progress line is erased first so the text does
    // not run into its remains, and the next Draw starts afresh on the row below.
    void Note(const std::string& text) {
        if (!enabled_) return;
        Clear();
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    void Clear() {
        if (!enabled_ || shown_ == 0) return;
        // The width argument with an empty string prints exactly that many spaces. The second
        // carriage return puts the cursor back at the start for whatever is printed next.
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
        std::fflush(stderr);
        shown_ = 0;
    }

private:
    void Put(const std::string& text) {
        // Pad over a longer previous line; plain spaces work on every console.
        std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(shown_ > text.size() ? shown_ - text.size() : 0),
                     "");
        std::fflush(stderr);
        // The length without the padding is stored, since the padded columns are blank already and
        // need no erasing again.
        shown_ = text.size();
    }

    bool enabled_;
    const sw::Plan& plan_;
    // Characters of the progress line now on the screen; 0 means there is none to erase.
    size_t shown_ = 0;
};

// Starts the job and waits for its done report, drawing progress a few times a second
// and turning a stop signal into a Cancel at the next block boundary.
void Watch(sw::TThread& job, ProgressLine& progress) {
    // The order up to Resume matters. A done report left from before would end the loop at once,
    // and a signal that arrived before the handlers were in place would end the program in the
    // middle of a write. Clearing the flag comes before installing the handlers so that no new
    // signal is wiped out.
    gChannel.Reset();
    gStopSignal.store(0);
    for (int sig : kStopSignals) std::signal(sig, OnStopSignal);

    const auto start = Clock::now();
    auto nextDraw = start + std::chrono::milliseconds(250);
    bool stopping = false;
    // The newest progress seen. An interval may bring no new report, for example while a failing
    // block is being retried; the line is then redrawn from this value so the elapsed time still
    // counts.
    sw::ReportChannel::Taken last;
    job.Resume();
    while (!gChannel.IsDone()) {
        // The handler sets a flag and does not wake the channel, so the wait is kept short: this
        // bounds how long a stop signal goes unnoticed.
        gChannel.Wait(std::chrono::milliseconds(50));
        // Cancel is called from here because the handler itself may not do such work. The stopping
        // flag makes this happen once, and the loop then goes on until the job reports that it is
        // done.
        if (!stopping && gStopSignal.load() != 0) {
            stopping = true;
            job.Cancel();
            progress.Note("Stopping at the next block boundary (again to abort at once)...");
        }
        if (Clock::now() >= nextDraw) {
            const sw::ReportChannel::Taken t = gChannel.Take();
            if (t.progress) last = t;
            progress.Draw(last.index, last.badCount, std::chrono::duration<double>(Clock::now() - start).count(),
                          stopping, job.PassBlocks());
            // Counted from the time the draw was due, not from now, so small delays do not add up
            // and the rhythm stays at four a second.
            nextDraw += std::chrono::milliseconds(250);
        }
    }
    // The done report is sent by the job while it still runs. Waiting for its end comes before
    // RunJob reads job.Result and before the job object goes out of scope. The recorded signal is
    // left in place on purpose of ExitFor, which reads it later.
    job.WaitFor();
    progress.Clear();
    for (int sig : kStopSignals) std::signal(sig, SIG_DFL);
}

int ExitFor(const sw::Outcome& o) {
    switch (o.result) {
        case sw::PassResult::Completed: return kCompleted;
        case sw::PassResult::CompletedWithBadBlocks: return kBadBlocks;
        case sw::PassResult::Differs: return kDifferent;
        case sw::PassResult::Refused: return kRefused;
        case sw::PassResult::Failed: return kFailed;
        case sw::PassResult::Cancelled: {
            const int sig = gStopSignal.load();
            // Gives the shell's usual values: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for
            // SIGHUP (1). A cancelled result without a recorded signal is reported as if Ctrl-C
            // had caused it.
            return 128 + (sig != 0 ? sig : SIGINT);
        }
    }
    return kFailed;
}

// Every text that may hold a name reaches the terminal escaped (NameText.h): a name
// with control characters must not move the cursor or fake a line of the report.
void PrintError(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, sw::VisibleText(text).c_str());
}

// A text of several lines for stderr: each line escaped, its own line breaks kept.
void PrintLines(const std::string& text) {
    // Escaping the text as a whole would also escape its line breaks, so it is cut at them. "a\nb"
    // gives the pieces "a" and "b" with one break between; a text ending in a break gives a last
    // empty piece and no additional break.
    size_t from = 0;
    for (;;) {
        const size_t end = text.find('\n', from);
        std::fputs(sw::VisibleText(text.substr(from, end == std::string::npos ? end : end - from)).c_str(), stderr);
        if (end == std::string::npos) break;
        std::fputc('\n', stderr);
        from = end + 1;
    }
}

// The JSON text of a value laid out as nlohmann's dump(2) lays it out, but with every
// string written by sw::JsonString: names are whatever bytes a file system allows, and
// dump refuses (throws on) bytes that are not UTF-8.
void AppendJson(std::string& out, const json& v, int level) {
    // Each level indents by two spaces: members at level 0 get two, and the closing bracket,
    // written with outer, gets none. The caller has already placed the value on its line, so a
    // value never starts with indentation of its own.
    const std::string inner(static_cast<size_t>(level + 1) * 2, ' ');
    const std::string outer(static_cast<size_t>(level) * 2, ' ');
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
            // Keys go through the same string writer as values. The recursion passes the next
            // level down, while the comma is decided here because only this loop knows whether
            // another member follows.
            out += inner + sw::JsonString(it.key()) + ": ";
            AppendJson(out, it.value(), level + 1);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out += outer + "}";
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < v.size(); ++i) {
            out += inner;
            AppendJson(out, v[i], level + 1);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out += outer + "]";
    } else if (v.is_string()) {
        out += sw::JsonString(v.get_ref<const std::string&>());
    } else {
        out += v.dump();  // null, true, false and numbers: nothing that can fail
    }
}

std::string JsonText(const json& v) {
    std::string out;
    AppendJson(out, v, 0);
    return out + "\n";
}

// Writes the report to stdout and makes sure it got there: a report that cannot be
// written (a full disk, a closed or broken stdout) is a failure, never silence.
bool gReportLost = false;

void Emit(const std::string& text) {
    // After one failed write nothing more is sent, so the error is printed once; Reported later
    // turns the flag into the exit status.
    if (gReportLost) return;
    // The stream functions need not set errno when they fail. Clearing it first keeps an older,
    // unrelated error out of the message, and a failure that leaves it at 0 is described as EIO.
    errno = 0;
    // The flush is part of the test because stdout is buffered: fwrite may accept the whole text
    // and a full disk show up only when the buffer is written out.
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 &&
        !std::ferror(stdout))
        return;
    const int code = errno != 0 ? errno : EIO;
    gReportLost = true;
    std::fprintf(stderr, "%s: cannot write the report to standard output: %s\n", kProgram, std::strerror(code));
}

// The exit status once the report is out: a lost report fails the run, except that a
// stop by a signal keeps its own status.
int Reported(int code) { return gReportLost && code < 128 ? kFailed : code; }

// An empty string stands for "does not apply" in the outcome and becomes null, so a reader of the
// JSON has one test for a missing value.
json NullOr(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// What the bad ranges hit: one object per piece, in the volume's order.
json DamagedJson(const sw::Outcome& o) {
    json damaged = json::array();
    for (const sw::DamagedPiece& p : o.damaged) {
        json dj;
        dj["offset"] = p.offset;
        dj["length"] = p.length;
        dj["kind"] = sw::DamagedKindName(p.kind);
        dj["path"] = NullOr(p.path);
        // Offsets and sizes below 0 mean that there is none or it is not known. They become null
        // because 0 is a real value, the first byte of a file.
        dj["file_offset"] = p.fileOffset >= 0 ? json(p.fileOffset) : json(nullptr);
        dj["area"] = NullOr(p.area);
        damaged.push_back(std::move(dj));
    }
    return damaged;
}

// An error as the person reads it: its message or, where it carries only the system's
// code (a write that failed), the system's message for that code.
std::string ErrorText(const vs::SysError& e, const std::string& otherwise = {}) {
    if (!e.message.empty()) return e.message;
    if (e.code != 0) return vs::SystemMessage(e.code);
    return otherwise;
}

// The alias json is nlohmann's ordered variant, which keeps keys in the order they were added, so
// the order of the assignments below is the order in the output. Values that do not apply are
// written as null, not left out; the exception is "targets", which is present for restore and
// clone alone.
void PrintJson(sw::Kind kind, const std::string& volume, const sw::Outcome& o, const sw::Description& d) {
    json ranges = json::array();
    for (const auto& br : o.badRanges) ranges.push_back(json::array({br.offset, br.length}));
    json j;
    j["operation"] = sw::KindName(kind);
    j["volume"] = NullOr(volume);
    j["image"] = NullOr(o.image);
    j["partial_image"] = NullOr(o.partialImage);
    j["block_bytes"] = o.blockBytes;
    j["blocks"] = o.blocks;
    j["bad_blocks"] = o.badBlocks;
    j["bad_ranges"] = std::move(ranges);
    j["bytes_read"] = o.bytesRead;
    j["bytes_written"] = o.bytesWritten;
    j["failed_at"] = o.failedAt >= 0 ? json(o.failedAt) : json(nullptr);
    j["changed_to"] = o.changedTo >= 0 ? json(o.changedTo) : json(nullptr);
    j["map_file"] = NullOr(o.mapFile);
    j["seconds"] = o.seconds;
    auto known = [](int64_t v) { return v >= 0 ? json(v) : json(nullptr); };
    j["image_bytes"] = known(o.imageBytes);
    j["stored_bytes"] = known(o.storedBytes);
    j["allocated_bytes"] = known(o.allocatedBytes);
    j["xxh128"] = NullOr(o.xxh128);
    j["sha256"] = NullOr(o.sha256);
    j["sidecar"] = NullOr(o.sidecar);
    j["held_bytes"] = known(o.heldBytes);
    j["held_record"] = NullOr(o.heldRecord);
    // null where nothing was read back; false where the read-back did not match or did
    // not get that far.
    j["verified"] = o.verifyAsked ? json(o.verified) : json(nullptr);
    json differing = json::array();
    for (const auto& r : o.differingRanges) differing.push_back(json::array({r.offset, r.length}));
    j["differing_ranges"] = std::move(differing);
    j["differing_bytes"] = o.differingBytes;
    j["result"] = sw::PassResultName(o.result);
    j["summary"] = d.headline;
    j["notes"] = o.notes;
    j["damaged"] = DamagedJson(o);
    // A cancelled pass or one with bad blocks is not an error, so "error" stays null and "result"
    // tells the difference. For the three results here the headline is used when the error carries
    // neither a message nor a code.
    const bool failed = o.result == sw::PassResult::Refused || o.result == sw::PassResult::Failed ||
                        o.result == sw::PassResult::Differs;
    j["error"] = failed ? NullOr(ErrorText(o.error, d.headline)) : json(nullptr);
    if (kind == sw::Kind::Restore || kind == sw::Kind::Clone) {
        // Each target's own result: one that failed ended alone while the others went on.
        json targets = json::array();
        for (const sw::TargetOutcome& t : o.targets) {
            json tj;
            tj["volume"] = t.volume;
            tj["result"] = sw::PassResultName(t.result);
            tj["bytes_written"] = t.bytesWritten;
            tj["failed_at"] = t.failedAt >= 0 ? json(t.failedAt) : json(nullptr);
            tj["changed_to"] = t.changedTo >= 0 ? json(t.changedTo) : json(nullptr);
            tj["verified"] = t.verifyAsked ? json(t.verified) : json(nullptr);
            tj["xxh128"] = NullOr(t.xxh128);
            tj["error"] = t.result == sw::PassResult::Failed ? NullOr(ErrorText(t.error)) : json(nullptr);
            targets.push_back(std::move(tj));
        }
        j["targets"] = std::move(targets);
    }
    Emit(JsonText(j));
}

// The map as one line: each character a stretch of the volume.
std::string MapText(const sw::Outcome& o) {
    const std::vector<sw::MapExtent> map = sw::MapOf(o);
    if (map.empty()) return {};
    // The label in front takes 14 columns, so an 80-column terminal gets 66 marks. Raising the
    // width to at least 20 leaves no fewer than 6, which also keeps the division below from
    // dividing by zero.
    const int cells = static_cast<int>(std::max<size_t>(TerminalWidth(), 20) - 14);
    return "  map:        " + sw::MapBar(map, cells) + "\n" +
           "              '.' read  '?' not tried  'X' holds unreadable sectors; each mark " +
           sw::SizeText((map.back().pos + map.back().size) / cells) + "\n";
}

// printf into a string.
template <class... Args>
std::string Format(const char* format, Args... args) {
    // Longer results are cut to fit the buffer. It serves the short lines of figures; texts with
    // names or paths are joined as strings instead. The arguments must match the format exactly,
    // hence the casts to long long at the calls.
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// The summary's lines, each escaped: a line holds at most one line of the report.
std::string SummaryText(sw::Kind kind, const std::string& volume, const sw::Outcome& o, const sw::Description& d) {
    std::string result = sw::PassResultName(o.result);
    std::replace(result.begin(), result.end(), '_', ' ');
    std::string text = std::string(sw::KindTitle(kind)) + ": " + result + "\n";
    // The whole line is escaped after it is put together, so a line break inside a name cannot
    // start a line of its own; the break that ends the line is added afterwards.
    auto line = [&](const std::string& s) { text += "  " + sw::VisibleText(s) + "\n"; };
    line(d.headline);
    for (const std::string& l : d.lines) line(l);
    if (!volume.empty()) line("volume:     " + volume + " (" + sw::SizeText(o.volumeBytes) + ")");
    // Several targets, or a clone's: each one's result on a line of its own.
    for (const std::string& t : sw::TargetLines(kind, o)) line("target:     " + t);
    if (!o.image.empty()) line("image:      " + o.image);
    if (!o.partialImage.empty()) line("partial:    " + o.partialImage);
    // Figures only where something moved: a run that never started has none to give.
    if (o.bytesRead > 0 || o.bytesWritten > 0) {
        line(Format("blocks:     %lld of %lld bytes, %lld bad", static_cast<long long>(o.blocks),
                    static_cast<long long>(o.blockBytes), static_cast<long long>(o.badBlocks)));
        line("read:       " + sw::SizeText(o.bytesRead) + ", written " + sw::SizeText(o.bytesWritten));
        // The larger of the two counts gives the rate, since a scan writes nothing: 600 MiB read
        // and 0 written in 4 s is shown as 150.0 MiB/s.
        line(Format("time:       %.2f s, ", o.seconds) + RateText(std::max(o.bytesRead, o.bytesWritten), o.seconds));
    }
    return text;
}

// What the command line asked of the report. One instance is filled by the parser and handed
// unchanged through the run down to Finish.
struct Output {
    bool json = false;
    bool quiet = false;
    bool showMap = false;
};

// The common end of jobs that ran and of runs that were refused, which gives them the same report
// and exit codes. The error line goes to stderr even with --json, so stdout holds nothing but the
// one object. Differences and bad blocks are results, not errors, and appear in the report alone.
int Finish(sw::Kind kind, const std::string& volume, const sw::Outcome& o, const Output& out) {
    const sw::Description d = sw::Describe(kind, o);
    const int code = ExitFor(o);
    if (code == kFailed || code == kRefused) PrintError(ErrorText(o.error, d.headline));
    if (out.json)
        PrintJson(kind, volume, o, d);
    else
        Emit(SummaryText(kind, volume, o, d) +
             (out.showMap && o.result != sw::PassResult::Refused ? MapText(o) : std::string()));
    return Reported(code);
}

// damaged: what the bad ranges of a map or a list hit on a volume or raw image. A stop
// signal stops the reading of the structures at once, as it stops a pass.
int CmdDamaged(const std::string& path, const std::string& mapFile, const std::string& rangesFile, const Output& out) {
    gStopSignal.store(0);
    for (int sig : kStopSignals) std::signal(sig, OnStopSignal);
    // Declared before the thread that refers to it, and the thread is joined before this function
    // returns, so the reference stays valid.
    sw::PassControl control;
    std::atomic<bool> named{false};
    // NameDamagedFiles blocks this thread until it is finished, so a second thread has to look for
    // the stop signal and pass it on.
    std::thread watch([&] {
        while (!named.load()) {
            if (gStopSignal.load() != 0) {
                control.Cancel();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const sw::Outcome o = sw::NameDamagedFiles(path, mapFile, rangesFile, &control);
    // Must come before the join: without a signal this flag is the only thing that ends the
    // watcher's loop.
    named.store(true);
    watch.join();
    for (int sig : kStopSignals) std::signal(sig, SIG_DFL);
    const bool failed = o.result == sw::PassResult::Failed;
    const bool cancelled = o.result == sw::PassResult::Cancelled;
    if (failed) PrintError(o.error.message);
    if (out.json) {
        json ranges = json::array();
        for (const auto& r : o.badRanges) ranges.push_back(json::array({r.offset, r.length}));
        json j;
        j["operation"] = "damaged";
        j["volume"] = path;
        j["map_file"] = NullOr(mapFile);
        j["bad_ranges"] = std::move(ranges);
        j["damaged"] = DamagedJson(o);
        j["notes"] = o.notes;
        j["result"] = sw::PassResultName(o.result);
        j["error"] = failed ? json(o.error.message) : json(nullptr);
        Emit(JsonText(j));
    } else if (cancelled) {
        Emit("Stopped: the bad ranges of " + sw::VisibleText(path) + " were not named.\n");
    } else if (!failed) {
        std::string text = "What " + std::to_string(o.badRanges.size()) + " unreadable range" +
                           (o.badRanges.size() == 1 ? "" : "s") + " of " + path + " hit:\n";
        // The loop below starts at 1 because the first line is left out; the text has its own
        // heading. With no further lines the loop does nothing.
        const std::vector<std::string> lines = sw::DamagedLines(o.damaged, SIZE_MAX);
        // Names come from the disk: shown with their control characters made visible.
        for (size_t i = 1; i < lines.size(); ++i) text += sw::VisibleText(lines[i]) + "\n";
        for (const std::string& n : o.notes) text += sw::VisibleText("Note: " + n + ".") + "\n";
        Emit(text);
    }
    // Finding damage is what this command is for, so it does not lead to status 1 here: a run that
    // neither failed nor was stopped ends with 0. A stop takes its 128 plus signal from ExitFor.
    return Reported(failed ? kFailed : cancelled ? ExitFor(o) : kCompleted);
}

// A refusal the command line makes itself, before a job exists.
int Refuse(sw::Kind kind, const sw::Prepared& p, const std::string& why, const Output& out) {
    // Starts from the verdict of the operation layer, so what it already filled in is kept, and
    // replaces the result and the error. Going through Finish gives this refusal the same report
    // and exit status 2 as one made by that layer.
    sw::Outcome o = p.verdict;
    o.result = sw::PassResult::Refused;
    o.error = vs::Condition(vs::SysError::Cause::Other, why);
    return Finish(kind, p.plan.drive, o, out);
}

bool Confirm(const std::string& question) {
    // The question shows its names escaped already (RestoreQuestion): printed as it is,
    // since escaping it again would double its backslashes.
    std::fputs(question.c_str(), stderr);
    std::fprintf(stderr, "\nContinue? [y/N] ");
    std::fflush(stderr);
    std::string answer;
    // End of input counts as no, as does every answer other than the two accepted below.
    if (!std::getline(std::cin, answer)) return false;
    // Trims blanks and a carriage return: "  Yes\r" becomes "Yes" and then "yes". For a line of
    // blanks the search finds nothing, the whole string is erased, and the second erase works on
    // an empty string without harm.
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    // The parameter is an unsigned char because tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return answer == "y" || answer == "yes";
}

// Runs one job of the given type from start to end. Plan and callbacks are set before Watch
// resumes the job, and Result is read after Watch has waited for its end. Progress needs a
// terminal on stderr, since a line redrawn with carriage returns would only clutter a log file.
template <class Job>
int RunJob(const sw::Prepared& p, const Output& out) {
    Job job;
    sw::Configure(job, p.plan);
    job.OnProgress = OnProgress;
    job.OnDone = OnDone;
    ProgressLine progress(!out.quiet && IsTerminal(stderr), p.plan);
    Watch(job, progress);
    return Finish(p.plan.kind, p.plan.drive, job.Result, out);
}

// "a, b and c".
std::string JoinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

int RunOperation(sw::Kind kind, const std::vector<std::string>& drives, const std::string& image,
                 const sw::Settings& settings, bool yes, const Output& out) {
    // The first drive means different things: the volume for create, scan and verify, the first
    // target for restore, and the source for clone. It may be an empty string, as for verify
    // without a volume.
    const std::string drive = drives.empty() ? std::string() : drives.front();
    // A clone's drives are its source and then its targets.
    const std::vector<std::string> targets =
        kind == sw::Kind::Clone ? std::vector<std::string>(drives.begin() + (drives.empty() ? 0 : 1), drives.end())
                                : drives;
    // Restore and clone are prepared with their full list of targets, the others with one drive.
    // The result holds both the verdict, used when the run may not start, and the plan that the
    // question and the job work from.
    const sw::Prepared p = kind == sw::Kind::Restore ? sw::PrepareRestore(drives, image, settings)
                           : kind == sw::Kind::Clone ? sw::PrepareClone(drive, targets, settings)
                                                     : sw::Prepare(kind, drive, image, settings);
    if (!p.Startable()) {
        // The hint is printed ahead of the refusal itself, which Finish writes next. It appears
        // only where --force-system is what would change the answer.
        if (p.verdict.rule == sw::Rule::TargetIsSystem)
            PrintError(std::string("to ") + sw::KindName(kind) + " onto it all the same, pass --force-system as well");
        return Finish(kind, drive, p.verdict, out);
    }
    // Create, scan and verify start without a question because they do not overwrite a volume;
    // restore and clone ask unless --yes was given.
    switch (kind) {
        case sw::Kind::Create: return RunJob<sw::TCreateImage>(p, out);
        case sw::Kind::Scan: return RunJob<sw::TAnalyzeDrive>(p, out);
        case sw::Kind::Verify: return RunJob<sw::TVerifyImage>(p, out);
        case sw::Kind::Restore:
        case sw::Kind::Clone:
            if (!yes) {
                const std::string all = JoinedNames(targets);
                // It is stdin that is tested, because Confirm reads the answer from there: piped
                // input must not be taken for a person's consent.
                if (!IsTerminal(stdin))
                    return Refuse(kind, p,
                                  std::string(sw::KindName(kind)) + " overwrites " + all +
                                      "; without a terminal to confirm on, pass --yes",
                                  out);
                if (!Confirm(sw::RestoreQuestion(p.plan)))
                    return Refuse(kind, p, "not confirmed; " + all + (targets.size() > 1 ? " were" : " was") +
                                               " not touched", out);
            }
            if (kind == sw::Kind::Clone) return RunJob<sw::TCloneDrive>(p, out);
            return RunJob<sw::TWriteImage>(p, out);
    }
    return kFailed;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

int CmdList(bool asJson) {
    // Both forms of the list are made from this one call. The JSON keeps unknown values as null,
    // while the table shows a dash.
    const std::vector<vs::DriveInfo> drives = vs::ListDrives();
    if (asJson) {
        json arr = json::array();
        for (const auto& d : drives) {
            json j;
            j["root"] = d.root;
            j["kind"] = d.kind;
            j["type"] = vs::DriveTypeName(d.type);
            j["size"] = d.size >= 0 ? json(d.size) : json(nullptr);
            j["parent"] = NullOr(d.parent);
            j["backing_file"] = NullOr(d.backingFile);
            j["fs_type"] = NullOr(d.fsType);
            j["label"] = NullOr(d.label);
            j["description"] = d.description;
            j["mount_points"] = d.mountPoints;
            j["vendor"] = NullOr(d.vendor);
            j["model"] = NullOr(d.model);
            j["serial"] = NullOr(d.serial);
            j["connection"] = NullOr(d.connection);
            j["removable"] = d.removable;
            j["system"] = !d.systemUses.empty();
            j["system_uses"] = d.systemUses;
            j["source"] = d.source;
            arr.push_back(std::move(j));
        }
        Emit(JsonText(arr));
        return Reported(kCompleted);
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"DEVICE", "KIND", "SIZE", "CONNECTION", "FS", "LABEL", "MODEL/FILE", "MOUNTED ON", "SYSTEM"});
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    for (const auto& d : drives) {
        // Vendor and model are joined with a space when both are known. A drive backed by a file
        // shows that file instead of either.
        std::string model = d.vendor;
        if (!d.model.empty()) model += (model.empty() ? "" : " ") + d.model;
        if (!d.backingFile.empty()) model = d.backingFile;
        std::string connection = d.connection;
        // A removable drive with the connection "usb" shows "usb, removable"; without a known
        // connection it shows "removable" alone.
        if (d.removable) connection += connection.empty() ? "removable" : ", removable";
        rows.push_back({d.parent.empty() ? d.root : "  " + d.root, d.kind, sw::SizeText(d.size), orDash(connection),
                        orDash(d.fsType), orDash(d.label), orDash(model), orDash(Joined(d.mountPoints)),
                        orDash(Joined(d.systemUses))});
        // Escaping comes before the widths are measured below, because it can lengthen a cell and
        // the columns would otherwise shift.
        for (std::string& cell : rows.back()) cell = sw::VisibleText(cell);
    }
    // The rows are gathered first and printed in a second pass, since a column's width is known
    // only after its last cell. The heading is row 0 and counts towards the widths, so there is a
    // row even without drives.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    std::string table;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            table += row[i];
            // Fills up to the column's width plus a gap of two: a cell of 4 characters in a column
            // of 9 is followed by 7 spaces. The last column gets none, so lines do not end in
            // padding.
            if (i + 1 < row.size()) table += std::string(width[i] - row[i].size() + 2, ' ');
        }
        table += "\n";
    }
    if (drives.empty()) table += "(no drives found)\n";
    Emit(table);
    return Reported(kCompleted);
}

// The statuses listed here restate ExitCode and the signal arithmetic in ExitFor; a change there
// has to be made here as well.
const char* const kFooter =
    "Exit status:\n"
    "  0    completed: every byte read (and written, and where asked read back equal);\n"
    "       verify: the image and the volume (or its checksum file) match\n"
    "  1    completed with bad blocks: their unreadable bytes are zeros, their ranges listed;\n"
    "       verify: they differ, the first differing ranges listed\n"
    "  2    usage error, or refused before anything was read or written\n"
    "  3    failed (the message says where and why)\n"
    "  130, 143, 129  stopped by Ctrl-C, SIGTERM or SIGHUP at a block boundary (at once while\n"
    "       the file systems' structures are read)\n"
    "\n"
    "Examples:\n"
    "  sectorwise-cli create /dev/sdb1 sdb1.img        image a partition\n"
    "  sectorwise-cli restore sdb1.img /dev/sdb1 --yes  write it back without asking\n"
    "  sectorwise-cli create /dev/sdb1 sdb1.img.zst --sha256 --verify\n"
    "                                                  a compressed image, its checksum file, read back\n"
    "  sectorwise-cli verify sdb1.img /dev/sdb1        does the volume still hold the image?\n"
    "  sectorwise-cli restore sd.img /dev/sdc /dev/sdd  write one image onto two cards at once\n"
    "  sectorwise-cli clone /dev/sdb /dev/sdc --map sdb.map\n"
    "                                                  rescue a failing disk straight onto another\n";

// The endings that ask for a compressed image, from the kinds of image:
// "IMAGE.zst, .xz, .gz or .bz2".
std::string CompressedEndings() {
    std::vector<std::string> endings;
    for (const sw::ImageKind& k : sw::ImageKinds()) {
        const std::string ending = k.ending;
        // Keeps the part from the last dot on and leaves out the raw kinds. Each compressed kind's
        // ending must contain a dot, since substr throws when rfind finds none.
        if (k.codec != sw::Codec::Raw) endings.push_back(ending.substr(ending.rfind('.')));
    }
    std::string text = "IMAGE";
    for (size_t i = 0; i < endings.size(); ++i)
        text += (i == 0 ? "" : i + 1 == endings.size() ? " or " : ", ") + endings[i];
    return text;
}

// A usage error: one line on stderr and, with --json, the object a pass would give.
int UsageError(const std::string& message, bool asJson, const std::string& operation) {
    // The message goes to stderr in either mode, so a person sees it even when a program reads the
    // JSON. An empty operation, as for an unknown command, becomes null.
    PrintError(message);
    if (asJson) {
        json j;
        j["operation"] = NullOr(operation);
        j["result"] = "failed";
        j["error"] = message;
        Emit(JsonText(j));
    }
    return Reported(kRefused);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // A standard stream that was closed (">&-") keeps its number taken, opened read-only
    // on /dev/null: the next file opened would otherwise get it, and the report would be
    // written into a volume, an image or a socket. Writing to it fails, as it should.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open returns the lowest free number, so going upwards from 0 it normally returns fd
            // itself and nothing has to be moved. If it returns another one, that is duplicated
            // onto fd and closed.
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
#endif
    const std::vector<std::string> known = {"list", "create", "restore", "clone", "scan", "verify", "damaged"};
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Looked up in the raw arguments because a usage error can occur before the parser has set
    // out.json, and that error too must come as JSON when it was asked for.
    const bool wantsJson = std::find(args.begin(), args.end(), "--json") != args.end();
    std::string operation;
    // Only the first word that is not an option is checked as a command; those after it may be
    // volumes or files. With options alone the name stays empty and the parser decides. The name
    // is kept so that a later parse error can state its operation.
    for (const std::string& a : args) {
        if (a.empty() || a[0] == '-') continue;
        if (std::find(known.begin(), known.end(), a) == known.end())
            return UsageError("unknown command '" + a + "' (the commands are list, create, restore, clone, scan, verify and damaged)",
                              wantsJson, "");
        operation = a;
        break;
    }

    CLI::App app{"Sectorwise: image, restore and scan whole volumes block by block.", kProgram};
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.footer(kFooter);

    // The parser stores references to these variables, so they must live until parse has returned.
    // Several subcommands share them, volume and image for instance, which works because
    // require_subcommand allows just one per run.
    Output out;
    std::string volume, image;
    std::vector<std::string> volumes;
    sw::Settings settings;
    bool skipBad = false;
    bool yes = false;
    bool listJson = false;
    bool verify = false;
    bool noVerify = false;
    bool noSparse = false;

    // This and the helpers after it define options that several subcommands have in common, so
    // that names, ranges and help stay the same for each.
    auto addOutput = [&](CLI::App* sub) {
        sub->add_flag("--json", out.json, "Print one JSON object with the outcome on stdout");
        sub->add_flag("-q,--quiet", out.quiet, "Show no progress");
    };
    auto addBlockSize = [&](CLI::App* sub) {
        // The range is checked while parsing, so a value outside it ends as a usage error before
        // anything is prepared. The default shown in the help is the one Settings starts with.
        sub->add_option("--block-size", settings.blockKiB, "Block size in KiB")
            ->check(CLI::Range(sw::kMinBlockKiB, sw::kMaxBlockKiB))
            ->capture_default_str();
    };
    auto addMap = [&](CLI::App* sub) {
        sub->add_option("--map", settings.mapFile,
                        "Rescue a failing volume: read good areas first, keep the state of every byte in this "
                        "map file (GNU ddrescue's format), and resume from it when it exists");
        sub->add_flag("--show-map", out.showMap, "Print a picture of the map: what is read, bad or not tried");
    };
    auto addPolicy = [&](CLI::App* sub) {
        sub->add_option("--retries", settings.retries, "Reads of a failing block before giving up on it")
            ->check(CLI::Range(sw::kMinRetries, sw::kMaxRetries))
            ->capture_default_str();
        sub->add_flag("--skip-bad", skipBad,
                      "Give up on a failing block after its first failed read instead of retrying it; its "
                      "readable sectors are still kept");
    };

    auto addChecksums = [&](CLI::App* sub, const char* what) {
        sub->add_flag("--sha256", settings.sha256, what);
    };
    auto addVerify = [&](CLI::App* sub, const char* what, const char* off) {
        // Two flags are used in place of one so that "not given" can be told from yes and no;
        // excludes makes the parser reject both together.
        auto* on = sub->add_flag("--verify", verify, what);
        sub->add_flag("--no-verify", noVerify, off)->excludes(on);
    };

    CLI::App* list = app.add_subcommand("list", "List the drives");
    list->add_flag("--json", listJson, "Print the drives as a JSON array");

    CLI::App* create = app.add_subcommand("create", "Create an image of a volume");
    create->add_option("VOLUME", volume, "Volume to read (block device, drive root or file)")->required();
    create->add_option("IMAGE", image,
                       "Image file to create (must not exist); " + CompressedEndings() + " is compressed")
        ->required();
    addBlockSize(create);
    addPolicy(create);
    addMap(create);
    addChecksums(create, "Also compute SHA-256 and write IMAGE.sha256 beside the image (sha256sum -c reads it)");
    addVerify(create, "Read the finished image back with direct I/O and compare it with what was written",
              "Do not read the image back (the default for create)");
    create->add_flag("--no-sparse", noSparse,
                     "Write every byte of a raw image; by default all-zero stretches become holes");
    create->add_flag("--used-only", settings.usedOnly,
                     "Copy only the blocks the file systems use (ext2/3/4, NTFS, FAT, exFAT); their free space is "
                     "zeros in the image, and IMAGE.used records the ranges it holds");
    addOutput(create);

    CLI::App* restore = app.add_subcommand("restore", "Restore an image onto a volume");
    restore->add_option("IMAGE", image, "Image file to read")->required();
    restore->add_option("VOLUME", volumes, "Volume to overwrite; several are written at the same time")->required();
    restore->add_flag("-y,--yes", yes, "Overwrite without asking");
    restore->add_flag("--force-system", settings.allowSystemDisk,
                      "Restore even onto the disk that holds the running system (its /, /boot, /usr or swap "
                      "in use)");
    addPolicy(restore);
    addChecksums(restore, "Also compute SHA-256 of the image's bytes written");
    addVerify(restore, "Read the written volume back with direct I/O and compare it (the default for restore)",
              "Do not read the volume back");
    addOutput(restore);

    CLI::App* clone = app.add_subcommand("clone", "Copy a volume straight onto one or several others");
    clone->add_option("SOURCE", volume, "Volume to read (block device, drive root or file)")->required();
    clone->add_option("TARGET", volumes, "Volume to overwrite; several are written at the same time")->required();
    clone->add_flag("-y,--yes", yes, "Overwrite without asking");
    clone->add_flag("--force-system", settings.allowSystemDisk,
                    "Clone even onto the disk that holds the running system (its /, /boot, /usr or swap in use)");
    addBlockSize(clone);
    addPolicy(clone);
    addMap(clone);
    addChecksums(clone, "Also compute SHA-256 of the bytes copied");
    addVerify(clone, "Read the targets back with direct I/O and compare them (the default, but for a rescue)",
              "Do not read the targets back");
    clone->add_flag("--used-only", settings.usedOnly,
                    "Copy only the blocks the source's file systems use; the rest of each target keeps what it held");
    addOutput(clone);

    CLI::App* scan = app.add_subcommand("scan", "Scan a volume for unreadable blocks");
    scan->add_option("VOLUME", volume, "Volume to scan")->required();
    addBlockSize(scan);
    addMap(scan);
    addChecksums(scan, "Checksum the volume's bytes (XXH3-128 and SHA-256) as they are read");
    addOutput(scan);

    CLI::App* verifyCmd = app.add_subcommand(
        "verify", "Compare an image with a volume, writing nothing; or, without a volume, with its IMAGE.sha256");
    verifyCmd->add_option("IMAGE", image, "Image file (raw or compressed)")->required();
    // Not required, unlike in the other commands: left out, it stays an empty string, and that is
    // how the request to check against the checksum file travels to Prepare.
    verifyCmd->add_option("VOLUME", volume, "Volume to compare the image with");
    addOutput(verifyCmd);

    std::string rangesFile;
    CLI::App* damaged = app.add_subcommand(
        "damaged", "Name the files, directories and structures the bad ranges of an earlier pass hit");
    damaged->add_option("VOLUME", volume, "Volume or raw image holding the file systems")->required();
    auto* fromMap = damaged->add_option("--map", settings.mapFile, "A rescue map (ours or GNU ddrescue's): its bad areas");
    damaged->add_option("--ranges", rangesFile, "A text file of \"OFFSET LENGTH\" lines, in bytes, in order")
        ->excludes(fromMap);
    damaged->add_flag("--json", out.json, "Print one JSON object with the outcome on stdout");

    try {
        // Help and version requests are thrown as well. CLI::Success derives from CLI::ParseError,
        // so its handler has to stand first or they would end as usage errors.
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        std::ostringstream text;
        // The help text is collected in a string and sent through Emit, so output that cannot be
        // written changes the exit status here too.
        const int code = app.exit(e, text, std::cerr);
        Emit(text.str());
        return Reported(code);
    } catch (const CLI::ParseError& e) {
        if (!wantsJson) {
            // CLI11's words quote the arguments: they reach the terminal escaped.
            std::ostringstream text, err;
            app.exit(e, text, err);
            // Both texts go to stderr, which keeps stdout empty on a usage error. The parser's own
            // exit code is dropped in favour of 2, the value the footer promises.
            PrintLines(text.str() + err.str());
            return kRefused;
        }
        return UsageError(e.what(), true, operation);
    }
    settings.readBadSectors = !skipBad;
    // There is no separate option for a rescue: naming a map file turns it on.
    settings.rescue = !settings.mapFile.empty();
    settings.commandLine = kProgram;
    for (const std::string& a : args) settings.commandLine += " " + a;
    // With neither flag given the value in Settings stays untouched, which leaves the choice to
    // the default of each operation.
    if (verify) settings.verify = true;
    if (noVerify) settings.verify = false;
    settings.sparse = !noSparse;

    if (list->parsed()) return CmdList(listJson);
    if (damaged->parsed()) {
        // The parser can rule out --map together with --ranges but not the absence of both, so
        // that is checked here.
        if (settings.mapFile.empty() && rangesFile.empty())
            return UsageError("damaged needs --map MAP or --ranges FILE", out.json, "damaged");
        return CmdDamaged(volume, settings.mapFile, rangesFile, out);
    }
    // The false stands for --yes, which create does not offer; RunOperation looks at it for
    // restore and clone alone.
    if (create->parsed()) return RunOperation(sw::Kind::Create, {volume}, image, settings, false, out);
    if (restore->parsed()) return RunOperation(sw::Kind::Restore, volumes, image, settings, yes, out);
    if (clone->parsed()) {
        // RunOperation expects a clone's source in front of its targets: SOURCE /dev/sdb with
        // TARGET /dev/sdc /dev/sdd becomes sdb, sdc, sdd, which it splits again after the first.
        volumes.insert(volumes.begin(), volume);
        return RunOperation(sw::Kind::Clone, volumes, "", settings, yes, out);
    }
    if (verifyCmd->parsed()) return RunOperation(sw::Kind::Verify, {volume}, image, settings, false, out);
    // Scan needs no test of its own: exactly one subcommand was parsed, and the others have all
    // returned by now.
    return RunOperation(sw::Kind::Scan, {volume}, "", settings, false, out);
}
