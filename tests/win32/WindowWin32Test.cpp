// The Win32 window as a user meets it, in-process under Wine: the start state and its
// layout at the screen's scale, the drive list with its images and menu on the drive
// letters scripts/test-win32.sh maps to loop devices, the start handlers' guards and
// refusals, whole runs from the menu to their completion boxes, pause and resume, the
// restore's confirmation, the kinds of image the dialogs offer, a drive with bad sectors,
// and closing while a job runs.
// Message boxes, file dialogs and menus are answered by a hook the test injects
// (Win32WindowKit.h). The drives (see PassesWin32Test.cpp):
//   SW_TEST_DRIVE  X:, data of SW_TEST_DRIVE_REF, only read
//   SW_TEST_TARGET Y:, a restore target of the same size (the script compares it with
//                  the reference afterwards)
//   SW_TEST_SMALL  S:, smaller, must stay unchanged
//   SW_TEST_SCRATCH U:, of X:'s size, left in any state
//   SW_TEST_BAD    W:, over the FUSE fault disk, bad range at SW_TEST_BAD_OFFSET
//   SW_TEST_BIG    V:, more than 4 GiB: a pass long enough to pause and to stop
//   SW_TEST_LONG   L:, 256 GiB of zeros, only read: a scan that runs for many seconds
//   SW_TEST_SYSTEM C:, the drive Windows runs from, raw over a small loop device; must
//                  stay unchanged
#include "UMain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "../window/FlowCases.h"
#include "Resources.h"
#include "WinTestEnv.h"
#include "Win32WindowKit.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using wk::Find;

class Win32Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_PROGRESS_CLASS |
                                                 ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&icc);
    }
};

// The file types the image dialogs list: every kind of image, then each kind.
const char* const kImageFilters[] = {"Images (*.img *.img.zst *.img.xz *.img.gz *.img.bz2)",
                                     "Raw images (*.img)",
                                     "zstd-compressed images (*.img.zst)",
                                     "xz-compressed images (*.img.xz)",
                                     "gzip-compressed images (*.img.gz)",
                                     "bzip2-compressed images (*.img.bz2)"};

std::string Letter(const char* var) { return swt::Env(var).substr(0, 2); }  // "X:"
std::string Root(const char* var) { return Letter(var) + "\\"; }           // "X:\"

RECT ClientRectIn(HWND control, HWND parent) {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

// Right-clicks the drive, whose menu the script answers with a command; then waits for
// the script's other answers, the operation's end and the return to the drive page.
bool ChooseAndRun(TMainForm& form, wk::ModalScript& script, const std::string& drive, int ms = 120000) {
    if (!wk::RightClickDrive(form, drive)) return false;
    return wk::WaitUntil([&] { return script.Done() && form.RunningPage() == 0 && !wk::AnyDialogOpen(); }, ms) &&
           wk::OnDrivePage(form) && script.Unexpected() == 0;
}

BOOL CALLBACK CollectChild(HWND h, LPARAM out) {
    reinterpret_cast<std::vector<HWND>*>(out)->push_back(h);
    return TRUE;
}

bool IsGroupBox(HWND h) {
    char cls[16] = {};
    GetClassNameA(h, cls, sizeof cls);
    return _stricmp(cls, "Button") == 0 && (GetWindowLongPtrA(h, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX;
}

void SetChecked(const TMainForm& form, const char* name, bool on) {
    SendMessageA(Find(form, name), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Clicks a dialog's button by posting its command, as a click on it does.
void PostClick(HWND dialog, int id) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

int64_t Number(const TMainForm& form, const char* label) { return std::strtoll(wk::Text(form, label).c_str(), nullptr, 10); }

// Whether the control's text, measured as the control draws it in its own font, fits it.
std::string TextDoesNotFit(HWND control) {
    const std::string text = wk::Text(control);
    if (text.empty()) return {};
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
    RECT need{0, 0, 0, 0};
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &need, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    RECT have{};
    GetClientRect(control, &have);
    if (Width(need) <= Width(have) && Height(need) <= Height(have)) return {};
    return "\"" + text + "\" needs " + std::to_string(Width(need)) + "x" + std::to_string(Height(need)) + ", has " +
           std::to_string(Width(have)) + "x" + std::to_string(Height(have));
}

// The right and bottom ends of the ink in a 32-bit picture: pixels other than its
// background colour, within width x height.
POINT InkEnd(const std::vector<uint32_t>& pixels, int stride, int width, int height, uint32_t background) {
    POINT end{-1, -1};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((pixels[static_cast<size_t>(y * stride + x)] & 0xFFFFFF) != background) {
                end.x = std::max<LONG>(end.x, x);
                end.y = std::max<LONG>(end.y, y);
            }
    return end;
}

// Whether a label draws its whole text: its own painting, and the same text drawn in its
// font with nothing to clip it, leave ink up to the same right and bottom ends.
std::string LabelClipsItsText(HWND label) {
    const std::string text = wk::Text(label);
    RECT have{};
    GetClientRect(label, &have);
    const int stride = Width(have) + 64, height = Height(have) + 32;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = stride;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ oldBitmap = SelectObject(dc, bmp);
    const auto* px = static_cast<const uint32_t*>(bits);
    auto pixels = [&] {
        GdiFlush();
        return std::vector<uint32_t>(px, px + stride * height);
    };

    // The label's own painting; its background is the colour of its bottom-left pixel.
    SendMessageA(label, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    const auto painted = pixels();
    const uint32_t background = painted[static_cast<size_t>((Height(have) - 1) * stride)] & 0xFFFFFF;
    const POINT drawn = InkEnd(painted, stride, Width(have), Height(have), background);

    // The same text with room around it.
    HBRUSH brush = CreateSolidBrush(RGB(background >> 16, (background >> 8) & 0xFF, background & 0xFF));
    RECT all{0, 0, stride, height};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(label, WM_GETFONT, 0, 0)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, background == 0 ? RGB(255, 255, 255) : RGB(0, 0, 0));
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &all, DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
    const POINT whole = InkEnd(pixels(), stride, stride, height, background);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBitmap);
    DeleteObject(bmp);
    DeleteDC(dc);
    if (whole.x < 0) return "\"" + text + "\" draws no ink at all";
    if (drawn.x >= whole.x && drawn.y >= whole.y) return {};
    return "\"" + text + "\" is drawn to " + std::to_string(drawn.x) + "," + std::to_string(drawn.y) + " of " +
           std::to_string(whole.x) + "," + std::to_string(whole.y);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The window at rest

TEST_F(Win32Window, StartsOnTheDrivePageWithTheDesignsControlsAndDefaults) {
    TMainForm form;
    form.Show();
    HWND w = form.Handle();
    const int dpi = form.Dpi();
    auto S = [dpi](int v) { return MulDiv(v, dpi, 96); };
    EXPECT_EQ(wk::Text(w), "Sectorwise 1.0");
    // A fixed tool window with only a close box.
    const LONG_PTR style = GetWindowLongPtrA(w, GWL_STYLE);
    const LONG_PTR ex = GetWindowLongPtrA(w, GWL_EXSTYLE);
    EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    RECT client{};
    GetClientRect(w, &client);
    EXPECT_EQ(Width(client), S(368));
    EXPECT_EQ(Height(client), S(334));
    EXPECT_NE(SendMessageA(w, WM_GETICON, ICON_BIG, 0), 0);

    EXPECT_TRUE(wk::OnDrivePage(form));
    EXPECT_EQ(wk::Tag(form), 1);
    auto tabCaptions = [&] {
        std::vector<std::string> captions;
        HWND tabs = Find(form, "PageControl1");
        for (int i = 0; i < TabCtrl_GetItemCount(tabs); ++i) {
            char text[80] = {};
            TCITEMA item{};
            item.mask = TCIF_TEXT;
            item.pszText = text;
            item.cchTextMax = sizeof text;
            TabCtrl_GetItem(tabs, i, &item);
            captions.push_back(text);
        }
        return captions;
    };
    EXPECT_THAT(tabCaptions(), ElementsAre("Right-click the Drive to display the Menu", "Options"));

    // Options: defaults and ranges.
    EXPECT_EQ(SendMessageA(Find(form, "CheckBox1"), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(wk::Text(form, "CheckBox1"), "Read bad sectors");
    EXPECT_EQ(wk::Text(form, "SpinEdit1"), "10");
    int low = 0, high = 0;
    SendMessageA(Find(form, "SpinEdit1Arrows"), UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                 reinterpret_cast<LPARAM>(&high));
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 1000);
    EXPECT_EQ(wk::Text(form, "SpinEdit2"), "10");
    EXPECT_FALSE(GetWindowLongPtrA(Find(form, "SpinEdit2"), GWL_STYLE) & WS_VISIBLE);
    EXPECT_EQ(wk::Text(form, "Edit1"), "images\\");
    EXPECT_TRUE(GetWindowLongPtrA(Find(form, "Edit1"), GWL_STYLE) & ES_READONLY);
    // What a pass does beside moving the bytes: a restore verifies and images are sparse
    // unless unchecked.
    const struct {
        const char* name;
        const char* text;
        LRESULT state;
    } boxes[] = {{"CheckBox2", "SHA-256 checksum, and an IMAGE.sha256 file", BST_UNCHECKED},
                 {"CheckBox3", "Verify after writing", BST_CHECKED},
                 {"CheckBox4", "Sparse images (zero stretches take no space)", BST_CHECKED},
                 {"UsedSpace", "Copy only used space", BST_UNCHECKED},
                 {"KeepMap", "Keep a map and read good areas first", BST_UNCHECKED}};
    for (const auto& b : boxes) {
        EXPECT_EQ(wk::Text(form, b.name), b.text);
        EXPECT_EQ(SendMessageA(Find(form, b.name), BM_GETCHECK, 0, 0), b.state) << b.name;
        EXPECT_TRUE(GetWindowLongPtrA(Find(form, b.name), GWL_STYLE) & WS_TABSTOP) << b.name;
    }
    // This build reads no file system's allocation: the choice is shown but not offered.
    EXPECT_FALSE(IsWindowEnabled(Find(form, "UsedSpace")));

    // The operation pages before any run.
    for (const char* l : {"Label2", "Label15", "Label40"}) EXPECT_EQ(wk::Text(form, l), "Progress: %%") << l;
    for (const char* l : {"Label9", "Label10", "Label11", "Label12", "Label13", "Label26", "Label27", "Label28",
                          "Label29", "Label35", "Label42", "Label37", "Label38"})
        EXPECT_EQ(wk::Text(form, l), "0") << l;
    for (const char* bar : {"ProgressBar1", "ProgressBar2", "ProgressBar3"}) {
        EXPECT_EQ(SendMessageA(Find(form, bar), PBM_GETRANGE, FALSE, 0), 100) << bar;
        EXPECT_EQ(SendMessageA(Find(form, bar), PBM_GETPOS, 0, 0), 0) << bar;
    }

    // The header and the bottom panel where the design puts them.
    HWND panel = Find(form, "Panel1");
    const struct {
        const char* name;
        RECT design;
        const char* text;
    } placed[] = {{"SpeedButton2", {100, 8, 85, 25}, "Pause/Resume"},
                  {"Button2", {190, 8, 85, 25}, "About"},
                  {"Button1", {280, 8, 85, 25}, "Exit"}};
    for (const auto& p : placed) {
        const RECT r = ClientRectIn(Find(form, p.name), panel);
        EXPECT_EQ(r.left, S(p.design.left)) << p.name;
        EXPECT_EQ(r.top, S(p.design.top)) << p.name;
        EXPECT_EQ(Width(r), S(p.design.right)) << p.name;
        EXPECT_EQ(Height(r), S(p.design.bottom)) << p.name;
        EXPECT_EQ(wk::Text(form, p.name), p.text);
    }
    EXPECT_EQ(ClientRectIn(panel, w).top, S(295));
    EXPECT_EQ(Height(ClientRectIn(Find(form, "TopPanel"), w)), S(47));
    EXPECT_EQ(wk::Text(form, "Label17"), "Sectorwise");
    EXPECT_EQ(wk::Text(form, "Label18"), "Get Professional ");
    EXPECT_EQ(wk::Text(form, "Label19"), "sectorwise-cli");

    // Keyboard order: the page control, its page, then Exit and About; on the Options
    // page the check box, the retry limit, the images folder, then the other check boxes.
    auto order = [&](HWND from, int count) {
        std::vector<std::string> names;
        HWND at = from;
        for (int i = 0; i < count; ++i) {
            at = GetNextDlgTabItem(w, at, FALSE);
            std::string name = "?";
            for (const char* n : {"PageControl1", "ListView1", "CheckBox1", "SpinEdit1", "Edit1", "CheckBox2",
                                  "CheckBox3", "CheckBox4", "KeepMap", "Button1", "Button2"})
                if (form.FindComponent(n) == at) name = n;
            names.push_back(name);
        }
        return names;
    };
    EXPECT_THAT(order(Find(form, "PageControl1"), 4), ElementsAre("ListView1", "Button1", "Button2", "PageControl1"));
    wk::ClickTab(form, 4);
    EXPECT_EQ(wk::ShownPage(form), 4);
    EXPECT_THAT(order(Find(form, "PageControl1"), 9),
                ElementsAre("CheckBox1", "SpinEdit1", "Edit1", "CheckBox2", "CheckBox3", "CheckBox4", "KeepMap",
                            "Button1", "Button2"));

    // Each operation page alone, with the pause button.
    for (int page = 1; page <= 3; ++page) {
        form.ShowOperationPage(page);
        EXPECT_THAT(wk::VisibleTabs(form), ElementsAre(page));
        EXPECT_EQ(wk::ShownPage(form), page);
        EXPECT_TRUE(IsWindowVisible(Find(form, "SpeedButton2")));
    }
    EXPECT_THAT(tabCaptions(), ElementsAre("Drive Scan"));
}

// The spin edit's value: a text that is no number reads as the minimum, one out of range
// is brought into it when the field is left.
TEST_F(Win32Window, RetryLimitReadsWithinItsRange) {
    TMainForm form;
    form.Show();
    HWND spin = Find(form, "SpinEdit1");
    const struct {
        const char* typed;
        const char* left;
    } table[] = {{"0", "1"}, {"5000", "1000"}, {"", "1"}, {"250", "250"}, {"1000", "1000"}};
    for (const auto& row : table) {
        SetWindowTextA(spin, row.typed);
        SetFocus(spin);
        SetFocus(Find(form, "CheckBox1"));
        wk::Pump(10);
        EXPECT_EQ(wk::Text(spin), row.left) << "typed \"" << row.typed << "\"";
    }
}

TEST_F(Win32Window, EveryTextFitsAtTheScreensScaleAndAfterAMoveToAnother) {
    TMainForm form;
    form.Show();
    // Where the run sets the screen's DPI, the window took it up.
    if (const int64_t expected = swt::EnvInt("SW_EXPECT_DPI"); expected > 0) {
        EXPECT_EQ(form.Dpi(), expected);
    }

    auto check = [&form](int dpi) {
        SCOPED_TRACE("at " + std::to_string(dpi) + " DPI");
        EXPECT_EQ(form.Dpi(), dpi);
        auto S = [dpi](int v) { return MulDiv(v, dpi, 96); };
        RECT client{};
        GetClientRect(form.Handle(), &client);
        EXPECT_EQ(Width(client), S(368));
        EXPECT_EQ(Height(client), S(334));
        const RECT exit = ClientRectIn(Find(form, "Button1"), Find(form, "Panel1"));
        EXPECT_EQ(exit.left, S(280));
        EXPECT_EQ(Width(exit), S(85));
        const RECT bar = ClientRectIn(Find(form, "ProgressBar1"), Find(form, "TabSheet2"));
        EXPECT_EQ(bar.left, S(8));
        EXPECT_EQ(Width(bar), S(345));
        int cx = 0, cy = 0;
        HWND list = Find(form, "ListView1");
        ImageList_GetIconSize(ListView_GetImageList(list, LVSIL_SMALL), &cx, &cy);
        EXPECT_EQ(cx, S(16));
        EXPECT_EQ(cy, S(16));

        // Every label, button and check box shows its whole text in its own font.
        std::vector<HWND> controls;
        EnumChildWindows(form.Handle(), CollectChild, reinterpret_cast<LPARAM>(&controls));
        int measured = 0, checkBoxes = 0;
        for (HWND c : controls) {
            char cls[32] = {};
            GetClassNameA(c, cls, sizeof cls);
            const LONG_PTR style = GetWindowLongPtrA(c, GWL_STYLE);
            const bool label = _stricmp(cls, "Static") == 0 && (style & SS_TYPEMASK) != SS_ETCHEDHORZ;
            const bool button = _stricmp(cls, "Button") == 0 && (style & BS_TYPEMASK) != BS_GROUPBOX;
            if (!label && !button) continue;
            ++measured;
            EXPECT_EQ(TextDoesNotFit(c), "") << cls;
            if (label && !wk::Text(c).empty()) {
                EXPECT_EQ(LabelClipsItsText(c), "");
            }
            if (button && (style & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
                RECT r{};
                GetClientRect(c, &r);
                const std::string caption = wk::Text(c);
                HDC dc = GetDC(c);
                HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(c, WM_GETFONT, 0, 0)));
                SIZE text{};
                GetTextExtentPoint32A(dc, caption.c_str(), static_cast<int>(caption.size()), &text);
                SelectObject(dc, old);
                ReleaseDC(c, dc);
                EXPECT_GE(Width(r), text.cx + S(13)) << caption << ": the check box leaves no room for its box";
                ++checkBoxes;
            }
        }
        EXPECT_EQ(checkBoxes, 6);
        // The Options page's check boxes stand one below the other inside its frame.
        HWND sheet = Find(form, "TabSheet5");
        RECT frame{};
        for (HWND c = GetWindow(sheet, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (IsGroupBox(c)) frame = ClientRectIn(c, sheet);
        int below = ClientRectIn(Find(form, "Edit1"), sheet).bottom;
        for (const char* name : {"CheckBox2", "CheckBox3", "CheckBox4", "UsedSpace", "KeepMap"}) {
            const RECT r = ClientRectIn(Find(form, name), sheet);
            EXPECT_GE(r.top, below) << name;
            EXPECT_LE(r.right, frame.right) << name;
            EXPECT_LE(r.bottom, frame.bottom) << name;
            below = r.bottom;
        }
        EXPECT_GE(measured, 30);
        // Beyond 96 DPI the face scales smoothly.
        HWND label = Find(form, "Label9");
        HDC dc = GetDC(label);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(label, WM_GETFONT, 0, 0)));
        TEXTMETRICA tm{};
        GetTextMetricsA(dc, &tm);
        SelectObject(dc, old);
        ReleaseDC(label, dc);
        if (dpi != 96) {
            EXPECT_TRUE(tm.tmPitchAndFamily & TMPF_TRUETYPE) << "a bitmap face at " << dpi << " DPI";
        }
        EXPECT_GE(tm.tmHeight, S(11));
    };
    check(form.Dpi());

    // Moved to a monitor of another scale: the system tells the new DPI and where to go.
    for (const int next : {192, 144}) {
        const RECT suggested{40, 30, 40 + MulDiv(380, next, 96), 30 + MulDiv(360, next, 96)};
        SendMessageA(form.Handle(), WM_DPICHANGED, MAKEWPARAM(next, next), reinterpret_cast<LPARAM>(&suggested));
        wk::Pump(20);
        check(next);
        RECT window{};
        GetWindowRect(form.Handle(), &window);
        EXPECT_EQ(window.left, suggested.left);
        EXPECT_EQ(window.top, suggested.top);
    }
}

// ---------------------------------------------------------------------------------------
// The drive list and its menu

// The list's images drawn on white and on black: each image's own picture (the images
// differ), opaque where it draws and transparent around it.
TEST_F(Win32Window, ListsEveryDriveLetterWithItsTypesImage) {
    TMainForm form;
    form.Show();
    const std::vector<vs::DriveInfo> drives = vs::ListDrives();
    ASSERT_FALSE(drives.empty());
    std::vector<std::string> roots;
    for (const vs::DriveInfo& d : drives) roots.push_back(d.root);
    EXPECT_EQ(wk::ListCaptions(form), roots);
    HWND list = Find(form, "ListView1");
    for (size_t i = 0; i < drives.size(); ++i) {
        LVITEMA item{};
        item.mask = LVIF_IMAGE;
        item.iItem = static_cast<int>(i);
        ASSERT_TRUE(ListView_GetItem(list, &item));
        EXPECT_EQ(item.iImage, DriveIconIndex(drives[i])) << drives[i].root;
    }
    EXPECT_EQ(wk::SelectedItem(form), -1);
    // The letters the script mapped to loop devices, as fixed disks with the disk image.
    for (const char* var : {"SW_TEST_DRIVE", "SW_TEST_TARGET", "SW_TEST_SMALL", "SW_TEST_BAD", "SW_TEST_BIG",
                            "SW_TEST_LONG"}) {
        if (swt::Env(var).empty()) continue;
        const int at = wk::ItemOf(form, Root(var));
        ASSERT_GE(at, 0) << Root(var) << " is not listed";
        LVITEMA item{};
        item.mask = LVIF_IMAGE;
        item.iItem = at;
        ListView_GetItem(list, &item);
        EXPECT_EQ(item.iImage, 3) << Root(var);
    }

    HIMAGELIST images = ListView_GetImageList(list, LVSIL_SMALL);
    // Every image DriveIconIndex gives, the system disk's among them.
    ASSERT_EQ(ImageList_GetImageCount(images), kDriveImageCount);
    const int size = MulDiv(16, form.Dpi(), 96);
    auto draw = [&](int index, COLORREF background) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = size;
        bi.bmiHeader.biHeight = -size;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ old = SelectObject(dc, bmp);
        RECT all{0, 0, size, size};
        HBRUSH brush = CreateSolidBrush(background);
        FillRect(dc, &all, brush);
        DeleteObject(brush);
        ImageList_Draw(images, index, dc, 0, 0, ILD_NORMAL);
        GdiFlush();
        const auto* p = static_cast<const uint32_t*>(bits);
        std::vector<uint32_t> pixels(p, p + size * size);
        for (uint32_t& px : pixels) px &= 0xFFFFFF;
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
        return pixels;
    };
    std::vector<std::vector<uint32_t>> pictures;
    for (int i = 0; i < kDriveImageCount; ++i) {
        const auto onWhite = draw(i, RGB(255, 255, 255));
        const auto onBlack = draw(i, RGB(0, 0, 0));
        int opaque = 0, transparent = 0;
        for (size_t k = 0; k < onWhite.size(); ++k) {
            opaque += onWhite[k] == onBlack[k];
            transparent += onWhite[k] == 0xFFFFFF && onBlack[k] == 0;
        }
        EXPECT_GT(opaque, size * size / 5) << "image " << i << " draws almost nothing";
        EXPECT_GT(transparent, size) << "image " << i << " has no transparent surroundings";
        for (const auto& other : pictures) EXPECT_NE(onWhite, other) << "image " << i << " repeats another";
        pictures.push_back(onWhite);
    }
}

TEST_F(Win32Window, RightClickSelectsTheDriveAndTheMenuFollowsTheSelection) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    const std::string x = Root("SW_TEST_DRIVE");
    TMainForm form;
    form.Show();
    HWND list = Find(form, "ListView1");
    {
        wk::ModalScript script;
        script.CancelMenu();
        ASSERT_TRUE(wk::RightClickDrive(form, x));
        ASSERT_TRUE(wk::WaitUntil([&] { return script.Done(); }, 10000));
        ASSERT_EQ(script.Menus().size(), 1u);
        const wk::SeenMenu& menu = script.Menus()[0];
        std::vector<std::string> captions;
        for (const auto& item : menu.items) {
            captions.push_back(item.caption);
            EXPECT_TRUE(item.enabled) << item.caption;
        }
        EXPECT_THAT(captions, ElementsAre("Create an Image", "Restore from an Image", "Clone to a Drive...", "Drive Scan",
                                          "Refresh"));
        EXPECT_EQ(wk::SelectedItem(form), wk::ItemOf(form, x));
    }
    {   // Empty space, below the last drive: nothing selected, only Refresh usable.
        RECT client{}, last{};
        GetClientRect(list, &client);
        ListView_GetItemRect(list, ListView_GetItemCount(list) - 1, &last, LVIR_BOUNDS);
        POINT empty{last.left + 4, last.bottom + 6};
        LVHITTESTINFO hit{};
        hit.pt = empty;
        if (empty.y >= client.bottom || ListView_HitTest(list, &hit) >= 0) empty = {client.right - 3, client.bottom - 3};
        hit.pt = empty;
        ASSERT_LT(ListView_HitTest(list, &hit), 0) << "no empty space found";
        wk::ModalScript script;
        script.CancelMenu();
        wk::RightClick(form, empty);
        ASSERT_TRUE(wk::WaitUntil([&] { return script.Done(); }, 10000));
        ASSERT_EQ(script.Menus().size(), 1u);
        for (UINT id : {TMainForm::Createimage1, TMainForm::Writeimage1, TMainForm::Clonedrive1, TMainForm::Analyzedrive1})
            EXPECT_FALSE(script.Menus()[0].Enabled(id)) << id;
        EXPECT_TRUE(script.Menus()[0].Enabled(TMainForm::Refresh1));
        EXPECT_EQ(wk::SelectedItem(form), -1);
    }
    {   // From the keyboard the menu opens at the selection and leaves it as it is.
        ListView_SetItemState(list, wk::ItemOf(form, x), LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        wk::ModalScript script;
        script.CancelMenu();
        PostMessageA(list, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(-1, -1));
        ASSERT_TRUE(wk::WaitUntil([&] { return script.Done(); }, 10000));
        ASSERT_EQ(script.Menus().size(), 1u);
        EXPECT_TRUE(script.Menus()[0].Enabled(TMainForm::Analyzedrive1));
        EXPECT_EQ(wk::SelectedItem(form), wk::ItemOf(form, x));
    }
    {   // Refresh, chosen in the menu, rebuilds the list; the selection is gone.
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Refresh1);
        ASSERT_TRUE(wk::RightClickDrive(form, x));
        ASSERT_TRUE(wk::WaitUntil([&] { return script.Done() && wk::SelectedItem(form) == -1; }, 10000));
        EXPECT_GE(wk::ItemOf(form, x), 0);
        EXPECT_EQ(wk::ListCaptions(form).size(), vs::ListDrives().size());
    }
}

// ---------------------------------------------------------------------------------------
// Starting an operation

TEST_F(Win32Window, GuardsAndRefusalsStartNothingAndSayWhy) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    const std::string x = Root("SW_TEST_DRIVE");
    swt::ScratchDir dir;
    const std::string empty = dir / "empty.img";
    const std::string exists = dir / "exists.img";
    swt::WriteNewFile(empty, {});
    swt::WriteNewFile(exists, std::vector<uint8_t>(4096, 7));
    const std::string tiny = swt::Env("SW_TEST_TINY").empty() ? std::string() : Root("SW_TEST_TINY");

    TMainForm form;
    form.Show();
    HWND list = Find(form, "ListView1");
    for (const flow::GuardCase& c : flow::kGuardCases) {
        SCOPED_TRACE(c.name);
        const std::string drive = c.selected == flow::Selected::Data   ? x
                                  : c.selected == flow::Selected::Tiny ? tiny
                                                                       : std::string();
        if (c.selected == flow::Selected::Tiny && tiny.empty()) continue;  // SW_TEST_TINY not mapped
        void (TMainForm::*handler)() = c.item == flow::Item::Create    ? &TMainForm::Createimage1Click
                                         : c.item == flow::Item::Restore ? &TMainForm::Writeimage1Click
                                         : c.item == flow::Item::Clone   ? &TMainForm::Clonedrive1Click
                                                                         : &TMainForm::Analyzedrive1Click;
        const std::string expected = (c.startsWithDrive ? drive : std::string()) + c.expected;
        ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
        if (!drive.empty()) {
            const int at = wk::ItemOf(form, drive);
            ASSERT_GE(at, 0) << drive;
            ListView_SetItemState(list, at, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        }
        wk::ModalScript script;
        if (c.dialog == flow::Dialog::Cancel) script.CancelDialog();
        if (c.dialog == flow::Dialog::File) script.AcceptFile(dir / c.file);
        script.Press(IDOK);
        (form.*handler)();
        EXPECT_EQ(form.RunningPage(), 0);
        EXPECT_TRUE(wk::OnDrivePage(form));
        // The choice of a clone's target is a dialog of the window's own, recorded as the
        // boxes are: the boxes are what follows it.
        std::vector<wk::SeenBox> boxes = script.Boxes();
        if (c.item == flow::Item::Clone && c.dialog == flow::Dialog::Cancel) {
            ASSERT_FALSE(boxes.empty());
            EXPECT_EQ(boxes.front().title, "Clone to a Drive");
            boxes.erase(boxes.begin());
        }
        if (expected.empty()) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        const wk::SeenBox& box = boxes[0];
        EXPECT_EQ(box.title, "Warning");
        EXPECT_EQ(box.icon, wk::Icon::Warning);
        EXPECT_THAT(box.buttons, ElementsAre(IDOK));
        if (c.exact)
            EXPECT_EQ(box.text, expected);
        else
            EXPECT_THAT(box.text, HasSubstr(expected));
    }
    EXPECT_EQ(swt::ReadWholeFile(exists), std::vector<uint8_t>(4096, 7));
}

TEST_F(Win32Window, RestoreAsksFirstNamingTheTargetAndNoWritesNothing) {
    SW_REQUIRE_ENV("SW_TEST_SMALL");
    const std::string s = Root("SW_TEST_SMALL");
    swt::ScratchDir dir;
    const std::string image = dir / "one-mib.img";
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    swt::WriteNewFile(image, bytes);
    const std::vector<uint8_t> before = swt::ReadRawVolume(Letter("SW_TEST_SMALL"), 0, 2 << 20);
    const int64_t volume = vs::VolumeSize(s);

    TMainForm form;
    form.Show();
    wk::ModalScript script;
    script.ChooseMenuItem(TMainForm::Writeimage1);
    script.AcceptFile(image);
    script.Press(IDNO);
    ASSERT_TRUE(ChooseAndRun(form, script, s));
    ASSERT_EQ(script.Boxes().size(), 1u);
    const wk::SeenBox& ask = script.Boxes()[0];
    EXPECT_EQ(ask.title, "Confirm");
    EXPECT_EQ(ask.icon, wk::Icon::Question);
    EXPECT_THAT(ask.buttons, ElementsAre(IDYES, IDNO));
    EXPECT_EQ(ask.defaultButton, IDNO);
    EXPECT_THAT(ask.text, StartsWith("Restore the image " + image + " (1.0 MiB) onto " + s + " (" +
                                     sw::SizeText(volume) + ")?"));
    EXPECT_THAT(ask.text, HasSubstr("The first 1.0 MiB of " + s + " will be overwritten; the remaining " +
                                    sw::SizeText(volume - (1 << 20)) + " keep their contents."));
    EXPECT_EQ(form.RunningPage(), 0);
    EXPECT_EQ(wk::Text(form, "Label26"), "0") << "the restore page was filled";
    EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(Letter("SW_TEST_SMALL"), 0, 2 << 20), before), -1);
}

// ---------------------------------------------------------------------------------------
// Whole runs from the menu

// Create, scan and restore, each chosen in the drive's menu and run to its completion box,
// with changed Options kept throughout; the image equals the volume and the restored
// volume equals the image.
TEST_F(Win32Window, CreateScanAndRestoreFromTheMenuRunToTheirCompletionBoxes) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_TARGET");
    const std::string x = Root("SW_TEST_DRIVE");
    const std::string y = Root("SW_TEST_TARGET");
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    const std::vector<uint8_t> ref = swt::ReadWholeFile(swt::Env("SW_TEST_DRIVE_REF"));
    swt::ScratchDir dir;

    TMainForm form;
    form.Show();
    SendMessageA(Find(form, "CheckBox1"), BM_SETCHECK, BST_UNCHECKED, 0);
    SetWindowTextA(Find(form, "SpinEdit1"), "7");
    auto optionsKept = [&] {
        return SendMessageA(Find(form, "CheckBox1"), BM_GETCHECK, 0, 0) == BST_UNCHECKED &&
               wk::Text(form, "SpinEdit1") == "7" && wk::Text(form, "SpinEdit2") == "10";
    };
    const int64_t passBlocks = sw::PassBlockCount(size, 10240);

    {   // Create: a name typed without an extension gets ".img".
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Createimage1);
        script.AcceptFile(dir / "copy");
        // The completion box comes after the page shows the pass's last report.
        std::string atBox;
        script.Inspect([&] { atBox = wk::Text(form, "Label11") + " " + wk::Text(form, "Label2"); });
        ASSERT_TRUE(ChooseAndRun(form, script, x));
        ASSERT_EQ(script.Boxes().size(), 1u);
        EXPECT_EQ(script.Boxes()[0].title, "Information");
        EXPECT_EQ(script.Boxes()[0].icon, wk::Icon::Information);
        EXPECT_THAT(script.Boxes()[0].buttons, ElementsAre(IDOK)) << "no map to show, no details";
        // The headline, then the image and the checksum of what was read.
        EXPECT_THAT(script.Boxes()[0].text, StartsWith("Completed successfully!\n"));
        EXPECT_THAT(script.Boxes()[0].text, HasSubstr("copy.img, " + sw::SizeText(size)));
        EXPECT_THAT(script.Boxes()[0].text, HasSubstr("\nXXH3-128: "));
        EXPECT_EQ(atBox, std::to_string(passBlocks - 1) + " 100% is done...");
        ASSERT_EQ(script.Dialogs().size(), 1u);
        EXPECT_EQ(script.Dialogs()[0].title, "Save an Image to");
        EXPECT_EQ(script.Dialogs()[0].filter, kImageFilters[0]);
        EXPECT_THAT(script.Dialogs()[0].filters, ElementsAreArray(kImageFilters));
        EXPECT_TRUE(optionsKept());
        EXPECT_EQ(wk::SelectedItem(form), wk::ItemOf(form, x));
        EXPECT_EQ(wk::Text(form, "Label9"), x);
        EXPECT_EQ(wk::Text(form, "Label10"), "10 (10240 kb\\s)");
        EXPECT_EQ(wk::Text(form, "Label13"), "False");
        EXPECT_EQ(wk::Text(form, "Label2"), "100% is done...");
        EXPECT_EQ(Number(form, "Label11"), passBlocks - 1);
        EXPECT_EQ(wk::Text(form, "Label12"), "0");
        HWND bar = Find(form, "ProgressBar1");
        EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), passBlocks);
        EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), passBlocks);
        EXPECT_EQ(swt::FirstDifference(swt::ReadWholeFile(dir / "copy.img"), ref), -1);
    }
    {   // Scan of the same drive.
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Analyzedrive1);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, x));
        ASSERT_EQ(script.Boxes().size(), 1u);
        EXPECT_EQ(script.Boxes()[0].text, "Completed successfully!");
        EXPECT_TRUE(optionsKept());
        EXPECT_EQ(wk::Text(form, "Label35"), x);
        EXPECT_EQ(wk::Text(form, "Label42"), "10 (10240 kb\\s)");
        EXPECT_EQ(wk::Text(form, "Label40"), "100% is done...");
        EXPECT_EQ(Number(form, "Label37"), passBlocks - 1);
        EXPECT_EQ(wk::Text(form, "Label38"), "0");
    }
    {   // Restore the image onto the second drive, after saying yes.
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Writeimage1);
        script.AcceptFile(dir / "copy.img");
        script.Press(IDYES);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, y));
        ASSERT_EQ(script.Boxes().size(), 2u);
        EXPECT_THAT(script.Boxes()[0].text, HasSubstr("Everything on " + y + " will be overwritten."));
        ASSERT_EQ(script.Dialogs().size(), 1u);
        EXPECT_EQ(script.Dialogs()[0].title, "Restore from Image");
        EXPECT_EQ(script.Dialogs()[0].filter, kImageFilters[0]);
        EXPECT_THAT(script.Dialogs()[0].filters, ElementsAreArray(kImageFilters));
        // A restore reads the volume back unless told not to, and says it matched.
        EXPECT_THAT(script.Boxes()[1].text, StartsWith("Completed successfully!\n"));
        EXPECT_THAT(script.Boxes()[1].text, HasSubstr("Verified: the volume read back equal to the image."));
        EXPECT_TRUE(optionsKept());
        EXPECT_EQ(wk::Text(form, "Label26"), y);
        EXPECT_EQ(wk::Text(form, "Label27"), "1 (1024 kb\\s)");
        EXPECT_EQ(wk::Text(form, "Label15"), "100% is done...");
        EXPECT_EQ(Number(form, "Label28"), sw::PassBlockCount(size, 1024) - 1);
        EXPECT_EQ(SendMessageA(Find(form, "ProgressBar2"), PBM_GETRANGE, FALSE, 0), sw::PassBlockCount(size, 1024));
        EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(Letter("SW_TEST_TARGET"), 0, static_cast<size_t>(size)), ref),
                  -1);
    }
}

// A clone from the menu, its target chosen from the other drives, to its completion box;
// then the drive's reference image onto two drives selected together, whose menu offers
// only the restore, and whose box gives each drive's result.
TEST_F(Win32Window, CloneAndATwoDriveRestoreFromTheMenuRunToTheirCompletionBoxes) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_TARGET");
    SW_REQUIRE_ENV("SW_TEST_SCRATCH");
    const std::string x = Root("SW_TEST_DRIVE");
    const std::string y = Root("SW_TEST_TARGET");
    const std::string u = Root("SW_TEST_SCRATCH");
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    const std::vector<uint8_t> ref = swt::ReadWholeFile(swt::Env("SW_TEST_DRIVE_REF"));

    TMainForm form;
    form.Show();
    {
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Clonedrive1);
        std::vector<std::string> offered;
        script.Then([&](HWND dialog) {
            HWND list = TMainForm::DialogItem(dialog, "TargetList");
            const int n = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
            for (int i = 0; i < n; ++i) {
                char text[MAX_PATH] = {};
                SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
                offered.push_back(text);
            }
            const LRESULT at = SendMessageA(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                            reinterpret_cast<LPARAM>(u.c_str()));
            SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
            SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(TMainForm::TargetList, LBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(list));
            PostClick(dialog, IDOK);
        });
        script.Press(IDYES);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, x));
        EXPECT_THAT(offered, Contains(u));
        EXPECT_THAT(offered, Contains(y));
        EXPECT_THAT(offered, Not(Contains(x)));
        // The choice of the target, the question, the completion box.
        ASSERT_EQ(script.Boxes().size(), 3u);
        EXPECT_EQ(script.Boxes()[0].title, "Clone to a Drive");
        EXPECT_THAT(script.Boxes()[0].text, StartsWith("Clone " + x + " onto which drive?"));
        EXPECT_THAT(script.Boxes()[1].text,
                    StartsWith("Clone " + x + " (" + sw::SizeText(size) + ") onto " + u + " ("));
        EXPECT_THAT(script.Boxes()[2].text, StartsWith("Completed successfully!\n"));
        EXPECT_THAT(script.Boxes()[2].text, HasSubstr("Verified: the target read back equal to the source."));
        EXPECT_THAT(script.Boxes()[2].text, HasSubstr("Targets:\n  " + u + ": completed, verified"));
        EXPECT_EQ(wk::Text(form, "Label26"), x + " onto " + u);
        EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(Letter("SW_TEST_SCRATCH"), 0, static_cast<size_t>(size)), ref),
                  -1);
    }
    {
        HWND list = Find(form, "ListView1");
        ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
        for (const std::string& d : {y, u}) ListView_SetItemState(list, wk::ItemOf(form, d), LVIS_SELECTED, LVIS_SELECTED);
        ASSERT_EQ(ListView_GetSelectedCount(list), 2u);
        // In the list's order, which the restore follows.
        const bool yFirst = wk::ItemOf(form, y) < wk::ItemOf(form, u);
        const std::string first = yFirst ? y : u, second = yFirst ? u : y;
        // A right-click on one of the two keeps both; the menu offers what takes both.
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Writeimage1);
        script.AcceptFile(swt::Env("SW_TEST_DRIVE_REF"));
        script.Press(IDYES);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, u));
        ASSERT_FALSE(script.Menus().empty());
        const wk::SeenMenu& menu = script.Menus().back();
        EXPECT_TRUE(menu.Enabled(TMainForm::Writeimage1));
        for (UINT one : {TMainForm::Createimage1, TMainForm::Clonedrive1, TMainForm::Analyzedrive1})
            EXPECT_FALSE(menu.Enabled(one)) << one;
        ASSERT_EQ(script.Boxes().size(), 2u);
        EXPECT_THAT(script.Boxes()[0].text, HasSubstr("onto 2 drives at once?"));
        EXPECT_THAT(script.Boxes()[1].text, StartsWith("Completed successfully!\n"));
        EXPECT_THAT(script.Boxes()[1].text,
                    HasSubstr("Targets:\n  " + first + ": completed, verified\n  " + second + ": completed, verified"));
        EXPECT_EQ(wk::Text(form, "Label26"), first + " and 1 more (2 of 2 writing)");
        EXPECT_EQ(ListView_GetSelectedCount(list), 2u);
        for (const char* drive : {"SW_TEST_TARGET", "SW_TEST_SCRATCH"})
            EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(Letter(drive), 0, static_cast<size_t>(size)), ref), -1)
                << drive;
    }
}

// A create from the menu under the zstd file type, with a name typed without an ending,
// writes copy.img.zst, which zstd decodes to the drive's bytes; a restore from the menu
// writes it back.
TEST_F(Win32Window, ACreateFromTheMenuWritesAZstdImageThatRestores) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_SCRATCH");
    SW_REQUIRE_ENV("SW_TEST_DRIVE_SHA256");
    const std::string x = Root("SW_TEST_DRIVE");
    const std::string u = Root("SW_TEST_SCRATCH");
    const int64_t size = swt::EnvInt("SW_TEST_DRIVE_SIZE");
    const std::vector<uint8_t> ref = swt::ReadWholeFile(swt::Env("SW_TEST_DRIVE_REF"));
    swt::ScratchDir dir;
    TMainForm form;
    form.Show();
    {
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Createimage1);
        script.AcceptFile(dir / "copy", 2);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, x));
        ASSERT_EQ(script.Dialogs().size(), 1u);
        EXPECT_THAT(script.Dialogs()[0].filters, ElementsAreArray(kImageFilters));
        ASSERT_EQ(script.Boxes().size(), 1u);
        EXPECT_THAT(script.Boxes()[0].text, StartsWith("Completed successfully!\n"));
        EXPECT_THAT(script.Boxes()[0].text, HasSubstr("copy.img.zst"));
        EXPECT_THAT(script.Boxes()[0].text, HasSubstr("(zstd, ratio "));
        EXPECT_FALSE(vs::PathExists(dir / "copy.img")) << "the chosen kind's ending was not given";
        std::string out;
        ASSERT_EQ(swt::RunHost("zstd -dcq '" + swt::HostPath(dir / "copy.img.zst") + "' | sha256sum", &out), 0) << out;
        EXPECT_EQ(out.substr(0, 64), swt::Env("SW_TEST_DRIVE_SHA256"));
    }
    {
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Writeimage1);
        script.AcceptFile(dir / "copy.img.zst");
        script.Press(IDYES);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, u));
        ASSERT_EQ(script.Boxes().size(), 2u);
        EXPECT_THAT(script.Boxes()[1].text, StartsWith("Completed successfully!\n"));
        EXPECT_THAT(script.Boxes()[1].text, HasSubstr("Verified: the volume read back equal to the image."));
        EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(Letter("SW_TEST_SCRATCH"), 0, static_cast<size_t>(size)), ref),
                  -1);
    }
}

// ---------------------------------------------------------------------------------------
// Progress, pause and completion

namespace {

// Counts the texts a label is given while it is watched.
struct TextCounter {
    static inline WNDPROC original = nullptr;
    static inline int count = 0;
    static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_SETTEXT) ++count;
        return CallWindowProcA(original, h, msg, wp, lp);
    }
    explicit TextCounter(HWND label) : label_(label) {
        count = 0;
        original = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(label, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TextCounter::Proc)));
    }
    ~TextCounter() { SetWindowLongPtrA(label_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original)); }
    HWND label_;
};

}  // namespace

// A scan of the long drive: the page follows the pass at most about 60 times a second;
// the first click on "Pause/Resume" freezes the block index, the second lets it move on.
TEST_F(Win32Window, PauseFreezesTheIndexAndResumeMovesIt) {
    SW_REQUIRE_ENV("SW_TEST_LONG");
    const std::string v = Root("SW_TEST_LONG");
    TMainForm form;
    form.Show();
    // Should the scan end while the test still expects it to run, its completion box is
    // answered and counted here instead of holding the test in its modal loop.
    wk::ModalScript script;
    ListView_SetItemState(Find(form, "ListView1"), wk::ItemOf(form, v), LVIS_SELECTED, LVIS_SELECTED);
    auto sectors = [&] { return Number(form, "Label37"); };
    form.Analyzedrive1Click();
    ASSERT_EQ(form.RunningPage(), 3);
    EXPECT_TRUE(IsWindowVisible(Find(form, "SpeedButton2")));
    ASSERT_TRUE(wk::WaitUntil([&] { return sectors() > 0; }));
    {
        TextCounter updates(Find(form, "Label37"));
        const auto start = std::chrono::steady_clock::now();
        wk::Pump(1000);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(form.RunningPage(), 3) << "the pass ended too soon to measure";
        EXPECT_LE(TextCounter::count, ms * 60 / 1000 * 5 / 4 + 2) << "in " << ms << " ms";
        EXPECT_GE(TextCounter::count, ms / 100) << "the page stalled; in " << ms << " ms";
    }
    SendMessageA(Find(form, "SpeedButton2"), BM_CLICK, 0, 0);
    EXPECT_EQ(wk::Tag(form), 0);
    wk::Pump(150);  // the reports made before the pass halted arrive
    EXPECT_THAT(wk::Text(form, "Label40"), ::testing::EndsWith("% is done... (paused)"));
    const int64_t frozen = sectors();
    EXPECT_LT(frozen, sw::PassBlockCount(swt::EnvInt("SW_TEST_LONG_SIZE"), 10240) - 1);
    wk::Pump(400);
    EXPECT_EQ(sectors(), frozen);
    EXPECT_EQ(form.RunningPage(), 3);
    SendMessageA(Find(form, "SpeedButton2"), BM_CLICK, 0, 0);
    EXPECT_EQ(wk::Tag(form), 1);
    EXPECT_THAT(wk::Text(form, "Label40"), Not(HasSubstr("paused")));
    EXPECT_TRUE(wk::WaitUntil([&] { return sectors() > frozen; }, 5000));
    EXPECT_EQ(script.Unexpected(), 0) << "the scan ended while it was to be running";
}

// A drive with unreadable sectors never ends in "Completed successfully!": the scan and
// the create each say how many bad blocks there were and where.
TEST_F(Win32Window, BadSectorsEndInAWarningWithTheBadRange) {
    SW_REQUIRE_ENV("SW_TEST_BAD");
    const std::string w = Root("SW_TEST_BAD");
    const int64_t badAt = swt::EnvInt("SW_TEST_BAD_OFFSET");
    const int64_t badLen = swt::EnvInt("SW_TEST_BAD_LENGTH");
    const std::string range = "bytes " + std::to_string(badAt) + " to " + std::to_string(badAt + badLen - 1);
    swt::ScratchDir dir;
    TMainForm form;
    form.Show();
    SetWindowTextA(Find(form, "SpinEdit1"), "1");

    struct Run {
        UINT command;
        const char* badLabel;
        const char* says;
    };
    const std::string image = dir / "bad.img";
    for (const Run& r : {Run{TMainForm::Analyzedrive1, "Label38", "unreadable stretch(es) found"},
                         Run{TMainForm::Createimage1, "Label12", "bad block(s) could not be read"}}) {
        SCOPED_TRACE(r.says);
        wk::ModalScript script;
        script.ChooseMenuItem(r.command);
        if (r.command == TMainForm::Createimage1) script.AcceptFile(image);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, w));
        ASSERT_EQ(script.Boxes().size(), 1u);
        const wk::SeenBox& box = script.Boxes()[0];
        EXPECT_EQ(box.title, "Warning");
        EXPECT_EQ(box.icon, wk::Icon::Warning);
        EXPECT_THAT(box.buttons, ElementsAre(IDOK, TMainForm::DetailsButton));
        EXPECT_EQ(box.defaultButton, IDOK);
        EXPECT_THAT(box.text, Not(HasSubstr("Completed successfully")));
        // The count on the page is the count the box gives.
        EXPECT_THAT(box.text, HasSubstr(wk::Text(form, r.badLabel) + " " + r.says));
        EXPECT_NE(wk::Text(form, r.badLabel), "0");
        EXPECT_THAT(box.text, HasSubstr(range));
    }
    // The image keeps every readable byte; only the bad range is zero.
    std::vector<uint8_t> expected = swt::ReadWholeFile(swt::Env("SW_TEST_BAD_REF"));
    std::fill(expected.begin() + badAt, expected.begin() + badAt + badLen, 0);
    EXPECT_EQ(swt::FirstDifference(swt::ReadWholeFile(image), expected), -1);
}

// ---------------------------------------------------------------------------------------
// What the Options page's check boxes change

namespace {

// The area lines of a map file ("0x...  0x...  s"), in order.
std::vector<std::string> AreaLines(const std::string& path) {
    const std::vector<uint8_t> bytes = swt::ReadWholeFile(path);
    std::vector<std::string> lines;
    std::string line;
    for (const uint8_t b : bytes) {
        if (b == '\r') continue;
        if (b != '\n') {
            line += static_cast<char>(b);
            continue;
        }
        if (line.rfind("0x", 0) == 0 && line.find("  0x") != std::string::npos) lines.push_back(line);
        line.clear();
    }
    return lines;
}

// The colour at the middle of each cell of the details view's map, row by row, from the
// view's own painting.
std::vector<COLORREF> DrawnCells(HWND view) {
    RECT r{};
    GetClientRect(view, &r);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = Width(r);
    bi.bmiHeader.biHeight = -Height(r);
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bmp);
    SendMessageA(view, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    GdiFlush();
    constexpr int cols = TMainForm::kMapColumns, rows = TMainForm::kMapRows;
    const int w = (Width(r) - 1) / cols, h = (Height(r) - 1) / rows;
    std::vector<COLORREF> cells;
    for (int i = 0; i < cols * rows; ++i) cells.push_back(GetPixel(dc, (i % cols) * w + w / 2, (i / cols) * h + h / 2));
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    return cells;
}

}  // namespace

// The check boxes reach the pass: SHA-256 adds the image's SHA-256 to the box and writes
// IMAGE.sha256 in the format sha256sum -c reads; Verify reads back what was written and
// says so, and unchecked says nothing of it, for a create and for a restore.
TEST_F(Win32Window, ChecksumAndVerifyBoxesShapeWhatThePassDoesAndSays) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    SW_REQUIRE_ENV("SW_TEST_TARGET");
    SW_REQUIRE_ENV("SW_TEST_DRIVE_SHA256");
    const std::string x = Root("SW_TEST_DRIVE");
    const std::string y = Root("SW_TEST_TARGET");
    const std::string sha = swt::Env("SW_TEST_DRIVE_SHA256");  // sha256sum of X:'s data
    const std::vector<uint8_t> ref = swt::ReadWholeFile(swt::Env("SW_TEST_DRIVE_REF"));
    swt::ScratchDir dir;
    TMainForm form;
    form.Show();

    const struct Run {
        const char* name;
        UINT command;
        std::string drive;
        std::string image;
        bool sha256, verify;
        std::vector<std::string> says, saysNot;
    } runs[] = {
        {"create with both", TMainForm::Createimage1, x, dir / "both.img", true, true,
         {"\nSHA-256: " + sha + "\n", "\nChecksum file: " + dir / "both.img.sha256",
          "\nVerified: the image read back equal to what was written."},
         {}},
        {"create with neither", TMainForm::Createimage1, x, dir / "neither.img", false, false,
         {"\nXXH3-128: "}, {"SHA-256", "Checksum file", "Verified"}},
        {"restore without verify", TMainForm::Writeimage1, y, dir / "both.img", false, false,
         {"Completed successfully!"}, {"Verified"}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        SetChecked(form, "CheckBox2", r.sha256);
        SetChecked(form, "CheckBox3", r.verify);
        wk::ModalScript script;
        script.ChooseMenuItem(r.command);
        script.AcceptFile(r.image);
        if (r.command == TMainForm::Writeimage1) script.Press(IDYES);
        script.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, script, r.drive));
        const std::string& text = script.Boxes().back().text;
        EXPECT_THAT(text, StartsWith("Completed successfully!"));
        for (const std::string& s : r.says) EXPECT_THAT(text, HasSubstr(s));
        for (const std::string& s : r.saysNot) EXPECT_THAT(text, Not(HasSubstr(s)));
        if (r.command == TMainForm::Createimage1) {
            EXPECT_EQ(swt::FirstDifference(swt::ReadWholeFile(r.image), ref), -1);
            const DWORD sidecar = GetFileAttributesA((r.image + ".sha256").c_str());
            EXPECT_EQ(sidecar != INVALID_FILE_ATTRIBUTES, r.sha256);
        }
    }
    const std::vector<uint8_t> line = swt::ReadWholeFile(dir / "both.img.sha256");
    EXPECT_EQ(std::string(line.begin(), line.end()), sha + "  both.img\n");
    EXPECT_EQ(swt::FirstDifference(swt::ReadRawVolume(Letter("SW_TEST_TARGET"), 0, ref.size()), ref), -1);
}

// With "Keep a map" a create of the fault disk keeps its map beside the image; the
// completion box offers the details, which show the bad range in the list and in red on
// the picture (and nothing else in red), and "Save map..." writes the same map.
TEST_F(Win32Window, KeepMapCreateShowsTheBadRangeInItsDetailsAndSavesTheMap) {
    SW_REQUIRE_ENV("SW_TEST_BAD");
    const std::string w = Root("SW_TEST_BAD");
    const int64_t badAt = swt::EnvInt("SW_TEST_BAD_OFFSET");
    const int64_t badLen = swt::EnvInt("SW_TEST_BAD_LENGTH");
    const int64_t size = static_cast<int64_t>(swt::ReadWholeFile(swt::Env("SW_TEST_BAD_REF")).size());
    swt::ScratchDir dir;
    const std::string image = dir / "rescued.img";
    TMainForm form;
    form.Show();
    SetWindowTextA(Find(form, "SpinEdit1"), "1");
    SetChecked(form, "KeepMap", true);

    // A rescue reads the failing disk once: with "Verify after writing" ticked (as it is
    // at the start) or the SHA-256 option, the create does not start and says why.
    for (const bool sha256 : {false, true}) {
        SCOPED_TRACE(sha256 ? "SHA-256" : "verify");
        SetChecked(form, "CheckBox2", sha256);
        SetChecked(form, "CheckBox3", !sha256);
        wk::ModalScript refusal;
        refusal.ChooseMenuItem(TMainForm::Createimage1);
        refusal.AcceptFile(dir / "refused.img");
        refusal.Inspect([] {});
        ASSERT_TRUE(ChooseAndRun(form, refusal, w));
        ASSERT_EQ(refusal.Boxes().size(), 1u);
        EXPECT_EQ(refusal.Boxes()[0].title, "Warning");
        EXPECT_THAT(refusal.Boxes()[0].text, StartsWith("Create an Image did not start."));
        EXPECT_THAT(refusal.Boxes()[0].text, HasSubstr("neither SHA-256"));
        for (const char* made : {"refused.img", "refused.img.map", "refused.img.partial"})
            EXPECT_EQ(GetFileAttributesA((dir / made).c_str()), INVALID_FILE_ATTRIBUTES) << made;
    }
    SetChecked(form, "CheckBox2", false);
    SetChecked(form, "CheckBox3", false);

    wk::ModalScript script;
    script.ChooseMenuItem(TMainForm::Createimage1);
    script.AcceptFile(image);
    script.Then([](HWND box) { PostClick(box, TMainForm::DetailsButton); });
    std::vector<std::string> listed;
    std::vector<COLORREF> cells;
    script.Then([&](HWND details) {
        HWND list = TMainForm::DialogItem(details, "BadRanges");
        for (int i = 0; i < SendMessageA(list, LB_GETCOUNT, 0, 0); ++i) {
            char item[128] = {};
            if (SendMessageA(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0) < LRESULT{sizeof item})
                SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
            listed.push_back(item);
        }
        cells = DrawnCells(TMainForm::DialogItem(details, "MapView"));
        PostClick(details, TMainForm::SaveMapButton);
    });
    script.AcceptFile(dir / "saved");
    script.Then([](HWND details) { PostClick(details, IDCANCEL); });
    ASSERT_TRUE(ChooseAndRun(form, script, w));

    // The box, the details, and the details again once the file dialog has gone.
    ASSERT_EQ(script.Boxes().size(), 3u);
    EXPECT_EQ(script.Boxes()[2].text, script.Boxes()[1].text);
    EXPECT_EQ(script.Boxes()[0].title, "Warning");
    EXPECT_THAT(script.Boxes()[0].buttons, ElementsAre(IDOK, TMainForm::DetailsButton));
    EXPECT_THAT(script.Boxes()[1].text, StartsWith(w + " (" + sw::SizeText(size) + "), each cell "));
    EXPECT_THAT(script.Boxes()[1].buttons, ElementsAre(TMainForm::SaveMapButton, IDCANCEL));
    ASSERT_EQ(script.Dialogs().size(), 2u);
    EXPECT_EQ(script.Dialogs()[1].title, "Save the map to");
    EXPECT_EQ(script.Dialogs()[1].filter, "Maps");

    EXPECT_THAT(listed, ElementsAre("bytes " + std::to_string(badAt) + " to " + std::to_string(badAt + badLen - 1) +
                                    " (" + std::to_string(badLen) + " bytes)"));
    // Each cell stands for an equal stretch of the volume: red where it holds a bad byte.
    constexpr int n = TMainForm::kMapColumns * TMainForm::kMapRows;
    ASSERT_EQ(cells.size(), static_cast<size_t>(n));
    int red = 0;
    for (int i = 0; i < n; ++i) {
        const bool bad = i * size / n < badAt + badLen && (i + 1) * size / n > badAt;
        red += bad ? 1 : 0;
        EXPECT_EQ(cells[static_cast<size_t>(i)], bad ? RGB(192, 0, 0) : RGB(0, 128, 0)) << "cell " << i;
    }
    EXPECT_GE(red, 1);

    // The map kept beside the image and the one saved hold the same areas, the bad range
    // among them.
    ASSERT_NE(GetFileAttributesA((image + ".map").c_str()), INVALID_FILE_ATTRIBUTES) << "no map beside the image";
    const std::vector<std::string> kept = AreaLines(image + ".map");
    EXPECT_EQ(AreaLines(dir / "saved.map"), kept);
    char badLine[64];
    std::snprintf(badLine, sizeof badLine, "0x%08llX  0x%08llX  -", static_cast<unsigned long long>(badAt),
                  static_cast<unsigned long long>(badLen));
    EXPECT_THAT(kept, ::testing::Contains(std::string(badLine)));
}

// A restore onto the disk Windows runs from is refused until the drive's name is typed:
// a wrong name leaves OK disabled and starts nothing; the right one leads to the usual
// question, answered No here, so nothing is written.
TEST_F(Win32Window, RestoreOntoTheSystemDiskWaitsForItsNameTyped) {
    SW_REQUIRE_ENV("SW_TEST_SYSTEM");
    const std::string system = Root("SW_TEST_SYSTEM");
    char windows[MAX_PATH] = {};
    ASSERT_GT(GetSystemWindowsDirectoryA(windows, sizeof windows), 0u);
    ASSERT_EQ(std::string(windows, 2), Letter("SW_TEST_SYSTEM")) << "Windows runs from another drive";
    TMainForm form;
    form.Show();
    // The image lies outside the system's drive, which would otherwise hold it.
    const std::string image = wk::HostPath("/tmp/sw-system-" + std::to_string(GetCurrentProcessId()) + ".img");
    swt::WriteNewFile(image, std::vector<uint8_t>(64 << 10, 0x5A));
    struct Remove {
        std::string path;
        ~Remove() { DeleteFileA(path.c_str()); }
    } remove{image};

    const struct {
        const char* typed;
        bool accepted;
    } table[] = {{"D:\\", false}, {"c", false}, {system.c_str(), true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.typed);
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Writeimage1);
        script.AcceptFile(image);
        bool okEnabled = true;
        script.Then([&](HWND confirm) {
            SetWindowTextA(TMainForm::DialogItem(confirm, "SystemConfirmEdit"), row.typed);
            okEnabled = IsWindowEnabled(GetDlgItem(confirm, IDOK));
            // OK is pressed all the same: a wrong name must not get through.
            PostClick(confirm, IDOK);
            if (!row.accepted) PostClick(confirm, IDCANCEL);
        });
        if (row.accepted) script.Press(IDNO);
        ASSERT_TRUE(ChooseAndRun(form, script, system));
        EXPECT_EQ(okEnabled, row.accepted);
        ASSERT_EQ(script.Boxes().size(), row.accepted ? 2u : 1u);
        const wk::SeenBox& ask = script.Boxes()[0];
        EXPECT_EQ(ask.title, "Warning");
        EXPECT_THAT(ask.text, HasSubstr("holds the running system"));
        EXPECT_THAT(ask.text, ::testing::EndsWith("type its name, " + system + ":"));
        EXPECT_EQ(ask.defaultButton, IDCANCEL);
        if (row.accepted) {
            EXPECT_EQ(script.Boxes()[1].title, "Confirm");
            EXPECT_THAT(script.Boxes()[1].text, StartsWith("Restore the image " + image));
        }
        EXPECT_EQ(form.RunningPage(), 0);
        EXPECT_EQ(wk::Text(form, "Label26"), "0") << "the restore page was filled";
    }
}

// Closing while a create runs asks first; "No" keeps the window and the job, "Yes" stops
// the job at a block boundary and leaves a closed image under its temporary name.
TEST_F(Win32Window, ClosingWhileRunningAsksThenStopsCleanly) {
    SW_REQUIRE_ENV("SW_TEST_BIG");
    const std::string v = Root("SW_TEST_BIG");
    const int64_t size = swt::EnvInt("SW_TEST_BIG_SIZE");
    swt::ScratchDir dir;
    const std::string image = dir / "partial.img";
    TMainForm form;
    form.Show();
    {
        wk::ModalScript script;
        script.ChooseMenuItem(TMainForm::Createimage1);
        script.AcceptFile(image);
        ASSERT_TRUE(wk::RightClickDrive(form, v));
        ASSERT_TRUE(wk::WaitUntil([&] { return script.Done() && form.RunningPage() == 1; }, 20000));
    }
    ASSERT_TRUE(wk::WaitUntil([&] { return Number(form, "Label11") > 0; }));
    SendMessageA(Find(form, "SpeedButton2"), BM_CLICK, 0, 0);  // paused: stopping must release it
    {
        wk::ModalScript script;
        script.Press(IDNO);
        SendMessageA(Find(form, "Button1"), BM_CLICK, 0, 0);  // "Exit"
        ASSERT_EQ(script.Boxes().size(), 1u);
        const wk::SeenBox& ask = script.Boxes()[0];
        EXPECT_THAT(ask.text, HasSubstr("Create an Image is still running. Stop it and exit?"));
        EXPECT_THAT(ask.text, HasSubstr(image + ".partial"));
        EXPECT_EQ(ask.defaultButton, IDNO);
        EXPECT_FALSE(form.Closed());
        EXPECT_TRUE(IsWindowVisible(form.Handle()));
        EXPECT_EQ(form.RunningPage(), 1);
    }
    {
        wk::ModalScript script;
        script.Press(IDYES);
        SendMessageA(form.Handle(), WM_CLOSE, 0, 0);  // the close box
        ASSERT_EQ(script.Boxes().size(), 1u);
        EXPECT_TRUE(form.Closed());
        EXPECT_FALSE(IsWindowVisible(form.Handle()));
    }
    EXPECT_EQ(wk::Text(form, "Label2"), "Stopping...");
    EXPECT_EQ(form.RunningPage(), 0);
    EXPECT_FALSE(vs::PathExists(image));
    const int64_t kept = sw::ImageFileSize(image + ".partial");
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, size);
    // No completion box follows the close.
    wk::Pump(150);
    EXPECT_FALSE(wk::AnyDialogOpen());
    DeleteFileA((image + ".partial").c_str());
}

// A job that ends while the "stop it and exit?" question is open takes the question away:
// its completion box follows on its own, never stacked on the stale question, and the
// window stays.
TEST_F(Win32Window, AQuestionAboutAJobThatEndedGoesAway) {
    SW_REQUIRE_ENV("SW_TEST_DRIVE");
    TMainForm form;
    form.Show();
    ListView_SetItemState(Find(form, "ListView1"), wk::ItemOf(form, Root("SW_TEST_DRIVE")), LVIS_SELECTED,
                          LVIS_SELECTED);
    form.Analyzedrive1Click();
    ASSERT_EQ(form.RunningPage(), 3);
    SendMessageA(Find(form, "SpeedButton2"), BM_CLICK, 0, 0);
    wk::ModalScript script;
    HWND question = nullptr;
    bool questionOpenAtCompletion = true;
    // The question is left open; the job is released and runs to its end meanwhile.
    script.Then([&](HWND box) {
        question = box;
        SendMessageA(Find(form, "SpeedButton2"), BM_CLICK, 0, 0);
    });
    script.Inspect([&] { questionOpenAtCompletion = IsWindow(question) && IsWindowVisible(question); });
    SendMessageA(form.Handle(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(wk::WaitUntil([&] { return script.Done() && form.RunningPage() == 0 && !wk::AnyDialogOpen(); }, 60000));
    ASSERT_EQ(script.Boxes().size(), 2u);
    EXPECT_THAT(script.Boxes()[0].text, HasSubstr("Stop it and exit?"));
    EXPECT_EQ(script.Boxes()[1].text, "Completed successfully!");
    EXPECT_FALSE(questionOpenAtCompletion);
    EXPECT_FALSE(form.Closed());
    EXPECT_TRUE(IsWindowVisible(form.Handle()));
    EXPECT_TRUE(wk::OnDrivePage(form));
}

// ---------------------------------------------------------------------------------------
// About and the program's resources

// About and the two links: where nothing can show the documentation (no program for it,
// as under Wine), the About box says what Sectorwise is and where its README lies.
TEST_F(Win32Window, AboutShowsABoxWhereNoDocumentOpens) {
    TMainForm form;
    form.Show();
    for (const char* control : {"Button2", "Label17", "Label18"}) {
        SCOPED_TRACE(control);
        wk::ModalScript script;
        script.Inspect([] {});
        if (std::strcmp(control, "Button2") == 0)
            SendMessageA(Find(form, "Button2"), BM_CLICK, 0, 0);
        else if (std::strcmp(control, "Label17") == 0)
            form.Label17Click();
        else
            form.Label18Click();
        EXPECT_TRUE(script.Done());
        ASSERT_EQ(script.Boxes().size(), 1u);
        const wk::SeenBox& box = script.Boxes()[0];
        EXPECT_EQ(box.title, "About Sectorwise");
        EXPECT_EQ(box.icon, wk::Icon::Other) << "the program's own icon";
        EXPECT_THAT(box.text, HasSubstr("Sectorwise 1.0"));
        EXPECT_THAT(box.text, HasSubstr("Licence: MIT"));
        EXPECT_THAT(box.text, HasSubstr("README.md"));
    }
}

namespace {

// The UTF-16 text of an ASCII string, as version resources hold it.
std::string Wide(const std::string& s) {
    std::string w;
    for (char c : s) {
        w += c;
        w += '\0';
    }
    return w;
}

// A string's value in a version resource: the UTF-16 key, its terminator, the padding to
// the next 32-bit boundary, then the value up to its terminator.
std::string VersionString(const std::string& resource, const std::string& key) {
    const std::string wideKey = Wide(key) + std::string(2, '\0');
    size_t at = resource.find(wideKey);
    if (at == std::string::npos) return "(no " + key + ")";
    at += wideKey.size();
    at = (at + 3) & ~size_t{3};
    std::string value;
    for (; at + 1 < resource.size() && (resource[at] || resource[at + 1]); at += 2) value += resource[at];
    return value;
}

}  // namespace

// sectorwise.exe carries its manifest (administrator rights, DPI awareness, common
// controls 6), its version information and its icon at the sizes screens ask for; the
// command line asks for no rights and runs as it is invoked.
TEST_F(Win32Window, ProgramCarriesItsManifestVersionAndIcon) {
    const std::string exe = wk::HostPath(SW_WINDOW_EXE);
    HMODULE module = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << exe << ": " << GetLastError();
    auto resource = [&](LPCSTR type, LPCSTR name) {
        HRSRC r = FindResourceA(module, name, type);
        if (!r) return std::string();
        const auto* p = static_cast<const char*>(LockResource(LoadResource(module, r)));
        return std::string(p, SizeofResource(module, r));
    };
    const std::string manifest = resource(MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(1));
    EXPECT_THAT(manifest, HasSubstr("level=\"requireAdministrator\""));
    EXPECT_THAT(manifest, HasSubstr(">true/pm</dpiAware>"));
    EXPECT_THAT(manifest, HasSubstr("PerMonitorV2"));
    EXPECT_THAT(manifest, HasSubstr("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));

    const std::string version = resource(MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1));
    EXPECT_EQ(VersionString(version, "ProductName"), "Sectorwise");
    EXPECT_EQ(VersionString(version, "ProductVersion"), "1.0");
    EXPECT_EQ(VersionString(version, "FileDescription"), "Sectorwise 1.0");
    const size_t fixed = version.find("\xBD\x04\xEF\xFE");  // VS_FIXEDFILEINFO's signature
    ASSERT_NE(fixed, std::string::npos);
    uint32_t fileVersionMs = 0;
    std::memcpy(&fileVersionMs, version.data() + fixed + 8, 4);
    EXPECT_EQ(fileVersionMs, 0x00010000u) << "file version 1.0";

    for (const int size : {16, 24, 32, 48}) {
        HICON icon = static_cast<HICON>(LoadImageA(module, MAKEINTRESOURCEA(IDI_PROGRAM), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        GetObjectA(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, size);
        EXPECT_EQ(bm.bmBitsPixel, 32) << "an icon with its alpha channel";
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
    FreeLibrary(module);

    const std::string cli = wk::HostPath(SW_CLI_EXE);
    HMODULE cliModule = LoadLibraryExA(cli.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(cliModule, nullptr) << cli << ": " << GetLastError();
    if (HRSRC r = FindResourceA(cliModule, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24))) {
        const auto* p = static_cast<const char*>(LockResource(LoadResource(cliModule, r)));
        EXPECT_THAT(std::string(p, SizeofResource(cliModule, r)), Not(HasSubstr("requireAdministrator")));
    }
    FreeLibrary(cliModule);
}
