/*
 * Builds the fixed-size Qt window and does with widgets what the page flow asks. A menu action or
 * a button calls into flow_, which calls back through the FormView methods here for the selected
 * drives, the dialogs, the page to show and the label texts. Flow and controls meet by object
 * name: the Build methods name the widgets, and SetLabel, SetBar, Checked and Number look them up.
 * Reports from a job's thread cross over as queued calls; the rest works on widgets and belongs on
 * the window's thread. The controls are built before flow_, and flow_ goes before them.
 */
#include "UMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <QThread>

#include "ImageFormat.h"
#include "FormFlow.h"

#include "Links.h"

namespace {

const QColor kDesktop(58, 110, 165);
// The tab style sheet in BuildPages spells this colour again as #d4d0c8 (212, 208, 200), and
// kLight3D as #e3e0da for the selected tab, so a change here has to be made there too.
const QColor kButtonFace(212, 208, 200);
const QColor kLight3D(227, 224, 218);
const QColor kCream(255, 251, 240);

const char* const kPageNames[4] = {"", "Create an Image", "Restore from an Image", "Drive Scan"};

QString FontFile() {
#ifdef SW_MS_SANS_SERIF_FONT
    if (QFile::exists(QStringLiteral(SW_MS_SANS_SERIF_FONT))) return QStringLiteral(SW_MS_SANS_SERIF_FONT);
#endif
    for (const char* p : {"/usr/share/wine/fonts/ms_sans_serif.ttf", "/usr/share/fonts/wine/ms_sans_serif.ttf",
                          "/opt/wine/share/wine/fonts/ms_sans_serif.ttf"})
        if (QFile::exists(QString::fromLatin1(p))) return QString::fromLatin1(p);
    return {};
}

// MS Sans Serif comes in a few bitmap sizes only: on a screen that scales, a scalable
// face of the same size keeps every text sized for the scale.
QFont WindowFont() {
    // qApp is null before the application object exists, hence the test. A ratio of exactly 1.0
    // keeps the bitmap face; 1.25 or 2.0 picks the scalable one.
    const bool scaled = qApp && qApp->devicePixelRatio() != 1.0;
    QFont f(scaled ? QStringLiteral("Liberation Sans") : QStringLiteral("MS Sans Serif"));
    // Pixels, not points: the controls sit at fixed pixel positions, and a size in points would
    // grow with the screen's DPI and run out of them.
    f.setPixelSize(11);
    return f;
}

QFont HeaderFont(int pixels, bool bold) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// Places the label by hand in its parent's coordinates and sizes it to its text, since no layout
// looks after it. The name, where given, is what SetLabel later finds it by; plain captions go
// without. The parent owns the label.
QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, const char* name = nullptr) {
    auto* l = new QLabel(text, parent);
    l->move(x, y);
    l->adjustSize();
    if (name) l->setObjectName(QString::fromLatin1(name));
    return l;
}

// A label that opens a link when clicked.
QLabel* MakeLink(QWidget* parent, const QString& text, int x, int y, const char* name, bool underline) {
    // The label opens nothing by itself: the caller must install the window's eventFilter on it,
    // as BuildHeader and BuildBottomPanel do, and that turns a left click into a call.
    QLabel* l = MakeLabel(parent, text, x, y, name);
    l->setCursor(Qt::PointingHandCursor);
    if (underline) {
        QFont f = l->font();
        f.setUnderline(true);
        l->setFont(f);
        // Sized again because MakeLabel measured the text in the font it had before.
        l->adjustSize();
    }
    return l;
}

QFrame* MakeBevel(QWidget* parent, const QRect& r) {
    auto* b = new QFrame(parent);
    b->setFrameShape(QFrame::HLine);
    b->setFrameShadow(QFrame::Sunken);
    b->setGeometry(r);
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Free helpers

namespace {

// fromStdString reads the bytes as UTF-8, so labels and file names outside ASCII come through
// whole.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// What tells a drive apart in a few words.
QString DriveName(const vs::DriveInfo& d) {
    // Picks by kind: a partition gives its label, or its file system type when it has none; a
    // drive backed by a file gives that file's name without the folder; anything else gives vendor
    // and model, with the label as the last resort. The result may be empty, and DriveCaption then
    // leaves the name out.
    QString name;
    if (d.kind == "partition") {
        name = !d.label.empty() ? Q(d.label) : Q(d.fsType);
    } else if (!d.backingFile.empty()) {
        name = QFileInfo(Q(d.backingFile)).fileName();
    } else {
        name = Q(d.vendor);
        if (!d.model.empty()) name += (name.isEmpty() ? QString() : QStringLiteral(" ")) + Q(d.model);
        if (name.isEmpty()) name = Q(d.label);
    }
    constexpr int kLongest = 24;  // the window is narrow: a long name ends in an ellipsis
    // A name of 24 characters stays whole; one of 30 keeps its first 23 and gets the ellipsis as
    // the 24th.
    if (name.size() > kLongest) name = name.left(kLongest - 1) + QChar(0x2026);
    return name;
}

}  // namespace

// The root comes first, then two spaces and whichever of size, name and system mark are known,
// with a middle dot between them. A negative size counts as unknown and is left out; with nothing
// known the caption is the bare root. The text is for reading only: code takes the root from
// kDriveRootRole.
QString DriveCaption(const vs::DriveInfo& d) {
    QStringList parts;
    if (d.size >= 0) parts << Q(sw::SizeText(d.size));
    const QString name = DriveName(d);
    if (!name.isEmpty()) parts << name;
    // An empty parent means a whole disk, so that one reads "system disk" and a partition on it
    // just "system".
    if (!d.systemUses.empty()) parts << (d.parent.empty() ? QStringLiteral("system disk") : QStringLiteral("system"));
    return parts.isEmpty() ? Q(d.root) : Q(d.root) + QStringLiteral("  ") + parts.join(QStringLiteral(" \u00b7 "));
}

// One line per known fact, unknown ones skipped. The first line is there in any case, since an
// empty kind falls back to the name of the drive's type.
QString DriveToolTip(const vs::DriveInfo& d) {
    QStringList lines;
    QString first = Q(d.kind.empty() ? vs::DriveTypeName(d.type) : d.kind);
    // Left out when it equals the kind, so that the same word does not stand twice in the line.
    if (!d.connection.empty() && d.connection != d.kind) first += QStringLiteral(", ") + Q(d.connection);
    if (d.removable) first += QStringLiteral(", removable");
    if (d.size >= 0) first += QStringLiteral(", ") + Q(sw::SizeText(d.size));
    lines << first;
    // Joined as in DriveName but not cut at 24 characters, so a long model name that the caption
    // shortens can be read here in full.
    QString model = Q(d.vendor);
    if (!d.model.empty()) model += (model.isEmpty() ? QString() : QStringLiteral(" ")) + Q(d.model);
    if (!model.isEmpty()) lines << model;
    if (!d.serial.empty()) lines << QStringLiteral("serial ") + Q(d.serial);
    if (!d.backingFile.empty()) lines << QStringLiteral("file ") + Q(d.backingFile);
    if (!d.parent.empty()) lines << QStringLiteral("partition of ") + Q(d.parent);
    if (!d.fsType.empty()) lines << QStringLiteral("file system ") + Q(d.fsType);
    if (!d.label.empty()) lines << QStringLiteral("label ") + Q(d.label);
    for (const std::string& m : d.mountPoints) lines << QStringLiteral("mounted on ") + Q(m);
    if (!d.systemUses.empty()) {
        QStringList uses;
        for (const std::string& u : d.systemUses) uses << Q(u);
        lines << QStringLiteral("on the disk that holds the running system: ") + uses.join(QStringLiteral(", "));
    }
    return lines.join(QLatin1Char('\n'));
}

// Sets fonts, palette and icon for the whole application, so it needs the QApplication to exist.
// Each TMainForm calls it; the static flag lets the first call do the work and makes later ones
// return at once.
void SetupApplicationLook() {
    static bool done = false;
    if (done) return;
    done = true;
    const QString font = FontFile();
    // The font files are registered before setFont below, so that the family names WindowFont and
    // HeaderFont ask for can be found even where they are not installed on the system.
    if (!font.isEmpty()) QFontDatabase::addApplicationFont(font);
    for (const char* f : {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                          "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"})
        if (QFile::exists(QString::fromLatin1(f))) QFontDatabase::addApplicationFont(QString::fromLatin1(f));
    QApplication::setFont(WindowFont());
    // Starts from the palette in force, so roles not set below keep the style's own colours.
    QPalette pal = QApplication::palette();
    pal.setColor(QPalette::Window, kButtonFace);
    pal.setColor(QPalette::Button, kButtonFace);
    pal.setColor(QPalette::Midlight, kLight3D);
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    pal.setColor(QPalette::ButtonText, Qt::black);
    pal.setColor(QPalette::Text, Qt::black);
    pal.setColor(QPalette::Highlight, QColor(10, 36, 106));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    // Disabled controls and menu items are greyed, as the platform's own are.
    const QColor grey(128, 128, 128);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        pal.setColor(QPalette::Disabled, role, grey);
    // A greyed menu entry under the pointer gets the button face as its highlight, and so does not
    // light up like one that can be chosen.
    pal.setColor(QPalette::Disabled, QPalette::Highlight, kButtonFace);
    pal.setColor(QPalette::Disabled, QPalette::HighlightedText, grey);
    QApplication::setPalette(pal);
    QApplication::setWindowIcon(ProgramIcon());
}

// Separate from MessageDlg because CompletionBox and AskToStop need the box object itself: one
// adds a button to it, the other keeps a pointer to it so that it can be closed from elsewhere.
void ConfigureBox(QMessageBox& box, const QString& text, DlgType type) {
    box.setText(text);
    switch (type) {
    case DlgType::Warning:
        box.setWindowTitle(QStringLiteral("Warning"));
        box.setIcon(QMessageBox::Warning);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case DlgType::Information:
        box.setWindowTitle(QStringLiteral("Information"));
        box.setIcon(QMessageBox::Information);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case DlgType::Confirmation:
        box.setWindowTitle(QStringLiteral("Confirm"));
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // With No as both the default and the escape button, neither a hasty Enter nor Escape can
        // agree to a question.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
}

// Runs the box and returns true for Yes alone. Warning and Information boxes have just an OK
// button, so for them the result is false and callers ignore it.
bool MessageDlg(QWidget* parent, const QString& text, DlgType type) {
    QMessageBox box(parent);
    ConfigureBox(box, text, type);
    return box.exec() == QMessageBox::Yes;
}

// ---------------------------------------------------------------------------------------
// The drive list

TDriveList::TDriveList(QWidget* parent) : QListWidget(parent) {
    setViewportMargins(8, 8, 8, 8);
}

// A right press sets the selection itself and never reaches QListWidget, whose own handling could
// change a multiple selection. This happens before the context menu opens, so PopupMenu1Popup
// counts the selection made here.
void TDriveList::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        QListWidgetItem* item = itemAt(event->position().toPoint());
        if (item && item->isSelected()) {
            // The menu is for the drives selected, several where a restore writes them all.
            setCurrentItem(item, QItemSelectionModel::NoUpdate);
        } else if (item) {
            // A right press on a drive outside the selection makes that drive the whole selection,
            // so the menu cannot act on drives chosen earlier.
            setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
        } else {
            // On empty space nothing stays selected, and the menu then offers Refresh alone.
            clearSelection();
            setCurrentItem(nullptr);
        }
        event->accept();
        return;
    }
    QListWidget::mousePressEvent(event);
}

// ---------------------------------------------------------------------------------------
// The window

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    // Comes before the controls, as does setFont below: the Build methods measure their texts with
    // the font in force at that moment.
    SetupApplicationLook();
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Sectorwise 1.0"));
    // CustomizeWindowHint drops the default decorations, leaving a title and a close button
    // without minimise or maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(368, 334);
    setFont(WindowFont());
    setAutoFillBackground(true);

    BuildHeader();
    BuildPages();
    BuildBottomPanel();

    // Keyboard order: the pages, then the bottom panel's Exit and About.
    setTabOrder(PageControl1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(CheckBox1, SpinEdit1);
    setTabOrder(SpinEdit1, Edit1);
    setTabOrder(Edit1, CheckBox2);
    setTabOrder(CheckBox2, CheckBox3);
    setTabOrder(CheckBox3, CheckBox4);
    setTabOrder(CheckBox4, UsedSpace);
    setTabOrder(UsedSpace, KeepMap);

    // The lambda below uses flow_, which does not exist yet. That holds because the timer is
    // started through StartFlushTimer, which the flow itself calls.
    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, [this] { flow_->ApplyReports(); });
    // Made once the controls stand, since the flow keeps a reference to this window and its calls
    // look the controls up by name.
    flow_ = std::make_unique<form::FormFlow>(static_cast<form::FormView&>(*this));
    FormCreate();

    // The list follows drives coming and going; without a watch, Refresh does it.
    driveSettle_.setSingleShot(true);
    // Every start of a running timer begins the 150 ms anew, so the list is read once the notices
    // have been quiet that long.
    driveSettle_.setInterval(150);
    connect(&driveSettle_, &QTimer::timeout, this, &TMainForm::FollowDrives);
    // A result that tests false is the good one here: the notifier is made in that case, and wakes
    // DrivesChanged when the watch has something to read.
    if (!driveWatch_.Start()) {
        driveNotifier_ = new QSocketNotifier(static_cast<qintptr>(driveWatch_.Notifier()), QSocketNotifier::Read, this);
        connect(driveNotifier_, &QSocketNotifier::activated, this, &TMainForm::DrivesChanged);
    }

    // Centre on the desktop.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->availableGeometry();
        // The available area leaves out task bars. On a free area of 1920 x 1080 its centre is
        // (959, 539), and half the window, 184 and 167, puts the top left corner at (775, 372).
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
}

// The flow stops a job still running, before the window's controls go.
TMainForm::~TMainForm() { flow_.reset(); }

void TMainForm::BuildHeader() {
    TopPanel = new QWidget(this);
    TopPanel->setObjectName(QStringLiteral("TopPanel"));
    TopPanel->setGeometry(0, 0, 368, 47);
    TopPanel->setAutoFillBackground(true);
    QPalette pal = TopPanel->palette();
    pal.setColor(QPalette::Window, kDesktop);
    // The labels on the panel inherit this colour, which is what makes their text white.
    pal.setColor(QPalette::WindowText, Qt::white);
    TopPanel->setPalette(pal);

    Label17 = MakeLink(TopPanel, QStringLiteral("Sectorwise"), 8, 3, "Label17", false);
    Label17->setFont(HeaderFont(21, true));
    // The header font is larger than the one MakeLink measured with; without a second sizing the
    // text would be cut off. The same goes for Label21.
    Label17->adjustSize();
    Label21 = MakeLink(TopPanel, QString::fromLatin1(links::kMakerNotice), 10, 28, "Label21", false);
    Label21->setFont(HeaderFont(12, false));
    Label21->adjustSize();
    for (QLabel* l : {Label17, Label21}) l->installEventFilter(this);
}

// Makes the five tab sheets in index order, because the index is the page number the flow uses: 0
// the drives, 1 to 3 the operations, 4 the options. Then come the drive list, its menu and the
// contents of the other pages, and at the end the drive page is shown.
void TMainForm::BuildPages() {
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setGeometry(0, 52, 368, 241);
    PageControl1->setDocumentMode(true);
    // Tabs drawn as flat buttons side by side above a frameless page.
    PageControl1->setStyleSheet(QStringLiteral(
        "QTabWidget::pane { border: none; }"
        "QTabBar::tab { background: #d4d0c8; border: 1px solid #808080; border-top-color: #ffffff;"
        " border-left-color: #ffffff; padding: 2px 6px; margin: 2px 2px 2px 0px; }"
        "QTabBar::tab:selected { background: #e3e0da; border: 1px solid #ffffff;"
        " border-top-color: #808080; border-left-color: #808080; }"));
    const char* captions[5] = {"Right-click the Drive to display the Menu", "Create an Image",
                               "Restore from an Image", "Drive Scan", "Options"};
    for (int i = 0; i < 5; ++i) {
        TabSheet[i] = new QWidget;
        // Object names count from 1 while page numbers count from 0: page 3, the scan, is
        // TabSheet4.
        TabSheet[i]->setObjectName(QStringLiteral("TabSheet%1").arg(i + 1));
        PageControl1->addTab(TabSheet[i], QString::fromLatin1(captions[i]));
    }

    ListView1 = new TDriveList(TabSheet[0]);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setViewMode(QListView::ListMode);
    ListView1->setFlow(QListView::TopToBottom);
    ListView1->setWrapping(true);
    ListView1->setResizeMode(QListView::Adjust);
    ListView1->setIconSize(QSize(16, 16));
    // Several drives may be selected: a restore writes the image onto all of them at once.
    ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The list then emits customContextMenuRequested instead of handling the menu itself, and
    // ListContextMenu opens PopupMenu1.
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
    {
        // The selection shows only while the list has the focus.
        QPalette pal = ListView1->palette();
        pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Base));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Text));
        ListView1->setPalette(pal);
    }
    auto* pageLayout = new QVBoxLayout(TabSheet[0]);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(ListView1);
    connect(ListView1, &QWidget::customContextMenuRequested, this, &TMainForm::ListContextMenu);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Createimage1 = PopupMenu1->addAction(QStringLiteral("Create an Image"));
    Createimage1->setObjectName(QStringLiteral("Createimage1"));
    Writeimage1 = PopupMenu1->addAction(QStringLiteral("Restore from an Image"));
    Writeimage1->setObjectName(QStringLiteral("Writeimage1"));
    Clonedrive1 = PopupMenu1->addAction(QStringLiteral("Clone to a Drive..."));
    Clonedrive1->setObjectName(QStringLiteral("Clonedrive1"));
    PopupMenu1->addSeparator();
    Analyzedrive1 = PopupMenu1->addAction(QStringLiteral("Drive Scan"));
    Analyzedrive1->setObjectName(QStringLiteral("Analyzedrive1"));
    PopupMenu1->addSeparator();
    Refresh1 = PopupMenu1->addAction(QStringLiteral("Refresh"));
    Refresh1->setObjectName(QStringLiteral("Refresh1"));
    // The entries are enabled or greyed each time the menu is about to show, so they follow the
    // selection of that moment.
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TMainForm::PopupMenu1Popup);
    // Queued, so that a start runs after the menu has closed, not inside its event.
    connect(Createimage1, &QAction::triggered, this, &TMainForm::Createimage1Click, Qt::QueuedConnection);
    connect(Writeimage1, &QAction::triggered, this, &TMainForm::Writeimage1Click, Qt::QueuedConnection);
    connect(Clonedrive1, &QAction::triggered, this, &TMainForm::Clonedrive1Click, Qt::QueuedConnection);
    connect(Analyzedrive1, &QAction::triggered, this, &TMainForm::Analyzedrive1Click, Qt::QueuedConnection);
    // Needs no queue: it refills the list and opens no dialog inside the menu's event.
    connect(Refresh1, &QAction::triggered, this, &TMainForm::Refresh1Click);

    for (int page = 1; page <= 3; ++page) BuildOperationPage(page);
    BuildOptionsPage();

    MakeBevel(this, QRect(0, 293, 368, 2));
    ShowDrivePage();
}

// Lays out one operation page from its entry in kPageLayouts; page is 1 to 3, as entry 0 is empty.
// The value labels and the bar get the names in that table, which are the ones the flow passes to
// SetLabel and SetBar. On page 3, for instance, the Speed row stands at y 48 and its value is
// Label42.
void TMainForm::BuildOperationPage(int page) {
    const form::PageLayout& L = form::kPageLayouts[page];
    QWidget* sheet = TabSheet[page];
    auto* box = new QGroupBox(QString::fromLatin1(L.box), sheet);
    box->setGeometry(4, 3, 353, 137);
    // Pages 2 and 3 have four rows, so the fifth pointer stays null there; the create page alone
    // has a fifth value, kept in Label13.
    QLabel* values[5] = {};
    for (int r = 0; r < L.rowCount; ++r) {
        MakeLabel(box, QString::fromLatin1(L.rows[r].caption), 16, L.rows[r].y);
        values[r] = MakeLabel(box, QStringLiteral("0"), 112, L.rows[r].y, L.values[r]);
        values[r]->setMinimumWidth(230);
        // Made for a "0", the label would be too narrow for a drive's name or a speed, and
        // SetLabel changes the text without resizing. From x 112 it reaches 342, inside the box's
        // 353.
        values[r]->resize(230, values[r]->height());
    }
    DriveValue[page] = values[0];
    SpeedValue[page] = values[1];
    SectorsValue[page] = values[2];
    BadValue[page] = values[3];
    if (page == 1) Label13 = values[4];

    ProgressLabel[page] = MakeLabel(sheet, QStringLiteral("Progress: %%"), 8, 152, L.progress);
    // Wide enough for later texts, for the same reason as the value labels.
    ProgressLabel[page]->resize(300, ProgressLabel[page]->height());
    Bar[page] = new QProgressBar(sheet);
    Bar[page]->setObjectName(QString::fromLatin1(L.bar));
    Bar[page]->setGeometry(8, 168, 345, 16);
    // A starting range; SetBar replaces the maximum with the one the flow passes for a job.
    Bar[page]->setRange(0, 100);
    Bar[page]->setValue(0);
    Bar[page]->setTextVisible(false);
}

// Lays out the settings, each starting at its value in DefaultOptions. The object names are part
// of the contract with the flow, which reads the controls by name through Checked and Number; the
// comments in form::Options give the same names.
void TMainForm::BuildOptionsPage() {
    QWidget* sheet = TabSheet[4];
    auto* box = new QGroupBox(QStringLiteral(" Options "), sheet);
    box->setGeometry(4, 3, 353, 198);
    box->setAutoFillBackground(true);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Window, kLight3D);
    box->setPalette(pal);

    CheckBox1 = new QCheckBox(QStringLiteral("Read bad sectors"), box);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->move(16, 24);
    CheckBox1->adjustSize();
    const form::Options defaults = form::DefaultOptions();
    CheckBox1->setChecked(defaults.readBadSectors);

    SpinEdit1 = new QSpinBox(box);
    SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
    SpinEdit1->setGeometry(256, 22, 81, 21);
    // The range goes first: a spin box cuts a value to its current range, which is 0 to 99 until
    // set. The same order holds for SpinEdit2.
    SpinEdit1->setRange(sw::kMinRetries, sw::kMaxRetries);
    SpinEdit1->setValue(defaults.retries);

    MakeBevel(box, QRect(8, 56, 337, 2));
    MakeLabel(box, QStringLiteral("Images folder:"), 16, 64);
    Edit1 = new QLineEdit(QDir::toNativeSeparators(QStringLiteral("images/")), box);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(16, 80, 305, 21);
    // For display only. RunFileDialog has the folder name "images" written into it and does not
    // read this field, so the two have to be changed together.
    Edit1->setReadOnly(true);
    QPalette epal = Edit1->palette();
    epal.setColor(QPalette::Base, kCream);
    Edit1->setPalette(epal);
    MakeBevel(box, QRect(8, 112, 337, 2));

    // What a pass does beside moving the bytes (the operation layer's Settings), one
    // below the other in the frame's lower part.
    const auto checkBox = [box](const char* name, const char* text, int y, bool on) {
        auto* c = new QCheckBox(QString::fromUtf8(text), box);
        c->setObjectName(QString::fromLatin1(name));
        c->move(16, y);
        c->adjustSize();
        // The boxes stand 16 pixels apart (116, 132, 148, 164, 180), so each is held to a height
        // of 16 and none covers the next. The last ends at 196, just inside the frame's 198.
        c->resize(c->width(), 16);
        c->setChecked(on);
        return c;
    };
    CheckBox2 = checkBox("CheckBox2", "SHA-256 checksum, and an IMAGE.sha256 file", 116, defaults.sha256);
    CheckBox3 = checkBox("CheckBox3", "Verify after writing", 132, defaults.verify);
    CheckBox4 = checkBox("CheckBox4", "Sparse images (zero stretches take no space)", 148, defaults.sparse);
    UsedSpace = checkBox("UsedSpace", "Copy only used space", 164, defaults.usedOnly);
    // Offered where this build reads file systems; otherwise it says why not.
    std::string why;
    // CanCopyUsedSpace puts its reason into why, which becomes the tool tip. A disabled box still
    // has a tick state and Checked still reads it, so here the option stays at its default.
    if (!sw::CanCopyUsedSpace(&why)) {
        UsedSpace->setEnabled(false);
        UsedSpace->setToolTip(QString::fromStdString(why));
    }
    // How a failing disk is read.
    KeepMap = checkBox("KeepMap", "Keep a map and read good areas first", 180, defaults.keepMap);

    // The block size for create and scan, in KiB: kept, not shown.
    SpinEdit2 = new QSpinBox(box);
    SpinEdit2->setObjectName(QStringLiteral("SpinEdit2"));
    SpinEdit2->setRange(sw::kMinBlockKiB, sw::kMaxBlockKiB);
    SpinEdit2->setValue(defaults.blockKiB);
    // findChild finds hidden widgets as well, so Number reads this one like any visible box.
    SpinEdit2->hide();
}

// Places the links on the left and the three buttons in a row, 85 pixels wide with 5 between them:
// 100 to 185, 190 to 275 and 280 to 365.
void TMainForm::BuildBottomPanel() {
    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(0, 295, 368, 39);
    Panel1->setAutoFillBackground(true);
    QPalette pal = Panel1->palette();
    pal.setColor(QPalette::Window, kLight3D);
    Panel1->setPalette(pal);

    Label18 = MakeLink(Panel1, QStringLiteral("Get Professional "), 7, 6, "Label18", true);
    Label19 = MakeLink(Panel1, QString::fromLatin1(links::kCompanionName), 7, 19, "Label19", true);
    for (QLabel* l : {Label18, Label19}) l->installEventFilter(this);

    SpeedButton2 = new QToolButton(Panel1);
    SpeedButton2->setObjectName(QStringLiteral("SpeedButton2"));
    SpeedButton2->setText(QStringLiteral("Pause/Resume"));
    SpeedButton2->setGeometry(100, 8, 85, 25);
    SpeedButton2->setProperty("tag", 1);
    // Stays hidden until an operation page is shown or the flow asks for it through
    // ShowPauseButton.
    SpeedButton2->hide();
    connect(SpeedButton2, &QToolButton::clicked, this, &TMainForm::SpeedButton2Click);

    Button2 = new QPushButton(QStringLiteral("About"), Panel1);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(190, 8, 85, 25);
    Button2->setCursor(Qt::PointingHandCursor);
    connect(Button2, &QPushButton::clicked, this, &TMainForm::Button2Click);

    Button1 = new QPushButton(QStringLiteral("Exit"), Panel1);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(280, 8, 85, 25);
    connect(Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);
}

// Gives the four plain labels their click. It acts on the release of the left button and returns
// true, which keeps the event from the label; anything else goes on as usual. The type is tested
// first because the cast to QMouseEvent is valid for mouse events alone.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == Label17 || watched == Label21) {
            Label17Click();
            return true;
        }
        if (watched == Label18 || watched == Label19) {
            Label18Click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------
// Page flow

void TMainForm::FormCreate() { FillDriveList(ListView1); }

// Leaves the page of the running operation as the one tab, so the drives and options are out of
// reach meanwhile, and shows the pause button with it.
void TMainForm::ShowOperationPage(int index) {
    SpeedButton2->show();
    for (int i = 0; i < 5; ++i) PageControl1->setTabVisible(i, false);
    PageControl1->setTabVisible(index, true);
    // Set last, because hiding the current tab makes the tab bar choose another one by itself.
    PageControl1->setCurrentIndex(index);
}

// Shows the drives and the options together, with the drives in front. It must not touch
// SpeedButton2: BuildPages calls it before BuildBottomPanel has made that button. Hiding the
// button is left to ShowPauseButton.
void TMainForm::ShowDrivePage() {
    for (int i = 0; i < 5; ++i) PageControl1->setTabVisible(i, false);
    PageControl1->setTabVisible(0, true);
    PageControl1->setTabVisible(4, true);
    PageControl1->setCurrentIndex(0);
}

// Reads the drives afresh and rebuilds all rows. Each row keeps the drive's root under
// kDriveRootRole, which is what the other methods identify a drive by. The selection is lost with
// the old rows; FollowDrives puts it back, Refresh does not.
void TMainForm::FillDriveList(QListWidget* list) {
    list->clear();
    for (const vs::DriveInfo& d : vs::ListDrives()) {
        const int icon = DriveIconIndex(d);
        // Passing list as the parent both appends the row and makes the list its owner; clear()
        // deletes it.
        auto* item = new QListWidgetItem(QIcon(DriveImage(icon)), DriveCaption(d), list);
        item->setData(Qt::UserRole, icon);
        item->setData(kDriveRootRole, QString::fromStdString(d.root));
        item->setToolTip(DriveToolTip(d));
    }
    // Ends with neither a selected nor a current row, so no drive is picked until the user picks
    // one.
    list->clearSelection();
    list->setCurrentItem(nullptr);
}

// Runs when the notifier sees the watch become readable. Three notices 50 ms apart restart the
// timer twice and lead to one new listing, 150 ms after the last.
void TMainForm::DrivesChanged() {
    // A drive coming brings several notices (added, then its size and partitions):
    // gather them and list once.
    if (driveWatch_.TakeEvents()) driveSettle_.start();
}

// Refills the list without disturbing the user: the selected roots and the scroll position are
// noted first and put back afterwards. A drive that has gone simply drops out of the selection.
void TMainForm::FollowDrives() {
    QStringList selected;
    for (const std::string& root : SelectedDrives()) selected << QString::fromStdString(root);
    // The horizontal bar, because the rows run downwards and wrap into further columns to the
    // right.
    const int scrolled = ListView1->horizontalScrollBar()->value();
    FillDriveList(ListView1);
    for (int i = 0; i < ListView1->count(); ++i) {
        QListWidgetItem* item = ListView1->item(i);
        // Select adds to what is selected already, so several drives come back together; a plain
        // setCurrentItem would leave just the last one.
        if (selected.contains(item->data(kDriveRootRole).toString()))
            ListView1->setCurrentItem(item, QItemSelectionModel::Select);
    }
    ListView1->horizontalScrollBar()->setValue(scrolled);
}

void TMainForm::ListContextMenu(const QPoint& pos) {
    // The position counts from the viewport, which the margins set in TDriveList move inwards;
    // mapping from the list itself would open the menu off the pointer.
    PopupMenu1->popup(ListView1->viewport()->mapToGlobal(pos));
}

// With three drives selected, Restore and Refresh are open; with one, all entries are; with none,
// Refresh alone.
void TMainForm::PopupMenu1Popup() {
    // A restore takes every drive selected; the others work on one.
    const qsizetype selected = ListView1->selectedItems().size();
    Createimage1->setEnabled(selected == 1);
    Writeimage1->setEnabled(selected > 0);
    Clonedrive1->setEnabled(selected == 1);
    Analyzedrive1->setEnabled(selected == 1);
    Refresh1->setEnabled(true);
}

void TMainForm::Refresh1Click() { FillDriveList(ListView1); }

void TMainForm::Label17Click() { OpenDocument(links::kHomePage); }
void TMainForm::Label18Click() { OpenDocument(links::kCompanionPage); }
void TMainForm::Button2Click() { OpenDocument(links::kHomePage); }
// Goes through close() and so through closeEvent, which gives Exit the same question about a
// running job as the title bar's button.
void TMainForm::Button1Click() { close(); }

// Splits the page at the "#": "README.md#command-line" gives the file README.md and the fragment
// command-line. The folders are tried in order, the documentation folder, the source tree and the
// program's own, and the first that has the file is used. Where none has it, the About box appears
// instead.
void TMainForm::OpenDocument(const char* page) {
    const QString rel = QString::fromLatin1(page);
    const QString file = rel.section(QLatin1Char('#'), 0, 0);
    const QString fragment = rel.section(QLatin1Char('#'), 1);
    QStringList dirs;
#ifdef SW_DOC_DIR
    dirs << QStringLiteral(SW_DOC_DIR);
#endif
#ifdef SW_SOURCE_DIR
    dirs << QStringLiteral(SW_SOURCE_DIR);
#endif
    dirs << QCoreApplication::applicationDirPath();
    for (const QString& d : dirs) {
        const QString path = d + QLatin1Char('/') + file;
        if (!QFile::exists(path)) continue;
        QUrl url = QUrl::fromLocalFile(path);
        // Added to the finished URL, since fromLocalFile takes its text as a path and would encode
        // a "#" as part of the file name.
        if (!fragment.isEmpty()) url.setFragment(fragment);
        // Without a browser or a handler for the document, the About box says what
        // Sectorwise is and where its documentation lies.
        if (!QDesktopServices::openUrl(url)) ShowAbout();
        // The first file found ends the search, even when opening it failed and the About box was
        // shown.
        return;
    }
    ShowAbout();
}

void TMainForm::ShowAbout() {
    QString docs;
    // The same folders in the same order as in OpenDocument, so the path shown is that of the
    // document it would open.
    for (const QString& d : {
#ifdef SW_DOC_DIR
             QStringLiteral(SW_DOC_DIR),
#endif
#ifdef SW_SOURCE_DIR
             QStringLiteral(SW_SOURCE_DIR),
#endif
             QCoreApplication::applicationDirPath()}) {
        if (QFile::exists(d + QStringLiteral("/README.md"))) {
            docs = QDir::toNativeSeparators(d + QStringLiteral("/README.md"));
            break;
        }
    }
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("AboutBox"));
    box.setWindowTitle(QStringLiteral("About Sectorwise"));
    box.setIconPixmap(ProgramIcon().pixmap(32, 32));
    // The three texts go into one arg call, which fills all places in a single pass; a "%1" inside
    // the documentation's path is therefore not taken for a place to fill.
    box.setText(QStringLiteral("Sectorwise 1.0\n%1\n\nLicence: %2\n\n%3")
                    .arg(QString::fromLatin1(links::kMakerNotice), QString::fromLatin1(links::kLicence),
                         docs.isEmpty() ? QStringLiteral("The documentation is not installed.")
                                        : QStringLiteral("The documentation: %1").arg(docs)));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}


// ---------------------------------------------------------------------------------------
// Starting an operation: the flow runs the sequence, the window its dialogs

void TMainForm::Createimage1Click() { flow_->Start(sw::Kind::Create); }
void TMainForm::Writeimage1Click() { flow_->Start(sw::Kind::Restore); }
void TMainForm::Clonedrive1Click() { flow_->Start(sw::Kind::Clone); }
void TMainForm::Analyzedrive1Click() { flow_->Start(sw::Kind::Scan); }

// Walks the rows instead of using selectedItems(), whose order is not promised, because the flow
// expects the roots in the list's order.
std::vector<std::string> TMainForm::SelectedDrives() {
    std::vector<std::string> roots;
    for (int i = 0; i < ListView1->count(); ++i) {
        QListWidgetItem* item = ListView1->item(i);
        if (item->isSelected()) roots.push_back(item->data(kDriveRootRole).toString().toStdString());
    }
    return roots;
}

// Offers the rows of the drive list without the source and returns the chosen root, or an empty
// text when cancelled. The choice comes from the list as it stands; the drives are not read again.
std::string TMainForm::AskTargetDrive(const std::string& source) {
    QDialog dlg(this);
    dlg.setObjectName(QStringLiteral("TargetChoice"));
    dlg.setWindowTitle(QStringLiteral("Clone to a Drive"));
    auto* layout = new QVBoxLayout(&dlg);
    auto* text = new QLabel(QStringLiteral("Clone %1 onto which drive? Everything on it will be overwritten.")
                                .arg(QString::fromStdString(source)),
                            &dlg);
    text->setWordWrap(true);
    auto* list = new QListWidget(&dlg);
    list->setObjectName(QStringLiteral("TargetList"));
    list->setIconSize(ListView1->iconSize());
    // The other drives, as the drive list shows them.
    for (int i = 0; i < ListView1->count(); ++i) {
        const QListWidgetItem* item = ListView1->item(i);
        // Leaving out the source means a drive cannot be chosen as its own target here.
        if (item->data(kDriveRootRole).toString().toStdString() == source) continue;
        auto* copy = new QListWidgetItem(item->icon(), item->text(), list);
        // The root travels with the row, since the visible caption also holds size and name and
        // could not be turned back into it.
        copy->setData(kDriveRootRole, item->data(kDriveRootRole));
        copy->setToolTip(item->toolTip());
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    // Off until a row is selected, so OK cannot be pressed without a target. The selection is
    // tested again after exec, before first() is used.
    ok->setEnabled(false);
    connect(list, &QListWidget::itemSelectionChanged, ok, [ok, list] { ok->setEnabled(!list->selectedItems().isEmpty()); });
    connect(list, &QListWidget::itemDoubleClicked, &dlg, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    layout->addWidget(text);
    layout->addWidget(list);
    layout->addWidget(buttons);
    dlg.resize(360, 240);
    if (dlg.exec() != QDialog::Accepted || list->selectedItems().isEmpty()) return {};
    return list->selectedItems().first()->data(kDriveRootRole).toString().toStdString();
}

// The name must be that of a check box from BuildOptionsPage: findChild gives null for a name it
// does not know, and a renamed control shows up at run time, not when compiling.
bool TMainForm::Checked(const char* name) { return findChild<QCheckBox*>(QString::fromLatin1(name))->isChecked(); }

// The caller's bounds apply on top of the box's own range: with bounds 1 and 5, a box at 10 reads
// as 5. The same rule for the name holds as in Checked.
int TMainForm::Number(const char* name, int low, int high) {
    return std::clamp(findChild<QSpinBox*>(QString::fromLatin1(name))->value(), low, high);
}

std::string TMainForm::AskFile(bool save) { return RunFileDialog(save).toStdString(); }

void TMainForm::Warn(const std::string& text) { MessageDlg(this, QString::fromStdString(text), DlgType::Warning); }

bool TMainForm::Confirm(const std::string& question) {
    return MessageDlg(this, QString::fromStdString(question), DlgType::Confirmation);
}

// Serves both saving and opening. An empty result stands for a cancelled dialog and also for a
// chosen folder. The last name is kept apart for each of the two, so a create does not propose the
// file last restored.
QString TMainForm::RunFileDialog(bool save) {
    const std::vector<sw::ImageFilter> offered = sw::ImageFilters();
    QStringList filters;
    for (const sw::ImageFilter& f : offered) filters << QString::fromStdString(f.text);
    QFileDialog dlg(this, save ? QStringLiteral("Save an Image to") : QStringLiteral("Restore from Image"),
                    QString(), filters.join(QStringLiteral(";;")));
    // A name typed without an ending gets the chosen kind's: "copy" is saved as
    // copy.img.zst under the zstd filter.
    connect(&dlg, &QFileDialog::filterSelected, &dlg, [&dlg, &offered](const QString& filter) {
        // offered is captured by reference, which holds because the dialog runs and ends inside
        // this function. substr(1) takes off the leading dot: ".img.zst" is set as "img.zst".
        for (const sw::ImageFilter& f : offered)
            if (filter == QString::fromStdString(f.text)) dlg.setDefaultSuffix(QString::fromStdString(f.ending.substr(1)));
    });
    // The dialogs open in "images" below the current folder; nothing creates it, and a
    // missing folder would otherwise end up as the proposed file name.
    if (QDir(QStringLiteral("images")).exists()) dlg.setDirectory(QStringLiteral("images"));
    dlg.setObjectName(save ? QStringLiteral("SaveDialog1") : QStringLiteral("OpenDialog1"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    // The dialog does not ask about an existing file; the flow has its own confirmation step after
    // Prepare.
    dlg.setOption(QFileDialog::DontConfirmOverwrite);
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Applies to opening as well, so a typed name that does not exist is returned too and is left
    // to the caller to judge.
    dlg.setFileMode(QFileDialog::AnyFile);
    // Holds until another filter is picked, since filterSelected does not fire for the one shown
    // first.
    dlg.setDefaultSuffix(QStringLiteral("img"));
    const QString& last = save ? saveName_ : openName_;
    if (!last.isEmpty()) dlg.selectFile(last);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
    QString name = dlg.selectedFiles().first();
    if (name.isEmpty() || QFileInfo(name).isDir()) return {};
    // Catches a name that still has no ending: "copy" becomes "copy.img", while "copy.img.zst" has
    // the suffix "zst" and stays as it is.
    if (QFileInfo(name).suffix().isEmpty()) name += QStringLiteral(".img");
    (save ? saveName_ : openName_) = name;
    return name;
}


// Returns true only when the typed text equals the name exactly, with upper and lower case and
// spaces counted. OK opens and closes with each keystroke as the text matches or stops matching.
bool TMainForm::ConfirmByName(const std::string& name, const std::string& question) {
    const QString root = QString::fromStdString(name);
    QDialog dlg(this);
    dlg.setObjectName(QStringLiteral("SystemConfirm"));
    dlg.setWindowTitle(QStringLiteral("Warning"));
    auto* layout = new QVBoxLayout(&dlg);
    auto* text = new QLabel(QString::fromStdString(question), &dlg);
    text->setObjectName(QStringLiteral("SystemConfirmText"));
    text->setWordWrap(true);
    auto* edit = new QLineEdit(&dlg);
    edit->setObjectName(QStringLiteral("SystemConfirmEdit"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    // Makes Enter in the text field cancel instead of confirm; agreeing takes a deliberate press
    // of OK.
    buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
    connect(edit, &QLineEdit::textChanged, ok, [ok, root](const QString& typed) { ok->setEnabled(typed == root); });
    connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    layout->addWidget(text);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    dlg.resize(340, dlg.sizeHint().height());
    // The text is compared once more, so the answer does not rest on the button's state alone.
    return dlg.exec() == QDialog::Accepted && edit->text() == root;
}


// ---------------------------------------------------------------------------------------
// Pages, progress, pause and completion

void TMainForm::ShowPage(int page) {
    if (page == form::kDrivePage)
        ShowDrivePage();
    else
        ShowOperationPage(page);
}

void TMainForm::SetLabel(const char* name, const std::string& text) {
    // The name comes from kPageLayouts and must match a label made by BuildOperationPage.
    findChild<QLabel*>(QString::fromLatin1(name))->setText(QString::fromStdString(text));
}

void TMainForm::SetBar(const char* name, int maximum, int value) {
    auto* bar = findChild<QProgressBar*>(QString::fromLatin1(name));
    // The maximum is set before the value because a progress bar ignores a value outside its
    // range: on a bar still at 0 to 100, the value 200 of 5000 would be dropped.
    if (bar->maximum() != maximum) bar->setMaximum(maximum);
    bar->setValue(value);
}

void TMainForm::ShowPauseButton(bool shown) { SpeedButton2->setVisible(shown); }
void TMainForm::SetPauseTag(int tag) { SpeedButton2->setProperty("tag", tag); }
void TMainForm::SpeedButton2Click() { flow_->PauseClicked(); }

// These hand their numbers straight to the flow's static functions, which run on the job's thread,
// so no widget may be touched here.
void TMainForm::CreateProgress(int64_t index, int64_t badCount) { form::FormFlow::Progress(index, badCount); }
void TMainForm::RestoreProgress(int64_t index, int64_t badCount) { form::FormFlow::Progress(index, badCount); }
void TMainForm::ScanProgress(int64_t index, int64_t badCount) { form::FormFlow::Progress(index, badCount); }
void TMainForm::OperationDone() { form::FormFlow::Done(); }

// Called from the job's thread. The queued call becomes an event that the window's own loop runs
// later, so the job does not wait for the screen. The method is found by its text name, so
// renaming DeliverReports without this string fails at run time. PostCompletion depends on its
// string in the same way.
void TMainForm::PostReports() { QMetaObject::invokeMethod(this, "DeliverReports", Qt::QueuedConnection); }
void TMainForm::DeliverReports() { flow_->DeliverReports(); }
// Starting it while it runs begins the wait anew; being single-shot, it calls ApplyReports once
// per start.
void TMainForm::StartFlushTimer(int ms) { flushTimer_.start(ms); }
void TMainForm::StopFlushTimer() { flushTimer_.stop(); }
void TMainForm::PostCompletion() { QMetaObject::invokeMethod(this, "ShowCompletion", Qt::QueuedConnection); }
void TMainForm::ShowCompletion() { flow_->ShowCompletion(); }

// Shows how the job ended, with the information icon on success and the warning icon otherwise.
// Where no details are offered the pointer stays null and the answer is false.
bool TMainForm::CompletionBox(const sw::Description& d, bool offerDetails) {
    QMessageBox box(this);
    ConfigureBox(box, QString::fromStdString(d.Text()), d.success ? DlgType::Information : DlgType::Warning);
    QPushButton* details = nullptr;
    if (offerDetails) {
        details = box.addButton(QStringLiteral("Details..."), QMessageBox::ActionRole);
        details->setObjectName(QStringLiteral("DetailsButton"));
    }
    box.exec();
    return details && box.clickedButton() == details;
}

bool TMainForm::AskToStop(const std::string& question) {
    QMessageBox box(this);
    ConfigureBox(box, QString::fromStdString(question), DlgType::Confirmation);
    // The box lives on this function's stack, so the pointer is valid just while exec runs and is
    // cleared before returning. CloseStopQuestion can reach it meanwhile because exec keeps
    // handling the window's events.
    closeQuestion_ = &box;
    const bool yes = box.exec() == QMessageBox::Yes;
    closeQuestion_ = nullptr;
    return yes;
}

bool TMainForm::CloseStopQuestion() {
    if (!closeQuestion_) return false;
    // Ends the exec in AskToStop without a Yes, so the question counts as answered with No. The
    // return value tells the flow whether there was a question to close.
    closeQuestion_->reject();
    return true;
}

// Does not stop the job itself: the caller has to have asked for that, or the wait lasts until the
// job ends on its own. Events are handled in between, so queued reports still arrive and the
// window repaints, while clicks and keys stay back until later.
void TMainForm::WaitStopping(sw::TThread& job) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    while (!job.Finished()) {
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
        // The short sleep keeps the loop from taking a whole processor core while there is nothing
        // to handle.
        QThread::msleep(5);
    }
    // Override cursors are stacked, so each one set needs its own restore, or the waiting cursor
    // would stay.
    QApplication::restoreOverrideCursor();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // The question and the wait for the job both happen inside this call; when it returns true no
    // job is running and the window may go.
    if (flow_->CloseRequested())
        event->accept();
    else
        event->ignore();
}

// ---------------------------------------------------------------------------------------
// The details of a pass that met bad sectors

TMapView::TMapView(std::vector<sw::MapExtent> map, QWidget* parent) : QWidget(parent), map_(std::move(map)) {
    setObjectName(QStringLiteral("MapView"));
    // Ten pixels a cell and one more for the closing edge. paintEvent takes that one off again,
    // which gives cells of 10 at the smallest size.
    setMinimumSize(kColumns * 10 + 1, kRows * 10 + 1);
    // Worked out once, as the map does not change while the view is open; painting just reads the
    // cells.
    cells_ = sw::MapPicture(map_, kColumns * kRows);
}

// Finds the cell that covers a byte offset. The size is the end of the last extent, so the extents
// must be in order and start at 0. With 10 cells over 1000 bytes, offset 250 gives 2.5 and so cell
// 2. An empty map has no last extent and is answered before back() is called.
sw::Cell TMapView::CellAt(int64_t offset) const {
    if (map_.empty()) return sw::Cell::Finished;
    const int64_t size = map_.back().pos + map_.back().size;
    // Multiplied as long double, because a large offset times the number of cells could overflow
    // 64 bits.
    const int64_t i = static_cast<int64_t>(static_cast<long double>(offset) * cells_.size() / size);
    // An offset equal to the size would land one past the end; the clamp brings it to the last
    // cell, and a negative one to the first.
    return cells_[static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(cells_.size()) - 1))];
}

// The caption of the Details view describes the colours in words, so a change here has to be made
// there too. A cell value not listed comes out black.
QColor TMapView::ColorOf(sw::Cell c) {
    switch (c) {
    case sw::Cell::Finished: return QColor(0, 128, 0);
    case sw::Cell::Bad: return QColor(192, 0, 0);
    case sw::Cell::NotTried: return QColor(160, 160, 160);
    }
    return Qt::black;
}

void TMapView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Whole pixels, so the cells stay equal and any remainder is left as background: with 32
    // columns, a width of 330 gives cells of 10, and the last 10 pixels stay empty.
    const int w = (width() - 1) / kColumns;
    const int h = (height() - 1) / kRows;
    for (int i = 0; i < static_cast<int>(cells_.size()); ++i) {
        // The cells run row by row from the top left: with 32 columns, cell 35 is in column 3 of
        // row 1.
        const QRect r((i % kColumns) * w, (i / kColumns) * h, w, h);
        // Leaving out the left and top pixel of each cell lets the background through as grid
        // lines.
        p.fillRect(r.adjusted(1, 1, 0, 0), ColorOf(cells_[static_cast<size_t>(i)]));
    }
}

// Puts together the picture, the bad ranges and, where there are any, the damaged files, then runs
// as a modal dialog. The widgets belong to dlg and go with it at the end.
void TMainForm::ShowDetails(const form::Details& details) {
    QDialog dlg(this);
    dlg.setObjectName(QStringLiteral("DetailsForm"));
    dlg.setWindowTitle(QString::fromStdString(details.title));
    auto* layout = new QVBoxLayout(&dlg);
    auto* caption = new QLabel(QString::fromStdString(details.caption), &dlg);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    // The view takes the map and works out its own cells from it; details.cells is not read here.
    auto* view = new TMapView(details.map, &dlg);
    layout->addWidget(view);
    auto* ranges = new QListWidget(&dlg);
    ranges->setObjectName(QStringLiteral("BadRanges"));
    for (const std::string& r : details.ranges) ranges->addItem(QString::fromStdString(r));
    layout->addWidget(ranges);
    // What the ranges hit, where the file systems could be read.
    if (!details.damaged.empty()) {
        auto* damaged = new QListWidget(&dlg);
        damaged->setObjectName(QStringLiteral("DamagedFiles"));
        for (const std::string& r : details.damaged) damaged->addItem(QString::fromStdString(r));
        layout->addWidget(damaged);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // A button that asks where to save and has the flow write there; what it cannot
    // write, it says in a warning box.
    const auto addSave = [&](const char* label, const char* name, const char* title, const char* filter,
                             const char* suffix, std::string (form::FormFlow::*saveTo)(const std::string&) const) {
        // saveTo names the FormFlow method that does the writing, so both save buttons share this
        // code. The object names are built from name: "SaveMap" gives SaveMapButton and
        // SaveMapDialog.
        auto* button = new QPushButton(QString::fromLatin1(label), &dlg);
        button->setObjectName(QString::fromLatin1(name) + QStringLiteral("Button"));
        buttons->addWidget(button);
        // Runs long after addSave has returned, so its arguments are captured by value; they point
        // to string literals, which last. dlg is captured by reference, as it outlives its
        // buttons.
        connect(button, &QPushButton::clicked, &dlg, [=, &dlg, this] {
            QFileDialog fd(&dlg, QString::fromLatin1(title), QString(), QString::fromLatin1(filter));
            fd.setObjectName(QString::fromLatin1(name) + QStringLiteral("Dialog"));
            fd.setOption(QFileDialog::DontUseNativeDialog);
            fd.setAcceptMode(QFileDialog::AcceptSave);
            fd.setDefaultSuffix(QString::fromLatin1(suffix));
            // Cancelling leaves the Details view open and says nothing.
            if (fd.exec() != QDialog::Accepted || fd.selectedFiles().isEmpty()) return;
            // Calls through the member pointer and gets the error's message back; an empty text
            // means the file was written.
            const std::string error = (flow_.get()->*saveTo)(fd.selectedFiles().first().toStdString());
            if (!error.empty()) MessageDlg(&dlg, QString::fromStdString(error), DlgType::Warning);
        });
    };
    if (!details.damaged.empty())
        addSave("Save list...", "SaveList", "Save the list to", "Lists (*.txt)", "txt", &form::FormFlow::SaveDamagedList);
    addSave("Save map...", "SaveMap", "Save the map to", "Maps (*.map)", "map", &form::FormFlow::SaveMap);
    auto* close = new QPushButton(QStringLiteral("Close"), &dlg);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, &dlg, &QDialog::accept);
    dlg.exec();
}
