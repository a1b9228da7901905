// The window as a user meets it: the start state, the drive list and its menu, the start
// handlers' guards and warnings, whole runs on loop devices ending in their completion
// box, pause and resume, the progress texts, bad sectors and closing while a job runs.
#include <QCheckBox>
#include <QFontDatabase>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>


#include <QDialogButtonBox>

#include <memory>

#include "Desktop.h"
#include "Fixtures.h"
#include "FlowCases.h"
#include "WindowKit.h"

using wk::Find;
using wk::Text;

// Must stand directly in a test slot's body: QSKIP ends the function it is expanded in, so inside
// a helper it would leave the helper and let the test run on. The do/while makes the macro a
// single statement.
#define REQUIRE_LOOP()                                                                  \
    do {                                                                                \
        const std::string why_ = swt::LoopUnavailableReason();                          \
        if (!why_.empty()) QSKIP(qPrintable(QStringLiteral("needs loop devices: ") +    \
                                            QString::fromStdString(why_)));             \
    } while (0)
// Checks loop devices first, because the tests that need FUSE also attach a loop device to the
// faulty disk's file. Either reason skips the test, and the skip message says which one it was.
#define REQUIRE_FUSE()                                                                  \
    do {                                                                                \
        REQUIRE_LOOP();                                                                 \
        const std::string whyf_ = swt::FuseUnavailableReason();                         \
        if (!whyf_.empty()) QSKIP(qPrintable(QStringLiteral("needs FUSE: ") +           \
                                             QString::fromStdString(whyf_)));           \
    } while (0)

namespace {

// Returns tab indices in ascending order, so that callers can compare the result with a literal
// list such as {0, 4}.
QList<int> VisibleTabs(QWidget* form) {
    auto* pages = Find<QTabWidget>(form, "PageControl1");
    QList<int> v;
    for (int i = 0; i < pages->count(); ++i)
        if (pages->isTabVisible(i)) v << i;
    return v;
}

// The idle state of the window: tabs 0 and 4 offered, tab 0 in front, the pause button hidden.
// isVisible() is also false for a button in a window that was never shown, so the last condition
// proves something only after form.show().
bool OnDrivePage(QWidget* form) {
    return VisibleTabs(form) == QList<int>{0, 4} && Find<QTabWidget>(form, "PageControl1")->currentIndex() == 0 &&
           !Find<QToolButton>(form, "SpeedButton2")->isVisible();
}

// Gives null for an unknown name. Callers use the result unchecked, so the names must match the
// form's object names exactly.
QAction* Action(QWidget* form, const char* name) { return form->findChild<QAction*>(QString::fromLatin1(name)); }

// The tests expect 1 when idle or running and 0 while paused. A missing property would also read
// as 0, so a 0 alone does not prove that the property exists.
int Tag(QWidget* form) { return Find<QToolButton>(form, "SpeedButton2")->property("tag").toInt(); }

// Runs a menu action (its handler is queued, as from the real menu) and waits until the
// operation has come and gone and every scripted box was answered.
bool RunToEnd(TMainForm& form, wk::ModalScript& script, const char* action, int ms = 60000) {
    // RunningPage() is still 0 between this call and the start of the queued handler, so the page
    // alone cannot tell a finished job from one not yet begun. The script therefore needs a step
    // for the completion box, which keeps Done() false until the job has ended.
    Action(&form, action)->trigger();
    // The first wait covers the job and its boxes. The second gives the last answered box up to
    // two seconds to leave the modal stack, so that the next step of a test does not start
    // underneath it. A timeout in either gives false.
    return wk::WaitUntil([&] { return script.Done() && form.RunningPage() == 0; }, ms) &&
           wk::WaitUntil([] { return QApplication::activeModalWidget() == nullptr; }, 2000);
}

// Reads through the device and not from its backing file, so a comparison covers what a user of
// the drive would get. It starts at offset 0 and takes len bytes.
std::vector<uint8_t> DeviceBytes(const std::string& dev, size_t len) { return swt::ReadDevice(dev, 0, len); }

// The digest a checksum tool prints for a file.
QString Tool(const char* tool, const std::string& file) {
    // Stays empty when the tool is missing, since its error output is discarded and its exit
    // status ignored. The digest is then an empty string, and the comparison it feeds fails
    // instead of being skipped. The file name goes to the shell unquoted, so it must hold no
    // spaces.
    std::string out;
    swt::Run(std::string(tool) + " " + file + " 2>/dev/null", &out);
    // Checksum tools print the digest, blanks, then the file name, so the text before the first
    // space is the digest. Without a space find() gives npos and the whole output is returned.
    return QString::fromStdString(out.substr(0, out.find(' ')));
}

// A loop device over a sparse file in RAM: fast enough to keep a job reporting at full
// rate, large enough that a test can pause it mid-pass.
struct BigRamDisk {
    // The order of the members matters: file is built from dir, and destruction runs backwards, so
    // the loop device goes before the directory that holds its backing file.
    swt::TempDir dir{"/dev/shm"};
    std::string file = dir / "big";
    std::unique_ptr<swt::LoopDevice> loop;
    explicit BigRamDisk(int64_t bytes) {
        // The backing file has to exist before it can be attached. That is why the device is held
        // by pointer and made in the constructor's body instead of in the member list.
        swt::MakeSparseFile(file, bytes);
        loop = std::make_unique<swt::LoopDevice>(file);
    }
    QString root() const { return QString::fromStdString(loop->path()); }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared. The tests build their own
// windows, files and devices and share just the application's look, so one can be run or changed
// without the others. A new test is a new private slot; Q_OBJECT lets Qt find it.
class WindowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot once before the first test, so the look is in place before any
    // window is built and measured.
    void initTestCase() { SetupApplicationLook(); }

    void startState() {
        TMainForm form;
        form.show();
        QCOMPARE(form.windowTitle(), QStringLiteral("Sectorwise 1.0"));
        QCOMPARE(form.size(), QSize(368, 334));
        // Equal minimum and maximum sizes mean that the user cannot resize the window, which lets
        // the tests below rely on fixed positions.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QVERIFY(OnDrivePage(&form));
        // Even with its button hidden, the tag starts at 1, the value for "not paused", so that
        // the first click in a run pauses.
        QCOMPARE(Tag(&form), 1);
        auto* pages = Find<QTabWidget>(&form, "PageControl1");
        const QStringList captions{QStringLiteral("Right-click the Drive to display the Menu"),
                                   QStringLiteral("Create an Image"), QStringLiteral("Restore from an Image"),
                                   QStringLiteral("Drive Scan"), QStringLiteral("Options")};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(pages->tabText(i), captions[i]);
            // Object names count from 1 and tab indices from 0: RunningPage() gives 3 during a
            // scan, and that page is TabSheet4.
            QCOMPARE(pages->widget(i)->objectName(), QStringLiteral("TabSheet%1").arg(i + 1));
        }
        // Options defaults and ranges.
        QVERIFY(Find<QCheckBox>(&form, "CheckBox1")->isChecked());
        QVERIFY(!Find<QCheckBox>(&form, "CheckBox2")->isChecked());  // SHA-256
        QVERIFY(Find<QCheckBox>(&form, "CheckBox3")->isChecked());   // verify after writing
        QVERIFY(Find<QCheckBox>(&form, "CheckBox4")->isChecked());   // sparse images
        QVERIFY(!Find<QCheckBox>(&form, "UsedSpace")->isChecked());  // every byte unless asked
        QVERIFY(Find<QCheckBox>(&form, "UsedSpace")->isEnabled());
        auto* retries = Find<QSpinBox>(&form, "SpinEdit1");
        QCOMPARE(retries->value(), 10);
        QCOMPARE(retries->minimum(), 1);
        QCOMPARE(retries->maximum(), 1000);
        auto* blocks = Find<QSpinBox>(&form, "SpinEdit2");
        QCOMPARE(blocks->value(), 10);
        QCOMPARE(blocks->maximum(), 16);
        // isHidden() asks whether the box itself was hidden. isVisible() would be false here in
        // any case, because Options is not the page in front. The hidden value still counts: 10
        // blocks of 1024 bytes give the 10240-byte blocks that the runs below expect.
        QVERIFY(blocks->isHidden());
        QVERIFY(Find<QLineEdit>(&form, "Edit1")->isReadOnly());
        // The operation pages before any run.
        for (const char* l : {"Label2", "Label15", "Label40"}) QCOMPARE(Text(&form, l), QStringLiteral("Progress: %%"));
        // These are the figure labels of the three operation pages. The refused restore further
        // down expects its page to return to this same starting text.
        for (const char* l : {"Label9", "Label10", "Label11", "Label12", "Label13", "Label26", "Label27", "Label28",
                              "Label29", "Label35", "Label42", "Label37", "Label38"})
            QCOMPARE(Text(&form, l), QStringLiteral("0"));
        // The bottom panel's buttons where the window's design puts them.
        QCOMPARE(Find<QWidget>(&form, "SpeedButton2")->geometry(), QRect(100, 8, 85, 25));
        // The three buttons are 85 wide with gaps of 5, so each starts 90 to the right of the one
        // before: 100, 190, 280.
        QCOMPARE(Find<QWidget>(&form, "Button2")->geometry(), QRect(190, 8, 85, 25));
        QCOMPARE(Find<QWidget>(&form, "Button1")->geometry(), QRect(280, 8, 85, 25));
        QCOMPARE(Text(&form, "Label19"), QStringLiteral("sectorwise-cli"));

        // Keyboard order: the pages, then Exit, then About; on Options the check box, the
        // retry limit, then the images folder.
        auto order = [&](QWidget* from, int count) {
            QStringList names;
            // The focus chain is a ring, so the walk ends when it is back at its start or has
            // enough names. It passes over widgets that Tab does not reach, unnamed ones and Qt's
            // internal ones, but not hidden ones.
            for (QWidget* w = from->nextInFocusChain(); w != from && names.size() < count; w = w->nextInFocusChain())
                if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty() && !w->objectName().startsWith("qt_"))
                    names << w->objectName();
            return names;
        };
        // 20 is just an upper limit that takes the walk far enough to meet both buttons; the list
        // may also hold other widgets.
        const QStringList afterPages = order(pages, 20);
        // The first condition is needed because indexOf() gives -1 for a missing name, which would
        // otherwise count as standing before Button2.
        QVERIFY2(afterPages.indexOf("Button1") >= 0 && afterPages.indexOf("Button1") < afterPages.indexOf("Button2"),
                 qPrintable(afterPages.join(',')));
        // Asks for exactly two names, so no other named widget that takes Tab may stand between
        // the check box, the retry limit and the folder.
        QCOMPARE(order(Find<QWidget>(&form, "CheckBox1"), 2), (QStringList{"SpinEdit1", "Edit1"}));
    }

    void driveIconsByType() {
        const struct {
            vs::DriveType type;
            int icon;
        } table[] = {{vs::DriveType::RamDisk, 3}, {vs::DriveType::Fixed, 3},   {vs::DriveType::Remote, 0},
                     {vs::DriveType::CdRom, 1},   {vs::DriveType::Removable, 2}, {vs::DriveType::Unknown, 0}};
        // This overload knows nothing but the type, so a RAM disk and a fixed disk share icon 3,
        // and remote and unknown drives share icon 0.
        for (const auto& row : table) QCOMPARE(DriveIconIndex(row.type), row.icon);
        // What the drive is refines its type's icon.
        auto drive = [](vs::DriveType type, const char* connection, bool removable, bool system) {
            vs::DriveInfo d;
            d.type = type;
            d.connection = connection;
            d.removable = removable;
            // A non-empty list of system uses is what makes a drive a system disk for the icon;
            // the connection and the removable flag are independent of it.
            if (system) d.systemUses = {"/"};
            return d;
        };
        // The rows fix which property wins. Use by the running system comes first, even on
        // removable USB. An optical drive keeps its icon 1 although it is removable and on USB.
        // After that a USB or memory card connection, or a removable medium, turns a fixed disk's
        // 3 into 2.
        const struct {
            const char* name;
            vs::DriveInfo drive;
            int icon;
        } refined[] = {
            {"a USB disk the kernel calls fixed", drive(vs::DriveType::Fixed, "usb", false, false), 2},
            {"a memory card", drive(vs::DriveType::Fixed, "mmc", false, false), 2},
            {"a removable medium", drive(vs::DriveType::Fixed, "sata", true, false), 2},
            {"an optical drive on USB", drive(vs::DriveType::CdRom, "usb", true, false), 1},
            {"a loop device", drive(vs::DriveType::RamDisk, "loop", false, false), 3},
            {"a network block device", drive(vs::DriveType::Remote, "network", false, false), 0},
            {"the system disk", drive(vs::DriveType::Fixed, "nvme", false, true), 5},
            {"a system disk on USB", drive(vs::DriveType::Fixed, "usb", true, true), 5},
        };
        for (const auto& row : refined) QVERIFY2(DriveIconIndex(row.drive) == row.icon, row.name);
        // The list shows every drive the system lists, in its order, each with its icon;
        // the caption starts with the root.
        // Other runs on the machine may attach or detach a drive meanwhile: the form is
        // compared with a listing that did not change around its making.
        auto roots = [](const std::vector<vs::DriveInfo>& ds) {
            // Compares the drives by root and order alone; a changed size or label does not count
            // as a change of the list.
            std::vector<std::string> r;
            for (const auto& d : ds) r.push_back(d.root);
            return r;
        };
        std::unique_ptr<TMainForm> made;
        std::vector<vs::DriveInfo> drives;
        // The form reads the drives by itself, so it is made between two listings; when these
        // agree, its own reading should agree too. After 50 tries, about five seconds of waiting,
        // the last form and listing are used as they are, and the checks below decide.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto before = vs::ListDrives();
            made = std::make_unique<TMainForm>();
            drives = vs::ListDrives();
            if (roots(before) == roots(drives)) break;
            QTest::qWait(100);
        }
        TMainForm& form = *made;
        auto* list = Find<QListWidget>(&form, "ListView1");
        // Has to come before the loop: QCOMPARE leaves the test on a mismatch, so drives[i] stays
        // within the vector.
        QCOMPARE(list->count(), int(drives.size()));
        for (int i = 0; i < list->count(); ++i) {
            const QString root = QString::fromStdString(drives[i].root);
            QCOMPARE(list->item(i)->data(kDriveRootRole).toString(), root);
            QVERIFY2(list->item(i)->text().startsWith(root), qPrintable(list->item(i)->text()));
            // The item carries the icon's index under Qt::UserRole and the drive's root under
            // kDriveRootRole. Tests find drives by the root, as the caption also holds the size
            // and a name.
            QCOMPARE(list->item(i)->data(Qt::UserRole).toInt(), DriveIconIndex(drives[i]));
        }
        QVERIFY(list->selectedItems().isEmpty());
    }

    void rightClickSelectsAndMenuFollowsSelection() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "d", 1 << 20);
        swt::LoopDevice loop(dir / "d");
        TMainForm form;
        form.show();
        auto* list = Find<QListWidget>(&form, "ListView1");
        auto* menu = Find<QMenu>(&form, "PopupMenu1");
        const QString root = QString::fromStdString(loop.path());

        QVERIFY(wk::RightClickDrive(&form, root));
        QCOMPARE(list->selectedItems().size(), 1);
        QCOMPARE(wk::SelectedRoot(&form), root);
        QVERIFY(menu->isVisible());
        for (const char* a : {"Createimage1", "Writeimage1", "Clonedrive1", "Analyzedrive1", "Refresh1"}) QVERIFY(Action(&form, a)->isEnabled());
        // Closed here so that the isVisible() check after the next right-click proves that this
        // click opened the menu again.
        menu->hide();

        // Empty space: below the last item of the last column, or beyond the last column.
        QListWidgetItem* last = list->item(list->count() - 1);
        // Tries a point 6 pixels below the last item first. If an item lies there, or the point
        // falls outside the viewport, the fallback is 2 pixels in from the viewport's bottom right
        // corner. The check after it makes sure that the chosen point is really empty.
        QPoint empty = list->visualItemRect(last).bottomLeft() + QPoint(2, 6);
        if (list->itemAt(empty) || !list->viewport()->rect().contains(empty))
            empty = QPoint(list->viewport()->width() - 2, list->viewport()->height() - 2);
        QVERIFY(!list->itemAt(empty));
        wk::RightClick(list, empty);
        QVERIFY(list->selectedItems().isEmpty());
        QVERIFY(menu->isVisible());
        // With nothing selected, the four actions that need a drive are disabled, while Refresh,
        // which needs none, stays enabled.
        for (const char* a : {"Createimage1", "Writeimage1", "Clonedrive1", "Analyzedrive1"}) QVERIFY(!Action(&form, a)->isEnabled());
        QVERIFY(Action(&form, "Refresh1")->isEnabled());
        menu->hide();

        // Refresh rebuilds the list and drops the selection.
        QVERIFY(wk::RightClickDrive(&form, root));
        menu->hide();
        // The selection is checked right after this call with no wait between, so the refresh has
        // to take effect within trigger(), unlike the queued start handlers.
        Action(&form, "Refresh1")->trigger();
        QVERIFY(list->selectedItems().isEmpty());
        // Looks the drive up again by its root, because item pointers taken before the refresh may
        // no longer be valid once the list is rebuilt.
        QVERIFY(wk::DriveItem(list, root));
    }

    void guardsAndCancelledDialogs() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "d", 4 << 20);
        swt::WritePattern(dir / "d", 3, 0, 4 << 20);
        swt::LoopDevice loop(dir / "d");
        swt::MakeSparseFile(dir / "tiny", 512);  // holds no whole 1 KiB block
        swt::LoopDevice tiny(dir / "tiny");
        swt::MakeSparseFile(dir / "empty.img", 0);
        swt::MakeSparseFile(dir / "exists.img", 4096);
        const QString root = QString::fromStdString(loop.path());
        const QString tinyRoot = QString::fromStdString(tiny.path());
        // Taken before the first case and compared after the last, so it covers the whole table:
        // no guard and no cancelled dialog may change a byte of the drive.
        const auto before = DeviceBytes(loop.path(), 4 << 20);

        const QString D = QString::fromStdString(dir.path());
        TMainForm form;
        form.show();
        auto* list = Find<QListWidget>(&form, "ListView1");
        for (const flow::GuardCase& c : flow::kGuardCases) {
            // Picks the device that the case wants selected. Any other value leaves the root
            // empty, which below means that nothing is right-clicked and the selection stays
            // clear.
            const QString drive = c.selected == flow::Selected::Data   ? root
                                  : c.selected == flow::Selected::Tiny ? tinyRoot
                                                                       : QString();
            // The handlers are called directly and not through their menu actions: with nothing
            // selected the actions are disabled, and triggering a disabled action does nothing, so
            // the handlers' own guards would never be reached.
            void (TMainForm::*handler)() = c.item == flow::Item::Create    ? &TMainForm::Createimage1Click
                                             : c.item == flow::Item::Restore ? &TMainForm::Writeimage1Click
                                             : c.item == flow::Item::Clone   ? &TMainForm::Clonedrive1Click
                                                                             : &TMainForm::Analyzedrive1Click;
            // Some messages begin with the drive's root, which is known only once the loop device
            // is attached, so the table holds the rest and the root is put in front here.
            const QString expected = (c.startsWithDrive ? drive : QString()) + QString::fromUtf8(c.expected);
            list->clearSelection();
            if (!drive.isEmpty()) {
                QVERIFY2(wk::RightClickDrive(&form, drive), c.name);
                wk::CloseMenu(&form);
            }
            wk::ModalScript script;
            if (c.dialog == flow::Dialog::Cancel) script.CancelDialog();
            if (c.dialog == flow::Dialog::File) script.AcceptFile(D + "/" + QString::fromUtf8(c.file));
            // This step stays unused in the cases that end silently. For that reason the checks
            // below look at the boxes seen and not at script.Done().
            script.Press(QMessageBox::Ok);
            (form.*handler)();
            // The dialogs are modal and the handler is called directly, so everything is over when
            // it returns. No job may be running, and the window must be back in its idle state.
            QVERIFY2(form.RunningPage() == 0 && OnDrivePage(&form), c.name);
            // An empty expected text stands for a case that must end without any box, such as one
            // where the guard has nothing to say.
            if (expected.isEmpty()) {
                QVERIFY2(script.Boxes().empty(), c.name);
                continue;
            }
            QVERIFY2(script.Boxes().size() == 1, c.name);
            const wk::SeenBox& box = script.Boxes().front();
            QCOMPARE(box.title, QStringLiteral("Warning"));
            QCOMPARE(box.icon, QMessageBox::Warning);
            if (c.exact)
                QCOMPARE(box.text, expected);
            else
                QVERIFY2(box.text.contains(expected), qPrintable(QString::fromLatin1(c.name) + ": " + box.text));
        }
        // The existing image must still have its 4096 bytes: a refused or cancelled create may not
        // truncate it or change its length.
        QCOMPARE(swt::FileSize(dir / "exists.img"), int64_t(4096));
        QVERIFY(DeviceBytes(loop.path(), 4 << 20) == before);
    }

    void restoreAsksFirstAndNoWritesNothing() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "d", 2 << 20);
        swt::WritePattern(dir / "d", 11, 0, 2 << 20);
        swt::LoopDevice loop(dir / "d");
        swt::MakeSparseFile(dir / "i.img", 1 << 20);
        swt::WritePattern(dir / "i.img", 12, 0, 1 << 20);
        const QString root = QString::fromStdString(loop.path());
        const auto before = DeviceBytes(loop.path(), 2 << 20);

        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, root));
        wk::CloseMenu(&form);
        wk::ModalScript script;
        script.AcceptFile(QString::fromStdString(dir / "i.img"));
        script.Press(QMessageBox::No);
        form.Writeimage1Click();
        QCOMPARE(script.Boxes().size(), size_t(1));
        const wk::SeenBox& ask = script.Boxes().front();
        // With No as the default button, pressing Enter by reflex does not start an overwrite.
        QCOMPARE(ask.defaultButton, QMessageBox::No);
        QVERIFY(ask.text.contains(root));
        // The drive's size is 2.0 MiB and the image's 1.0 MiB, so the text must split the drive
        // into 1.0 MiB overwritten and 1.0 MiB kept. Equal halves would hide a mix-up of the two,
        // but not a wrong total.
        QVERIFY(ask.text.contains(QStringLiteral("2.0 MiB")));
        QVERIFY2(ask.text.contains(QStringLiteral("The first 1.0 MiB of %1 will be overwritten; the remaining 1.0 MiB "
                                                  "keep their contents").arg(root)),
                 qPrintable(ask.text));
        QVERIFY(OnDrivePage(&form));
        // Compares the whole drive, including the second half that the image would not have
        // reached.
        QVERIFY(DeviceBytes(loop.path(), 2 << 20) == before);
    }

    // Captions start with the root and tell drives apart by size and name; the tooltip
    // has the details; partitions follow their disk; the system disk is marked.
    void captionsAndTipsTellDrivesApart() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "fs.img", 16 << 20);
        std::string out;
        // The file system is made before the loop device is attached, so its type and label are
        // already there when the drive is first read. In the expression / binds tighter than +, so
        // the path is joined before it is appended to the command.
        if (swt::Run("mkfs.ext4 -q -F -L SWLABEL " + dir / "fs.img", &out) != 0) QSKIP("needs mkfs.ext4");
        swt::LoopDevice loop(dir / "fs.img");
        swt::MakeSparseFile(dir / "parts", 24 << 20);
        // Two partitions of 8 MiB on 24 MiB leave room for the partition table at the start and
        // GPT's backup copy at the end.
        swt::PartitionedLoop parts(dir / "parts", "label: gpt\nsize=8MiB\nsize=8MiB\n");
        QCOMPARE(swt::Run("mkfs.ext4 -q -F -L PARTONE " + parts.partition(1), &out), 0);

        // The constructor already fills the list, so this test needs no show(). It also means that
        // the devices must be attached and formatted before this line.
        TMainForm form;
        auto* list = Find<QListWidget>(&form, "ListView1");
        const QString root = QString::fromStdString(loop.path());
        QListWidgetItem* item = wk::DriveItem(list, root);
        QVERIFY(item);
        // A loop device's caption names the backing file even though its file system has a label.
        // The label SWLABEL is expected in the tooltip instead.
        QCOMPARE(item->text(), root + QStringLiteral("  16.0 MiB \u00b7 fs.img"));
        for (const QString& part : {QStringLiteral("loop"), QStringLiteral("16.0 MiB"),
                                    QStringLiteral("file ") + QString::fromStdString(dir / "fs.img"),
                                    QStringLiteral("file system ext4"), QStringLiteral("label SWLABEL")})
            QVERIFY2(item->toolTip().contains(part), qPrintable(part + " missing in " + item->toolTip()));

        const QString disk = QString::fromStdString(parts.path());
        QListWidgetItem* diskItem = wk::DriveItem(list, disk);
        QVERIFY(diskItem);
        const int at = list->row(diskItem);
        // Makes sure that two more rows follow the disk, because item() gives null past the end
        // and the lines below use it unchecked.
        QVERIFY(at + 2 < list->count());
        QCOMPARE(list->item(at + 1)->data(kDriveRootRole).toString(), QString::fromStdString(parts.partition(1)));
        QCOMPARE(list->item(at + 2)->data(kDriveRootRole).toString(), QString::fromStdString(parts.partition(2)));
        // Unlike the loop device above, a partition is named by its file system's label, here
        // PARTONE.
        QCOMPARE(list->item(at + 1)->text(), QString::fromStdString(parts.partition(1)) + QStringLiteral("  8.0 MiB \u00b7 PARTONE"));
        QVERIFY(list->item(at + 1)->toolTip().contains(QStringLiteral("partition of ") + disk));

        // The disk under /, where / lies on one, carries the system disk's mark and icon.
        bool sawSystem = false;
        for (const vs::DriveInfo& d : vs::ListDrives()) {
            // Looks at whole disks only: a drive with a parent is a partition, and the mark is
            // checked on the disk that holds it.
            if (d.systemUses.empty() || !d.parent.empty()) continue;
            QListWidgetItem* sys = wk::DriveItem(list, QString::fromStdString(d.root));
            QVERIFY(sys);
            QVERIFY2(sys->text().endsWith(QStringLiteral("system disk")), qPrintable(sys->text()));
            QCOMPARE(sys->data(Qt::UserRole).toInt(), 5);
            QVERIFY(sys->toolTip().contains(QStringLiteral("holds the running system")));
            sawSystem = true;
        }
        QVERIFY(!wk::DriveItem(list, root)->text().contains(QStringLiteral("system")));
        // Stands last so that the checks above have been made in any case. In a container, for
        // example, the root may lie on no block device, and a plain pass would then claim that the
        // mark had been seen.
        if (!sawSystem) QSKIP("the running system lies on no block device here; its mark was not checked");
    }

    // A restore onto the disk that holds the running system asks for its name: a wrong
    // one leaves OK disabled and Cancel writes nothing; the right one leads to the usual
    // question, and the restore runs.
    void systemDiskRestoreNeedsItsNameTyped() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "parts", 24 << 20);
        swt::PartitionedLoop parts(dir / "parts", "label: gpt\nsize=8MiB\nsize=8MiB\n");
        // Swap in use on the first partition makes the disk one that the running system relies on.
        // The restore goes to the second partition, which is idle itself, so the guard has to look
        // at the whole disk. Declared after parts, swap is released before the disk is detached.
        swt::SwapOn swap(parts.partition(1));
        swt::MakeSparseFile(dir / "i.img", 1 << 20);
        swt::WritePattern(dir / "i.img", 21, 0, 1 << 20);
        const QString root = QString::fromStdString(parts.partition(2));
        const auto before = DeviceBytes(parts.partition(2), 1 << 20);

        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, root));
        wk::CloseMenu(&form);
        QString asked;
        // Both start with the value that must not be found, so the checks below fail if the dialog
        // step never ran.
        bool okForWrongName = true, okForRightName = false;
        auto typeName = [&](const QString& typed, bool accept) {
            // typed and accept are captured by value, because they are parameters of a call that
            // has returned long before the script runs this step. The rest are the test's own
            // variables, which outlive the script and carry the findings back.
            return [&, typed, accept](QWidget* w) {
                auto* edit = w->findChild<QLineEdit*>(QStringLiteral("SystemConfirmEdit"));
                auto* buttons = w->findChild<QDialogButtonBox*>();
                if (!edit || !buttons) return;
                asked = w->findChild<QLabel*>(QStringLiteral("SystemConfirmText"))->text();
                // Tries the wrong name first, then the right one, reading the OK button straight
                // after each. The dialog must therefore react to the text change at once, not
                // later from the event loop.
                edit->setText(root + QStringLiteral("x"));
                okForWrongName = buttons->button(QDialogButtonBox::Ok)->isEnabled();
                edit->setText(typed);
                okForRightName = buttons->button(QDialogButtonBox::Ok)->isEnabled();
                buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
            };
        };
        {
            wk::ModalScript script;
            script.AcceptFile(QString::fromStdString(dir / "i.img"));
            // Types the right name but presses Cancel: an accepted name alone must not start
            // anything.
            script.Then(typeName(root, false));
            form.Writeimage1Click();
            QVERIFY(script.Done());
            // No message box follows the name dialog, so Cancel ends the flow before the usual
            // question.
            QCOMPARE(script.Kinds(), (QStringList{"QFileDialog", "QDialog"}));
            QVERIFY(!okForWrongName);
            QVERIFY(okForRightName);
            QVERIFY2(asked.contains(QStringLiteral("running system")) && asked.contains(root), qPrintable(asked));
            QVERIFY(OnDrivePage(&form));
            QVERIFY(DeviceBytes(parts.partition(2), 1 << 20) == before);
        }
        {
            wk::ModalScript script;
            script.AcceptFile(QString::fromStdString(dir / "i.img"));
            script.Then(typeName(root, true));
            script.Press(QMessageBox::Yes);
            // An inspection that does nothing still claims the completion box as a step. Without
            // it the script would be done after the Yes, and RunToEnd could return before the
            // restore had started.
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Writeimage1"));
            QCOMPARE(script.Kinds(), (QStringList{"QFileDialog", "QDialog", "QMessageBox", "QMessageBox"}));
            // Boxes() holds the message boxes alone, so index 0 is the question and 1 the
            // completion box, although four dialogs were shown.
            QVERIFY2(script.Boxes()[0].text.contains(QStringLiteral("on the system disk")), qPrintable(script.Boxes()[0].text));
            QVERIFY2(script.Boxes()[1].text.startsWith(QStringLiteral("Completed successfully!")),
                     qPrintable(script.Boxes()[1].text));
            // Compares the first 1 MiB, the length of the image; the remaining 7 MiB of the
            // partition are not looked at.
            QVERIFY(DeviceBytes(parts.partition(2), 1 << 20) == swt::ReadFile(dir / "i.img"));
        }
    }

    // A drive attached while the window is open appears without Refresh, and goes when
    // it is detached; the selection stays on the drive that is still there.
    void drivesComingAndGoingAreFollowed() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "a", 1 << 20);
        swt::MakeSparseFile(dir / "b", 3 << 20);
        swt::LoopDevice a(dir / "a");
        TMainForm form;
        form.show();
        auto* list = Find<QListWidget>(&form, "ListView1");
        const QString rootA = QString::fromStdString(a.path());
        QVERIFY(wk::RightClickDrive(&form, rootA));
        wk::CloseMenu(&form);

        // Held by pointer so that the reset below can detach the drive in the middle of the test.
        auto b = std::make_unique<swt::LoopDevice>(dir / "b");
        const QString rootB = QString::fromStdString(b->path());
        // A loop device is listed as soon as it exists, and its size follows when the
        // kernel has set it up.
        const auto shown = [&] {
            // Waits for the caption with the size and not just for the item, since the drive may
            // be listed a moment before its size is known. The text is read anew in each poll.
            const auto* item = wk::DriveItem(list, rootB);
            return item && item->text().startsWith(rootB + QStringLiteral("  3.0 MiB"));
        };
        QVERIFY2(wk::WaitUntil(shown, 10000), qPrintable(rootB + " did not appear with its size"));
        // The selection is compared by root, so it does not matter whether the window updated its
        // list in place or built new items.
        QCOMPARE(wk::SelectedRoot(&form), rootA);
        b.reset();
        QVERIFY2(wk::WaitUntil([&] { return wk::DriveItem(list, rootB) == nullptr; }, 10000),
                 qPrintable(rootB + " did not go"));
        QCOMPARE(wk::SelectedRoot(&form), rootA);
    }

    // Create, scan and restore from the menu, each to its completion box and back, with
    // changed Options kept throughout; the image equals the volume and the restore equals
    // the image.
    void wholeRunsFromTheMenu() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        constexpr int64_t kSize = 8 << 20;
        swt::MakeSparseFile(dir / "src", kSize);
        swt::WritePattern(dir / "src", 21, 0, kSize);
        swt::MakeSparseFile(dir / "dst", kSize);
        swt::LoopDevice src(dir / "src");
        swt::LoopDevice dst(dir / "dst");
        const QString srcRoot = QString::fromStdString(src.path());
        const QString dstRoot = QString::fromStdString(dst.path());

        TMainForm form;
        form.show();
        // Moves two options away from their defaults (ticked and 10), so that a run that reset the
        // page would be noticed. The hidden block count stays at 10, as the figures below depend
        // on it.
        Find<QCheckBox>(&form, "CheckBox1")->setChecked(false);
        Find<QSpinBox>(&form, "SpinEdit1")->setValue(7);
        auto optionsKept = [&] {
            return !Find<QCheckBox>(&form, "CheckBox1")->isChecked() && Find<QSpinBox>(&form, "SpinEdit1")->value() == 7 &&
                   Find<QSpinBox>(&form, "SpinEdit2")->value() == 10;
        };
        // 8388608 / 10240 is 819.2, so the pass has 820 blocks. The last one is short: 819 whole
        // blocks cover 8386560 bytes and leave 2048.
        const int64_t passBlocks = sw::PassBlockCount(kSize, 10240);  // 820
        QString seenCaption;

        // Create: a name typed without an extension gets ".img".
        {
            QVERIFY(wk::RightClickDrive(&form, srcRoot));
            wk::CloseMenu(&form);
            wk::ModalScript script;
            script.AcceptFile(QString::fromStdString(dir / "copy"));
            // The completion box comes after the page shows the pass's last report.
            QString atBox;
            // Reads the labels while the box is open. Read after the run, they could not show
            // whether the page was up to date when the box appeared.
            script.Inspect([&](QMessageBox*) { atBox = Text(&form, "Label11") + " " + Text(&form, "Label2"); });
            QVERIFY(RunToEnd(form, script, "Createimage1"));
            QCOMPARE(script.Boxes().size(), size_t(1));
            QCOMPARE(script.Boxes()[0].title, QStringLiteral("Information"));
            // The figures follow: the image, its checksum, its read-back ("Verify after
            // writing" is on by default).
            QCOMPARE(script.Boxes()[0].text,
                     QStringLiteral("Completed successfully!\n\nImage: %1, 8.0 MiB\nXXH3-128: %2\n"
                                    "Verified: the image read back equal to what was written.")
                         .arg(QString::fromStdString(dir / "copy.img"), Tool("xxh128sum", dir / "src")));
            // The label shows the index of the last block, counted from 0, so 820 blocks end at
            // 819. The progress bar further down counts blocks and ends at 820.
            QCOMPARE(atBox, QString::number(passBlocks - 1) + " 100% is done...");
            QVERIFY(OnDrivePage(&form));
            QVERIFY(optionsKept());
            // The selection survives the run. The scan below relies on this and starts without
            // another right-click.
            QCOMPARE(wk::SelectedRoot(&form), srcRoot);
            // The window is back on the drive list, but the hidden page keeps the figures of its
            // last run until another run replaces them.
            QCOMPARE(Text(&form, "Label9"), srcRoot);
            QCOMPARE(Text(&form, "Label10"), QStringLiteral("10 (10240 kb\\s)"));
            QCOMPARE(Text(&form, "Label13"), QStringLiteral("False"));
            QCOMPARE(Text(&form, "Label2"), QStringLiteral("100% is done..."));
            QCOMPARE(Text(&form, "Label11"), QString::number(passBlocks - 1));
            QCOMPARE(Text(&form, "Label12"), QStringLiteral("0"));
            auto* bar = Find<QProgressBar>(&form, "ProgressBar1");
            QCOMPARE(bar->maximum(), int(passBlocks));
            QCOMPARE(bar->value(), bar->maximum());
            // Compares the image with the file behind the source drive, which also shows that the
            // extension was added: the name typed was "copy".
            QVERIFY(swt::ReadFile(dir / "copy.img") == swt::ReadFile(dir / "src"));
        }
        // Scan of the same drive.
        {
            wk::ModalScript script;
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Analyzedrive1"));
            QCOMPARE(script.Boxes().size(), size_t(1));
            // A scan makes no image and no checksum, so its box must hold this sentence and
            // nothing after it.
            QCOMPARE(script.Boxes()[0].text, QStringLiteral("Completed successfully!"));
            QVERIFY(OnDrivePage(&form));
            QVERIFY(optionsKept());
            QCOMPARE(Text(&form, "Label35"), srcRoot);
            QCOMPARE(Text(&form, "Label42"), QStringLiteral("10 (10240 kb\\s)"));
            QCOMPARE(Text(&form, "Label40"), QStringLiteral("100% is done..."));
            QCOMPARE(Text(&form, "Label37"), QString::number(passBlocks - 1));
            QCOMPARE(Text(&form, "Label38"), QStringLiteral("0"));
        }
        // Restore the image onto the second drive, after saying yes.
        {
            QVERIFY(wk::RightClickDrive(&form, dstRoot));
            wk::CloseMenu(&form);
            wk::ModalScript script;
            script.AcceptFile(QString::fromStdString(dir / "copy.img"));
            script.Press(QMessageBox::Yes);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Writeimage1"));
            QCOMPARE(script.Boxes().size(), size_t(2));
            QCOMPARE(script.Boxes()[1].text,
                     QStringLiteral("Completed successfully!\n\nXXH3-128: %1\n"
                                    "Verified: the volume read back equal to the image.")
                         .arg(Tool("xxh128sum", dir / "src")));
            QVERIFY(OnDrivePage(&form));
            QVERIFY(optionsKept());
            QCOMPARE(Text(&form, "Label26"), dstRoot);
            // A restore works in blocks of 1 KiB whatever the block count on Options says. 8 MiB
            // is then 8192 blocks, so the last index is 8191 and the bar ends at 8192.
            QCOMPARE(Text(&form, "Label27"), QStringLiteral("1 (1024 kb\\s)"));
            QCOMPARE(Text(&form, "Label15"), QStringLiteral("100% is done..."));
            QCOMPARE(Text(&form, "Label28"), QString::number(kSize / 1024 - 1));
            QCOMPARE(Find<QProgressBar>(&form, "ProgressBar2")->maximum(), int(kSize / 1024));
            QVERIFY(DeviceBytes(dst.path(), kSize) == swt::ReadFile(dir / "src"));
        }
    }

    // A clone from the menu: the target chosen from the other drives, the question, the
    // page naming source and target, and a completion box with the target's result. Then
    // an image onto two drives selected together: the menu offers only the restore, the
    // question lists both, the page counts the drives written, and the box names each.
    void cloneAndTwoDriveRestoreFromTheMenu() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        constexpr int64_t kSize = 4 << 20;
        swt::MakeSparseFile(dir / "src", kSize);
        swt::WritePattern(dir / "src", 25, 0, kSize);
        swt::MakeSparseFile(dir / "a", kSize);
        swt::MakeSparseFile(dir / "b", kSize);
        swt::LoopDevice src(dir / "src"), a(dir / "a"), b(dir / "b");
        const QString srcRoot = QString::fromStdString(src.path());
        const QString aRoot = QString::fromStdString(a.path());
        const QString bRoot = QString::fromStdString(b.path());
        const QString digest = Tool("xxh128sum", dir / "src");

        TMainForm form;
        form.show();
        {
            QVERIFY(wk::RightClickDrive(&form, srcRoot));
            QVERIFY(Action(&form, "Clonedrive1")->isEnabled());
            QCOMPARE(Action(&form, "Clonedrive1")->text(), QStringLiteral("Clone to a Drive..."));
            wk::CloseMenu(&form);
            wk::ModalScript script;
            QStringList offered;
            // Notes every drive on offer before choosing. The target is picked by its root and
            // never by position, since the machine's own drives may be in the list as well and OK
            // leads to an overwrite.
            script.Then([&](QWidget* w) {
                auto* list = w->findChild<QListWidget*>(QStringLiteral("TargetList"));
                if (!list) return;
                for (int i = 0; i < list->count(); ++i) offered << list->item(i)->data(kDriveRootRole).toString();
                if (QListWidgetItem* item = wk::DriveItem(list, aRoot)) list->setCurrentItem(item);
                w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
            script.Press(QMessageBox::Yes);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Clonedrive1"));
            // Checks for membership instead of comparing the whole list, because other drives of
            // the machine may be offered too. The source must be missing, so that a drive cannot
            // be cloned onto itself.
            QVERIFY(offered.contains(aRoot) && offered.contains(bRoot));
            QVERIFY(!offered.contains(srcRoot));
            QCOMPARE(script.Boxes().size(), size_t(2));
            QVERIFY2(script.Boxes()[0].text.startsWith(QStringLiteral("Clone %1 (4.0 MiB) onto %2 (4.0 MiB)?")
                                                           .arg(srcRoot, aRoot)),
                     qPrintable(script.Boxes()[0].text));
            QCOMPARE(script.Boxes()[1].title, QStringLiteral("Information"));
            QCOMPARE(script.Boxes()[1].text,
                     QStringLiteral("Completed successfully!\n\nXXH3-128: %1\n"
                                    "Verified: the target read back equal to the source.\nTargets:\n"
                                    "  %2: completed, verified")
                         .arg(digest, aRoot));
            // A clone shows its progress on the restore page, whose drive label then names both
            // ends.
            QCOMPARE(Text(&form, "Label26"), srcRoot + " onto " + aRoot);
            QVERIFY(OnDrivePage(&form));
            QVERIFY(DeviceBytes(a.path(), kSize) == swt::ReadFile(dir / "src"));
        }
        {
            auto* list = Find<QListWidget>(&form, "ListView1");
            QVERIFY(wk::RightClickDrive(&form, aRoot));
            wk::CloseMenu(&form);
            QListWidgetItem* second = wk::DriveItem(list, bRoot);
            // The Ctrl key adds the second drive to the selection; a plain click would replace the
            // first.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              list->visualItemRect(second).center());
            QCOMPARE(list->selectedItems().size(), 2);
            // A right-click on one of them keeps both, and the menu offers what takes both.
            QVERIFY(wk::RightClickDrive(&form, bRoot));
            QCOMPARE(list->selectedItems().size(), 2);
            QVERIFY(Action(&form, "Writeimage1")->isEnabled());
            for (const char* one : {"Createimage1", "Clonedrive1", "Analyzedrive1"})
                QVERIFY2(!Action(&form, one)->isEnabled(), one);
            wk::CloseMenu(&form);
            swt::MakeSparseFile(dir / "b.img", kSize);
            // Uses another pattern than the source of the clone. Drive a already holds that one,
            // so with the same data a restore that skipped a would go unnoticed.
            swt::WritePattern(dir / "b.img", 26, 0, kSize);
            wk::ModalScript script;
            script.AcceptFile(QString::fromStdString(dir / "b.img"));
            script.Press(QMessageBox::Yes);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Writeimage1"));
            QCOMPARE(script.Boxes().size(), size_t(2));
            QVERIFY2(script.Boxes()[0].text.contains(QStringLiteral("onto 2 drives at once?")),
                     qPrintable(script.Boxes()[0].text));
            const QString& done = script.Boxes()[1].text;
            QVERIFY2(done.startsWith(QStringLiteral("Completed successfully!")), qPrintable(done));
            QVERIFY2(done.contains(QStringLiteral("Targets:\n  %1: completed, verified\n  %2: completed, verified")
                                       .arg(aRoot, bRoot)),
                     qPrintable(done));
            QCOMPARE(Text(&form, "Label26"), aRoot + " and 1 more (2 of 2 writing)");
            const auto image = swt::ReadFile(dir / "b.img");
            // Both drives are read back separately, so a pass that wrote the image to one of them
            // twice would fail here.
            QVERIFY(DeviceBytes(a.path(), kSize) == image);
            QVERIFY(DeviceBytes(b.path(), kSize) == image);
        }
    }

    // The Options page's image choices reach the pass, and the completion box shows what
    // they gave: a compressed image with its SHA-256 and checksum file, a restore whose
    // read-back finds a dropped write, and the same restore unchecked.
    void imageOptionsReachThePassAndTheBox() {
        REQUIRE_FUSE();
        swt::TempDir dir;
        constexpr int64_t kSize = 4 << 20;
        swt::MakeSparseFile(dir / "src", kSize);
        // Data with no zero byte where the target drops writes, so that every dropped
        // byte differs from the zeros left there.
        swt::WritePattern(dir / "src", 51, 0, kSize / 2);
        // The source is now pattern data in the first MiB, 0x5a in the second and zeros in the
        // last two. The dropped writes fall into the 0x5a part.
        swt::WriteRange(dir / "src", 1 << 20, std::vector<uint8_t>(1 << 20, 0x5a));
        swt::LoopDevice src(dir / "src");
        swt::MakeSparseFile(dir / "data", kSize);
        // 1048576 + 1024 = 1049600. With 2048 bytes dropped, the last one is 1051647, and the box
        // must name this range with its end included.
        const int64_t dropAt = (1 << 20) + 1024;
        swt::FaultDisk fault(dir / "data", {{dropAt, 2048, swt::FaultRange::WriteDrops, 0}});
        swt::LoopDevice dst(fault.file());
        // Armed after the loop device is attached. The other tests with a faulty disk keep the
        // same order.
        fault.Arm();
        TMainForm form;
        form.show();
        Find<QCheckBox>(&form, "CheckBox2")->setChecked(true);
        // The ending .zst is the only thing in this test that asks for compression; no option on
        // the page is set for it.
        const QString image = QString::fromStdString(dir / "copy.img.zst");
        {
            QVERIFY(wk::RightClickDrive(&form, QString::fromStdString(src.path())));
            wk::CloseMenu(&form);
            wk::ModalScript script;
            script.AcceptFile(image);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Createimage1"));
            const QString text = script.Boxes().back().text;
            QVERIFY2(text.startsWith(QStringLiteral("Completed successfully!")), qPrintable(text));
            // The digest shown is that of the drive's contents, not of the compressed file, so it
            // is compared with a digest of the source.
            QVERIFY2(text.contains(QStringLiteral("SHA-256: ") + Tool("sha256sum", dir / "src")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("(zstd, ratio ")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("Checksum file: ") + image + QStringLiteral(".sha256")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("Verified:")), qPrintable(text));
        }
        std::string out;
        // sha256sum looks up the names in the list from the current directory, hence the cd. This
        // also proves that an ordinary tool can read the checksum file.
        QVERIFY(swt::Run("cd " + dir.path() + " && sha256sum -c copy.img.zst.sha256", &out) == 0);
        // The same faulty drive is written twice. With the read-back on, the lost 2048 bytes must
        // be reported; with it off, nothing in the pass can notice them, and the box reports
        // success.
        struct Run {
            bool verify;
            QString expected;
        } runs[] = {
            {true, QStringLiteral("bytes %1 to %2 (2048 bytes)").arg(dropAt).arg(dropAt + 2047)},
            {false, QStringLiteral("Completed successfully!")},
        };
        for (const Run& r : runs) {
            Find<QCheckBox>(&form, "CheckBox3")->setChecked(r.verify);
            QVERIFY(wk::RightClickDrive(&form, QString::fromStdString(dst.path())));
            wk::CloseMenu(&form);
            wk::ModalScript script;
            script.AcceptFile(image);
            script.Press(QMessageBox::Yes);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Writeimage1", 120000));
            const wk::SeenBox& box = script.Boxes().back();
            QVERIFY2(box.text.contains(r.expected), qPrintable(box.text));
            QCOMPARE(box.title, r.verify ? QStringLiteral("Warning") : QStringLiteral("Information"));
            // Neither run may claim "Verified": the first read back and found a difference, the
            // second did not read back at all.
            QVERIFY2(box.text.contains(QStringLiteral("Verified")) == false, qPrintable(box.text));
            if (r.verify)
                QVERIFY2(box.text.contains(QStringLiteral("Restore from an Image failed (verify volume)")),
                         qPrintable(box.text));
        }
    }

    // "Copy only used space" reaches a create from the menu: the box says how much was
    // copied, the image has its record, and the progress ends at the used blocks' end.
    void usedSpaceOptionReachesTheCreate() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "vol", 64 << 20);
        // Fills the volume with data before the file system is made. Together with nodiscard
        // below, which keeps mkfs from punching the free blocks out of the file, the unused space
        // holds old data and not zeros.
        swt::WritePattern(dir / "vol", 52, 0, 64 << 20);
        std::string out;
        QVERIFY2(swt::Run("mkfs.ext4 -q -F -E nodiscard '" + dir / "vol" + "'", &out) == 0, out.c_str());
        swt::LoopDevice src(dir / "vol");
        TMainForm form;
        form.show();
        Find<QCheckBox>(&form, "UsedSpace")->setChecked(true);
        const QString image = QString::fromStdString(dir / "used.img");
        QVERIFY(wk::RightClickDrive(&form, QString::fromStdString(src.path())));
        wk::CloseMenu(&form);
        wk::ModalScript script;
        script.AcceptFile(image);
        script.Inspect([](QMessageBox*) {});
        QVERIFY(RunToEnd(form, script, "Createimage1"));
        const QString text = script.Boxes().back().text;
        QVERIFY2(text.startsWith(QStringLiteral("Completed successfully!")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Used space: ")), qPrintable(text));
        QVERIFY2(text.contains(image + QStringLiteral(".used")), qPrintable(text));
        // Full progress must be reached although a part of the volume was left out, so the
        // percentage has to follow the bytes to copy.
        QCOMPARE(Text(&form, "Label2"), QStringLiteral("100% is done..."));
        // With -fn e2fsck checks the image fully and writes nothing to it; status 0 means that it
        // found no errors. The image must hold all that the file system needs, even with the free
        // blocks left out.
        QVERIFY(swt::Run("e2fsck -fn '" + dir / "used.img" + "' >/dev/null 2>&1") == 0);
    }

    void pauseFreezesAndResumeMovesOn() {
        REQUIRE_LOOP();
        BigRamDisk disk(int64_t(4) << 30);
        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, disk.root()));
        wk::CloseMenu(&form);
        auto sectors = [&] { return Text(&form, "Label37").toLongLong(); };
        wk::ModalScript script;
        script.Inspect([](QMessageBox*) {});
        form.Analyzedrive1Click();
        // Waits for the first progress, so that the pause hits a pass that is already reading.
        QVERIFY(wk::WaitUntil([&] { return sectors() > 0; }));
        Find<QToolButton>(&form, "SpeedButton2")->click();
        QCOMPARE(Tag(&form), 0);
        QTest::qWait(150);  // the reports made before the pass halted arrive
        // The paused page keeps its percentage and adds the mark at the end; the resume below must
        // take the mark away again at once.
        QVERIFY2(Text(&form, "Label40").endsWith(QStringLiteral("% is done... (paused)")), qPrintable(Text(&form, "Label40")));
        const qlonglong frozen = sectors();
        // 4 GiB in blocks of 10240 bytes is 419431 blocks, so a finished pass would show 419430. A
        // smaller number proves that the pass stopped on the way; at the end the figure would
        // stand still without any pause.
        QVERIFY(frozen < sw::PassBlockCount(int64_t(4) << 30, 10240) - 1);
        QTest::qWait(400);
        QCOMPARE(sectors(), frozen);
        // A paused job still counts as running, so the window stays on the scan page and has not
        // gone back to the drive list.
        QCOMPARE(form.RunningPage(), 3);
        Find<QToolButton>(&form, "SpeedButton2")->click();
        QCOMPARE(Tag(&form), 1);
        QVERIFY(!Text(&form, "Label40").contains(QStringLiteral("paused")));
        QVERIFY(wk::WaitUntil([&] { return sectors() > frozen; }, 5000));
        QVERIFY(wk::WaitUntil([&] { return script.Done() && form.RunningPage() == 0; }, 120000));
        QCOMPARE(Text(&form, "Label40"), QStringLiteral("100% is done..."));
        // A pause click that arrives once the pass has ended leaves the tag at 1.
        form.SpeedButton2Click();
        QCOMPARE(Tag(&form), 1);
    }

    // A disk with unreadable sectors never ends in "Completed successfully!": the scan
    // and the create each say how many bad blocks there were and where.
    void badSectorsEndInAWarning() {
        REQUIRE_FUSE();
        swt::TempDir dir;
        constexpr int64_t kSize = 4 << 20;
        swt::MakeSparseFile(dir / "data", kSize);
        swt::WritePattern(dir / "data", 31, 0, kSize);
        // 1048576 + 512 = 1049088, one sector that ends at 1049599. In blocks of 10240 bytes it
        // lies within block 102 (1044480 to 1054719), so exactly one block is bad.
        const int64_t badAt = (1 << 20) + 512;
        swt::FaultDisk fault(dir / "data", {{badAt, 512, swt::FaultRange::ReadAlways, 0}});
        swt::LoopDevice loop(fault.file());
        fault.Arm();
        const QString root = QString::fromStdString(loop.path());
        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, root));
        wk::CloseMenu(&form);
        // Two attempts instead of the default ten keep the time spent on the unreadable sector
        // short.
        Find<QSpinBox>(&form, "SpinEdit1")->setValue(2);

        // The two actions differ in the label that counts the damage, in the word the box uses for
        // it and in the file dialog that only the create opens; dialogs adds the step for that.
        struct Run {
            const char* action;
            const char* badLabel;
            const char* what;
            std::function<void(wk::ModalScript&)> dialogs;
        };
        const QString image = QString::fromStdString(dir / "bad.img");
        const Run runs[] = {
            {"Analyzedrive1", "Label38", "unreadable stretch", [](wk::ModalScript&) {}},
            {"Createimage1", "Label12", "bad block", [image](wk::ModalScript& s) { s.AcceptFile(image); }},
        };
        for (const Run& r : runs) {
            wk::ModalScript script;
            // Comes before the inspection step, since the script answers dialogs in the order its
            // steps were added and the file dialog opens first.
            r.dialogs(script);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, r.action, 120000));
            const wk::SeenBox& box = script.Boxes().back();
            QCOMPARE(box.title, QStringLiteral("Warning"));
            QCOMPARE(box.icon, QMessageBox::Warning);
            QVERIFY2(!box.text.contains(QStringLiteral("Completed successfully")), qPrintable(box.text));
            QVERIFY2(box.text.contains(QStringLiteral("1 ") + QString::fromLatin1(r.what)), qPrintable(box.text));
            QVERIFY2(box.text.contains(QStringLiteral("bytes %1 to %2").arg(badAt).arg(badAt + 511)), qPrintable(box.text));
            QCOMPARE(Text(&form, r.badLabel), QStringLiteral("1"));
            QVERIFY(OnDrivePage(&form));
        }
        // The image keeps every readable byte; only the bad sector is zero.
        auto expected = swt::ReadFile(dir / "data");
        // The file was read from behind the faulty disk, so it still has the real bytes of the bad
        // sector. Zeroing just these 512 demands that the create saved the rest of the damaged
        // 10240-byte block.
        std::fill(expected.begin() + badAt, expected.begin() + badAt + 512, 0);
        QVERIFY(swt::ReadFile(image.toStdString()) == expected);

        // A rescue reads the failing disk once: with "Verify after writing" ticked (as it is
        // at the start) or the SHA-256 option, the create does not start and says why.
        Find<QCheckBox>(&form, "KeepMap")->setChecked(true);
        const QString refused = QString::fromStdString(dir / "refused.img");
        // Leaves one of the two conflicting options ticked at a time, so each is shown to stop the
        // rescue by itself: first the read-back, then SHA-256.
        for (const bool sha256 : {false, true}) {
            Find<QCheckBox>(&form, "CheckBox2")->setChecked(sha256);
            Find<QCheckBox>(&form, "CheckBox3")->setChecked(!sha256);
            wk::ModalScript script;
            script.AcceptFile(refused);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Createimage1"));
            QCOMPARE(script.Boxes().size(), size_t(1));
            const wk::SeenBox& box = script.Boxes().back();
            QCOMPARE(box.title, QStringLiteral("Warning"));
            QVERIFY2(box.text.startsWith(QStringLiteral("Create an Image did not start.")), qPrintable(box.text));
            QVERIFY2(box.text.contains(QStringLiteral("neither SHA-256")), qPrintable(box.text));
            QVERIFY(OnDrivePage(&form));
            // A refusal must leave nothing behind: no image, no map and no temporary file.
            for (const QString& made : {refused, refused + QStringLiteral(".map"), refused + QStringLiteral(".partial")})
                QVERIFY2(!QFile::exists(made), qPrintable(made));
        }
        // Both options are cleared because either would refuse the rescue. The option to keep a
        // map stays ticked from above, and the next create depends on it.
        Find<QCheckBox>(&form, "CheckBox2")->setChecked(false);
        Find<QCheckBox>(&form, "CheckBox3")->setChecked(false);

        // With "Keep a map and read good areas first", a create reads as a rescue and keeps
        // its map beside the image; the box's Details show the damage and save the map.
        const QString rescued = QString::fromStdString(dir / "rescued.img");
        const std::string saved = dir / "saved.map";
        wk::ModalScript script;
        script.AcceptFile(rescued);
        script.Then([](QWidget* w) {
            if (auto* b = qobject_cast<QMessageBox*>(w))
                if (auto* d = b->findChild<QPushButton*>(QStringLiteral("DetailsButton"))) d->click();
        });
        // Each starts with the other's expected value, so the comparisons below fail if the
        // details dialog never opened.
        sw::Cell atBad = sw::Cell::Finished, atStart = sw::Cell::Bad;
        QStringList listed;
        script.Then([&](QWidget* w) {
            auto* view = w->findChild<TMapView*>(QStringLiteral("MapView"));
            if (!view) return;
            atBad = view->CellAt(badAt);
            atStart = view->CellAt(0);
            auto* list = w->findChild<QListWidget*>(QStringLiteral("BadRanges"));
            for (int i = 0; list && i < list->count(); ++i) listed << list->item(i)->text();
            // The file dialog runs inside this click and is answered by the AcceptFile step added
            // below. The dialog is accepted on the next line only after the map has been saved.
            w->findChild<QPushButton*>(QStringLiteral("SaveMapButton"))->click();  // runs the file dialog
            qobject_cast<QDialog*>(w)->accept();
        });
        script.AcceptFile(QString::fromStdString(saved));
        QVERIFY(RunToEnd(form, script, "Createimage1", 120000));
        QVERIFY(script.Done());
        QCOMPARE(atBad, sw::Cell::Bad);
        QCOMPARE(atStart, sw::Cell::Finished);
        QCOMPARE(listed, QStringList{QStringLiteral("bytes %1 to %2 (512 bytes)").arg(badAt).arg(badAt + 511)});
        QVERIFY(swt::ReadFile(rescued.toStdString()) == expected);
        // The map kept beside the image and the one saved from the details go through the same
        // checks: both must parse for this volume size, hold just the one bad sector and be marked
        // finished.
        for (const std::string& path : {rescued.toStdString() + ".map", saved}) {
            std::string text, why;
            // ReadTextFile gives an error value, so "not" means that the file was read.
            QVERIFY2(!vs::ReadTextFile(path, text), path.c_str());
            sw::RescueMap map;
            QVERIFY2(sw::ParseMap(text, kSize, map, why), why.c_str());
            QCOMPARE(map.Total(sw::Area::BadSector), int64_t(512));
            QCOMPARE(map.At(badAt), sw::Area::BadSector);
            QCOMPARE(map.phase, sw::RescuePhase::Finished);
        }
    }

    // A scan of an ext4 volume with a bad sector inside a file: the box names the file,
    // and its Details list it beside the bad range and save the list.
    void badSectorInAFileIsNamedAndTheListSaved() {
        REQUIRE_FUSE();
        swt::TempDir dir;
        constexpr int64_t kSize = 32 << 20;
        swt::MakeSparseFile(dir / "data", kSize);
        swt::MakeSparseFile(dir / "photo", 1 << 20);
        swt::WritePattern(dir / "photo", 32, 0, 1 << 20);
        std::string out;
        // debugfs puts the file into the unmounted image, so the test needs no mount. The block
        // size is fixed at 4096, as the offsets below are worked out with it.
        QVERIFY2(swt::Run("mkfs.ext4 -q -F -b 4096 '" + std::string(dir / "data") + "' && debugfs -w -R 'write " +
                              std::string(dir / "photo") + " photo.jpg' '" + std::string(dir / "data") + "'",
                          &out) == 0,
                 out.c_str());
        std::string block;
        // Asks where block 3 of the file, its fourth, lies on the volume. The place is chosen by
        // the file system and cannot be written down in advance.
        QVERIFY(swt::Run("debugfs -R 'bmap photo.jpg 3' '" + std::string(dir / "data") + "' 2>/dev/null", &block) == 0);
        // The answer must begin with a digit: std::stoll below throws on text that is no number,
        // and this way the output of debugfs appears in the test's message.
        QVERIFY2(!block.empty() && std::isdigit(static_cast<unsigned char>(block[0])), block.c_str());
        const int64_t badAt = std::stoll(block) * 4096 + 512;  // inside the file's fourth block
        swt::FaultDisk fault(dir / "data", {{badAt, 512, swt::FaultRange::ReadAlways, 0}});
        swt::LoopDevice loop(fault.file());
        fault.Arm();
        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, QString::fromStdString(loop.path())));
        wk::CloseMenu(&form);
        const std::string saved = dir / "damaged.txt";
        wk::ModalScript script;
        QString boxText;
        script.Then([&](QWidget* w) {
            if (auto* b = qobject_cast<QMessageBox*>(w)) {
                // Kept before the click on Details, which opens another dialog while this box is
                // still being handled.
                boxText = b->text();
                if (auto* d = b->findChild<QPushButton*>(QStringLiteral("DetailsButton"))) d->click();
            }
        });
        QStringList listed;
        script.Then([&](QWidget* w) {
            auto* list = w->findChild<QListWidget*>(QStringLiteral("DamagedFiles"));
            for (int i = 0; list && i < list->count(); ++i) listed << list->item(i)->text();
            // Saving opens a file dialog, which the last step of the script answers while this
            // click is still running.
            if (auto* b = w->findChild<QPushButton*>(QStringLiteral("SaveListButton"))) b->click();
            qobject_cast<QDialog*>(w)->accept();
        });
        script.AcceptFile(QString::fromStdString(saved));
        QVERIFY(RunToEnd(form, script, "Analyzedrive1", 120000));
        QVERIFY(script.Done());
        // Offsets here are counted within the file, not on the volume: block 3 starts at 12288,
        // and 512 more gives 12800. The sector's 512 bytes end at 13311.
        const QString named = QStringLiteral("file /photo.jpg: bytes 12800 to 13311 (512 bytes) of it");
        QVERIFY2(boxText.contains(named), qPrintable(boxText));
        QCOMPARE(listed, QStringList{named});
        std::string text;
        QVERIFY(!vs::ReadTextFile(saved, text));
        // The saved list has one line per range with tabs between its fields: offset on the
        // volume, length, kind, path, offset in the file and a last field that is empty here.
        QVERIFY2(text.find(std::to_string(badAt) + "\t512\tfile\t/photo.jpg\t12800\t\n") != std::string::npos,
                 text.c_str());
    }

    // A restore whose image holds data beyond the target's end is refused inside the
    // pass (the window never reads the image): the box says nothing was written, and the
    // page shows none of the last run's figures beside it.
    void restoreRefusedInsideThePassClearsThePage() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "d", 4 << 20);
        swt::WritePattern(dir / "d", 3, 0, 4 << 20);
        swt::LoopDevice loop(dir / "d");
        swt::MakeSparseFile(dir / "small.img", 1 << 20);
        swt::MakeSparseFile(dir / "big.img", 8 << 20);
        swt::WritePattern(dir / "big.img", 5, 0, 8 << 20);  // non-zero beyond the target's end
        const QString root = QString::fromStdString(loop.path());
        const auto before = DeviceBytes(loop.path(), 4 << 20);
        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, root));
        wk::CloseMenu(&form);
        {   // a first run leaves its figures on the page
            wk::ModalScript script;
            // The small image is all zeros, so this run really changes the drive's first MiB,
            // which is put back below.
            script.AcceptFile(QString::fromStdString(dir / "small.img"));
            script.Press(QMessageBox::Yes);
            script.Inspect([](QMessageBox*) {});
            QVERIFY(RunToEnd(form, script, "Writeimage1"));
            QCOMPARE(Text(&form, "Label15"), QStringLiteral("100% is done..."));
        }
        // Puts the first MiB back in the backing file, behind the loop device. The flush after it
        // drops the blocks cached for the device, so that later reads get the restored data.
        swt::WriteRange(dir / "d", 0, std::vector<uint8_t>(before.begin(), before.begin() + (1 << 20)));
        swt::Run("blockdev --flushbufs " + loop.path());
        wk::ModalScript script;
        script.AcceptFile(QString::fromStdString(dir / "big.img"));
        script.Press(QMessageBox::Yes);
        QString pageAtBox;
        // Reads the page while the warning is open, since that is when a user would see old
        // figures beside it.
        script.Inspect([&](QMessageBox*) { pageAtBox = Text(&form, "Label15") + "|" + Text(&form, "Label28"); });
        QVERIFY(RunToEnd(form, script, "Writeimage1"));
        QCOMPARE(script.Boxes().size(), size_t(2));
        // The question already says that the rest of the image will be looked at. The 8 MiB image
        // has data beyond the drive's 4 MiB, so saying Yes still leads to a refusal.
        QVERIFY2(script.Boxes()[0].text.contains(QStringLiteral("nothing is written if the rest holds data")),
                 qPrintable(script.Boxes()[0].text));
        const wk::SeenBox& box = script.Boxes()[1];
        QCOMPARE(box.title, QStringLiteral("Warning"));
        QVERIFY2(box.text.contains(QStringLiteral("nothing was written to the volume")), qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("smaller than the image")), qPrintable(box.text));
        QCOMPARE(pageAtBox, QStringLiteral("Progress: %%|0"));
        // Holds only if the refused restore wrote nothing and the first MiB was put back correctly
        // above.
        QVERIFY(DeviceBytes(loop.path(), 4 << 20) == before);
    }

    // The .ico files the Windows build compiles into its resources hold this drawing:
    // each image of each file, decoded as the format stores it (BGRA rows bottom-up, then
    // the transparency mask), equals the picture drawn at that size.
    void iconFilesHoldTheSameDrawing() {
        swt::TempDir dir;
        struct Art {
            const char* name;
            std::function<QImage(int)> draw;
        };
        const std::vector<int> sizes{16, 24, 32};
        std::vector<Art> arts{{"program", [](int size) { return ProgramIconPixmap(size).toImage(); }}};
        // Every list image DriveIconIndex gives, the system disk's among them.
        static const char* const kDriveArts[] = {"drive0", "drive1", "drive2", "drive3", "drive4", "drive5"};
        // A new list image without a name here stops the build, instead of being left out of the
        // check.
        static_assert(std::size(kDriveArts) == kDriveImageCount);
        for (int i = 0; i < kDriveImageCount; ++i)
            arts.push_back({kDriveArts[i], [i](int size) { return DriveImagePixmap(i, size).toImage(); }});
        for (const Art& art : arts) {
            const QString file = QString::fromStdString(dir / (std::string(art.name) + ".ico"));
            QStringList args{QStringLiteral("--ico"), file, QString::fromLatin1(art.name)};
            for (int size : sizes) args << QString::number(size);
            // execute() gives a negative value if the program cannot be started or crashes, so 0
            // means that it ran and reported success.
            QCOMPARE(QProcess::execute(QStringLiteral(SW_RENDER_ICON), args), 0);
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray ico = f.readAll();
            // Numbers in the file are little-endian. The casts to uchar keep bytes of 0x80 and
            // above from turning negative when they are widened.
            auto u16 = [&](qsizetype at) { return int(uchar(ico[at])) | int(uchar(ico[at + 1])) << 8; };
            auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
            QCOMPARE(u16(2), 1);  // an icon
            QCOMPARE(u16(4), int(sizes.size()));
            for (size_t n = 0; n < sizes.size(); ++n) {
                const int size = sizes[n];
                // The file starts with a 6-byte header, followed by one 16-byte entry per image,
                // so the third entry is at 6 + 32 = 38.
                const qsizetype entry = 6 + 16 * qsizetype(n);
                QCOMPARE(int(uchar(ico[entry])), size);
                QCOMPARE(u16(entry + 6), 32);
                const qsizetype at = u32(entry + 12);
                QCOMPARE(u32(at + 4), quint32(size));
                // The stored height is doubled because it counts the rows of the colour picture
                // and those of the mask below it.
                QCOMPARE(u32(at + 8), quint32(2 * size));
                const QImage want = art.draw(size).convertToFormat(QImage::Format_ARGB32);
                // The colour rows follow the 40-byte bitmap header. At size 16 they take 16 * 16 *
                // 4 = 1024 bytes, and the mask begins right after them.
                const qsizetype pixels = at + 40, mask = pixels + qsizetype(size) * size * 4;
                // The mask has one bit per pixel, and its rows are padded to 4 bytes. Sizes 16, 24
                // and 32 all come to 4 bytes a row.
                const int maskStride = (size + 31) / 32 * 4;
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x) {
                        // Rows are stored from the bottom up, so the picture's top row, y = 0, is
                        // the last one in the file.
                        const qsizetype p = pixels + (qsizetype(size - 1 - y) * size + x) * 4;
                        const QRgb got = qRgba(uchar(ico[p + 2]), uchar(ico[p + 1]), uchar(ico[p]), uchar(ico[p + 3]));
                        const QRgb exp = want.pixel(x, y);
                        // Where both pixels are fully transparent their colours may differ, as
                        // nobody can see them. Everywhere else all four channels must be equal.
                        QVERIFY2(got == exp || (qAlpha(got) == 0 && qAlpha(exp) == 0),
                                 qPrintable(QStringLiteral("%1 at %2: pixel %3,%4").arg(art.name).arg(size).arg(x).arg(y)));
                        // The leftmost pixel is the highest bit of its byte: x = 9 is in byte 1,
                        // under 0x40. A set bit means transparent, and a partly transparent pixel
                        // must have its bit clear.
                        const bool masked = uchar(ico[mask + qsizetype(size - 1 - y) * maskStride + x / 8]) & (0x80 >> (x % 8));
                        QCOMPARE(masked, qAlpha(exp) == 0);
                    }
            }
        }
    }

    // About and the two links: where nothing can show the documentation (no browser, no
    // handler, as on this platform), the About box says what Sectorwise is.
    void aboutShowsABoxWhereNoBrowserOpens() {
        TMainForm form;
        form.show();
        for (const char* button : {"Button2", "Label17", "Label18"}) {
            wk::ModalScript script;
            QString text;
            script.Inspect([&](QMessageBox* b) { text = b->text(); });
            if (QByteArray(button) == "Button2")
                Find<QPushButton>(&form, "Button2")->click();
            else if (QByteArray(button) == "Label17")
                form.Label17Click();
            else
                form.Label18Click();
            // The box is modal and the click or handler runs it to its end, so the script must be
            // done as soon as the call returns.
            QVERIFY2(script.Done(), button);
            QCOMPARE(script.Boxes().size(), size_t(1));
            QCOMPARE(script.Boxes()[0].title, QStringLiteral("About Sectorwise"));
            QVERIFY2(text.contains(QStringLiteral("Sectorwise 1.0")) && text.contains(QStringLiteral("Licence: MIT")) &&
                         text.contains(QStringLiteral("README.md")),
                     qPrintable(text));
        }
    }

    // Disabled menu items look disabled: grey text, and no highlight under the pointer.
    void disabledMenuItemsLookDisabled() {
        TMainForm form;
        form.show();
        auto* list = Find<QListWidget>(&form, "ListView1");
        auto* menu = Find<QMenu>(&form, "PopupMenu1");
        // Create is disabled only while no drive is selected, so both the selection and the
        // current item are cleared before the menu opens.
        list->clearSelection();
        list->setCurrentItem(nullptr);
        menu->popup(form.mapToGlobal(QPoint(20, 80)));
        QVERIFY(wk::WaitUntil([&] { return menu->isVisible(); }, 2000));
        QAction* create = Action(&form, "Createimage1");
        QVERIFY(!create->isEnabled());
        // Makes the disabled item the active one, as the pointer would, so that a highlight would
        // be drawn if the style allowed it.
        menu->setActiveAction(create);
        const QImage shot = menu->grab().toImage();
        const QRect item = menu->actionGeometry(create);
        const QRect refresh = menu->actionGeometry(Action(&form, "Refresh1"));
        // Guards against empty rectangles: the scans below would then visit no pixels, find no
        // highlight and report the lightest value, and so pass without having looked at anything.
        QVERIFY(item.height() > 5 && item.width() > 20 && refresh.height() > 5);
        auto darkest = [&](const QRect& r) {
            // Brightness is the sum of the three channels, from 0 for black to 765 for white. The
            // darkest pixel stands for the text colour, as the background is lighter.
            int least = 255 * 3;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    // Item rectangles are in the menu's coordinates, while the picture has device
                    // pixels. At a scale of 2 the picture is twice as wide, so x = 10 is looked up
                    // at 20.
                    const QColor c = shot.pixelColor(x * shot.width() / menu->width(), y * shot.height() / menu->height());
                    least = std::min(least, c.red() + c.green() + c.blue());
                }
            return least;
        };
        const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
        int highlighted = 0;
        for (int y = item.top(); y <= item.bottom(); ++y)
            for (int x = item.left(); x <= item.right(); ++x)
                highlighted += shot.pixelColor(x * shot.width() / menu->width(), y * shot.height() / menu->height()) == highlight;
        menu->hide();
        // One pixel of exactly the highlight colour is enough to fail.
        QCOMPARE(highlighted, 0);
        // The enabled item's text is black; the disabled one's is no darker than grey.
        QVERIFY(darkest(refresh) < 60);
        // 300 is an average of 100 per channel, well above the limit of 60 for the whole sum that
        // the enabled item's black text has to stay under.
        QVERIFY2(darkest(item) >= 3 * 100, qPrintable(QString::number(darkest(item))));
    }

    // At any scale every text is drawn in a face that scales and fits its label.
    void textFitsAtTheScreensScale() {
        TMainForm form;
        form.show();
        const qreal scale = form.devicePixelRatio();
        // Where the run sets a scale (a scale factor, or an X resource DPI), it took effect.
        if (const QByteArray expected = qgetenv("SW_EXPECT_SCALE"); !expected.isEmpty())
            QCOMPARE(scale, expected.toDouble());
        // Sizes are in logical pixels, so the window has the same numbers at any scale.
        QCOMPARE(form.size(), QSize(368, 334));
        // A face that does not scale is accepted at scale 1 only, where it is drawn at its own
        // size.
        if (scale != 1.0) QVERIFY2(QFontDatabase::isSmoothlyScalable(form.font().family()), qPrintable(form.font().family()));
        for (QLabel* label : form.findChildren<QLabel*>()) {
            // Passes over labels that the width check does not suit: empty ones, texts of several
            // lines, whose advance as one line says nothing, and those that would not show with
            // the form.
            if (label->text().isEmpty() || label->text().contains(QLatin1Char('\n')) || !label->isVisibleTo(&form)) continue;
            const int needed = label->fontMetrics().horizontalAdvance(label->text());
            QVERIFY2(label->width() >= needed,
                     qPrintable(QStringLiteral("%1 \"%2\": %3 < %4 at scale %5")
                                    .arg(label->objectName(), label->text())
                                    .arg(label->width())
                                    .arg(needed)
                                    .arg(scale)));
        }
    }

    // A restore whose volume refuses writes ends in a warning naming the failed step.
    void restoreWriteFailureEndsInAWarning() {
        REQUIRE_FUSE();
        swt::TempDir dir;
        constexpr int64_t kSize = 2 << 20;
        swt::MakeSparseFile(dir / "data", kSize);
        swt::MakeSparseFile(dir / "i.img", kSize);
        swt::WritePattern(dir / "i.img", 41, 0, kSize);
        // Unlike the dropped writes above, these fail with an error, so the pass itself notices
        // them without a read-back. The range starts halfway, after 1 MiB that can be written.
        swt::FaultDisk fault(dir / "data", {{1 << 20, 4096, swt::FaultRange::WriteFails, 0}});
        swt::LoopDevice loop(fault.file());
        fault.Arm();
        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, QString::fromStdString(loop.path())));
        wk::CloseMenu(&form);
        wk::ModalScript script;
        script.AcceptFile(QString::fromStdString(dir / "i.img"));
        script.Press(QMessageBox::Yes);
        script.Inspect([](QMessageBox*) {});
        QVERIFY(RunToEnd(form, script, "Writeimage1", 120000));
        QCOMPARE(script.Boxes().size(), size_t(2));
        const wk::SeenBox& box = script.Boxes()[1];
        QCOMPARE(box.title, QStringLiteral("Warning"));
        QVERIFY2(box.text.contains(QStringLiteral("Restore from an Image failed")), qPrintable(box.text));
        // This is the system's text for EIO, so the cause given by the drive must reach the user
        // along with the failed step.
        QVERIFY2(box.text.contains(QStringLiteral("Input/output error")), qPrintable(box.text));
        QVERIFY(OnDrivePage(&form));
    }

    // Closing while a create runs asks first; "No" keeps the window and the job, "Yes"
    // stops the job at a block boundary and leaves a closed image under its temporary name.
    void closingWhileRunningAsksAndStops() {
        REQUIRE_LOOP();
        BigRamDisk disk(int64_t(2) << 30);
        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, disk.root()));
        wk::CloseMenu(&form);
        const std::string image = disk.dir / "partial.img";
        {
            wk::ModalScript script;
            script.AcceptFile(QString::fromStdString(image));
            // Called directly, the handler returns once the file dialog is answered and leaves the
            // job running. This script has no step for a completion box, because the job is not
            // meant to end here.
            form.Createimage1Click();
        }
        QCOMPARE(form.RunningPage(), 1);
        QVERIFY(wk::WaitUntil([&] { return Text(&form, "Label11").toLongLong() > 0; }));
        Find<QToolButton>(&form, "SpeedButton2")->click();  // paused: closing must release it
        {
            wk::ModalScript script;
            script.Press(QMessageBox::No);
            form.close();
            QCOMPARE(script.Boxes().size(), size_t(1));
            // The question names the temporary file, so that the user knows what will be left
            // behind before answering.
            QVERIFY2(script.Boxes()[0].text.contains(QString::fromStdString(image + ".partial")),
                     qPrintable(script.Boxes()[0].text));
            QCOMPARE(script.Boxes()[0].defaultButton, QMessageBox::No);
            QVERIFY(form.isVisible());
            QCOMPARE(form.RunningPage(), 1);
        }
        {
            wk::ModalScript script;
            script.Press(QMessageBox::Yes);
            form.close();
            QCOMPARE(script.Boxes().size(), size_t(1));
            QVERIFY(!form.isVisible());
        }
        // Looked at without any wait after close(), as are the files below, so close() may not
        // return before the job has stopped and its image is closed.
        QCOMPARE(Text(&form, "Label2"), QStringLiteral("Stopping..."));
        // The image gets its real name only when complete. A stopped create leaves just the
        // .partial file, which must hold something but less than the full 2 GiB.
        QVERIFY(!vs::PathExists(image));
        QVERIFY(swt::FileSize(image + ".partial") > 0);
        QVERIFY(swt::FileSize(image + ".partial") < (int64_t(2) << 30));
        // No completion box follows the close.
        QTest::qWait(100);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    // A job that ends while the "stop it and exit?" question is open takes the question
    // away: its completion box follows on its own, never stacked on a stale question, and
    // the window stays.
    void aQuestionAboutAJobThatEndedGoesAway() {
        REQUIRE_LOOP();
        swt::TempDir dir;
        swt::MakeSparseFile(dir / "d", 64 << 20);
        swt::LoopDevice loop(dir / "d");
        TMainForm form;
        form.show();
        QVERIFY(wk::RightClickDrive(&form, QString::fromStdString(loop.path())));
        wk::CloseMenu(&form);
        form.Analyzedrive1Click();
        QCOMPARE(form.RunningPage(), 3);
        // Paused before the question is asked, so that the scan cannot end until the script
        // releases it with the question open.
        Find<QToolButton>(&form, "SpeedButton2")->click();
        wk::ModalScript script;
        // Starts as true, so the last check also fails if the completion box was never inspected.
        bool questionOpenAtCompletion = true;
        // The question is left open; the job is released and runs to its end meanwhile.
        script.Then([&](QWidget*) { Find<QToolButton>(&form, "SpeedButton2")->click(); });
        script.Inspect([&](QMessageBox*) {
            questionOpenAtCompletion = false;
            // Searches all top-level windows for a visible box with the question's text, because
            // the active modal widget would show just the topmost one and miss a question left
            // underneath.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->text().contains("Stop it"))
                    questionOpenAtCompletion = true;
        });
        form.close();
        QVERIFY(wk::WaitUntil([&] { return script.Done() && form.RunningPage() == 0; }, 60000));
        QCOMPARE(script.Boxes().size(), size_t(2));
        QVERIFY(script.Boxes()[0].text.contains(QStringLiteral("Stop it and exit?")));
        QCOMPARE(script.Boxes()[1].text, QStringLiteral("Completed successfully!"));
        QVERIFY(!questionOpenAtCompletion);
        // Nobody answered Yes, so the close request has to lapse together with the question.
        QVERIFY(form.isVisible());
        QVERIFY(OnDrivePage(&form));
    }
};

// Supplies main(), which creates the application and runs the slots. The .moc file has to be
// included after the class, since the code generated for Q_OBJECT needs the full definition.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
