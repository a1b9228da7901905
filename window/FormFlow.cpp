#include "FormFlow.h"

#include <algorithm>
#include <atomic>

#include "ReportChannel.h"

namespace form {

namespace {

// The flow of the window that is open, which the context-free report procedures reach.
std::atomic<FormFlow*> gFlow{nullptr};
std::atomic<FormView*> gView{nullptr};

// The running job's reports. The job's thread only stores values and, once until the
// window has taken them, posts a wake; the window applies them at most once per update
// interval, so a fast pass never waits on the window and the window's queue never fills
// with stale reports.
sw::ReportChannel gChannel;

constexpr auto kUpdateInterval = std::chrono::milliseconds(16);  // at most about 60 a second

}  // namespace

int PageOf(sw::Kind kind) {
    switch (kind) {
    case sw::Kind::Create: return 1;
    case sw::Kind::Restore: return 2;
    case sw::Kind::Clone: return 2;
    case sw::Kind::Scan: return 3;
    case sw::Kind::Verify: break;  // the command line's; the window verifies after writing
    }
    return 0;
}

sw::Kind KindOf(int page) { return page == 1 ? sw::Kind::Create : page == 2 ? sw::Kind::Restore : sw::Kind::Scan; }

Options DefaultOptions() {
    const sw::Settings s;
    Options o;
    o.readBadSectors = s.readBadSectors;
    o.retries = s.retries;
    o.blockKiB = s.blockKiB;
    o.sha256 = s.sha256;
    o.verify = sw::VerifyByDefault(sw::Kind::Restore);
    o.sparse = s.sparse;
    o.keepMap = s.rescue;
    return o;
}

Options CurrentOptions(FormView& view) {
    Options o;
    o.readBadSectors = view.Checked("CheckBox1");
    o.retries = view.Number("SpinEdit1", sw::kMinRetries, sw::kMaxRetries);
    o.blockKiB = view.Number("SpinEdit2", sw::kMinBlockKiB, sw::kMaxBlockKiB);
    o.sha256 = view.Checked("CheckBox2");
    o.verify = view.Checked("CheckBox3");
    o.sparse = view.Checked("CheckBox4");
    o.keepMap = view.Checked("KeepMap");
    o.usedOnly = view.Checked("UsedSpace");
    return o;
}

sw::Settings SettingsOf(const Options& options, sw::Kind kind, const std::string& drive, const std::string& image) {
    sw::Settings s;
    s.readBadSectors = options.readBadSectors;
    s.retries = options.retries;
    s.blockKiB = options.blockKiB;
    s.sha256 = options.sha256;
    s.verify = options.verify;
    s.sparse = options.sparse;
    s.rescue = options.keepMap;
    s.usedOnly = options.usedOnly;
    if (s.rescue && kind == sw::Kind::Create) s.mapFile = image + ".map";
    s.commandLine = "sectorwise " + std::string(sw::KindName(kind)) + " " + drive + (image.empty() ? "" : " " + image);
    return s;
}

FormFlow::FormFlow(FormView& view) : view_(view) {
    // A wake posted to an earlier window that was destroyed before it arrived is gone:
    // start the channel afresh so that the first report posts again.
    gChannel.Reset();
    gChannel.SetWake([] {
        if (FormView* v = gView.load(std::memory_order_acquire)) v->PostReports();
    });
    gView.store(&view, std::memory_order_release);
    gFlow.store(this, std::memory_order_release);
}

FormFlow::~FormFlow() {
    // A job still running when the window goes is stopped at a block boundary, so that
    // what it wrote is flushed and closed before its reports lose their receiver.
    closing_ = true;
    if (sw::TThread* job = RunningJob()) {
        job->Cancel();
        job->WaitFor();
    }
    gView.store(nullptr, std::memory_order_release);
    gFlow.store(nullptr, std::memory_order_release);
}

void FormFlow::Progress(int64_t index, int64_t badCount) { gChannel.Progress(index, badCount); }
void FormFlow::Done() { gChannel.Done(); }

// ---------------------------------------------------------------------------------------
// Starting an operation

std::vector<std::string> FormFlow::GuardedDrives(sw::Kind kind) {
    if (runningPage_ != 0) return {};  // one job at a time
    const std::vector<std::string> roots = view_.SelectedDrives();
    if (roots.empty()) {
        // The menu offers nothing without a drive; the scan says so where it is asked.
        if (kind == sw::Kind::Scan) view_.Warn("You did not select a Drive to scan.");
        return {};
    }
    // Only a restore writes several drives at once.
    if (roots.size() > 1 && kind != sw::Kind::Restore) {
        view_.Warn(std::string(sw::KindTitle(kind)) + " works on one Drive: select only the Drive to " +
                   (kind == sw::Kind::Create ? "image." : kind == sw::Kind::Clone ? "clone." : "scan."));
        return {};
    }
    for (const std::string& root : roots) {
        const sw::Prepared p = sw::CheckDrive(kind, root);
        if (!p.Startable()) {
            view_.Warn(sw::Describe(kind, p.verdict).Text());
            return {};
        }
    }
    return roots;
}

namespace {

sw::Prepared PrepareKind(sw::Kind kind, const std::vector<std::string>& drives, const std::string& image,
                         const sw::Settings& settings) {
    switch (kind) {
    case sw::Kind::Restore: return sw::PrepareRestore(drives, image, settings);
    case sw::Kind::Clone:
        return sw::PrepareClone(drives.front(), std::vector<std::string>(drives.begin() + 1, drives.end()), settings);
    default: return sw::Prepare(kind, drives.front(), image, settings);
    }
}

// The drive a refusal for the system disk is about: the first written that is on it.
std::string SystemTarget(sw::Kind kind, const std::vector<std::string>& drives, const std::string& image,
                         const sw::Settings& settings) {
    const size_t first = kind == sw::Kind::Clone ? 1 : 0;
    for (size_t i = first; i < drives.size(); ++i) {
        const std::vector<std::string> one = kind == sw::Kind::Clone ? std::vector<std::string>{drives[0], drives[i]}
                                                                     : std::vector<std::string>{drives[i]};
        if (PrepareKind(kind, one, image, settings).verdict.rule == sw::Rule::TargetIsSystem) return drives[i];
    }
    return drives.back();
}

}  // namespace

bool FormFlow::Prepared(sw::Kind kind, const std::vector<std::string>& drives, const std::string& image,
                        sw::Prepared& out) {
    sw::Settings settings = SettingsOf(CurrentOptions(view_), kind, drives.front(), image);
    if (kind == sw::Kind::Clone) settings.commandLine += " " + drives.back();
    out = PrepareKind(kind, drives, image, settings);
    if (!out.Startable() && out.verdict.rule == sw::Rule::TargetIsSystem) {
        // The disk that holds the running system: only after its name is typed.
        const std::string root = SystemTarget(kind, drives, image, settings);
        if (!view_.ConfirmByName(root, out.verdict.error.message + ".\n\nTo " +
                                           (kind == sw::Kind::Clone ? "clone" : "restore") +
                                           " onto it all the same, type its name, " + root + ":"))
            return false;
        settings.allowSystemDisk = true;
        out = PrepareKind(kind, drives, image, settings);
    }
    if (out.Startable()) return true;
    view_.Warn(sw::Describe(kind, out.verdict).Text());
    return false;
}

void FormFlow::Start(sw::Kind kind) {
    std::vector<std::string> drives = GuardedDrives(kind);
    if (drives.empty()) return;
    std::string image;
    if (kind == sw::Kind::Create || kind == sw::Kind::Restore) {
        image = view_.AskFile(kind == sw::Kind::Create);
        if (image.empty()) {
            view_.Warn(kind == sw::Kind::Create ? "You did not select a Drive to create an Image"
                                                : "You did not select an Image to restore.");
            return;
        }
    }
    if (kind == sw::Kind::Clone) {
        const std::string target = view_.AskTargetDrive(drives.front());
        if (target.empty()) return;  // the user closed the choice: nothing to say
        drives.push_back(target);
    }
    sw::Prepared p;
    if (!Prepared(kind, drives, image, p)) return;
    if ((kind == sw::Kind::Restore || kind == sw::Kind::Clone) && !view_.Confirm(sw::RestoreQuestion(p.plan)))
        return;
    StartJob(p.plan);
}

void FormFlow::StartJob(const sw::Plan& plan) {
    sw::TThread* job = nullptr;
    switch (plan.kind) {
    case sw::Kind::Create:
        createJob_ = std::make_unique<sw::TCreateImage>();
        sw::Configure(*createJob_, plan);
        createJob_->OnProgress = &FormFlow::Progress;
        createJob_->OnDone = &FormFlow::Done;
        job = createJob_.get();
        break;
    case sw::Kind::Restore:
        restoreJob_ = std::make_unique<sw::TWriteImage>();
        sw::Configure(*restoreJob_, plan);
        restoreJob_->OnProgress = &FormFlow::Progress;
        restoreJob_->OnDone = &FormFlow::Done;
        job = restoreJob_.get();
        break;
    case sw::Kind::Scan:
        scanJob_ = std::make_unique<sw::TAnalyzeDrive>();
        sw::Configure(*scanJob_, plan);
        scanJob_->OnProgress = &FormFlow::Progress;
        scanJob_->OnDone = &FormFlow::Done;
        job = scanJob_.get();
        break;
    case sw::Kind::Clone:
        cloneJob_ = std::make_unique<sw::TCloneDrive>();
        sw::Configure(*cloneJob_, plan);
        cloneJob_->OnProgress = &FormFlow::Progress;
        cloneJob_->OnDone = &FormFlow::Done;
        job = cloneJob_.get();
        break;
    case sw::Kind::Verify: return;
    }
    const int page = PageOf(plan.kind);
    plan_ = plan;
    runningKind_ = plan.kind;
    targetsShown_ = -1;
    if (plan.kind == sw::Kind::Create)
        SetField(page, Field::ReadBadSectors, plan.settings.readBadSectors ? "True" : "False");
    view_.ShowPage(page);
    view_.ShowPauseButton(true);
    // A clone's page names its source and its target; a restore onto several drives
    // names them all, with how many are still written.
    if (plan.kind == sw::Kind::Clone)
        SetField(page, Field::Drive, plan.drive + " onto " + plan.targets.front().drive);
    else
        SetField(page, Field::Drive, plan.drive);
    SetField(page, Field::Speed, plan.speedText);
    passBlocks_[page] = plan.passBlocks;
    lastIndex_[page] = -1;
    const sw::Figures f = sw::ProgressFigures(-1, plan.passBlocks);
    SetBar(page, f.barMaximum, 0);
    runningPage_ = page;
    gChannel.Reset();
    job->Resume();
    ShowTargetsWriting();
}

void FormFlow::ShowTargetsWriting() {
    const size_t total = plan_.moreTargets.size() + 1;
    if (runningKind_ != sw::Kind::Restore || total < 2) return;
    sw::TThread* job = RunningJob();
    // Before the pass writes, every target counts as written.
    const int writing = job && job->TargetsWriting() >= 0 ? job->TargetsWriting() : static_cast<int>(total);
    if (writing == targetsShown_) return;
    targetsShown_ = writing;
    // The first drive names the group in the page's one line; the completion box lists each.
    SetField(runningPage_, Field::Drive,
             plan_.drive + " and " + std::to_string(total - 1) + " more (" + std::to_string(writing) + " of " +
                 std::to_string(total) + " writing)");
}

// ---------------------------------------------------------------------------------------
// Progress, pause and completion

void FormFlow::SetField(int page, Field field, const std::string& text) {
    const PageLayout& L = kPageLayouts[page];
    view_.SetLabel(field == Field::Progress ? L.progress : L.values[static_cast<int>(field)], text);
}

void FormFlow::SetBar(int page, int maximum, int value) { view_.SetBar(kPageLayouts[page].bar, maximum, value); }

void FormFlow::DeliverReports() {
    // Rate limit: values that arrive within an update interval of the last update wait for
    // the timer; the job keeps storing newer ones meanwhile without posting again. The
    // done report is applied at once, after the last progress.
    const auto since = std::chrono::steady_clock::now() - lastApply_;
    if (since < kUpdateInterval && !gChannel.IsDone()) {
        if (!flushPending_) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateInterval - since);
            view_.StartFlushTimer(static_cast<int>(std::max<int64_t>(1, wait.count())));
            flushPending_ = true;
        }
        return;
    }
    ApplyReports();
}

void FormFlow::ApplyReports() {
    if (flushPending_) {
        view_.StopFlushTimer();
        flushPending_ = false;
    }
    const sw::ReportChannel::Taken t = gChannel.Take();
    lastApply_ = std::chrono::steady_clock::now();
    if (runningPage_ == 0) return;
    // The last progress first, so the page shows where the pass ended.
    if (t.progress) ApplyProgress(runningPage_, t.index, t.badCount);
    if (t.done) FinishOperation();
}

void FormFlow::ApplyProgress(int page, int64_t index, int64_t badCount) {
    lastIndex_[page] = index;
    // A pass that learned what it walks only once running (the used space) says so.
    if (sw::TThread* job = RunningJob(); job && job->PassBlocks() >= 0) passBlocks_[page] = job->PassBlocks();
    const sw::Figures f = sw::ProgressFigures(index, passBlocks_[page], paused_);
    SetBar(page, f.barMaximum, f.barValue);
    // While the job is being stopped the page says so, whatever the pass still reports.
    SetField(page, Field::Progress, stopping_ ? "Stopping..." : f.text);
    SetField(page, Field::Sectors, std::to_string(index));
    SetField(page, Field::Bad, std::to_string(badCount));
    ShowTargetsWriting();
}

void FormFlow::ClearPage(int page) {
    SetBar(page, sw::ProgressFigures(-1, passBlocks_[page]).barMaximum, 0);
    SetField(page, Field::Progress, "Progress: %%");
    SetField(page, Field::Sectors, "0");
    SetField(page, Field::Bad, "0");
}

sw::TThread* FormFlow::RunningJob() const {
    if (runningPage_ == 0) return nullptr;
    switch (runningKind_) {
    case sw::Kind::Create: return createJob_.get();
    case sw::Kind::Restore: return restoreJob_.get();
    case sw::Kind::Scan: return scanJob_.get();
    case sw::Kind::Clone: return cloneJob_.get();
    case sw::Kind::Verify: break;
    }
    return nullptr;
}

void FormFlow::PauseClicked() {
    sw::TThread* job = RunningJob();
    // A click after the pass has ended would freeze nothing; leave the tag at 1.
    if (!job || gChannel.IsDone()) return;
    paused_ = !paused_;
    view_.SetPauseTag(paused_ ? 0 : 1);
    if (paused_)
        job->Suspend();
    else
        job->Resume();
    const int page = runningPage_;
    SetField(page, Field::Progress, sw::ProgressFigures(lastIndex_[page], passBlocks_[page], paused_).text);
}

void FormFlow::FinishOperation() {
    const int page = runningPage_;
    if (page == 0) return;
    view_.ShowPauseButton(false);
    // A pause that raced the end of the pass froze nothing: the next job starts running.
    paused_ = false;
    view_.SetPauseTag(1);
    runningPage_ = 0;
    if (closing_) return;

    finishedPage_ = page;
    finishedKind_ = runningKind_;
    switch (runningKind_) {
    case sw::Kind::Create: finished_ = createJob_->Result; break;
    case sw::Kind::Restore: finished_ = restoreJob_->Result; break;
    case sw::Kind::Scan: finished_ = scanJob_->Result; break;
    case sw::Kind::Clone: finished_ = cloneJob_->Result; break;
    case sw::Kind::Verify: break;
    }
    // A pass that refused to start leaves no figures of its own behind.
    if (finished_.result == sw::PassResult::Refused) ClearPage(page);
    // A question about stopping the job is moot now: it goes, and the completion box
    // follows once its loop has returned, never stacked on it.
    if (view_.CloseStopQuestion()) {
        view_.PostCompletion();
        return;
    }
    ShowCompletion();
}

void FormFlow::ShowCompletion() {
    if (finishedPage_ == 0) return;
    const sw::Kind kind = finishedKind_;
    const sw::Outcome& outcome = finished_;
    finishedPage_ = 0;
    sw::Description d = sw::Describe(kind, outcome);
    const std::vector<std::string> targets = sw::TargetLines(kind, outcome);
    if (!targets.empty()) {
        d.lines.push_back("Targets:");
        for (const std::string& t : targets) d.lines.push_back("  " + t);
    }
    // Where a pass met bad sectors (or a rescue stopped), the details show where.
    const bool hasMap = kind != sw::Kind::Restore && outcome.result != sw::PassResult::Refused &&
                        (!outcome.badRanges.empty() || !outcome.map.empty());
    if (view_.CompletionBox(d, hasMap) && hasMap) {
        Details details;
        details.title = std::string(sw::KindTitle(kind)) + ": details";
        details.map = sw::MapOf(outcome);
        const int64_t size = details.map.empty() ? 0 : details.map.back().pos + details.map.back().size;
        details.caption = plan_.drive + " (" + sw::SizeText(size) + "), each cell " +
                          sw::SizeText(size / (kMapColumns * kMapRows)) +
                          ": green read, red holds unreadable sectors, grey not tried.";
        details.cells = sw::MapPicture(details.map, kMapColumns * kMapRows);
        for (const sw::ByteRange& r : outcome.badRanges)
            details.ranges.push_back(sw::RangeText(r));
        const std::vector<std::string> hit = sw::DamagedLines(outcome.damaged, SIZE_MAX);
        for (size_t i = 1; i < hit.size(); ++i) details.damaged.push_back(hit[i].substr(2));  // under its heading
        view_.ShowDetails(details);
    }
    view_.ShowPage(kDrivePage);
}

std::string FormFlow::SaveDamagedList(const std::string& path) const {
    if (vs::SysError e = sw::SaveDamagedList(finished_, plan_.drive, path)) return e.message;
    return {};
}

std::string FormFlow::SaveMap(const std::string& path) const {
    const std::string heading = "sectorwise " + std::string(sw::KindName(plan_.kind)) + " " + plan_.drive;
    if (vs::SysError e = sw::SaveMapFile(finished_, plan_.drive, path, heading)) return e.message;
    return {};
}

// ---------------------------------------------------------------------------------------
// Closing

bool FormFlow::CloseRequested() {
    sw::TThread* job = RunningJob();
    if (!job || gChannel.IsDone()) {
        closing_ = true;
        return true;
    }
    const int page = runningPage_;
    const bool yes = view_.AskToStop(sw::StopQuestion(plan_));
    if (runningPage_ == 0 || !yes) return false;  // it ended while the question was open, or No
    closing_ = true;
    // Stopping waits for the pass to reach a block boundary and flush: say so, keep
    // painting and taking the job's reports, and let the user's input wait.
    stopping_ = true;
    SetField(page, Field::Progress, "Stopping...");
    job->Cancel();
    view_.WaitStopping(*job);
    job->WaitFor();
    // Its last reports: the page as the pass left it, and no job running.
    ApplyReports();
    stopping_ = false;
    return true;
}

}  // namespace form
