/*
 * Drives the program's form from a test on the form's own thread: it reads controls found by name,
 * clicks them with window messages, and answers the menus and dialogs that open. A modal window
 * keeps its caller waiting, so a ModalScript is given its steps before the action that opens the
 * window. A hook then notes activated dialogs, and a timer that the modal loop itself dispatches
 * calls Poll, which records the window and runs the next step. Hook and timer reach the script
 * through gScript, so one script lives at a time.
 */
#include "Win32WindowKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace wk {

namespace {

// The hook and timer callbacks are static and get no pointer to their object, so they find the
// live script here. It is null while there is none.
ModalScript* gScript = nullptr;

std::string ClassOf(HWND h) {
    char cls[64] = {};
    GetClassNameA(h, cls, sizeof cls);
    return cls;
}

// "#32768" is the system's window class for popup menus. Returning TRUE continues the enumeration,
// so with several menus visible the last one visited stays in out.
BOOL CALLBACK NoteMenu(HWND h, LPARAM out) {
    if (ClassOf(h) == "#32768" && IsWindowVisible(h)) *reinterpret_cast<HWND*>(out) = h;
    return TRUE;
}

BOOL CALLBACK NoteDialog(HWND h, LPARAM out) {
    if (ClassOf(h) == "#32770" && IsWindowVisible(h)) *reinterpret_cast<bool*>(out) = true;
    return TRUE;
}

// The newest visible popup menu window of this thread.
HWND OpenMenu() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), NoteMenu, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The keys are posted so that the loop of the open menu fetches them itself. In the key-up value
// the low 1 is the repeat count, and the two top bits say that the key was down and is being
// released.
void PostKey(HWND to, UINT key) {
    PostMessageA(to, WM_KEYDOWN, key, 1);
    PostMessageA(to, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

// LoadIcon gives the same shared handle for a stock icon each time, so comparing handles is enough
// to recognise it.
Icon IconOf(HICON icon) {
    if (!icon) return Icon::None;
    if (icon == LoadIcon(nullptr, IDI_WARNING)) return Icon::Warning;
    if (icon == LoadIcon(nullptr, IDI_INFORMATION)) return Icon::Information;
    if (icon == LoadIcon(nullptr, IDI_QUESTION)) return Icon::Question;
    return Icon::Other;
}

}  // namespace

// A missing control fails the test but does not stop it; the caller goes on with a null handle.
HWND Find(const TMainForm& form, const char* name) {
    HWND h = form.FindComponent(name);
    EXPECT_NE(h, nullptr) << "the window has no control named " << name;
    return h;
}

std::string Text(HWND control) {
    const int n = GetWindowTextLengthA(control);
    // One character more is reserved for the terminator. The string is then cut to the count
    // really copied, because the length reported beforehand may be larger than the text.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    s.resize(static_cast<size_t>(GetWindowTextA(control, s.data(), n + 1)));
    return s;
}

// Tests pred first, so a condition that already holds returns true without handling a message.
// Otherwise it handles messages until pred holds or ms have passed, and then returns false.
bool WaitUntil(const std::function<bool()>& pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        MSG msg;
        bool any = false;
        // The queue is emptied before pred is tested again. A dispatch that opens a modal window
        // comes back only after that window closes, and the deadline is not looked at meanwhile.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            any = true;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // The wait ends at new input or after 5 ms, so a pred that depends on time alone is still
        // tested regularly.
        if (!any) MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

void Pump(int ms) {
    // This pred does not come true, so the wait runs for its full time.
    WaitUntil([] { return false; }, ms);
}

std::vector<int> VisibleTabs(const TMainForm& form) {
    HWND tabs = Find(form, "PageControl1");
    std::vector<int> pages;
    const int n = TabCtrl_GetItemCount(tabs);
    for (int i = 0; i < n; ++i) {
        TCITEMA item{};
        item.mask = TCIF_PARAM;
        TabCtrl_GetItem(tabs, i, &item);
        // The page number is kept in the tab's lParam, as tab positions shift when pages are
        // hidden: with pages 0 and 4 showing, page 4 is the tab at position 1.
        pages.push_back(static_cast<int>(item.lParam));
    }
    return pages;
}

int ShownPage(const TMainForm& form) {
    HWND tabs = Find(form, "PageControl1");
    TCITEMA item{};
    item.mask = TCIF_PARAM;
    // With no tab selected the position is -1, the call fails, and so does the lookup of a page.
    if (!TabCtrl_GetItem(tabs, TabCtrl_GetCurSel(tabs), &item)) return -1;
    const int page = static_cast<int>(item.lParam);
    // The page's sheet is the one shown.
    for (int i = 0; i < 5; ++i) {
        const std::string name = "TabSheet" + std::to_string(i + 1);
        // The selected tab and the visible sheet must agree, or the result is -1. Pages count from
        // 0 and sheets from 1, so page 4 needs TabSheet5 visible and the other four hidden.
        if ((IsWindowVisible(Find(form, name.c_str())) != FALSE) != (i == page)) return -1;
    }
    return page;
}

void ClickTab(const TMainForm& form, int page) {
    const std::vector<int> tabs = VisibleTabs(form);
    const auto it = std::find(tabs.begin(), tabs.end(), page);
    // ASSERT leaves only this function; the calling test runs on after the failure.
    ASSERT_NE(it, tabs.end()) << "page " << page << " has no tab";
    HWND control = Find(form, "PageControl1");
    RECT r{};
    TabCtrl_GetItemRect(control, static_cast<int>(it - tabs.begin()), &r);
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    // The clicks are sent, not posted, so the control has handled them when this function returns.
    SendMessageA(control, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageA(control, WM_LBUTTONUP, 0, at);
}

bool OnDrivePage(const TMainForm& form) {
    // The button's own WS_VISIBLE bit is read, because IsWindowVisible would also say no when just
    // a parent is hidden.
    return VisibleTabs(form) == std::vector<int>{0, 4} && ShownPage(form) == 0 &&
           !(GetWindowLongPtrA(Find(form, "SpeedButton2"), GWL_STYLE) & WS_VISIBLE);
}

LONG_PTR Tag(const TMainForm& form) { return GetWindowLongPtrA(Find(form, "SpeedButton2"), GWLP_USERDATA); }

std::vector<std::string> ListCaptions(const TMainForm& form) {
    HWND list = Find(form, "ListView1");
    std::vector<std::string> captions;
    const int n = ListView_GetItemCount(list);
    for (int i = 0; i < n; ++i) {
        char text[MAX_PATH] = {};
        ListView_GetItemText(list, i, 0, text, sizeof text);
        captions.push_back(text);
    }
    return captions;
}

int SelectedItem(const TMainForm& form) {
    // Starting from -1 searches from the first item. The result is the first selected one, or -1
    // if there is none.
    return ListView_GetNextItem(Find(form, "ListView1"), -1, LVNI_SELECTED);
}

int ItemOf(const TMainForm& form, const std::string& caption) {
    const auto captions = ListCaptions(form);
    const auto it = std::find(captions.begin(), captions.end(), caption);
    return it == captions.end() ? -1 : static_cast<int>(it - captions.begin());
}

// The point is in the list's client coordinates. The cursor is moved there too, so that the
// message and the cursor name the same place.
void RightClick(const TMainForm& form, POINT at) {
    HWND list = Find(form, "ListView1");
    POINT screen = at;
    ClientToScreen(list, &screen);
    SetCursorPos(screen.x, screen.y);
    const LPARAM pos = MAKELPARAM(at.x, at.y);
    // A menu opened by the click runs its own loop, and a sent message would not return until it
    // closed. Since these are posted, the caller must pump messages for the click to take effect.
    PostMessageA(list, WM_RBUTTONDOWN, MK_RBUTTON, pos);
    PostMessageA(list, WM_RBUTTONUP, 0, pos);
}

bool RightClickDrive(const TMainForm& form, const std::string& caption) {
    const int item = ItemOf(form, caption);
    if (item < 0) return false;
    HWND list = Find(form, "ListView1");
    // Scrolling comes before measuring, as it moves the item's rectangle.
    ListView_EnsureVisible(list, item, FALSE);
    RECT r{};
    // The message takes the part to measure from the left field of the rectangle it fills.
    r.left = LVIR_LABEL;
    if (!ListView_GetItemRect(list, item, &r, LVIR_LABEL)) return false;
    RightClick(form, {(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    return true;
}

// An id that the menu lacks fails the test, so a false result is not mistaken for a disabled item.
bool SeenMenu::Enabled(UINT id) const {
    for (const Item& item : items)
        if (item.id == id) return item.enabled;
    ADD_FAILURE() << "the menu has no item " << id;
    return false;
}

SeenBox ReadBox(HWND box) {
    SeenBox seen;
    seen.title = Text(box);
    // Walks the direct children and sorts them by class and style. Hidden buttons are left out, so
    // buttons holds what a user could press.
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        const std::string cls = ClassOf(c);
        const LONG_PTR style = GetWindowLongPtrA(c, GWL_STYLE);
        const int id = GetDlgCtrlID(c);
        if (_stricmp(cls.c_str(), "Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
            seen.icon = IconOf(reinterpret_cast<HICON>(SendMessageA(c, STM_GETICON, 0, 0)));
        } else if (_stricmp(cls.c_str(), "Static") == 0 && id == 0xFFFF) {
            seen.text = Text(c);
        } else if (_stricmp(cls.c_str(), "Button") == 0 && IsWindowVisible(c)) {
            seen.buttons.push_back(id);
            if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) seen.defaultButton = id;
        }
    }
    return seen;
}

bool AnyDialogOpen() {
    bool open = false;
    EnumThreadWindows(GetCurrentThreadId(), NoteDialog, reinterpret_cast<LPARAM>(&open));
    return open;
}

// Wine maps its Z: drive to the Unix root by default, so "/tmp/a.img" becomes "Z:\tmp\a.img". The
// path given must be absolute.
std::string HostPath(const std::string& unixPath) {
    std::string p = "Z:" + unixPath;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// ---------------------------------------------------------------------------------------

ModalScript::ModalScript() {
    EXPECT_EQ(gScript, nullptr) << "one script at a time";
    gScript = this;
    // The hook is tied to this thread, so no module handle is needed and dialogs of other threads
    // are not noted.
    hook_ = SetWindowsHookExA(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
    // A timer without a window posts to the thread's queue, and whichever loop is running
    // dispatches it to Tick. That is how the script gets control while a modal window blocks the
    // test.
    timer_ = SetTimer(nullptr, 0, 5, Tick);
}

ModalScript::~ModalScript() {
    // Both sources of callbacks are stopped before gScript is cleared.
    if (timer_) KillTimer(nullptr, timer_);
    if (hook_) UnhookWindowsHookEx(hook_);
    gScript = nullptr;
}

LRESULT CALLBACK ModalScript::CbtHook(int code, WPARAM wp, LPARAM lp) {
    // On activation the dialog is only noted, since its own loop may not be running yet. Poll
    // picks it up later.
    if (gScript && code == HCBT_ACTIVATE && ClassOf(reinterpret_cast<HWND>(wp)) == "#32770")
        gScript->noticed_.push_back(reinterpret_cast<HWND>(wp));
    return CallNextHookEx(gScript ? gScript->hook_ : nullptr, code, wp, lp);
}

void CALLBACK ModalScript::Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (gScript) gScript->Poll();
}

// Handles at most one window per tick: find it, record what it shows, then run the next step on
// it. Recording comes first because the step may close the window.
void ModalScript::Poll() {
    // A step may handle messages itself and so let the timer fire again; without this check the
    // next step would run inside the current one.
    if (running_) return;
    HWND target = nullptr;
    // A dialog, once its own loop runs: visible and enabled.
    while (!noticed_.empty() && !IsWindow(noticed_.front())) noticed_.pop_front();
    // A dialog that is not ready stays at the front and is looked at again on the next tick.
    if (!noticed_.empty() && IsWindowVisible(noticed_.front()) && IsWindowEnabled(noticed_.front())) {
        target = noticed_.front();
        noticed_.pop_front();
    }
    if (!target) {
        // A menu is answered once while it is open; the next one opened is new.
        HWND menu = OpenMenu();
        // Forgetting the menu once it has closed lets a later one be answered even if the system
        // gives it the same handle.
        if (!menu) answeredMenu_ = nullptr;
        if (menu && menu != answeredMenu_) target = answeredMenu_ = menu;
    }
    if (!target) return;
    kinds_.push_back(ClassOf(target));
    if (kinds_.back() == "#32770") {
        const SeenBox seen = ReadBox(target);
        // A message box has its text; a file dialog has its file-type list (cmb1).
        constexpr int kTypeCombo = 0x470;
        if (!seen.text.empty() || seen.icon != Icon::None) {
            boxes_.push_back(seen);
        } else if (HWND types = GetDlgItem(target, kTypeCombo)) {
            // CB_GETLBTEXT copies without a limit, so the length is asked for first: 127
            // characters fit with their terminator, while 128 give an empty string. The same
            // happens for -1, which means no selection.
            auto entry = [types](LRESULT at) {
                char filter[128] = {};
                if (at >= 0 && SendMessageA(types, CB_GETLBTEXTLEN, static_cast<WPARAM>(at), 0) < LRESULT{sizeof filter})
                    SendMessageA(types, CB_GETLBTEXT, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(filter));
                return std::string(filter);
            };
            SeenDialog seenDialog{Text(target), entry(SendMessageA(types, CB_GETCURSEL, 0, 0)), {}};
            for (LRESULT i = 0, n = SendMessageA(types, CB_GETCOUNT, 0, 0); i < n; ++i)
                seenDialog.filters.push_back(entry(i));
            dialogs_.push_back(seenDialog);
        }
    } else {
        SeenMenu seen;
        HMENU menu = reinterpret_cast<HMENU>(SendMessageA(target, 0x01E1 /* MN_GETHMENU */, 0, 0));
        for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
            const UINT id = GetMenuItemID(menu, i);
            const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
            // Separators are not recorded, so an index into items can differ from the position in
            // the menu.
            if (state & MF_SEPARATOR) continue;
            char caption[128] = {};
            GetMenuStringA(menu, static_cast<UINT>(i), caption, sizeof caption, MF_BYPOSITION);
            seen.items.push_back({id, caption, !(state & (MF_GRAYED | MF_DISABLED))});
        }
        menus_.push_back(seen);
    }
    // One the test did not expect is recorded and dismissed, so that the test fails on
    // what it saw rather than waiting on it.
    Step step = steps_.empty() ? Dismiss() : std::move(steps_.front());
    // The step is taken off the queue before it runs, so it may add further steps with Then.
    if (!steps_.empty()) steps_.pop_front();
    running_ = true;
    step(target);
    running_ = false;
}

// Steps are used up in the order they were added, one for each window that Poll finds.
void ModalScript::Then(Step step) { steps_.push_back(std::move(step)); }

ModalScript::Step ModalScript::Dismiss() {
    return [this](HWND window) {
        ++unexpected_;
        if (ClassOf(window) == "#32768") {
            PostKey(window, VK_ESCAPE);
            return;
        }
        // A box with No gets No, one with Cancel but without No gets Cancel, and OK is left for
        // the rest.
        const int button = GetDlgItem(window, IDNO) ? IDNO : GetDlgItem(window, IDCANCEL) ? IDCANCEL : IDOK;
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(window, button)));
    };
}

void ModalScript::Press(int button) {
    Then([button](HWND box) {
        // This is the message a click on the button would cause. Posting it lets the step return
        // to Poll before the box closes.
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
    });
}

// Runs fn while the box is still open, then presses OK. A window opened by fn gets no answer until
// fn returns, because running_ holds Poll back.
void ModalScript::Inspect(std::function<void()> fn) {
    Then([fn](HWND box) {
        fn();
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    });
}

// filterIndex counts from 0, and a negative value keeps the file type the dialog chose.
void ModalScript::AcceptFile(const std::string& path, int filterIndex) {
    Then([path, filterIndex](HWND dialog) {
        // The file type chosen in its list (cmb1), with the notifications a click on it
        // sends.
        constexpr int kTypeCombo = 0x470;
        if (HWND types = GetDlgItem(dialog, kTypeCombo); types && filterIndex >= 0) {
            // Setting the selection by message does not notify the dialog, so the notifications
            // are sent by hand. They are sent, not posted, so the new type has taken effect before
            // the name is filled in.
            SendMessageA(types, CB_SETCURSEL, static_cast<WPARAM>(filterIndex), 0);
            for (const WORD code : {WORD{CBN_SELCHANGE}, WORD{CBN_SELENDOK}})
                SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(kTypeCombo, code), reinterpret_cast<LPARAM>(types));
        }
        // Typed into the file-name field (cmb13; edt1 in the old-style dialog).
        constexpr int kNameCombo = 0x47C, kNameEdit = 0x480;
        if (GetDlgItem(dialog, kNameCombo))
            SetDlgItemTextA(dialog, kNameCombo, path.c_str());
        else
            SetDlgItemTextA(dialog, kNameEdit, path.c_str());
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    });
}

void ModalScript::CancelDialog() {
    Then([](HWND dialog) {
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
    });
}

void ModalScript::ChooseMenuItem(UINT id) {
    Then([id](HWND menuWindow) {
        HMENU menu = reinterpret_cast<HMENU>(SendMessageA(menuWindow, 0x01E1 /* MN_GETHMENU */, 0, 0));
        // Down moves over the command items (separators are skipped), from none
        // highlighted to the first.
        int downs = 0;
        // Counts the presses needed to reach the item. In a menu of A, separator, B, C, choosing B
        // takes two. The id must be in the menu.
        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            if (GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION) & MF_SEPARATOR) continue;
            ++downs;
            if (GetMenuItemID(menu, i) == id) break;
        }
        for (int i = 0; i < downs; ++i) PostKey(menuWindow, VK_DOWN);
        PostKey(menuWindow, VK_RETURN);
    });
}

void ModalScript::CancelMenu() {
    Then([](HWND menuWindow) { PostKey(menuWindow, VK_ESCAPE); });
}

// Uses up a step but leaves the window open. Poll does not answer the same menu again while it
// stays open, so the test has to close it itself.
void ModalScript::Leave() {
    Then([](HWND) {});
}

}  // namespace wk
