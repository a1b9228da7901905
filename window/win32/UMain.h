// The main window on the Win32 API: a header, five pages (drive list, the three
// operations, options) and a bottom panel, built from user32, gdi32 and comctl32
// controls. The window only arranges what the engine does: it lists drives, and for the
// page flow (FormFlow.h) it asks for file names, shows boxes, pages and a job's reports;
// every decision and every text about an operation comes from the flow and the operation
// layer (Operation.h).
//
// The layout is designed in pixels at 96 DPI and scaled to the window's DPI, also when
// the window moves to a monitor of another DPI.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>
// <windows.h> maps GetDriveType to GetDriveTypeA; vs::GetDriveType is the engine's.
#undef GetDriveType

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DozizAduv.h"
#include "../DriveIcons.h"
#include "../FormFlow.h"
#include "Operation.h"
#include "VolumeServices.h"

enum class DlgType { Warning, Information, Confirmation };

// A modal message box with the title, icon and buttons of its type: "Warning" or
// "Information" with a single OK, or a Yes/No question whose default is No. Returns the
// button pressed (IDOK, IDYES, IDNO).
int MessageDlg(HWND owner, const std::string& text, DlgType type);
// The MessageBoxA flags of a box of that type.
UINT MessageDlgFlags(DlgType type);

class TMainForm : private form::FormView {
public:
    TMainForm();
    ~TMainForm();
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    HWND Handle() const { return hwnd_; }
    void Show(int cmdShow = SW_SHOWNORMAL);
    // After the window was closed (the close box or "Exit"): the program ends.
    bool Closed() const { return closed_; }
    // The window's DPI, which its layout and fonts are scaled for.
    int Dpi() const { return dpi_; }

    // A control by the name the window's design gives it ("ListView1", "Label9",
    // "SpinEdit1", ...); nullptr for an unknown name.
    HWND FindComponent(const std::string& name) const;
    // The drive list's context menu and its commands.
    HMENU PopupMenu1() const { return popupMenu1_; }
    enum Command : UINT { Createimage1 = 101, Writeimage1, Analyzedrive1, Refresh1, Clonedrive1 };

    // The controls of the window's own dialogs, as their design names them: the completion
    // box's "Details..." button, the typed confirmation's field, and the details view's map
    // picture, list of bad ranges and "Save map..." button, and the list a clone's target is
    // chosen from. Each dialog's text is a static of id 0xFFFF, as in a message box.
    enum DialogControl : int { DetailsButton = 3001, SystemConfirmEdit, MapView, BadRanges, SaveMapButton, TargetList };
    // A dialog's control by that name; nullptr for an unknown name or one the dialog lacks.
    static HWND DialogItem(HWND dialog, const std::string& name);
    // The details view's picture: columns and rows of cells, each 10 pixels at 96 DPI.
    static constexpr int kMapColumns = form::kMapColumns;
    static constexpr int kMapRows = form::kMapRows;

    // The progress reports handed to the jobs. They run on the job's thread for every
    // block: a few atomic stores and, at most once per update, one posted message.
    static void CreateProgress(int64_t index, int64_t badCount);
    static void RestoreProgress(int64_t index, int64_t badCount);
    static void ScanProgress(int64_t index, int64_t badCount);
    // The completion report, called once by the job's thread when its pass has ended.
    static void OperationDone();

    // The page a running job reports to (1 create, 2 restore, 3 scan), 0 when idle.
    int RunningPage() const { return flow_->RunningPage(); }

    // Handlers, named after the component and the event.
    void FormCreate();
    void PopupMenu1Popup();
    void Createimage1Click();
    void Writeimage1Click();
    void Clonedrive1Click();
    void Analyzedrive1Click();
    void Refresh1Click();
    void SpeedButton2Click();
    void ShowOperationPage(int index);
    void FillDriveList(HWND list);
    void Label17Click();
    void Label18Click();
    void Button1Click();
    void Button2Click();
    // The drive list's context menu, asked for at a point on the screen (a right-click
    // there) or from the keyboard (x and y -1): a right-click selects the drive under the
    // pointer, or clears the selection over empty space; then the menu opens.
    void ListView1ContextPopup(POINT screen);

private:
    struct Control;
    enum class Font { Window, Link, Title, Notice };
    enum class Back { Face, Light, Desktop, Window, Cream };

    static LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK ContainerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp);
    LRESULT ContainerMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, bool& handled);
    static void RegisterClasses();
    static LRESULT CALLBACK MapViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static INT_PTR CALLBACK BoxProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
    static INT_PTR CALLBACK ConfirmProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
    static INT_PTR CALLBACK TargetProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
    static INT_PTR CALLBACK DetailsProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
    // The window's own dialogs, built in code at the window's DPI and in its font.
    struct DialogState;
    static DialogState* DialogOf(HWND dlg, UINT msg, LPARAM lp);
    INT_PTR RunDialog(const std::string& title, DLGPROC proc, DialogState& state);
    HWND DialogControlMake(HWND dlg, const char* cls, const char* text, DWORD style, DWORD exStyle, int id, RECT r);
    SIZE WrappedTextSize(HWND dlg, const std::string& text, int maxWidth) const;
    void FitDialog(HWND dlg, int width, int height);

    HWND Make(const char* name, const char* cls, const char* text, DWORD style, DWORD exStyle, HWND parent,
              RECT design, Font font = Font::Window, Back back = Back::Face, bool autoWidth = false);
    void BuildHeader();
    void BuildPages();
    void BuildOperationPage(int page);
    void BuildOptionsPage();
    void BuildBottomPanel();
    void BuildPopupMenu();

    // DPI: fonts, images and the positions of every control.
    int S(int designPixels) const;
    static COLORREF Colour(Back back);
    HBRUSH Brush(Back back);
    void CreateFonts();
    void DestroyFonts();
    void CreateImages();
    void Layout();
    void PlaceControl(const Control& c);
    SIZE TextSize(HWND control, const std::string& text) const;
    void FitWindow(const RECT* suggested);

    // Tabs: a page's tab shown or hidden, and the page shown.
    void SetTabVisible(int page, bool visible);
    void SyncTabs();
    void SetCurrentPage(int page);
    void ShowDrivePage();

    std::string Text(HWND control) const;
    void SetText(HWND control, const std::string& text);
    int SpinValue(HWND edit, int low, int high) const;
    void ClampSpin(HWND edit, int low, int high);

    // Runs a file dialog; returns the chosen path or an empty text when it was cancelled.
    std::string RunFileDialog(bool save);
    void OpenDocument(const char* page);
    void ShowAbout();
    int SelectedItem() const;

    // The flow's view (FormFlow.h).
    std::vector<std::string> SelectedDrives() override;
    // The other drives in a list; OK once one is chosen.
    std::string AskTargetDrive(const std::string& source) override;
    bool Checked(const char* name) override;
    int Number(const char* name, int low, int high) override;
    std::string AskFile(bool save) override;
    void Warn(const std::string& text) override;
    bool Confirm(const std::string& question) override;
    // Asks for the drive's name to be typed before a restore onto the system's disk.
    bool ConfirmByName(const std::string& root, const std::string& question) override;
    void ShowPage(int page) override;
    void SetLabel(const char* name, const std::string& text) override;
    void SetBar(const char* name, int maximum, int value) override;
    void ShowPauseButton(bool shown) override;
    void SetPauseTag(int tag) override;
    // The completion box; one whose map can be shown has OK and "Details...".
    bool CompletionBox(const sw::Description& d, bool offerDetails) override;
    // The map of the pass as a picture, its bad ranges, and "Save map...".
    void ShowDetails(const form::Details& details) override;
    void PostReports() override;
    void StartFlushTimer(int ms) override;
    void StopFlushTimer() override;
    bool AskToStop(const std::string& question) override;
    bool CloseStopQuestion() override;
    void PostCompletion() override;
    void WaitStopping(sw::TThread& job) override;

    HWND hwnd_ = nullptr;
    int dpi_ = 96;
    int tabRow_ = 0;  // the height of the page control's row of tab buttons
    bool closed_ = false;
    bool stopping_ = false;  // a waiting cursor while a job is being stopped
    HWND lastFocus_ = nullptr;  // the control that had the focus when the window was left

    std::vector<Control> controls_;
    std::map<std::string, HWND> names_;
    std::map<HWND, Back> backs_;
    std::vector<HWND> lightBoxes_;  // group boxes filled with the light colour

    // Components, named as the window's design names them.
    HWND TopPanel = nullptr;
    HWND Label17 = nullptr;
    HWND Label21 = nullptr;
    HWND PageControl1 = nullptr;
    HWND TabSheet[5] = {};
    HWND ListView1 = nullptr;
    HMENU popupMenu1_ = nullptr;
    HIMAGELIST ImageList = nullptr;
    // Per operation page (index 1..3): bar, progress label, drive, speed, sectors, bad.
    HWND Bar[4] = {};
    HWND ProgressLabel[4] = {};
    HWND DriveValue[4] = {};
    HWND SpeedValue[4] = {};
    HWND SectorsValue[4] = {};
    HWND BadValue[4] = {};
    HWND Label13 = nullptr;
    HWND CheckBox1 = nullptr;
    HWND SpinEdit1 = nullptr;
    HWND SpinEdit1Arrows = nullptr;
    HWND SpinEdit2 = nullptr;
    HWND Edit1 = nullptr;
    HWND CheckBox2 = nullptr;  // SHA-256
    HWND CheckBox3 = nullptr;  // verify
    HWND CheckBox4 = nullptr;  // sparse
    HWND KeepMap = nullptr;    // rescue
    HWND UsedSpace = nullptr;  // copy only what the file systems use
    HWND Panel1 = nullptr;
    HWND Label18 = nullptr;
    HWND Label19 = nullptr;
    HWND SpeedButton2 = nullptr;
    HWND Button1 = nullptr;
    HWND Button2 = nullptr;

    // Fonts and brushes for the current DPI and colour scheme.
    HFONT fonts_[4] = {};
    HBRUSH brushes_[5] = {};

    bool tabVisible_[5] = {true, false, false, false, true};

    // The drives the list shows, in its order.
    std::vector<vs::DriveInfo> drives_;

    std::unique_ptr<form::FormFlow> flow_;
    std::string saveName_;
    std::string openName_;
    // The "still running, stop it?" question while it is open: a job that ends meanwhile
    // closes it, so no box stacks on a stale question.
    HWND closeQuestion_ = nullptr;
    bool askingToStop_ = false;
};
