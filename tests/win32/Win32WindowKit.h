// Helpers for driving the Win32 window from tests, as a user would: finding its controls
// by name, reading them through their own messages, answering its message boxes, file
// dialogs and menus as they appear, right-clicking its drive list, and waiting while the
// thread's messages run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "UMain.h"

namespace wk {

// The control of that name; fails the test when the window has none.
HWND Find(const TMainForm& form, const char* name);
std::string Text(HWND control);
inline std::string Text(const TMainForm& form, const char* name) { return Text(Find(form, name)); }

// Runs the thread's messages until pred() holds or ms have passed; returns pred().
bool WaitUntil(const std::function<bool()>& pred, int ms = 30000);
// Runs the thread's messages for ms.
void Pump(int ms);

// The pages whose tabs the page control shows, in order, and the page shown.
std::vector<int> VisibleTabs(const TMainForm& form);
int ShownPage(const TMainForm& form);
// Clicks the tab of a page, as the user does.
void ClickTab(const TMainForm& form, int page);
// The drive page: tabs 0 and 4, page 0 shown, the pause button hidden.
bool OnDrivePage(const TMainForm& form);
// The pause button's tag: 1 while a job runs, 0 while it is paused.
LONG_PTR Tag(const TMainForm& form);

// The drive list's captions, in order, and the selected item (-1 for none).
std::vector<std::string> ListCaptions(const TMainForm& form);
int SelectedItem(const TMainForm& form);
int ItemOf(const TMainForm& form, const std::string& caption);

// A right-click as the system delivers it: the pointer moves there, the button goes down
// and up on the list, and the list asks for its context menu. at is in the list's client
// coordinates. Returns at once; the menu opens while messages run.
void RightClick(const TMainForm& form, POINT at);
// Right-clicks the item with that caption (false when the list has none).
bool RightClickDrive(const TMainForm& form, const std::string& caption);

enum class Icon { None, Warning, Information, Question, Program, Other };

// What a message box showed: title, text, icon, buttons and the default button.
struct SeenBox {
    std::string title;
    std::string text;
    Icon icon = Icon::None;
    std::vector<int> buttons;  // IDOK, IDYES, IDNO in the box's order
    int defaultButton = 0;
};

// What a file dialog showed: its title, the file-type filter chosen in it and every
// filter its list offered.
struct SeenDialog {
    std::string title;
    std::string filter;
    std::vector<std::string> filters;
};

// What a popup menu offered: each command item's id, caption and whether it was enabled.
struct SeenMenu {
    struct Item {
        UINT id;
        std::string caption;
        bool enabled;
    };
    std::vector<Item> items;
    bool Enabled(UINT id) const;
};

// Answers the window's modal boxes, file dialogs and popup menus in turn, as they appear:
// each step gets the next one. A hook on the thread's window activation notices dialogs;
// a thread timer, which every modal loop runs, finds menus and answers both once their
// loop runs. Boxes and menus are recorded; one that comes when no step is left is
// dismissed (No, Cancel or OK; a menu with Escape) and counted as unexpected. One script
// at a time.
class ModalScript {
public:
    using Step = std::function<void(HWND)>;
    ModalScript();
    ~ModalScript();
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    void Then(Step step);
    // Common answers.
    void Press(int button);                    // a box's button: IDOK, IDYES, IDNO
    void Inspect(std::function<void()> fn);    // runs fn while the box is open, then OK
    // A file dialog: chooses the file type at filterIndex in its list (where given), types
    // the name, then Open/Save.
    void AcceptFile(const std::string& path, int filterIndex = -1);
    void CancelDialog();
    void ChooseMenuItem(UINT id);  // a popup menu: moves to the item with the keyboard, Enter
    void CancelMenu();
    // Leaves the box open (it goes by itself, or a later step closes it).
    void Leave();

    bool Done() const { return steps_.empty() && !running_; }
    // Dialogs and menus that came when no step was left.
    int Unexpected() const { return unexpected_; }
    const std::vector<SeenBox>& Boxes() const { return boxes_; }
    const std::vector<SeenMenu>& Menus() const { return menus_; }
    const std::vector<SeenDialog>& Dialogs() const { return dialogs_; }
    // Window classes of the modal windows answered, in order ("#32770", "#32768").
    const std::vector<std::string>& Kinds() const { return kinds_; }

private:
    static LRESULT CALLBACK CbtHook(int code, WPARAM wp, LPARAM lp);
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD);
    void Poll();
    Step Dismiss();

    HHOOK hook_ = nullptr;
    UINT_PTR timer_ = 0;
    std::deque<Step> steps_;
    std::deque<HWND> noticed_;
    HWND answeredMenu_ = nullptr;
    std::vector<SeenBox> boxes_;
    std::vector<SeenMenu> menus_;
    std::vector<SeenDialog> dialogs_;
    std::vector<std::string> kinds_;
    bool running_ = false;
    int unexpected_ = 0;
};

// Reads a message box's content.
SeenBox ReadBox(HWND box);

// Whether any dialog or message box of this thread is open.
bool AnyDialogOpen();

// A Windows path for a path on the machine that runs Wine ("/tmp/x" -> "Z:\tmp\x").
std::string HostPath(const std::string& unixPath);

}  // namespace wk
