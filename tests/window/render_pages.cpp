// Renders the window's pages to PNG files for the documentation, from real runs on loop
// devices: the drive list with its menu open, a create paused mid-run, a scan of a disk
// with bad sectors at its end, and the Options page. Usage: sw_render_pages OUTDIR
#include <QDir>
#include <QPainter>
#include <QProgressBar>
#include <QTabWidget>
#include <QToolButton>

#include <cstdio>

#include "Fixtures.h"
#include "WindowKit.h"

namespace {

// The form and any other visible top-level widgets (menu, message box) painted where
// they stand, on a plain background.
QImage Composite(QWidget* form, const std::vector<QWidget*>& extras) {
    QRect area = form->frameGeometry().united(form->geometry());
    // A message box stands below the window, so that the page it ends stays readable.
    auto placeOf = [form](QWidget* w) {
        if (!qobject_cast<QMessageBox*>(w)) return w->geometry();
        return QRect(QPoint(form->geometry().center().x() - w->width() / 2, form->geometry().bottom() + 12),
                     w->size());
    };
    for (QWidget* w : extras) area = area.united(placeOf(w));
    area.adjust(-8, -8, 8, 8);
    QImage img(area.size(), QImage::Format_ARGB32);
    img.fill(QColor(58, 110, 165));
    QPainter p(&img);
    p.drawPixmap(form->geometry().topLeft() - area.topLeft(), form->grab());
    for (QWidget* w : extras) {
        p.setPen(QColor(40, 40, 40));
        const QPoint at = placeOf(w).topLeft() - area.topLeft();
        p.drawPixmap(at, w->grab());
        p.drawRect(QRect(at, w->size()).adjusted(-1, -1, 0, 0));
    }
    return img;
}

bool Save(const QImage& img, const QString& path) {
    const bool ok = img.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sectorwise"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(out);
    if (const std::string why = swt::LoopUnavailableReason(); !why.empty()) {
        std::fprintf(stderr, "render-pages needs loop devices: %s\n", why.c_str());
        return 2;
    }
    bool ok = true;

    swt::TempDir tmp;
    const std::string disk = tmp / "disk";
    swt::MakeSparseFile(disk, 512ll << 20);
    swt::WritePattern(disk, 7, 0, 1 << 20);
    swt::LoopDevice loop(disk);
    const QString root = QString::fromStdString(loop.path());

    TMainForm form;
    form.show();
    auto* list = wk::Find<QListWidget>(&form, "ListView1");
    auto* pages = wk::Find<QTabWidget>(&form, "PageControl1");
    auto* menu = wk::Find<QMenu>(&form, "PopupMenu1");

    // 1. The drive list with the menu opened on the loop device.
    if (!wk::RightClickDrive(&form, root)) {
        std::fprintf(stderr, "%s is not in the drive list\n", qPrintable(root));
        return 1;
    }
    wk::WaitUntil([&] { return menu->isVisible(); }, 2000);
    QApplication::processEvents();
    ok &= Save(Composite(&form, {menu}), out + QStringLiteral("/window-drives.png"));
    menu->hide();

    // 2. A create, paused as soon as its first progress shows.
    {
        wk::ModalScript script;
        script.AcceptFile(QString::fromStdString(tmp / "disk-copy.img"));
        form.findChild<QAction*>(QStringLiteral("Createimage1"))->trigger();
        auto* bar = wk::Find<QProgressBar>(&form, "ProgressBar1");
        wk::WaitUntil([&] { return bar->value() * 5 >= bar->maximum() * 2; }, 20000);
        wk::Find<QToolButton>(&form, "SpeedButton2")->click();
        wk::WaitUntil([] { return false; }, 300);
        ok &= Save(Composite(&form, {}), out + QStringLiteral("/window-create.png"));
        wk::Find<QToolButton>(&form, "SpeedButton2")->click();
        script.Press(QMessageBox::Ok);
        wk::WaitUntil([&] { return form.RunningPage() == 0 && script.Done(); }, 60000);
        wk::WaitUntil([] { return false; }, 100);
    }

    // 3. A scan of a disk whose last megabyte holds two unreadable stretches: the page
    //    with its final counts and the warning it ends with.
    if (swt::FuseUnavailableReason().empty()) {
        const std::string data = tmp / "faulty";
        swt::MakeSparseFile(data, 16 << 20);
        swt::FaultDisk fault(data, {{(15 << 20) + 4096, 1024, swt::FaultRange::ReadAlways, 0},
                                    {(15 << 20) + 512 * 1024, 20480, swt::FaultRange::ReadAlways, 0}});
        swt::LoopDevice faultLoop(fault.file());
        fault.Arm();
        wk::Find<QAction>(&form, "Refresh1")->trigger();
        wk::RightClickDrive(&form, QString::fromStdString(faultLoop.path()));
        menu->hide();
        wk::ModalScript script;
        bool shot = false;
        script.Then([&](QWidget* box) {
            ok &= Save(Composite(&form, {box}), out + QStringLiteral("/window-scan.png"));
            shot = true;
            if (auto* b = qobject_cast<QMessageBox*>(box)) b->button(QMessageBox::Ok)->click();
        });
        wk::Find<QAction>(&form, "Analyzedrive1")->trigger();
        wk::WaitUntil([&] { return shot && form.RunningPage() == 0; }, 120000);
        ok &= shot;
    } else {
        std::fprintf(stderr, "skipping the scan picture: needs FUSE: %s\n", swt::FuseUnavailableReason().c_str());
    }

    // The artwork, enlarged: the six list images and the program icon.
    {
        constexpr int kImages = 6;
        QImage img(kImages * 72 + 136, 136, QImage::Format_ARGB32);
        img.fill(QColor(212, 208, 200));
        QPainter p(&img);
        for (int i = 0; i < kImages; ++i) {
            p.drawPixmap(QRect(8 + 72 * i, 36, 64, 64), DriveImage(i));
            p.drawPixmap(QRect(32 + 72 * i, 108, 16, 16), DriveImage(i));
        }
        p.drawPixmap(kImages * 72 + 4, 4, ProgramIcon().pixmap(128, 128));
        p.end();
        ok &= Save(img, out + QStringLiteral("/window-icons.png"));
    }

    // 4. Options.
    pages->setCurrentIndex(4);
    QApplication::processEvents();
    ok &= Save(Composite(&form, {}), out + QStringLiteral("/window-options.png"));
    pages->setCurrentIndex(0);
    list->clearSelection();
    return ok ? 0 : 1;
}
