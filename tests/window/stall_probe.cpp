// Measures how long the window's event loop can be kept from running while a job reports
// at full speed: a scan of a large RAM-backed loop device is started through the window
// and a 1 ms timer records the longest gap between its ticks, from the start until the
// completion box. Usage: sw_stall_probe [size MiB, default 1024] [backing dir, /dev/shm]
// Exits 1 when the longest stall reaches 50 ms.
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "Fixtures.h"
#include "WindowKit.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::string base = argc > 2 ? argv[2] : "/dev/shm";
    if (const std::string why = swt::LoopUnavailableReason(); !why.empty()) {
        std::fprintf(stderr, "stall probe needs loop devices: %s\n", why.c_str());
        return 2;
    }
    swt::TempDir tmp(base);
    const std::string disk = tmp / "disk";
    swt::MakeSparseFile(disk, mib << 20);
    swt::LoopDevice loop(disk);

    TMainForm form;
    form.show();
    if (!wk::RightClickDrive(&form, QString::fromStdString(loop.path()))) {
        std::fprintf(stderr, "%s is not in the drive list\n", loop.path().c_str());
        return 2;
    }
    wk::CloseMenu(&form);

    QElapsedTimer clock;
    clock.start();
    bool measuring = false;
    qint64 last = 0, maxGap = 0, ticks = 0, startNs = 0, endNs = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (!measuring) return;
        maxGap = std::max(maxGap, now - last);
        last = now;
        ++ticks;
        if (form.RunningPage() == 0) {
            measuring = false;
            endNs = now;
        }
    });
    tick.start();

    wk::ModalScript script;
    QString boxText;
    script.Inspect([&](QMessageBox* b) {
        if (measuring) {
            measuring = false;
            endNs = clock.nsecsElapsed();
        }
        boxText = b->text();
    });
    QTimer::singleShot(50, [&] {
        startNs = last = clock.nsecsElapsed();
        measuring = true;
        form.Analyzedrive1Click();
    });
    if (!wk::WaitUntil([&] { return script.Done() && form.RunningPage() == 0 && !measuring && endNs; }, 600000)) {
        std::fprintf(stderr, "the scan did not finish\n");
        return 2;
    }
    const double secs = double(endNs - startNs) / 1e9;
    std::printf("scan of %lld MiB through the window: %.2f s (%.0f MiB/s), %lld timer ticks\n",
                static_cast<long long>(mib), secs, double(mib) / secs, static_cast<long long>(ticks));
    std::printf("final page: Sectors %s, Bad sectors %s, %s; box: %s\n", qPrintable(wk::Text(&form, "Label37")),
                qPrintable(wk::Text(&form, "Label38")), qPrintable(wk::Text(&form, "Label40")),
                qPrintable(boxText));
    std::printf("longest event-loop stall: %.2f ms\n", double(maxGap) / 1e6);
    return maxGap < 50'000'000 ? 0 : 1;
}
