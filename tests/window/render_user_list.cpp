// Renders the drive list as a desktop user sees it, for the documentation: run as root,
// it attaches a few loop devices (a labelled file system, a disk with two partitions),
// starts a private system bus with udevd, udisksd and polkitd, and runs itself again as
// an unprivileged user, who draws the window with a drive's tooltip showing. The
// details come from udisks2, as on a desktop. Usage: sw_render_user_list OUT.png
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QToolTip>

#include <cstdio>
#include <filesystem>

#include "Desktop.h"
#include "Fixtures.h"
#include "WindowKit.h"

namespace {

// The user's part: the window, the tooltip of the item for root, into out.
int Draw(const QString& out, const QString& root) {
    TMainForm form;
    form.show();
    auto* list = wk::Find<QListWidget>(&form, "ListView1");
    // The system disk's tooltip where there is one (it stands below the list, over no
    // other caption), otherwise the given drive's.
    QListWidgetItem* item = wk::DriveItem(list, root);
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toInt() == 5) item = list->item(i);
    if (!item) {
        std::fprintf(stderr, "%s is not in the drive list\n", qPrintable(root));
        return 1;
    }
    form.activateWindow();
    QApplication::setActiveWindow(&form);
    list->setCurrentItem(item);
    list->setFocus();
    // The item's tooltip, drawn as the platform's tooltip would stand beside the pointer
    // (an offscreen screen shows no tooltip windows of its own).
    QLabel tip(item->toolTip());
    tip.setPalette(QToolTip::palette());
    tip.setAutoFillBackground(true);
    tip.setFont(QToolTip::font());
    tip.setMargin(4);
    tip.adjustSize();
    const QPoint tipAt = list->viewport()->mapTo(&form, list->visualItemRect(item).center()) + QPoint(16, 18);

    const QRect formArea = form.frameGeometry().united(form.geometry());
    QRect area = formArea.united(QRect(form.geometry().topLeft() + tipAt, tip.size()));
    area.adjust(-8, -8, 8, 8);
    QImage img(area.size(), QImage::Format_ARGB32);
    img.fill(QColor(58, 110, 165));
    QPainter p(&img);
    p.drawPixmap(form.geometry().topLeft() - area.topLeft(), form.grab());
    const QPoint at = form.geometry().topLeft() + tipAt - area.topLeft();
    p.drawPixmap(at, tip.grab());
    p.setPen(QColor(40, 40, 40));
    p.drawRect(QRect(at, tip.size()).adjusted(-1, -1, 0, 0));
    p.end();
    if (!img.save(out)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && std::string(argv[1]) == "--draw") {
        QApplication app(argc, argv);
        return Draw(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: sw_render_user_list OUT.png\n");
        return 2;
    }
    const std::string out = std::filesystem::absolute(argv[1]).string();
    for (const std::string& why : {swt::LoopUnavailableReason(), swt::DesktopServicesUnavailableReason()}) {
        if (why.empty()) continue;
        std::fprintf(stderr, "render-user-list: %s\n", why.c_str());
        return 2;
    }
    try {
        swt::TempDir tmp;
        chmod(tmp.path().c_str(), 0755);
        const std::string photos = tmp / "holiday-photos.img";
        swt::MakeSparseFile(photos, 64ll << 20);
        std::string log;
        if (swt::Run("mkfs.vfat -n PHOTOS " + photos + " || mkfs.ext4 -q -F -L PHOTOS " + photos, &log) != 0) {
            std::fprintf(stderr, "%s", log.c_str());
            return 1;
        }
        swt::LoopDevice stick(photos);
        swt::MakeSparseFile(tmp / "backup-disk.img", 256ll << 20);
        swt::PartitionedLoop disk(tmp / "backup-disk.img", "label: gpt\nsize=96MiB\nsize=128MiB\n");
        swt::Run("mkfs.ext4 -q -F -L BACKUP " + disk.partition(1) + " && mkswap -q -L spare " + disk.partition(2));

        swt::DesktopServices services(swt::DesktopServices::Rule::Allow);
        for (const std::string& d : {stick.path(), disk.path(), disk.partition(1), disk.partition(2)})
            services.Announce(d);
        // udisks2 takes in udevd's last findings on its own time.
        swt::Run("udevadm settle; sleep 1");
        const std::string drawn = tmp / "drawn";
        std::filesystem::create_directory(drawn);
        chmod(drawn.c_str(), 0777);
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        const int rc = swt::RunAsUser("QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=" + drawn + " " + self + " --draw " +
                                          drawn + "/list.png " + disk.partition(1),
                                      services.bus(), &log);
        if (rc != 0) {
            std::fprintf(stderr, "drawing as %s failed: %s\n", swt::kTestUser, log.c_str());
            return 1;
        }
        std::filesystem::copy_file(drawn + "/list.png", out, std::filesystem::copy_options::overwrite_existing);
        std::printf("wrote %s\n", out.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render-user-list: %s\n", e.what());
        return 1;
    }
    return 0;
}
