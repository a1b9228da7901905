// The main window's page flow, once for every window: which page shows, the job of each
// kind, the sequence of a start (guard, dialog, Prepare, confirmation, start), the job's
// reports paced to the screen, pause and resume, closing while a job runs, and the
// completion box with its Details. No toolkit here: each TMainForm is a FormView that
// lays out its controls and does what the flow asks, so that two windows can never
// decide or say a thing differently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DozizAduv.h"
#include "Operation.h"

namespace form {

// The pages, by their index in PageControl1.
constexpr int kDrivePage = 0;
constexpr int kOptionsPage = 4;
// The page of an operation (1 create, 2 restore and clone, 3 scan; 0 for verify, which
// the window does as part of create and restore), and the operation of a page.
int PageOf(sw::Kind kind);
sw::Kind KindOf(int page);

// The values of an operation page, each a label of the page: the rows in their order
// (ReadBadSectors the create page's fifth), and the progress text.
enum class Field { Drive, Speed, Sectors, Bad, ReadBadSectors, Progress };

// An operation page as its design lays it out, in pixels at 96 DPI inside the group box:
// the box's caption, the names of the bar and the progress label, and per row its caption,
// the name of its value label and its height (the rows are the Field values in order).
struct PageLayout {
    struct Row {
        const char* caption;
        int y;
    };
    const char* box;
    const char* bar;
    const char* progress;
    const char* values[5];
    Row rows[5];
    int rowCount;
};
inline constexpr PageLayout kPageLayouts[4] = {
    {},
    {" Information ", "ProgressBar1", "Label2", {"Label9", "Label10", "Label11", "Label12", "Label13"},
     {{"Drive:", 24}, {"Speed:", 40}, {"Sectors:", 56}, {"Bad sectors:", 72}, {"Read bad sectors:", 96}}, 5},
    {" Information  ", "ProgressBar2", "Label15", {"Label26", "Label27", "Label28", "Label29"},
     {{"Drive:", 24}, {"Speed:", 40}, {"Sectors:", 56}, {"Bad sectors:", 72}}, 4},
    {" Information  ", "ProgressBar3", "Label40", {"Label35", "Label42", "Label37", "Label38"},
     {{"Drive:", 24}, {"Speed:", 48}, {"Sectors:", 64}, {"Bad sectors:", 80}}, 4},
};

// The Options page, as its controls stand.
struct Options {
    bool readBadSectors = true;  // CheckBox1
    int retries = 10;            // SpinEdit1
    int blockKiB = 10;           // SpinEdit2
    bool sha256 = false;         // CheckBox2
    bool verify = true;          // CheckBox3
    bool sparse = true;          // CheckBox4
    bool keepMap = false;        // KeepMap
    bool usedOnly = false;       // UsedSpace: create and clone copy only what the file systems use
};
// What the Options page holds at the start, and what it holds now.
Options DefaultOptions();
class FormView;
Options CurrentOptions(FormView& view);
// The operation layer's Settings for a run of kind on drive (image: the chosen file, empty
// for a scan): a create keeps its map beside the image, so that the same create goes on
// from it; a scan keeps it in memory, for the Details view.
sw::Settings SettingsOf(const Options& options, sw::Kind kind, const std::string& drive, const std::string& image);

// What the Details view of a pass shows.
struct Details {
    std::string title;                // "Drive Scan: details"
    std::string caption;              // the drive, its size, what a cell stands for and the colours
    std::vector<sw::MapExtent> map;   // the picture's source
    std::vector<sw::Cell> cells;      // the picture, kMapColumns x kMapRows
    std::vector<std::string> ranges;  // "bytes 1024 to 1535 (512 bytes)"
    // What those ranges hit: "file /photos/a.jpg: bytes 0 to 511 (512 bytes) of it";
    // empty where nothing was named ("Save list..." is then not offered).
    std::vector<std::string> damaged;
};
constexpr int kMapColumns = 32;
constexpr int kMapRows = 16;

// What the flow asks of a window. Every call comes on the window's thread except
// PostReports.
class FormView {
public:
    virtual ~FormView() = default;
    // The selected drives' roots in the list's order; none when none is selected.
    virtual std::vector<std::string> SelectedDrives() = 0;
    // Asks which drive to clone source onto, from the other drives the list shows (with
    // the list's captions); its root, or an empty text when the choice was cancelled.
    virtual std::string AskTargetDrive(const std::string& source) = 0;
    // An Options page's control by its name: whether a check box is ticked, and a spin
    // box's number (a number outside low..high reads as the nearest end).
    virtual bool Checked(const char* name) = 0;
    virtual int Number(const char* name, int low, int high) = 0;
    // Runs the save (create) or open (restore) file dialog; the chosen path, or an empty
    // text when it was cancelled.
    virtual std::string AskFile(bool save) = 0;
    virtual void Warn(const std::string& text) = 0;
    // A Yes/No question whose default is No; true on Yes.
    virtual bool Confirm(const std::string& question) = 0;
    // The typed confirmation of a restore onto the disk that holds the running system:
    // true once the drive's name, root, was typed and confirmed.
    virtual bool ConfirmByName(const std::string& root, const std::string& question) = 0;
    // Shows one operation's page alone, or the drive page with the Options page.
    virtual void ShowPage(int page) = 0;
    // A label's text, and a progress bar's range (0..maximum) and value, by the names
    // kPageLayouts gives them.
    virtual void SetLabel(const char* name, const std::string& text) = 0;
    virtual void SetBar(const char* name, int maximum, int value) = 0;
    // The pause button: shown while a job runs; its tag is 1 while running, 0 paused.
    virtual void ShowPauseButton(bool shown) = 0;
    virtual void SetPauseTag(int tag) = 0;
    // The completion box: the description's title, icon and text, with "Details..."
    // where offered; true when the details were asked for.
    virtual bool CompletionBox(const sw::Description& d, bool offerDetails) = 0;
    // The Details view; "Save map..." calls back SaveMap, "Save list..." SaveDamagedList.
    virtual void ShowDetails(const Details& details) = 0;
    // From the job's thread: have DeliverReports called on the window's thread.
    virtual void PostReports() = 0;
    // A one-shot timer that calls ApplyReports after ms, or stops it.
    virtual void StartFlushTimer(int ms) = 0;
    virtual void StopFlushTimer() = 0;
    // The question before stopping a running job to close; true on Yes. While it is
    // open a job that ends closes it (CloseStopQuestion), so no box stacks on it.
    virtual bool AskToStop(const std::string& question) = 0;
    // Closes that question where it is open; true when it was.
    virtual bool CloseStopQuestion() = 0;
    // Have ShowCompletion called on the window's thread once the current box is gone.
    virtual void PostCompletion() = 0;
    // Waits until job has finished, keeping the window painted and its reports taken
    // while the user's input waits; a waiting cursor meanwhile.
    virtual void WaitStopping(sw::TThread& job) = 0;
};

class FormFlow {
public:
    explicit FormFlow(FormView& view);
    ~FormFlow();
    FormFlow(const FormFlow&) = delete;
    FormFlow& operator=(const FormFlow&) = delete;

    // The handlers of the drive menu: each runs the start sequence of its kind.
    void Start(sw::Kind kind);
    void PauseClicked();
    // The window is asked to close: true when it may (no job runs, or the user chose to
    // stop it and it has stopped).
    bool CloseRequested();

    // The window's side of the report channel: a wake arrived, or the flush timer ran.
    void DeliverReports();
    void ApplyReports();
    // The completion box of a job that ended while a question was open.
    void ShowCompletion();
    // Writes the Details view's map; an error's message, or an empty text.
    std::string SaveMap(const std::string& path) const;
    // "Save list...": what the bad ranges hit, as a list; the error's message, or empty.
    std::string SaveDamagedList(const std::string& path) const;

    // The page a running job reports to (1 create, 2 restore and clone, 3 scan), 0 when idle.
    int RunningPage() const { return runningPage_; }
    bool Closing() const { return closing_; }

    // The reports handed to the jobs (on the job's thread).
    static void Progress(int64_t index, int64_t badCount);
    static void Done();

private:
    // The drives to start on (a restore's may be several, the others' one), or none after
    // telling the user why nothing starts.
    std::vector<std::string> GuardedDrives(sw::Kind kind);
    // Asks the operation layer; shows its refusal and returns false when nothing may start.
    // A write onto the system disk is asked about a second time, by name. drives: a
    // restore's targets, or a clone's source and then its target.
    bool Prepared(sw::Kind kind, const std::vector<std::string>& drives, const std::string& image,
                  sw::Prepared& out);
    // The Drive value of the restore page while several targets are written: the first,
    // how many more, and how many are still being written.
    void ShowTargetsWriting();
    void StartJob(const sw::Plan& plan);
    sw::TThread* RunningJob() const;
    void SetField(int page, Field field, const std::string& text);
    void SetBar(int page, int maximum, int value);
    void ApplyProgress(int page, int64_t index, int64_t badCount);
    void ClearPage(int page);
    void FinishOperation();

    FormView& view_;
    // The job references, one per kind: the job of that kind started last.
    std::unique_ptr<sw::TCreateImage> createJob_;
    std::unique_ptr<sw::TWriteImage> restoreJob_;
    std::unique_ptr<sw::TAnalyzeDrive> scanJob_;
    std::unique_ptr<sw::TCloneDrive> cloneJob_;
    int runningPage_ = 0;
    sw::Kind runningKind_ = sw::Kind::Scan;
    int targetsShown_ = -1;  // the count of targets writing the page shows
    bool paused_ = false;
    bool closing_ = false;
    bool stopping_ = false;
    sw::Plan plan_;  // the running (or last) job's
    int64_t passBlocks_[4] = {};
    int64_t lastIndex_[4] = {};
    std::chrono::steady_clock::time_point lastApply_{};
    bool flushPending_ = false;
    // The job that has ended, for its completion box.
    int finishedPage_ = 0;
    sw::Kind finishedKind_ = sw::Kind::Scan;
    sw::Outcome finished_;
};

}  // namespace form
