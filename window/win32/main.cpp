// Program start on Windows: the common controls, the one window, the message loop. The
// dialog keys (Tab, the arrows) move between the window's controls.
#include "UMain.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int show) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_PROGRESS_CLASS |
                                             ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    TMainForm form;
    form.Show(show);
    MSG msg;
    while (!form.Closed() && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageA(form.Handle(), &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
