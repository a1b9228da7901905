#include "UMain.h"

#include <commdlg.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "../Links.h"
#include "ImageFormat.h"
#include "Resources.h"

// Newer SDK names the cross headers may lack.
#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

constexpr UINT WM_SW_REPORTS = WM_APP + 1;   // the job has reported
constexpr UINT WM_SW_COMPLETE = WM_APP + 2;  // show the completion box of a job that ended
constexpr UINT_PTR kFlushTimer = 1;

const char* const kFormClass = "TMainForm";
const char* const kContainerClass = "TSwContainer";
const char* const kMapViewClass = "TSwMapView";

const COLORREF kCream = RGB(255, 251, 240);
const COLORREF kWhite = RGB(255, 255, 255);

const char* const kTabCaptions[5] = {"Right-click the Drive to display the Menu", "Create an Image",
                                     "Restore from an Image", "Drive Scan", "Options"};

// Control identifiers: menu commands live below 1000, controls from 1000 on (IDOK and
// IDCANCEL, which the dialog keys send, are neither).
UINT gNextId = 1000;

// user32 functions of newer Windows versions, looked up where they exist.
template <class F>
F User32(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), name)));
}

int WindowDpi(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = User32<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow && hwnd)
        if (const UINT dpi = getDpiForWindow(hwnd)) return static_cast<int>(dpi);
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : 96;
}

BOOL AdjustForDpi(RECT* r, DWORD style, DWORD exStyle, int dpi) {
    using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = User32<AdjustFn>("AdjustWindowRectExForDpi");
    if (adjust) return adjust(r, style, FALSE, exStyle, static_cast<UINT>(dpi));
    return AdjustWindowRectEx(r, style, FALSE, exStyle);
}

int CALLBACK NoteTrueType(const LOGFONTA*, const TEXTMETRICA*, DWORD type, LPARAM found) {
    if (type & TRUETYPE_FONTTYPE) *reinterpret_cast<bool*>(found) = true;
    return 1;
}

bool IsTrueTypeFace(const char* face) {
    LOGFONTA lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
    bool found = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExA(dc, &lf, NoteTrueType, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

// The window's face: MS Sans Serif at 96 DPI. It comes in a few bitmap sizes only, so on
// a screen that scales a scalable face of the same size keeps every text sharp and sized
// for the scale.
const char* WindowFace(int dpi) {
    if (dpi == 96) return "MS Sans Serif";
    for (const char* face : {"Microsoft Sans Serif", "MS Sans Serif", "Tahoma", "Arial"})
        if (IsTrueTypeFace(face)) return face;
    return "MS Sans Serif";
}

// outline: only a TrueType face will do (a bitmap face of the same name is not taken).
HFONT MakeFont(const char* face, int pixels, bool bold, bool underline, bool outline = false) {
    return CreateFontA(-pixels, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, underline, FALSE, DEFAULT_CHARSET,
                       outline ? OUT_TT_ONLY_PRECIS : OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, face);
}

// While the close question is open: the hook that finds its box, and where it keeps it.
HHOOK gQuestionHook = nullptr;
HWND* gQuestionBox = nullptr;

LRESULT CALLBACK FindQuestionBox(int code, WPARAM wp, LPARAM lp) {
    if (code == HCBT_CREATEWND && gQuestionBox && !*gQuestionBox) {
        char cls[16] = {};
        GetClassNameA(reinterpret_cast<HWND>(wp), cls, sizeof cls);
        if (std::strcmp(cls, "#32770") == 0) *gQuestionBox = reinterpret_cast<HWND>(wp);
    }
    return CallNextHookEx(gQuestionHook, code, wp, lp);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Message boxes

UINT MessageDlgFlags(DlgType type) {
    switch (type) {
    case DlgType::Warning: return MB_OK | MB_ICONWARNING;
    case DlgType::Information: return MB_OK | MB_ICONINFORMATION;
    case DlgType::Confirmation: return MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;
    }
    return MB_OK;
}

int MessageDlg(HWND owner, const std::string& text, DlgType type) {
    const char* title = type == DlgType::Warning ? "Warning" : type == DlgType::Information ? "Information" : "Confirm";
    return MessageBoxA(owner, text.c_str(), title, MessageDlgFlags(type));
}

// ---------------------------------------------------------------------------------------
// Controls

struct TMainForm::Control {
    enum class Place { Fixed, Sheet, Inset };
    std::string name;
    HWND hwnd = nullptr;
    HWND parent = nullptr;
    RECT design{};  // x, y, width, height at 96 DPI in the parent's client area
    Font font = Font::Window;
    bool autoWidth = false;  // at least as wide and high as its text
    Place place = Place::Fixed;
};

void TMainForm::RegisterClasses() {
    static bool done = false;
    if (done) return;
    done = true;
    HINSTANCE inst = GetModuleHandleA(nullptr);
    auto windowClass = [inst](const char* name, WNDPROC proc) {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = proc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.lpszClassName = name;
        return wc;
    };
    WNDCLASSEXA form = windowClass(kFormClass, FormProc);
    form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form.hIcon = static_cast<HICON>(LoadImageA(inst, MAKEINTRESOURCEA(IDI_PROGRAM), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    form.hIconSm = static_cast<HICON>(LoadImageA(inst, MAKEINTRESOURCEA(IDI_PROGRAM), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    RegisterClassExA(&form);
    const WNDCLASSEXA container = windowClass(kContainerClass, ContainerProc);
    RegisterClassExA(&container);
    const WNDCLASSEXA mapView = windowClass(kMapViewClass, MapViewProc);
    RegisterClassExA(&mapView);
}

HWND TMainForm::Make(const char* name, const char* cls, const char* text, DWORD style, DWORD exStyle, HWND parent,
                     RECT design, Font font, Back back, bool autoWidth) {
    const UINT id = gNextId++;
    HWND h = CreateWindowExA(exStyle, cls, text, style | WS_CHILD, 0, 0, 0, 0, parent,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
    Control c;
    c.name = name ? name : "";
    c.hwnd = h;
    c.parent = parent;
    c.design = design;
    c.font = font;
    c.autoWidth = autoWidth;
    controls_.push_back(c);
    if (name) names_[name] = h;
    backs_[h] = back;
    return h;
}

HWND TMainForm::FindComponent(const std::string& name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------
// The window

TMainForm::TMainForm() {
    RegisterClasses();
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    // A tool-window caption (close box only), and a taskbar button all the same.
    const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;
    hwnd_ = CreateWindowExA(exStyle, kFormClass, "Sectorwise 1.0", style, CW_USEDEFAULT, CW_USEDEFAULT, 368, 334,
                            nullptr, nullptr, GetModuleHandleA(nullptr), this);
    dpi_ = WindowDpi(hwnd_);
    HINSTANCE inst = GetModuleHandleA(nullptr);
    SendMessageA(hwnd_, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(LoadImageA(inst, MAKEINTRESOURCEA(IDI_PROGRAM), IMAGE_ICON, 0, 0,
                                                     LR_DEFAULTSIZE | LR_SHARED)));
    CreateFonts();

    // Keyboard order follows creation: the pages, then the bottom panel's Exit and About,
    // then the header.
    BuildPages();
    Make(nullptr, "STATIC", "", SS_ETCHEDHORZ | WS_VISIBLE, 0, hwnd_, {0, 293, 368, 2});
    BuildBottomPanel();
    BuildHeader();
    BuildPopupMenu();
    CreateImages();
    ShowDrivePage();
    Layout();
    FitWindow(nullptr);

    flow_ = std::make_unique<form::FormFlow>(static_cast<form::FormView&>(*this));
    FormCreate();
}

TMainForm::~TMainForm() {
    // The flow stops a job still running, before the window's controls go.
    flow_.reset();
    if (hwnd_) {
        SetWindowLongPtrA(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    if (popupMenu1_) DestroyMenu(popupMenu1_);
    if (ImageList) ImageList_Destroy(ImageList);
    DestroyFonts();
    for (HBRUSH& b : brushes_)
        if (b) DeleteObject(std::exchange(b, nullptr));
}

void TMainForm::Show(int cmdShow) {
    ShowWindow(hwnd_, cmdShow);
    UpdateWindow(hwnd_);
}

int TMainForm::S(int designPixels) const { return MulDiv(designPixels, dpi_, 96); }

void TMainForm::CreateFonts() {
    const char* face = WindowFace(dpi_);
    const bool scaled = dpi_ != 96;
    fonts_[static_cast<int>(Font::Window)] = MakeFont(face, S(11), false, false, scaled);
    fonts_[static_cast<int>(Font::Link)] = MakeFont(face, S(11), false, true, scaled);
    fonts_[static_cast<int>(Font::Title)] = MakeFont("Arial", S(21), true, false);
    fonts_[static_cast<int>(Font::Notice)] = MakeFont("Arial", S(12), false, false);
}

void TMainForm::DestroyFonts() {
    for (HFONT& f : fonts_)
        if (f) DeleteObject(std::exchange(f, nullptr));
}

void TMainForm::CreateImages() {
    // The list's images at the size the screen's scale asks for, from the sizes the
    // resources hold.
    const int size = S(16);
    HIMAGELIST images = ImageList_Create(size, size, ILC_COLOR32 | ILC_MASK, kDriveImageCount, 0);
    HINSTANCE inst = GetModuleHandleA(nullptr);
    for (int i = 0; i < kDriveImageCount; ++i) {
        HICON icon = static_cast<HICON>(LoadImageA(inst, MAKEINTRESOURCEA(IDI_DRIVE0 + i), IMAGE_ICON, size, size, 0));
        ImageList_AddIcon(images, icon);
        if (icon) DestroyIcon(icon);
    }
    if (ListView1) ListView_SetImageList(ListView1, images, LVSIL_SMALL);
    if (ImageList) ImageList_Destroy(ImageList);
    ImageList = images;
}

SIZE TMainForm::TextSize(HWND control, const std::string& text) const {
    // Measured as a label draws its text: one line, no prefix characters.
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
    RECT r{0, 0, 0, 0};
    DrawTextA(dc, text.empty() ? " " : text.c_str(), text.empty() ? 1 : static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX | DT_LEFT);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return {text.empty() ? 0 : r.right - r.left, r.bottom - r.top};
}

void TMainForm::PlaceControl(const Control& c) {
    SendMessageA(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_[static_cast<int>(c.font)]), FALSE);
    RECT r{S(c.design.left), S(c.design.top), S(c.design.right), S(c.design.bottom)};  // x, y, w, h
    switch (c.place) {
    case Control::Place::Sheet:
        // The page control's area below its row of tab buttons.
        r = {S(0), S(52) + tabRow_, S(368), S(241) - tabRow_};
        break;
    case Control::Place::Inset: {
        RECT area{};
        GetClientRect(c.parent, &area);
        const int m = S(c.design.left);
        r = {m, m, area.right - 2 * m, area.bottom - 2 * m};
        break;
    }
    case Control::Place::Fixed:
        if (c.autoWidth) {
            const SIZE text = TextSize(c.hwnd, Text(c.hwnd));
            // A glyph may draw a little beyond its advance (an italic or antialiased edge,
            // an underline): a margin keeps the last one whole. A check box's text stands
            // beside its box.
            char cls[16] = {};
            GetClassNameA(c.hwnd, cls, sizeof cls);
            const bool checkBox = lstrcmpiA(cls, "Button") == 0 &&
                                  (GetWindowLongA(c.hwnd, GWL_STYLE) & BS_TYPEMASK) == BS_AUTOCHECKBOX;
            const int extra = S(2) + (checkBox ? S(13) + S(6) : 0);
            r.right = std::max<int>(r.right, text.cx + extra);
            r.bottom = std::max<int>(r.bottom, text.cy + S(1));
        }
        break;
    }
    MoveWindow(c.hwnd, r.left, r.top, r.right, r.bottom, FALSE);
    if (c.hwnd == PageControl1) {
        // The page control is its row of tab buttons; the pages stand below it, beside
        // it rather than inside, so that the keyboard reaches both the tabs and the
        // pages' controls.
        RECT area{0, 0, r.right, r.bottom};
        TabCtrl_AdjustRect(PageControl1, FALSE, &area);
        tabRow_ = std::clamp<int>(area.top, 0, r.bottom);
        MoveWindow(PageControl1, r.left, r.top, r.right, tabRow_, FALSE);
    }
}

void TMainForm::Layout() {
    // Parents come before their children in creation order, so each control is placed
    // inside a parent that already has its size.
    for (const Control& c : controls_) PlaceControl(c);
    // The retry limit's arrows sit inside its edit's right edge.
    SetWindowPos(SpinEdit1Arrows, nullptr, 0, 0, GetSystemMetrics(SM_CXVSCROLL) * dpi_ / WindowDpi(nullptr),
                 S(21), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageA(SpinEdit1Arrows, UDM_SETBUDDY, reinterpret_cast<WPARAM>(SpinEdit1), 0);
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TMainForm::FitWindow(const RECT* suggested) {
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrA(hwnd_, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrA(hwnd_, GWL_EXSTYLE));
    RECT r{0, 0, S(368), S(334)};
    AdjustForDpi(&r, style, exStyle, dpi_);
    const int w = r.right - r.left, h = r.bottom - r.top;
    int x = 0, y = 0;
    if (suggested) {
        x = suggested->left;
        y = suggested->top;
    } else {
        // Centred on the desktop's work area.
        RECT work{};
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        x = work.left + (work.right - work.left - w) / 2;
        y = work.top + (work.bottom - work.top - h) / 2;
    }
    SetWindowPos(hwnd_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    // Caption metrics of another DPI can differ from what the adjustment assumed: make
    // the client area exactly the design's size.
    RECT client{};
    GetClientRect(hwnd_, &client);
    const int dw = S(368) - client.right, dh = S(334) - client.bottom;
    if (dw || dh) SetWindowPos(hwnd_, nullptr, 0, 0, w + dw, h + dh, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TMainForm::BuildHeader() {
    TopPanel = Make("TopPanel", kContainerClass, "", WS_VISIBLE, 0, hwnd_, {0, 0, 368, 47}, Font::Window,
                    Back::Desktop);
    // Labels drawn in white on the panel's colour; a click opens the home page.
    const DWORD label = SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY | WS_VISIBLE;
    Label17 = Make("Label17", "STATIC", "Sectorwise", label, 0, TopPanel, {8, 3, 0, 0}, Font::Title, Back::Desktop,
                   true);
    Label21 = Make("Label21", "STATIC", links::kMakerNotice, label, 0, TopPanel, {10, 28, 0, 0}, Font::Notice,
                   Back::Desktop, true);
}

void TMainForm::BuildPages() {
    PageControl1 = Make("PageControl1", WC_TABCONTROLA, "",
                        TCS_BUTTONS | TCS_FLATBUTTONS | WS_TABSTOP | WS_CLIPSIBLINGS | WS_VISIBLE, 0, hwnd_,
                        {0, 52, 368, 241});
    for (int i = 0; i < 5; ++i) {
        const std::string name = "TabSheet" + std::to_string(i + 1);
        // The drive page is the list's frame: a sunken edge around a blank margin.
        const DWORD ex = WS_EX_CONTROLPARENT | (i == 0 ? WS_EX_CLIENTEDGE : 0);
        // Not clipping its children: a page paints the inside of its group boxes, which
        // leave it to the page.
        TabSheet[i] = Make(name.c_str(), kContainerClass, "", WS_CLIPSIBLINGS, ex, hwnd_, {},
                           Font::Window, i == 0 ? Back::Window : Back::Face);
        controls_.back().place = Control::Place::Sheet;
    }

    ListView1 = Make("ListView1", WC_LISTVIEWA, "",
                     LVS_LIST | LVS_SHAREIMAGELISTS | WS_TABSTOP | WS_VISIBLE, 0, TabSheet[0],
                     {8, 8, 0, 0}, Font::Window, Back::Window);
    controls_.back().place = Control::Place::Inset;
    ListView_SetExtendedListViewStyle(ListView1, LVS_EX_INFOTIP);

    for (int page = 1; page <= 3; ++page) BuildOperationPage(page);
    BuildOptionsPage();
}

void TMainForm::BuildOperationPage(int page) {
    const form::PageLayout& L = form::kPageLayouts[page];
    HWND sheet = TabSheet[page];
    const int bx = 4, by = 3;
    Make(nullptr, "BUTTON", L.box, BS_GROUPBOX | WS_VISIBLE, 0, sheet, {bx, by, 353, 137});
    const DWORD label = SS_LEFTNOWORDWRAP | SS_NOPREFIX | WS_VISIBLE;
    HWND values[5] = {};
    for (int r = 0; r < L.rowCount; ++r) {
        Make(nullptr, "STATIC", L.rows[r].caption, label, 0, sheet, {bx + 16, by + L.rows[r].y, 0, 0}, Font::Window,
             Back::Face, true);
        values[r] = Make(L.values[r], "STATIC", "0", label, 0, sheet, {bx + 112, by + L.rows[r].y, 230, 0},
                         Font::Window, Back::Face, true);
    }
    DriveValue[page] = values[0];
    SpeedValue[page] = values[1];
    SectorsValue[page] = values[2];
    BadValue[page] = values[3];
    if (page == 1) Label13 = values[4];

    ProgressLabel[page] = Make(L.progress, "STATIC", "Progress: %%", label, 0, sheet, {8, 152, 300, 0},
                               Font::Window, Back::Face, true);
    Bar[page] = Make(L.bar, PROGRESS_CLASSA, "", WS_VISIBLE, 0, sheet, {8, 168, 345, 16});
    SendMessageA(Bar[page], PBM_SETRANGE32, 0, 100);
    SendMessageA(Bar[page], PBM_SETPOS, 0, 0);
}

void TMainForm::BuildOptionsPage() {
    HWND sheet = TabSheet[4];
    const int bx = 4, by = 3;
    lightBoxes_.push_back(Make(nullptr, "BUTTON", " Options ", BS_GROUPBOX | WS_VISIBLE, 0, sheet, {bx, by, 353, 198},
                               Font::Window, Back::Light));

    CheckBox1 = Make("CheckBox1", "BUTTON", "Read bad sectors", BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE, 0, sheet,
                     {bx + 16, by + 24, 0, 17}, Font::Window, Back::Light, true);
    const form::Options defaults = form::DefaultOptions();
    auto check = [](HWND box, bool on) { SendMessageA(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0); };
    check(CheckBox1, defaults.readBadSectors);

    SpinEdit1 = Make("SpinEdit1", "EDIT", std::to_string(defaults.retries).c_str(), ES_LEFT | ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP | WS_VISIBLE,
                     WS_EX_CLIENTEDGE, sheet, {bx + 256, by + 22, 81, 21}, Font::Window, Back::Window);
    SpinEdit1Arrows = Make("SpinEdit1Arrows", UPDOWN_CLASSA, "",
                           UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS | WS_VISIBLE, 0, sheet,
                           {bx + 256 + 64, by + 22, 17, 21});
    SendMessageA(SpinEdit1Arrows, UDM_SETRANGE32, sw::kMinRetries, sw::kMaxRetries);
    SendMessageA(SpinEdit1Arrows, UDM_SETBUDDY, reinterpret_cast<WPARAM>(SpinEdit1), 0);
    SendMessageA(SpinEdit1Arrows, UDM_SETPOS32, 0, defaults.retries);

    Make(nullptr, "STATIC", "", SS_ETCHEDHORZ | WS_VISIBLE, 0, sheet, {bx + 8, by + 56, 337, 2});
    Make(nullptr, "STATIC", "Images folder:", SS_LEFTNOWORDWRAP | SS_NOPREFIX | WS_VISIBLE, 0, sheet, {bx + 16, by + 64, 0, 0},
         Font::Window, Back::Light, true);
    // Shows the folder the file dialogs open in; nothing reads or writes it.
    Edit1 = Make("Edit1", "EDIT", "images\\", ES_LEFT | ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP | WS_VISIBLE,
                 WS_EX_CLIENTEDGE, sheet, {bx + 16, by + 80, 305, 21}, Font::Window, Back::Cream);
    Make(nullptr, "STATIC", "", SS_ETCHEDHORZ | WS_VISIBLE, 0, sheet, {bx + 8, by + 112, 337, 2});

    // What a pass does beside moving the bytes (the operation layer's Settings), then how
    // a failing disk is read.
    const DWORD checkBox = BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE;
    CheckBox2 = Make("CheckBox2", "BUTTON", "SHA-256 checksum, and an IMAGE.sha256 file", checkBox, 0, sheet,
                     {bx + 16, by + 116, 0, 16}, Font::Window, Back::Light, true);
    check(CheckBox2, defaults.sha256);
    CheckBox3 = Make("CheckBox3", "BUTTON", "Verify after writing", checkBox, 0, sheet, {bx + 16, by + 132, 0, 16},
                     Font::Window, Back::Light, true);
    check(CheckBox3, defaults.verify);
    CheckBox4 = Make("CheckBox4", "BUTTON", "Sparse images (zero stretches take no space)", checkBox, 0, sheet,
                     {bx + 16, by + 148, 0, 16}, Font::Window, Back::Light, true);
    check(CheckBox4, defaults.sparse);
    UsedSpace = Make("UsedSpace", "BUTTON", "Copy only used space", checkBox, 0, sheet, {bx + 16, by + 164, 0, 16},
                     Font::Window, Back::Light, true);
    check(UsedSpace, defaults.usedOnly);
    // Offered where this build reads file systems.
    if (!sw::CanCopyUsedSpace()) EnableWindow(UsedSpace, FALSE);
    KeepMap = Make("KeepMap", "BUTTON", "Keep a map and read good areas first", checkBox, 0, sheet,
                   {bx + 16, by + 180, 0, 16}, Font::Window, Back::Light, true);
    check(KeepMap, defaults.keepMap);

    // The block size for create and scan, in KiB: kept, not shown.
    SpinEdit2 = Make("SpinEdit2", "EDIT", std::to_string(defaults.blockKiB).c_str(), ES_NUMBER, 0, sheet,
                     {0, 0, 0, 0});
}

void TMainForm::BuildBottomPanel() {
    Panel1 = Make("Panel1", kContainerClass, "", WS_VISIBLE, WS_EX_CONTROLPARENT, hwnd_, {0, 295, 368, 39},
                  Font::Window, Back::Light);
    const DWORD link = SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY | WS_VISIBLE;
    Label18 = Make("Label18", "STATIC", "Get Professional ", link, 0, Panel1, {7, 6, 0, 0}, Font::Link, Back::Light,
                   true);
    Label19 = Make("Label19", "STATIC", links::kCompanionName, link, 0, Panel1, {7, 19, 0, 0}, Font::Link,
                   Back::Light, true);
    // A speed button takes no focus: it is no tab stop. Its tag is 1 while the job runs,
    // 0 while it is paused.
    SpeedButton2 = Make("SpeedButton2", "BUTTON", "Pause/Resume", BS_PUSHBUTTON, 0, Panel1, {100, 8, 85, 25});
    SetWindowLongPtrA(SpeedButton2, GWLP_USERDATA, 1);
    Button1 = Make("Button1", "BUTTON", "Exit", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, Panel1, {280, 8, 85, 25});
    Button2 = Make("Button2", "BUTTON", "About", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, Panel1, {190, 8, 85, 25});
}

void TMainForm::BuildPopupMenu() {
    popupMenu1_ = CreatePopupMenu();
    AppendMenuA(popupMenu1_, MF_STRING, Createimage1, "Create an Image");
    AppendMenuA(popupMenu1_, MF_STRING, Writeimage1, "Restore from an Image");
    AppendMenuA(popupMenu1_, MF_STRING, Clonedrive1, "Clone to a Drive...");
    AppendMenuA(popupMenu1_, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(popupMenu1_, MF_STRING, Analyzedrive1, "Drive Scan");
    AppendMenuA(popupMenu1_, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(popupMenu1_, MF_STRING, Refresh1, "Refresh");
}

std::string TMainForm::Text(HWND control) const {
    const int n = GetWindowTextLengthA(control);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    s.resize(static_cast<size_t>(GetWindowTextA(control, s.data(), n + 1)));
    return s;
}

void TMainForm::SetText(HWND control, const std::string& text) {
    if (Text(control) == text) return;
    SetWindowTextA(control, text.c_str());
}

// A spin edit's value: a text that is no whole number reads as the minimum; a number
// outside the range reads as the nearest end.
int TMainForm::SpinValue(HWND edit, int low, int high) const {
    const std::string text = Text(edit);
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0') return low;
    return static_cast<int>(std::clamp<long>(v, low, high));
}

void TMainForm::ClampSpin(HWND edit, int low, int high) {
    SetText(edit, std::to_string(SpinValue(edit, low, high)));
}

// ---------------------------------------------------------------------------------------
// Messages

LRESULT CALLBACK TMainForm::FormProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* form = static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTA*>(lp)->lpCreateParams);
        form->hwnd_ = hwnd;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TMainForm*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!form) return DefWindowProcA(hwnd, msg, wp, lp);
    return form->WndProc(msg, wp, lp);
}

// Panels and tab sheets: they paint their colour and hand what their controls tell them
// to the window.
LRESULT CALLBACK TMainForm::ContainerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    HWND root = GetAncestor(hwnd, GA_ROOT);
    auto* form = root ? reinterpret_cast<TMainForm*>(GetWindowLongPtrA(root, GWLP_USERDATA)) : nullptr;
    if (form) {
        bool handled = false;
        const LRESULT r = form->ContainerMessage(hwnd, msg, wp, lp, handled);
        if (handled) return r;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT TMainForm::ContainerMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
    switch (msg) {
    case WM_ERASEBKGND: {
        handled = true;
        HDC dc = reinterpret_cast<HDC>(wp);
        RECT r{};
        GetClientRect(hwnd, &r);
        const auto it = backs_.find(hwnd);
        FillRect(dc, &r, Brush(it == backs_.end() ? Back::Face : it->second));
        // A group box with a colour of its own is filled inside its frame.
        for (HWND child : lightBoxes_) {
            if (GetParent(child) != hwnd) continue;
            RECT box{};
            GetWindowRect(child, &box);
            MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&box), 2);
            box.top += S(6);
            FillRect(dc, &box, Brush(Back::Light));
        }
        return 1;
    }
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CONTEXTMENU:
        handled = true;
        return WndProc(msg, wp, lp);
    case WM_SETCURSOR: {
        HWND over = reinterpret_cast<HWND>(wp);
        if (over == Label17 || over == Label21 || over == Label18 || over == Label19 || over == Button2) {
            SetCursor(LoadCursor(nullptr, IDC_HAND));
            handled = true;
            return TRUE;
        }
        return 0;
    }
    default: return 0;
    }
}

LRESULT TMainForm::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_COMMAND: {
        const UINT id = LOWORD(wp);
        const UINT code = HIWORD(wp);
        HWND from = reinterpret_cast<HWND>(lp);
        if (!from && code == 0) {  // the context menu
            switch (id) {
            case Createimage1: Createimage1Click(); break;
            case Writeimage1: Writeimage1Click(); break;
            case Clonedrive1: Clonedrive1Click(); break;
            case Analyzedrive1: Analyzedrive1Click(); break;
            case Refresh1: Refresh1Click(); break;
            default: break;
            }
            return 0;
        }
        if (code == BN_CLICKED && from == SpeedButton2) SpeedButton2Click();
        if (code == BN_CLICKED && from == Button1) Button1Click();
        if (code == BN_CLICKED && from == Button2) Button2Click();
        if (code == STN_CLICKED && (from == Label17 || from == Label21)) Label17Click();
        if (code == STN_CLICKED && (from == Label18 || from == Label19)) Label18Click();
        // A number typed outside the range is brought into it when the field is left.
        if (code == EN_KILLFOCUS && from == SpinEdit1) ClampSpin(SpinEdit1, sw::kMinRetries, sw::kMaxRetries);
        return 0;
    }
    case WM_NOTIFY: {
        const auto* nm = reinterpret_cast<const NMHDR*>(lp);
        if (nm->hwndFrom == PageControl1 && nm->code == TCN_SELCHANGE) {
            TCITEMA item{};
            item.mask = TCIF_PARAM;
            if (TabCtrl_GetItem(PageControl1, TabCtrl_GetCurSel(PageControl1), &item))
                SetCurrentPage(static_cast<int>(item.lParam));
            return 0;
        }
        if (nm->hwndFrom == ListView1 && nm->code == LVN_GETINFOTIPA) {
            auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(lp);
            if (tip->iItem >= 0 && static_cast<size_t>(tip->iItem) < drives_.size() && tip->cchTextMax > 0) {
                const vs::DriveInfo& d = drives_[static_cast<size_t>(tip->iItem)];
                std::string text = vs::DriveTypeName(d.type);
                if (d.size >= 0) text += ", " + sw::SizeText(d.size);
                if (!d.description.empty()) text += "\n" + d.description;
                std::snprintf(tip->pszText, static_cast<size_t>(tip->cchTextMax), "%s", text.c_str());
            }
            return 0;
        }
        return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT: {
        HDC dc = reinterpret_cast<HDC>(wp);
        const auto it = backs_.find(reinterpret_cast<HWND>(lp));
        const Back back = it == backs_.end() ? Back::Face : it->second;
        HBRUSH brush = Brush(back);
        SetBkColor(dc, Colour(back));
        SetTextColor(dc, back == Back::Desktop ? kWhite : GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(brush);
    }
    case WM_CONTEXTMENU: {
        HWND from = reinterpret_cast<HWND>(wp);
        if (from == ListView1 || from == TabSheet[0]) {
            ListView1ContextPopup({GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
            return 0;
        }
        return DefWindowProcA(hwnd_, msg, wp, lp);
    }
    case WM_ACTIVATE:
        // Coming back to the window, the keyboard is where it was when the window was left.
        if (LOWORD(wp) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(hwnd_, focus)) lastFocus_ = focus;
        } else if (lastFocus_ && IsWindowVisible(lastFocus_) && IsWindowEnabled(lastFocus_)) {
            SetFocus(lastFocus_);
            return 0;
        }
        break;
    case WM_INITMENUPOPUP:
        if (reinterpret_cast<HMENU>(wp) == popupMenu1_) PopupMenu1Popup();
        return 0;
    case WM_SETCURSOR:
        if (stopping_) {
            SetCursor(LoadCursor(nullptr, IDC_WAIT));
            return TRUE;
        }
        return DefWindowProcA(hwnd_, msg, wp, lp);
    case WM_SW_REPORTS: flow_->DeliverReports(); return 0;
    case WM_TIMER:
        if (wp == kFlushTimer) flow_->ApplyReports();
        return 0;
    case WM_SW_COMPLETE: flow_->ShowCompletion(); return 0;
    case WM_CLOSE:
        if (!closed_ && flow_->CloseRequested()) {
            closed_ = true;
            ShowWindow(hwnd_, SW_HIDE);
        }
        return 0;
    case WM_DPICHANGED: {
        // Moved to a monitor of another scale: fonts, images and layout for the new DPI,
        // in the place the system suggests.
        dpi_ = LOWORD(wp);
        // The controls keep their fonts until the new ones are set.
        HFONT old[4];
        std::copy(std::begin(fonts_), std::end(fonts_), std::begin(old));
        CreateFonts();
        CreateImages();
        Layout();
        FitWindow(reinterpret_cast<const RECT*>(lp));
        for (HFONT f : old) DeleteObject(f);
        return 0;
    }
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
        for (const Control& c : controls_) SendMessageA(c.hwnd, msg, wp, lp);
        for (HBRUSH& b : brushes_)
            if (b) DeleteObject(std::exchange(b, nullptr));
        InvalidateRect(hwnd_, nullptr, TRUE);
        break;
    default: break;
    }
    return DefWindowProcA(hwnd_, msg, wp, lp);
}

// The colour scheme's roles, and the one fixed colour of the images folder's field.
COLORREF TMainForm::Colour(Back back) {
    switch (back) {
    case Back::Face: return GetSysColor(COLOR_BTNFACE);
    case Back::Light: return GetSysColor(COLOR_3DLIGHT);
    case Back::Desktop: return GetSysColor(COLOR_DESKTOP);
    case Back::Window: return GetSysColor(COLOR_WINDOW);
    case Back::Cream: return kCream;
    }
    return GetSysColor(COLOR_BTNFACE);
}

HBRUSH TMainForm::Brush(Back back) {
    HBRUSH& b = brushes_[static_cast<int>(back)];
    if (!b) b = CreateSolidBrush(Colour(back));
    return b;
}

// ---------------------------------------------------------------------------------------
// Page flow

void TMainForm::FormCreate() { FillDriveList(ListView1); }

void TMainForm::SyncTabs() {
    TabCtrl_DeleteAllItems(PageControl1);
    int at = 0;
    for (int page = 0; page < 5; ++page) {
        if (!tabVisible_[page]) continue;
        TCITEMA item{};
        item.mask = TCIF_TEXT | TCIF_PARAM;
        item.pszText = const_cast<char*>(kTabCaptions[page]);
        item.lParam = page;
        TabCtrl_InsertItem(PageControl1, at++, &item);
    }
}

void TMainForm::SetTabVisible(int page, bool visible) { tabVisible_[page] = visible; }

void TMainForm::SetCurrentPage(int page) {
    int at = 0;
    for (int p = 0; p < page; ++p) at += tabVisible_[p] ? 1 : 0;
    TabCtrl_SetCurSel(PageControl1, at);
    HWND focus = GetFocus();
    for (int p = 0; p < 5; ++p) ShowWindow(TabSheet[p], p == page ? SW_SHOW : SW_HIDE);
    // Focus inside a page that went away moves to the page control.
    if (focus && !IsWindowVisible(focus) && IsChild(hwnd_, focus)) SetFocus(PageControl1);
}

void TMainForm::ShowOperationPage(int index) {
    ShowWindow(SpeedButton2, SW_SHOW);
    for (int i = 0; i < 5; ++i) SetTabVisible(i, false);
    SetTabVisible(index, true);
    SyncTabs();
    SetCurrentPage(index);
}

void TMainForm::ShowDrivePage() {
    for (int i = 0; i < 5; ++i) SetTabVisible(i, false);
    SetTabVisible(0, true);
    SetTabVisible(4, true);
    SyncTabs();
    SetCurrentPage(0);
}

void TMainForm::FillDriveList(HWND list) {
    ListView_DeleteAllItems(list);
    drives_ = vs::ListDrives();
    for (size_t i = 0; i < drives_.size(); ++i) {
        LVITEMA item{};
        item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
        item.iItem = static_cast<int>(i);
        item.pszText = const_cast<char*>(drives_[i].root.c_str());
        item.iImage = DriveIconIndex(drives_[i]);
        item.lParam = static_cast<LPARAM>(i);
        ListView_InsertItem(list, &item);
    }
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
}

int TMainForm::SelectedItem() const { return ListView_GetNextItem(ListView1, -1, LVNI_SELECTED); }

void TMainForm::ListView1ContextPopup(POINT screen) {
    if (screen.x == -1 && screen.y == -1) {
        // From the keyboard: the menu opens at the selected drive, the selection as it is.
        const int sel = SelectedItem();
        RECT r{};
        if (sel >= 0 && ListView_GetItemRect(ListView1, sel, &r, LVIR_LABEL))
            screen = {r.left, r.bottom};
        else
            screen = {S(8), S(8)};
        ClientToScreen(ListView1, &screen);
    } else {
        POINT at = screen;
        ScreenToClient(ListView1, &at);
        RECT client{};
        GetClientRect(ListView1, &client);
        LVHITTESTINFO hit{};
        hit.pt = at;
        const int item = PtInRect(&client, at) ? ListView_HitTest(ListView1, &hit) : -1;
        const bool onItem = item >= 0 && (hit.flags & LVHT_ONITEM);
        // The menu is for the drives selected, several where a restore writes them all:
        // a click on one of them keeps them, elsewhere selects what is under the pointer.
        if (!onItem || !(ListView_GetItemState(ListView1, item, LVIS_SELECTED) & LVIS_SELECTED)) {
            ListView_SetItemState(ListView1, -1, 0, LVIS_SELECTED);
            if (onItem)
                ListView_SetItemState(ListView1, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        }
        SetFocus(ListView1);
    }
    // The chosen command arrives as a posted WM_COMMAND once the menu has closed, so a
    // start runs outside the menu's loop.
    TrackPopupMenuEx(popupMenu1_, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, screen.x, screen.y, hwnd_, nullptr);
}

void TMainForm::PopupMenu1Popup() {
    // A restore takes every drive selected; the others work on one.
    const size_t selected = SelectedDrives().size();
    const UINT one = selected == 1 ? MF_ENABLED : MF_GRAYED;
    for (UINT id : {Createimage1, Clonedrive1, Analyzedrive1}) EnableMenuItem(popupMenu1_, id, MF_BYCOMMAND | one);
    EnableMenuItem(popupMenu1_, Writeimage1, MF_BYCOMMAND | (selected > 0 ? MF_ENABLED : MF_GRAYED));
    EnableMenuItem(popupMenu1_, Refresh1, MF_BYCOMMAND | MF_ENABLED);
}

void TMainForm::Refresh1Click() { FillDriveList(ListView1); }

void TMainForm::Label17Click() { OpenDocument(links::kHomePage); }
void TMainForm::Label18Click() { OpenDocument(links::kCompanionPage); }
void TMainForm::Button2Click() { OpenDocument(links::kHomePage); }
void TMainForm::Button1Click() { SendMessageA(hwnd_, WM_CLOSE, 0, 0); }

namespace {

std::string ModuleFolder() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    const size_t slash = s.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : s.substr(0, slash);
}

// Where the documentation lies: beside the program, or where an installation keeps it.
std::string DocumentPath(const std::string& file) {
    const std::string dir = ModuleFolder();
    for (const std::string& candidate : {dir + "\\" + file, dir + "\\..\\share\\doc\\sectorwise\\" + file}) {
        const DWORD attrs = GetFileAttributesA(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    return {};
}

}  // namespace

void TMainForm::OpenDocument(const char* page) {
    // A document has no fragments: the page's section is left to the reader.
    std::string file = page;
    file = file.substr(0, file.find('#'));
    const std::string path = DocumentPath(file);
    // The shell's result tells whether something showed the document; where nothing
    // could, the About box says what Sectorwise is and where its documentation lies.
    if (!path.empty()) {
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result > 32) return;
    }
    ShowAbout();
}

void TMainForm::ShowAbout() {
    const std::string docs = DocumentPath("README.md");
    const std::string text = std::string("Sectorwise 1.0\n") + links::kMakerNotice + "\n\nLicence: " + links::kLicence +
                             "\n\n" +
                             (docs.empty() ? "The documentation is not installed." : "The documentation: " + docs);
    MSGBOXPARAMSA box{};
    box.cbSize = sizeof box;
    box.hwndOwner = hwnd_;
    box.hInstance = GetModuleHandleA(nullptr);
    box.lpszText = text.c_str();
    box.lpszCaption = "About Sectorwise";
    box.dwStyle = MB_OK | MB_USERICON;
    box.lpszIcon = MAKEINTRESOURCEA(IDI_PROGRAM);
    MessageBoxIndirectA(&box);
}

// ---------------------------------------------------------------------------------------
// Starting an operation

void TMainForm::Createimage1Click() { flow_->Start(sw::Kind::Create); }
void TMainForm::Writeimage1Click() { flow_->Start(sw::Kind::Restore); }
void TMainForm::Clonedrive1Click() { flow_->Start(sw::Kind::Clone); }
void TMainForm::Analyzedrive1Click() { flow_->Start(sw::Kind::Scan); }

std::vector<std::string> TMainForm::SelectedDrives() {
    std::vector<std::string> roots;
    for (int i = ListView_GetNextItem(ListView1, -1, LVNI_SELECTED); i >= 0;
         i = ListView_GetNextItem(ListView1, i, LVNI_SELECTED))
        if (static_cast<size_t>(i) < drives_.size()) roots.push_back(drives_[static_cast<size_t>(i)].root);
    return roots;
}


bool TMainForm::Checked(const char* name) {
    return SendMessageA(FindComponent(name), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

int TMainForm::Number(const char* name, int low, int high) { return SpinValue(FindComponent(name), low, high); }

std::string TMainForm::AskFile(bool save) { return RunFileDialog(save); }
void TMainForm::Warn(const std::string& text) { MessageDlg(hwnd_, text, DlgType::Warning); }
bool TMainForm::Confirm(const std::string& question) {
    return MessageDlg(hwnd_, question, DlgType::Confirmation) == IDYES;
}

namespace {

// The dialogs' filter list from the kinds of image: pairs of a text and its patterns (";"
// between them), each ended by a NUL, the list by another.
std::string ImageFilterList(const std::vector<sw::ImageFilter>& offered) {
    std::string list;
    for (const sw::ImageFilter& f : offered) {
        std::string patterns = f.patterns;
        std::replace(patterns.begin(), patterns.end(), ' ', ';');
        list += f.text + '\0' + patterns + '\0';
    }
    return list;
}

}  // namespace

std::string TMainForm::RunFileDialog(bool save) {
    // The name buffer holds 260 characters, which bounds the image path; the dialog starts
    // with the name last chosen in it.
    char name[MAX_PATH] = {};
    std::snprintf(name, sizeof name, "%s", (save ? saveName_ : openName_).c_str());
    const std::vector<sw::ImageFilter> offered = sw::ImageFilters();
    const std::string filters = ImageFilterList(offered);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_;
    ofn.lpstrFilter = filters.c_str();
    ofn.lpstrFile = name;
    ofn.nMaxFile = sizeof name;
    // "images" below the current folder; nothing creates it, and where it is missing the
    // dialog opens in the current folder.
    ofn.lpstrInitialDir = "images";
    ofn.lpstrTitle = save ? "Save an Image to" : "Restore from Image";
    // No default ending for the dialog to add: the chosen kind's is added below.
    ofn.lpstrDefExt = nullptr;
    // Neither dialog insists that the file or its folder exists, the save dialog asks
    // nothing about an existing file (the start refuses it), and the current folder stays.
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_ENABLESIZING;
    const BOOL ok = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    if (!ok || !name[0]) return {};
    std::string chosen = name;
    // A name typed without an ending gets the chosen kind's: "copy" is saved as
    // copy.img.zst under the zstd filter.
    const size_t base = chosen.find_last_of("\\/");
    if (chosen.find('.', base == std::string::npos ? 0 : base + 1) == std::string::npos) {
        const size_t at = ofn.nFilterIndex >= 1 && ofn.nFilterIndex <= offered.size() ? ofn.nFilterIndex - 1 : 0;
        chosen += offered[at].ending;
    }
    (save ? saveName_ : openName_) = chosen;
    return chosen;
}

// ---------------------------------------------------------------------------------------
// Progress, pause and completion

void TMainForm::CreateProgress(int64_t index, int64_t badCount) { form::FormFlow::Progress(index, badCount); }
void TMainForm::RestoreProgress(int64_t index, int64_t badCount) { form::FormFlow::Progress(index, badCount); }
void TMainForm::ScanProgress(int64_t index, int64_t badCount) { form::FormFlow::Progress(index, badCount); }
void TMainForm::OperationDone() { form::FormFlow::Done(); }

void TMainForm::PostReports() { PostMessageA(hwnd_, WM_SW_REPORTS, 0, 0); }
void TMainForm::StartFlushTimer(int ms) { SetTimer(hwnd_, kFlushTimer, static_cast<UINT>(ms), nullptr); }
void TMainForm::StopFlushTimer() { KillTimer(hwnd_, kFlushTimer); }
void TMainForm::PostCompletion() { PostMessageA(hwnd_, WM_SW_COMPLETE, 0, 0); }

void TMainForm::ShowPage(int page) {
    if (page == form::kDrivePage)
        ShowDrivePage();
    else
        ShowOperationPage(page);
}

void TMainForm::SetLabel(const char* name, const std::string& text) { SetText(FindComponent(name), text); }

void TMainForm::SetBar(const char* name, int maximum, int value) {
    HWND bar = FindComponent(name);
    if (SendMessageA(bar, PBM_GETRANGE, FALSE, 0) != maximum) SendMessageA(bar, PBM_SETRANGE32, 0, maximum);
    SendMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

void TMainForm::ShowPauseButton(bool shown) { ShowWindow(SpeedButton2, shown ? SW_SHOW : SW_HIDE); }
void TMainForm::SetPauseTag(int tag) { SetWindowLongPtrA(SpeedButton2, GWLP_USERDATA, tag); }
void TMainForm::SpeedButton2Click() { flow_->PauseClicked(); }

bool TMainForm::CloseStopQuestion() {
    if (!askingToStop_) return false;
    if (closeQuestion_) EndDialog(closeQuestion_, IDNO);
    return true;
}

bool TMainForm::AskToStop(const std::string& question) {
    closeQuestion_ = nullptr;
    askingToStop_ = true;
    gQuestionBox = &closeQuestion_;
    gQuestionHook = SetWindowsHookExA(WH_CBT, FindQuestionBox, nullptr, GetCurrentThreadId());
    const int answer = MessageDlg(hwnd_, question, DlgType::Confirmation);
    if (gQuestionHook) UnhookWindowsHookEx(gQuestionHook);
    gQuestionHook = nullptr;
    gQuestionBox = nullptr;
    closeQuestion_ = nullptr;
    askingToStop_ = false;
    return answer == IDYES;
}

void TMainForm::WaitStopping(sw::TThread& job) {
    // The page already says "Stopping...": paint it, then keep painting and taking the
    // job's reports while the user's input waits.
    stopping_ = true;
    UpdateWindow(hwnd_);
    SetCursor(LoadCursor(nullptr, IDC_WAIT));
    while (!job.Finished()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_PAINT | QS_POSTMESSAGE | QS_SENDMESSAGE | QS_TIMER);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    stopping_ = false;
    SetCursor(LoadCursor(nullptr, IDC_ARROW));
}

// ---------------------------------------------------------------------------------------
// The window's own dialogs: the completion box with "Details...", the typed confirmation
// of a restore onto the system's disk, and the details view. Their templates hold only
// the frame; the controls are made when the dialog opens, placed in pixels at the
// window's DPI and given the window's font.

struct TMainForm::DialogState {
    TMainForm* form = nullptr;
    // The completion box.
    const sw::Description* description = nullptr;
    // The confirmation: the drive's name to be typed, the question, and whether it was.
    std::string root;
    std::string question;
    bool typed = false;
    // The details view.
    const form::Details* details = nullptr;
    std::vector<sw::Cell> cells;
    // The choice of a clone's target (root: the source): the drives offered, the one chosen.
    std::vector<std::string> choices;
    std::string chosen;
};

HWND TMainForm::DialogItem(HWND dialog, const std::string& name) {
    static const std::pair<const char*, int> kNames[] = {{"DetailsButton", DetailsButton},
                                                         {"SystemConfirmEdit", SystemConfirmEdit},
                                                         {"MapView", MapView},
                                                         {"BadRanges", BadRanges},
                                                         {"SaveMapButton", SaveMapButton},
                                                         {"TargetList", TargetList}};
    for (const auto& [n, id] : kNames)
        if (name == n) return GetDlgItem(dialog, id);
    return nullptr;
}

// The dialog's state, which RunDialog hands to its first message.
TMainForm::DialogState* TMainForm::DialogOf(HWND dlg, UINT msg, LPARAM lp) {
    if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, DWLP_USER, lp);
    return reinterpret_cast<DialogState*>(GetWindowLongPtrA(dlg, DWLP_USER));
}

INT_PTR TMainForm::RunDialog(const std::string& title, DLGPROC proc, DialogState& state) {
    state.form = this;
    // DLGTEMPLATE, then no menu, the standard class and the title in UTF-16; no controls.
    constexpr size_t kHead = sizeof(DLGTEMPLATE) / sizeof(WORD);
    std::vector<WORD> words(kHead + 3 + title.size(), 0);
    auto* t = reinterpret_cast<DLGTEMPLATE*>(words.data());
    t->style = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    WORD* at = words.data() + kHead + 2;
    for (const char c : title) *at++ = static_cast<unsigned char>(c);
    return DialogBoxIndirectParamA(GetModuleHandleA(nullptr), t, hwnd_, proc, reinterpret_cast<LPARAM>(&state));
}

HWND TMainForm::DialogControlMake(HWND dlg, const char* cls, const char* text, DWORD style, DWORD exStyle, int id,
                                  RECT r) {
    HWND h = CreateWindowExA(exStyle, cls, text, style | WS_CHILD | WS_VISIBLE, r.left, r.top, r.right, r.bottom, dlg,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
    SendMessageA(h, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_[static_cast<int>(Font::Window)]), FALSE);
    return h;
}

SIZE TMainForm::WrappedTextSize(HWND dlg, const std::string& text, int maxWidth) const {
    // Measured as a static draws it: its longest line, words wrapped beyond maxWidth.
    HDC dc = GetDC(dlg);
    HGDIOBJ old = SelectObject(dc, fonts_[static_cast<int>(Font::Window)]);
    const UINT flags = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | DT_LEFT;
    RECT r{0, 0, maxWidth, 0};
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
    if (r.right > maxWidth) {
        r = {0, 0, maxWidth, 0};
        DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, flags | DT_WORDBREAK);
    }
    SelectObject(dc, old);
    ReleaseDC(dlg, dc);
    return {std::min<LONG>(r.right, maxWidth) + S(2), r.bottom};
}

void TMainForm::FitDialog(HWND dlg, int width, int height) {
    // A client area of that size, centred on the window.
    RECT r{0, 0, width, height};
    AdjustForDpi(&r, static_cast<DWORD>(GetWindowLongPtrA(dlg, GWL_STYLE)),
                 static_cast<DWORD>(GetWindowLongPtrA(dlg, GWL_EXSTYLE)), dpi_);
    const int w = r.right - r.left, h = r.bottom - r.top;
    RECT owner{};
    GetWindowRect(hwnd_, &owner);
    SetWindowPos(dlg, nullptr, owner.left + (owner.right - owner.left - w) / 2,
                 owner.top + (owner.bottom - owner.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    GetClientRect(dlg, &client);
    const int dw = width - client.right, dh = height - client.bottom;
    if (dw || dh) SetWindowPos(dlg, nullptr, 0, 0, w + dw, h + dh, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {

constexpr int kBoxIconId = 0x14;  // the icon's static, as in a message box
constexpr int kBoxTextId = 0xFFFF;  // the text's static, as in a message box

}  // namespace

bool TMainForm::CompletionBox(const sw::Description& d, bool offerDetails) {
    if (!offerDetails) {
        MessageDlg(hwnd_, d.Text(), d.success ? DlgType::Information : DlgType::Warning);
        return false;
    }
    DialogState state;
    state.description = &d;
    return RunDialog(d.success ? "Information" : "Warning", BoxProc, state) == DetailsButton;
}

INT_PTR CALLBACK TMainForm::BoxProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    DialogState* st = DialogOf(dlg, msg, lp);
    if (!st) return FALSE;
    TMainForm& f = *st->form;
    switch (msg) {
    case WM_INITDIALOG: {
        // A message box's layout: the icon, the text beside it, the buttons below on the right.
        const sw::Description& d = *st->description;
        const int m = f.S(12), icon = GetSystemMetrics(SM_CXICON), bw = f.S(75), bh = f.S(23), gap = f.S(6);
        HWND iconStatic = f.DialogControlMake(dlg, "STATIC", "", SS_ICON, 0, kBoxIconId, {m, m, icon, icon});
        SendMessageA(iconStatic, STM_SETICON,
                     reinterpret_cast<WPARAM>(LoadIcon(nullptr, d.success ? IDI_INFORMATION : IDI_WARNING)), 0);
        const std::string text = d.Text();
        const int tx = m + icon + m;
        const SIZE size = f.WrappedTextSize(dlg, text, f.S(480));
        f.DialogControlMake(dlg, "STATIC", text.c_str(), SS_LEFT | SS_NOPREFIX, 0, kBoxTextId,
                            {tx, m, size.cx, size.cy});
        const int width = std::max<int>(tx + size.cx + m, m + 2 * bw + gap + m);
        const int y = std::max<int>(m + size.cy, m + icon) + f.S(14);
        HWND ok = f.DialogControlMake(dlg, "BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, IDOK,
                                      {width - m - 2 * bw - gap, y, bw, bh});
        f.DialogControlMake(dlg, "BUTTON", "Details...", BS_PUSHBUTTON | WS_TABSTOP, 0, DetailsButton,
                            {width - m - bw, y, bw, bh});
        f.FitDialog(dlg, width, y + bh + m);
        MessageBeep(d.success ? MB_ICONINFORMATION : MB_ICONWARNING);
        SetFocus(ok);
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(dlg, IDOK);
        if (LOWORD(wp) == DetailsButton) EndDialog(dlg, DetailsButton);
        return TRUE;
    default: return FALSE;
    }
}

bool TMainForm::ConfirmByName(const std::string& root, const std::string& question) {
    DialogState state;
    state.root = root;
    state.question = question;
    return RunDialog("Warning", ConfirmProc, state) == IDOK && state.typed;
}

INT_PTR CALLBACK TMainForm::ConfirmProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    DialogState* st = DialogOf(dlg, msg, lp);
    if (!st) return FALSE;
    TMainForm& f = *st->form;
    switch (msg) {
    case WM_INITDIALOG: {
        const int m = f.S(12), width = f.S(340), bw = f.S(75), bh = f.S(23), gap = f.S(6);
        const SIZE size = f.WrappedTextSize(dlg, st->question, width - 2 * m);
        f.DialogControlMake(dlg, "STATIC", st->question.c_str(), SS_LEFT | SS_NOPREFIX, 0, kBoxTextId,
                            {m, m, width - 2 * m, size.cy});
        int y = m + size.cy + f.S(8);
        HWND edit = f.DialogControlMake(dlg, "EDIT", "", ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE,
                                        SystemConfirmEdit, {m, y, width - 2 * m, f.S(21)});
        y += f.S(21) + f.S(12);
        // OK only once the name is typed; Cancel is what Enter does.
        HWND ok = f.DialogControlMake(dlg, "BUTTON", "OK", BS_PUSHBUTTON | WS_TABSTOP, 0, IDOK,
                                      {width - m - 2 * bw - gap, y, bw, bh});
        EnableWindow(ok, FALSE);
        f.DialogControlMake(dlg, "BUTTON", "Cancel", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, IDCANCEL,
                            {width - m - bw, y, bw, bh});
        SendMessageA(dlg, DM_SETDEFID, IDCANCEL, 0);
        f.FitDialog(dlg, width, y + bh + m);
        SetFocus(edit);
        return FALSE;
    }
    case WM_COMMAND: {
        HWND edit = GetDlgItem(dlg, SystemConfirmEdit);
        const bool typed = f.Text(edit) == st->root;
        if (LOWORD(wp) == SystemConfirmEdit && HIWORD(wp) == EN_CHANGE) EnableWindow(GetDlgItem(dlg, IDOK), typed);
        if (LOWORD(wp) == IDOK && typed) {
            st->typed = true;
            EndDialog(dlg, IDOK);
        }
        if (LOWORD(wp) == IDCANCEL) EndDialog(dlg, IDCANCEL);
        return TRUE;
    }
    default: return FALSE;
    }
}

std::string TMainForm::AskTargetDrive(const std::string& source) {
    DialogState state;
    state.root = source;
    // The other drives, as the drive list shows them.
    for (const vs::DriveInfo& d : drives_)
        if (d.root != source) state.choices.push_back(d.root);
    if (RunDialog("Clone to a Drive", TargetProc, state) != IDOK) return {};
    return state.chosen;
}

INT_PTR CALLBACK TMainForm::TargetProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    DialogState* st = DialogOf(dlg, msg, lp);
    if (!st) return FALSE;
    TMainForm& f = *st->form;
    switch (msg) {
    case WM_INITDIALOG: {
        const int m = f.S(12), width = f.S(300), bw = f.S(75), bh = f.S(23), gap = f.S(6);
        const std::string question = "Clone " + st->root + " onto which drive? Everything on it will be overwritten.";
        const SIZE size = f.WrappedTextSize(dlg, question, width - 2 * m);
        f.DialogControlMake(dlg, "STATIC", question.c_str(), SS_LEFT | SS_NOPREFIX, 0, kBoxTextId,
                            {m, m, width - 2 * m, size.cy});
        int y = m + size.cy + f.S(8);
        HWND list = f.DialogControlMake(dlg, "LISTBOX", "", LBS_NOINTEGRALHEIGHT | LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP,
                                        WS_EX_CLIENTEDGE, TargetList, {m, y, width - 2 * m, f.S(120)});
        for (const std::string& root : st->choices)
            SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(root.c_str()));
        y += f.S(120) + f.S(12);
        HWND ok = f.DialogControlMake(dlg, "BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, IDOK,
                                      {width - m - 2 * bw - gap, y, bw, bh});
        EnableWindow(ok, FALSE);
        f.DialogControlMake(dlg, "BUTTON", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, IDCANCEL,
                            {width - m - bw, y, bw, bh});
        f.FitDialog(dlg, width, y + bh + m);
        SetFocus(list);
        return FALSE;
    }
    case WM_COMMAND: {
        HWND list = GetDlgItem(dlg, TargetList);
        const LRESULT sel = SendMessageA(list, LB_GETCURSEL, 0, 0);
        const bool chosen = sel != LB_ERR && static_cast<size_t>(sel) < st->choices.size();
        if (LOWORD(wp) == TargetList && HIWORD(wp) == LBN_SELCHANGE) EnableWindow(GetDlgItem(dlg, IDOK), chosen);
        const bool accept = (LOWORD(wp) == IDOK) || (LOWORD(wp) == TargetList && HIWORD(wp) == LBN_DBLCLK);
        if (accept && chosen) {
            st->chosen = st->choices[static_cast<size_t>(sel)];
            EndDialog(dlg, IDOK);
        }
        if (LOWORD(wp) == IDCANCEL) EndDialog(dlg, IDCANCEL);
        return TRUE;
    }
    default: return FALSE;
    }
}

void TMainForm::ShowDetails(const form::Details& details) {
    DialogState state;
    state.details = &details;
    state.cells = details.cells;
    RunDialog(details.title, DetailsProc, state);
}

INT_PTR CALLBACK TMainForm::DetailsProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    DialogState* st = DialogOf(dlg, msg, lp);
    if (!st) return FALSE;
    TMainForm& f = *st->form;
    switch (msg) {
    case WM_INITDIALOG: {
        const int m = f.S(12), bw = f.S(75), bh = f.S(23), gap = f.S(6);
        const int mapW = f.S(kMapColumns * 10) + 1, mapH = f.S(kMapRows * 10) + 1;
        const int width = m + mapW + m;
        const std::string& caption = st->details->caption;
        const SIZE size = f.WrappedTextSize(dlg, caption, mapW);
        f.DialogControlMake(dlg, "STATIC", caption.c_str(), SS_LEFT | SS_NOPREFIX, 0, kBoxTextId,
                            {m, m, mapW, size.cy});
        int y = m + size.cy + f.S(8);
        HWND view = f.DialogControlMake(dlg, kMapViewClass, "", 0, 0, MapView, {m, y, mapW, mapH});
        SetWindowLongPtrA(view, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&st->cells));
        y += mapH + f.S(8);
        HWND ranges = f.DialogControlMake(dlg, "LISTBOX", "", LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP,
                                          WS_EX_CLIENTEDGE, BadRanges, {m, y, mapW, f.S(80)});
        for (const std::string& line : st->details->ranges)
            SendMessageA(ranges, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
        y += f.S(80) + f.S(12);
        f.DialogControlMake(dlg, "BUTTON", "Save map...", BS_PUSHBUTTON | WS_TABSTOP, 0, SaveMapButton,
                            {width - m - 2 * bw - gap, y, bw, bh});
        HWND close = f.DialogControlMake(dlg, "BUTTON", "Close", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, IDCANCEL,
                                         {width - m - bw, y, bw, bh});
        SendMessageA(dlg, DM_SETDEFID, IDCANCEL, 0);
        f.FitDialog(dlg, width, y + bh + m);
        SetFocus(close);
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(dlg, IDOK);
        if (LOWORD(wp) == SaveMapButton && HIWORD(wp) == BN_CLICKED) {
            char name[MAX_PATH] = {};
            OPENFILENAMEA ofn{};
            ofn.lStructSize = sizeof ofn;
            ofn.hwndOwner = dlg;
            ofn.lpstrFilter = "Maps\0*.map\0";
            ofn.lpstrFile = name;
            ofn.nMaxFile = sizeof name;
            ofn.lpstrTitle = "Save the map to";
            ofn.lpstrDefExt = "map";
            ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_ENABLESIZING | OFN_OVERWRITEPROMPT;
            if (!GetSaveFileNameA(&ofn) || !name[0]) return TRUE;
            const std::string error = f.flow_->SaveMap(name);
            if (!error.empty()) MessageDlg(dlg, error, DlgType::Warning);
        }
        return TRUE;
    default: return FALSE;
    }
}

// The details view's picture: each cell the worst of its stretch of the volume, with a
// line of the background between cells.
LRESULT CALLBACK TMainForm::MapViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto paint = [hwnd](HDC dc) {
        RECT client{};
        GetClientRect(hwnd, &client);
        FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
        const auto* cells = reinterpret_cast<const std::vector<sw::Cell>*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (!cells) return;
        const int w = (client.right - 1) / kMapColumns, h = (client.bottom - 1) / kMapRows;
        for (int i = 0; i < static_cast<int>(cells->size()); ++i) {
            const sw::Cell c = (*cells)[static_cast<size_t>(i)];
            const COLORREF colour = c == sw::Cell::Bad        ? RGB(192, 0, 0)
                                    : c == sw::Cell::NotTried ? RGB(160, 160, 160)
                                                              : RGB(0, 128, 0);
            const int x = (i % kMapColumns) * w, y = (i / kMapColumns) * h;
            const RECT r{x + 1, y + 1, x + w, y + h};
            HBRUSH brush = CreateSolidBrush(colour);
            FillRect(dc, &r, brush);
            DeleteObject(brush);
        }
    };
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        paint(dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_PRINTCLIENT: paint(reinterpret_cast<HDC>(wp)); return 0;
    case WM_ERASEBKGND: return 1;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}
