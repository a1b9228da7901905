#include "UMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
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
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cerrno>
#include <climits>

#include "Links.h"

namespace {

// The window's one instance, which the context-free report procedures reach.
std::atomic<TMainForm*> gForm{nullptr};

// What a job's thread hands to the window: the latest report per page. A report only
// stores values; the window reads them at most once per repaint, so a fast pass never
// waits on the window and the window's queue never fills with stale reports.
struct ReportSlot {
    std::atomic<int64_t> index{0};
    std::atomic<int64_t> bad{0};
    std::atomic<bool> fresh{false};
};
ReportSlot gSlots[4];
// Set while a call to deliver the reports is posted and not yet run: a job posts at
// most one such call until the window has taken the values.
std::atomic<bool> gPosted{false};
// Set by the done report: a pause click after the pass has ended changes nothing.
std::atomic<bool> gPassEnded{true};

constexpr int kRepaintMs = 16;  // at most about 60 page updates per second

void Report(int page, int64_t index, int64_t badCount) {
    ReportSlot& s = gSlots[page];
    s.index.store(index, std::memory_order_relaxed);
    s.bad.store(badCount, std::memory_order_relaxed);
    s.fresh.store(true, std::memory_order_seq_cst);
    if (gPosted.load(std::memory_order_seq_cst)) return;
    if (gPosted.exchange(true, std::memory_order_seq_cst)) return;
    if (TMainForm* f = gForm.load(std::memory_order_acquire))
        QMetaObject::invokeMethod(f, "DeliverReports", Qt::QueuedConnection);
}

const QColor kDesktop(58, 110, 165);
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

QFont WindowFont() {
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    return f;
}

QFont HeaderFont(int pixels, bool bold) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, const char* name = nullptr) {
    auto* l = new QLabel(text, parent);
    l->move(x, y);
    l->adjustSize();
    if (name) l->setObjectName(QString::fromLatin1(name));
    return l;
}

// A label that opens a link when clicked.
QLabel* MakeLink(QWidget* parent, const QString& text, int x, int y, const char* name, bool underline) {
    QLabel* l = MakeLabel(parent, text, x, y, name);
    l->setCursor(Qt::PointingHandCursor);
    if (underline) {
        QFont f = l->font();
        f.setUnderline(true);
        l->setFont(f);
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

void OpenDoc(const char* page) {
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
    QString path = dirs.value(0) + QLatin1Char('/') + file;
    for (const QString& d : dirs) {
        if (QFile::exists(d + QLatin1Char('/') + file)) {
            path = d + QLatin1Char('/') + file;
            break;
        }
    }
    QUrl url = QUrl::fromLocalFile(path);
    if (!fragment.isEmpty()) url.setFragment(fragment);
    QDesktopServices::openUrl(url);  // the result is not needed: nothing depends on it
}

QString SizeText(int64_t bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    if (u == 0) return QStringLiteral("%1 bytes").arg(bytes);
    return QStringLiteral("%1 %2 (%3 bytes)").arg(v, 0, 'f', 1).arg(QLatin1String(units[u])).arg(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Free helpers

int DriveIconIndex(vs::DriveType type) {
    switch (type) {
    case vs::DriveType::RamDisk:
    case vs::DriveType::Fixed: return 3;
    case vs::DriveType::Remote: return 0;
    case vs::DriveType::CdRom: return 1;
    case vs::DriveType::Removable: return 2;
    default: return 0;
    }
}

void SetupApplicationLook() {
    static bool done = false;
    if (done) return;
    done = true;
    const QString font = FontFile();
    if (!font.isEmpty()) QFontDatabase::addApplicationFont(font);
    for (const char* f : {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                          "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"})
        if (QFile::exists(QString::fromLatin1(f))) QFontDatabase::addApplicationFont(QString::fromLatin1(f));
    QApplication::setFont(WindowFont());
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
    QApplication::setPalette(pal);
    QApplication::setWindowIcon(ProgramIcon());
}

int ProgressPercent(int64_t index, int64_t passBlocks) {
    if (passBlocks <= 0) return 100;
    const int64_t done = index + 1;
    if (done <= 0) return 0;
    if (done >= passBlocks) return 100;
    // done < passBlocks, so done * 100 may overflow only for absurd block counts; use
    // long double there.
    if (done < INT64_MAX / 100) return static_cast<int>(done * 100 / passBlocks);
    return static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(passBlocks));
}

BarScale ScaleBar(int64_t index, int64_t passBlocks) {
    int shift = 0;
    while ((passBlocks >> shift) > INT_MAX) ++shift;
    BarScale b;
    b.maximum = static_cast<int>(passBlocks >> shift);
    int64_t v = index + 1;
    if (v < 0) v = 0;
    if (v > passBlocks) v = passBlocks;
    b.value = static_cast<int>(v >> shift);
    return b;
}

Completion DescribeOutcome(int page, const sw::Outcome& o) {
    Completion c;
    const QString what = QString::fromLatin1(kPageNames[page]);
    if (o.result == sw::PassResult::Completed && o.badBlocks == 0 && o.errorCode == 0 && !o.refused) {
        c.success = true;
        c.text = QStringLiteral("Completed successfully!");
        return c;
    }
    if (o.result == sw::PassResult::Cancelled) {
        const int64_t done = o.blockBytes > 0 ? o.bytesRead / o.blockBytes : 0;
        c.text = QStringLiteral("%1 was stopped after %2 of %3 blocks.").arg(what).arg(done).arg(o.blocks);
        return c;
    }
    if (o.result == sw::PassResult::Failed || o.refused || o.errorCode != 0) {
        QString step = QString::fromStdString(o.failedStep);
        QString msg = QString::fromStdString(o.message);
        c.text = o.refused ? QStringLiteral("%1 did not start").arg(what) : QStringLiteral("%1 failed").arg(what);
        if (!step.isEmpty()) c.text += QStringLiteral(" (%1)").arg(step);
        if (o.failedBlock >= 0) c.text += QStringLiteral(" at block %1").arg(o.failedBlock);
        c.text += QStringLiteral(":\n%1").arg(msg.isEmpty() ? QString::fromStdString(vs::SystemMessage(o.errorCode)) : msg);
        const bool denied = o.errorCode == EACCES || o.errorCode == EPERM
#ifdef _WIN32
                            || o.errorCode == 5
#endif
            ;
        if (denied) {
#ifdef _WIN32
            c.text += QStringLiteral("\n\nReading or writing a raw volume needs administrator rights: "
                                     "start Sectorwise as an administrator.");
#else
            c.text += QStringLiteral("\n\nReading or writing a raw volume needs administrator rights: "
                                     "run Sectorwise as root or as a member of the disk group.");
#endif
        }
        if (o.badBlocks == 0) return c;
        c.text += QStringLiteral("\n\n%1 bad block(s) before it stopped.").arg(o.badBlocks);
    }
    // Bad blocks: say how many and where the first unreadable bytes lie.
    const bool failed = o.result == sw::PassResult::Failed || o.refused || o.errorCode != 0;
    if (failed) {
        // The failure above already said what happened; only the ranges follow.
    } else if (o.badRanges.empty())
        // Every failing block read in the end on a later attempt: nothing is missing.
        c.text += QStringLiteral("%1 finished, but %2 block(s) needed more than one read; every byte "
                                 "was read in the end. The drive may be failing.")
                      .arg(what)
                      .arg(o.badBlocks);
    else if (page == 3)
        c.text += QStringLiteral("Drive Scan finished: %1 unreadable stretch(es) found.").arg(o.badBlocks);
    else if (page == 1)
        c.text += QStringLiteral("The image was written, but %1 bad block(s) could not be read; "
                                 "their unreadable bytes are zeros in the image.")
                      .arg(o.badBlocks);
    else
        c.text += QStringLiteral("The volume was written, but %1 bad block(s) failed; "
                                 "those bytes on the volume are not the image's.")
                      .arg(o.badBlocks);
    if (!o.badRanges.empty()) {
        c.text += QStringLiteral("\n\nFirst unreadable ranges:");
        const size_t shown = std::min<size_t>(o.badRanges.size(), 5);
        for (size_t i = 0; i < shown; ++i)
            c.text += QStringLiteral("\n  bytes %1 to %2 (%3 bytes)")
                          .arg(o.badRanges[i].offset)
                          .arg(o.badRanges[i].offset + o.badRanges[i].length - 1)
                          .arg(o.badRanges[i].length);
        if (o.badRanges.size() > shown)
            c.text += QStringLiteral("\n  and %1 more").arg(o.badRanges.size() - shown);
    }
    return c;
}

bool MessageDlg(QWidget* parent, const QString& text, DlgType type) {
    QMessageBox box(parent);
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
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    return box.exec() == QMessageBox::Yes;
}

// ---------------------------------------------------------------------------------------
// The drive list

TDriveList::TDriveList(QWidget* parent) : QListWidget(parent) {
    setViewportMargins(8, 8, 8, 8);
}

void TDriveList::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        QListWidgetItem* item = itemAt(event->position().toPoint());
        if (item) {
            setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
        } else {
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
    SetupApplicationLook();
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Sectorwise 1.0"));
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

    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, &TMainForm::ApplyReports);
    sinceApply_.start();

    // A call posted to an earlier window that was destroyed before it ran is gone: start
    // the channel afresh so that the first report posts again.
    for (ReportSlot& s : gSlots) s.fresh.store(false);
    gPosted.store(false);
    gPassEnded.store(true);
    gForm.store(this, std::memory_order_release);
    FormCreate();

    // Centre on the desktop.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->availableGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
}

TMainForm::~TMainForm() {
    // A job still running when the window goes is stopped at a block boundary, so that
    // what it wrote is flushed and closed before its reports lose their receiver.
    closing_ = true;
    if (sw::TThread* job = RunningJob()) {
        job->Cancel();
        job->WaitFor();
    }
    gForm.store(nullptr, std::memory_order_release);
    createJob_.reset();
    restoreJob_.reset();
    scanJob_.reset();
}

void TMainForm::BuildHeader() {
    TopPanel = new QWidget(this);
    TopPanel->setObjectName(QStringLiteral("TopPanel"));
    TopPanel->setGeometry(0, 0, 368, 47);
    TopPanel->setAutoFillBackground(true);
    QPalette pal = TopPanel->palette();
    pal.setColor(QPalette::Window, kDesktop);
    pal.setColor(QPalette::WindowText, Qt::white);
    TopPanel->setPalette(pal);

    Label17 = MakeLink(TopPanel, QStringLiteral("Sectorwise"), 8, 3, "Label17", false);
    Label17->setFont(HeaderFont(21, true));
    Label17->adjustSize();
    Label21 = MakeLink(TopPanel, QString::fromLatin1(links::kMakerNotice), 10, 28, "Label21", false);
    Label21->setFont(HeaderFont(12, false));
    Label21->adjustSize();
    for (QLabel* l : {Label17, Label21}) l->installEventFilter(this);
}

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
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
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
    PopupMenu1->addSeparator();
    Analyzedrive1 = PopupMenu1->addAction(QStringLiteral("Drive Scan"));
    Analyzedrive1->setObjectName(QStringLiteral("Analyzedrive1"));
    PopupMenu1->addSeparator();
    Refresh1 = PopupMenu1->addAction(QStringLiteral("Refresh"));
    Refresh1->setObjectName(QStringLiteral("Refresh1"));
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TMainForm::PopupMenu1Popup);
    // Queued, so that a start runs after the menu has closed, not inside its event.
    connect(Createimage1, &QAction::triggered, this, &TMainForm::Createimage1Click, Qt::QueuedConnection);
    connect(Writeimage1, &QAction::triggered, this, &TMainForm::Writeimage1Click, Qt::QueuedConnection);
    connect(Analyzedrive1, &QAction::triggered, this, &TMainForm::Analyzedrive1Click, Qt::QueuedConnection);
    connect(Refresh1, &QAction::triggered, this, &TMainForm::Refresh1Click);

    for (int page = 1; page <= 3; ++page) BuildOperationPage(page);
    BuildOptionsPage();

    MakeBevel(this, QRect(0, 293, 368, 2));
    ShowDrivePage();
}

void TMainForm::BuildOperationPage(int page) {
    struct Row {
        const char* caption;
        int y;
    };
    struct Layout {
        const char* box;
        const char* bar;
        const char* progress;
        const char* values[5];
        Row rows[5];
        int rowCount;
    };
    static const Layout layouts[4] = {
        {},
        {" Information ", "ProgressBar1", "Label2", {"Label9", "Label10", "Label11", "Label12", "Label13"},
         {{"Drive:", 24}, {"Speed:", 40}, {"Sectors:", 56}, {"Bad sectors:", 72}, {"Read bad sectors:", 96}}, 5},
        {" Information  ", "ProgressBar2", "Label15", {"Label26", "Label27", "Label28", "Label29"},
         {{"Drive:", 24}, {"Speed:", 40}, {"Sectors:", 56}, {"Bad sectors:", 72}}, 4},
        {" Information  ", "ProgressBar3", "Label40", {"Label35", "Label42", "Label37", "Label38"},
         {{"Drive:", 24}, {"Speed:", 48}, {"Sectors:", 64}, {"Bad sectors:", 80}}, 4},
    };
    const Layout& L = layouts[page];
    QWidget* sheet = TabSheet[page];
    auto* box = new QGroupBox(QString::fromLatin1(L.box), sheet);
    box->setGeometry(4, 3, 353, 137);
    QLabel* values[5] = {};
    for (int r = 0; r < L.rowCount; ++r) {
        MakeLabel(box, QString::fromLatin1(L.rows[r].caption), 16, L.rows[r].y);
        values[r] = MakeLabel(box, QStringLiteral("0"), 112, L.rows[r].y, L.values[r]);
        values[r]->setMinimumWidth(230);
        values[r]->resize(230, values[r]->height());
    }
    DriveValue[page] = values[0];
    SpeedValue[page] = values[1];
    SectorsValue[page] = values[2];
    BadValue[page] = values[3];
    if (page == 1) Label13 = values[4];

    ProgressLabel[page] = MakeLabel(sheet, QStringLiteral("Progress: %%"), 8, 152, L.progress);
    ProgressLabel[page]->resize(300, ProgressLabel[page]->height());
    Bar[page] = new QProgressBar(sheet);
    Bar[page]->setObjectName(QString::fromLatin1(L.bar));
    Bar[page]->setGeometry(8, 168, 345, 16);
    Bar[page]->setRange(0, 100);
    Bar[page]->setValue(0);
    Bar[page]->setTextVisible(false);
}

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
    CheckBox1->setChecked(true);

    SpinEdit1 = new QSpinBox(box);
    SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
    SpinEdit1->setGeometry(256, 22, 81, 21);
    SpinEdit1->setRange(1, 1000);
    SpinEdit1->setValue(10);

    MakeBevel(box, QRect(8, 56, 337, 2));
    MakeLabel(box, QStringLiteral("Images folder:"), 16, 64);
    Edit1 = new QLineEdit(QDir::toNativeSeparators(QStringLiteral("images/")), box);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(16, 80, 305, 21);
    Edit1->setReadOnly(true);
    QPalette epal = Edit1->palette();
    epal.setColor(QPalette::Base, kCream);
    Edit1->setPalette(epal);
    MakeBevel(box, QRect(8, 112, 337, 2));

    // The block size for create and scan, in KiB: kept, not shown.
    SpinEdit2 = new QSpinBox(box);
    SpinEdit2->setObjectName(QStringLiteral("SpinEdit2"));
    SpinEdit2->setRange(1, 16);
    SpinEdit2->setValue(10);
    SpinEdit2->hide();
}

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

void TMainForm::ShowOperationPage(int index) {
    SpeedButton2->show();
    for (int i = 0; i < 5; ++i) PageControl1->setTabVisible(i, false);
    PageControl1->setTabVisible(index, true);
    PageControl1->setCurrentIndex(index);
}

void TMainForm::ShowDrivePage() {
    for (int i = 0; i < 5; ++i) PageControl1->setTabVisible(i, false);
    PageControl1->setTabVisible(0, true);
    PageControl1->setTabVisible(4, true);
    PageControl1->setCurrentIndex(0);
}

void TMainForm::FillDriveList(QListWidget* list) {
    list->clear();
    for (const vs::DriveInfo& d : vs::ListDrives()) {
        const int icon = DriveIconIndex(d.type);
        auto* item = new QListWidgetItem(QIcon(DriveImage(icon)), QString::fromStdString(d.root), list);
        item->setData(Qt::UserRole, icon);
        QString tip = QString::fromLatin1(vs::DriveTypeName(d.type));
        if (d.size >= 0) tip += QStringLiteral(", ") + SizeText(d.size);
        if (!d.description.empty()) tip += QStringLiteral("\n") + QString::fromStdString(d.description);
        for (const std::string& m : d.mountPoints) tip += QStringLiteral("\nmounted on ") + QString::fromStdString(m);
        item->setToolTip(tip);
    }
    list->clearSelection();
    list->setCurrentItem(nullptr);
}

void TMainForm::ListContextMenu(const QPoint& pos) {
    PopupMenu1->popup(ListView1->viewport()->mapToGlobal(pos));
}

void TMainForm::PopupMenu1Popup() {
    const bool selected = !ListView1->selectedItems().isEmpty();
    Createimage1->setEnabled(selected);
    Writeimage1->setEnabled(selected);
    Analyzedrive1->setEnabled(selected);
    Refresh1->setEnabled(true);
}

void TMainForm::Refresh1Click() { FillDriveList(ListView1); }

void TMainForm::Label17Click() { OpenDoc(links::kHomePage); }
void TMainForm::Label18Click() { OpenDoc(links::kCompanionPage); }
void TMainForm::Button2Click() { OpenDoc(links::kHomePage); }
void TMainForm::Button1Click() { close(); }

// ---------------------------------------------------------------------------------------
// Starting an operation

QString TMainForm::GuardedDrive(bool scanWarning) {
    if (runningPage_ != 0) return {};  // one job at a time
    const QList<QListWidgetItem*> sel = ListView1->selectedItems();
    if (sel.isEmpty()) {
        if (scanWarning) MessageDlg(this, QStringLiteral("You did not select a Drive to scan."), DlgType::Warning);
        return {};
    }
    const QString root = sel.first()->text();
    if (sw::DriveBlockCount(root.toStdString(), 1024) == 0) {
        MessageDlg(this,
                   QStringLiteral("The drive %1 cannot be used: it holds no whole 1 KiB block (no medium "
                                  "in it, a size that cannot be read, or a volume under 1 KiB).")
                       .arg(root),
                   DlgType::Warning);
        return {};
    }
    return root;
}

QString TMainForm::RunFileDialog(bool save) {
    QFileDialog dlg(this, save ? QStringLiteral("Save an Image to") : QStringLiteral("Restore from Image"),
                    QString(), QStringLiteral("Images (*.img)"));
    // The dialogs open in "images" below the current folder; nothing creates it, and a
    // missing folder would otherwise end up as the proposed file name.
    if (QDir(QStringLiteral("images")).exists()) dlg.setDirectory(QStringLiteral("images"));
    dlg.setObjectName(save ? QStringLiteral("SaveDialog1") : QStringLiteral("OpenDialog1"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setOption(QFileDialog::DontConfirmOverwrite);
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setDefaultSuffix(QStringLiteral("img"));
    const QString& last = save ? saveName_ : openName_;
    if (!last.isEmpty()) dlg.selectFile(last);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
    QString name = dlg.selectedFiles().first();
    if (name.isEmpty() || QFileInfo(name).isDir()) return {};
    if (QFileInfo(name).suffix().isEmpty()) name += QStringLiteral(".img");
    (save ? saveName_ : openName_) = name;
    return name;
}

QString TMainForm::SpeedText(int kib) const {
    return QStringLiteral("%1 (%2 kb\\s)").arg(kib).arg(kib * 1024);
}

void TMainForm::SetPassBlocks(int page, int64_t blocks) {
    passBlocks_[page] = blocks;
    const BarScale b = ScaleBar(-1, blocks);
    Bar[page]->setMaximum(std::max(b.maximum, 1));
}

void TMainForm::Createimage1Click() {
    const QString root = GuardedDrive(false);
    if (root.isEmpty()) return;
    const QString image = RunFileDialog(true);
    if (image.isEmpty()) {
        MessageDlg(this, QStringLiteral("You did not select a Drive to create an Image"), DlgType::Warning);
        return;
    }
    if (vs::PathExists(image.toStdString())) {
        MessageDlg(this,
                   QStringLiteral("The file %1 already exists. An image never replaces a file: "
                                  "choose a new name.")
                       .arg(image),
                   DlgType::Warning);
        return;
    }
    const int n = SpinEdit2->value();
    jobDrive_ = root.toStdString();
    jobImage_ = image.toStdString();
    createJob_ = std::make_unique<sw::TCreateImage>();
    createJob_->Drive = jobDrive_;
    createJob_->ImageFile = jobImage_;
    createJob_->ReadBadSectors = CheckBox1->isChecked();
    createJob_->Retries = SpinEdit1->value();
    createJob_->BlockSize = n;
    createJob_->OnProgress = &TMainForm::CreateProgress;
    createJob_->OnDone = &TMainForm::OperationDone;

    ShowOperationPage(1);
    DriveValue[1]->setText(root);
    SpeedValue[1]->setText(SpeedText(n));
    Label13->setText(CheckBox1->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
    SetPassBlocks(1, sw::PassBlockCount(vs::VolumeSize(jobDrive_), int64_t(n) * 1024));
    runningPage_ = 1;
    gPassEnded.store(false);
    createJob_->Resume();
}

void TMainForm::Writeimage1Click() {
    const QString root = GuardedDrive(false);
    if (root.isEmpty()) return;
    const QString image = RunFileDialog(false);
    if (image.isEmpty()) {
        MessageDlg(this, QStringLiteral("You did not select an Image to restore."), DlgType::Warning);
        return;
    }
    const int64_t size = sw::ImageFileSize(image.toStdString());
    if (size <= 0) {
        MessageDlg(this,
                   size == 0 ? QStringLiteral("The image %1 is empty: there is nothing to restore.").arg(image)
                             : QStringLiteral("The image %1 cannot be opened.").arg(image),
                   DlgType::Warning);
        return;
    }
    const std::string reason = sw::CheckRestoreTarget(root.toStdString(), image.toStdString());
    if (!reason.empty()) {
        MessageDlg(this,
                   QStringLiteral("Nothing was written to %1:\n%2").arg(root, QString::fromStdString(reason)),
                   DlgType::Warning);
        return;
    }
    const int64_t volume = vs::VolumeSize(root.toStdString());
    const bool yes = MessageDlg(
        this,
        QStringLiteral("Restore the image %1 onto %2 (%3)?\n\nEverything on %2 will be overwritten.")
            .arg(image, root, SizeText(volume)),
        DlgType::Confirmation);
    if (!yes) return;

    jobDrive_ = root.toStdString();
    jobImage_ = image.toStdString();
    restoreJob_ = std::make_unique<sw::TWriteImage>();
    restoreJob_->Drive = jobDrive_;
    restoreJob_->ImageFile = jobImage_;
    restoreJob_->ReadBadSectors = CheckBox1->isChecked();
    restoreJob_->Retries = SpinEdit1->value();
    restoreJob_->BlockSize = 1;
    restoreJob_->OnProgress = &TMainForm::RestoreProgress;
    restoreJob_->OnDone = &TMainForm::OperationDone;

    ShowOperationPage(2);
    DriveValue[2]->setText(root);
    SpeedValue[2]->setText(SpeedText(1));
    SetPassBlocks(2, sw::PassBlockCount(size, 1024));
    runningPage_ = 2;
    gPassEnded.store(false);
    restoreJob_->Resume();
}

void TMainForm::Analyzedrive1Click() {
    const QString root = GuardedDrive(true);
    if (root.isEmpty()) return;
    const int n = SpinEdit2->value();
    jobDrive_ = root.toStdString();
    scanJob_ = std::make_unique<sw::TAnalyzeDrive>();
    scanJob_->Drive = jobDrive_;
    scanJob_->BlockSize = n;
    scanJob_->OnProgress = &TMainForm::ScanProgress;
    scanJob_->OnDone = &TMainForm::OperationDone;

    ShowOperationPage(3);
    DriveValue[3]->setText(root);
    SpeedValue[3]->setText(SpeedText(n));
    SetPassBlocks(3, sw::PassBlockCount(vs::VolumeSize(jobDrive_), int64_t(n) * 1024));
    runningPage_ = 3;
    gPassEnded.store(false);
    scanJob_->Resume();
}

// ---------------------------------------------------------------------------------------
// Progress, pause and completion

void TMainForm::CreateProgress(int64_t index, int64_t badCount) { Report(1, index, badCount); }
void TMainForm::RestoreProgress(int64_t index, int64_t badCount) { Report(2, index, badCount); }
void TMainForm::ScanProgress(int64_t index, int64_t badCount) { Report(3, index, badCount); }

void TMainForm::OperationDone() {
    gPassEnded.store(true);
    if (TMainForm* f = gForm.load(std::memory_order_acquire))
        QMetaObject::invokeMethod(f, "FinishOperation", Qt::QueuedConnection);
}

void TMainForm::DeliverReports() {
    // Rate limit: values that arrive within a repaint interval of the last update wait for
    // the timer; the job keeps storing newer ones meanwhile without posting again.
    const qint64 since = sinceApply_.elapsed();
    if (since < kRepaintMs) {
        if (!flushTimer_.isActive()) flushTimer_.start(int(kRepaintMs - since));
        return;
    }
    ApplyReports();
}

void TMainForm::ApplyReports() {
    flushTimer_.stop();
    // Clear the posted flag before taking the values: a report stored after this point
    // posts again, so no report is ever left unshown.
    gPosted.store(false, std::memory_order_seq_cst);
    for (int page = 1; page <= 3; ++page) {
        ReportSlot& s = gSlots[page];
        if (!s.fresh.exchange(false, std::memory_order_seq_cst)) continue;
        ApplyProgress(page, s.index.load(std::memory_order_relaxed), s.bad.load(std::memory_order_relaxed));
    }
    sinceApply_.restart();
}

void TMainForm::ApplyProgress(int page, int64_t index, int64_t badCount) {
    const BarScale b = ScaleBar(index, passBlocks_[page]);
    if (Bar[page]->maximum() != std::max(b.maximum, 1)) Bar[page]->setMaximum(std::max(b.maximum, 1));
    Bar[page]->setValue(b.value);
    ProgressLabel[page]->setText(QStringLiteral("%1% is done...").arg(ProgressPercent(index, passBlocks_[page])));
    SectorsValue[page]->setText(QString::number(index));
    BadValue[page]->setText(QString::number(badCount));
}

sw::TThread* TMainForm::RunningJob() const {
    switch (runningPage_) {
    case 1: return createJob_.get();
    case 2: return restoreJob_.get();
    case 3: return scanJob_.get();
    default: return nullptr;
    }
}

void TMainForm::SpeedButton2Click() {
    sw::TThread* job = RunningJob();
    // A click after the pass has ended would freeze nothing; leave the tag at 1.
    if (!job || gPassEnded.load()) return;
    if (SpeedButton2->property("tag").toInt() != 0) {
        SpeedButton2->setProperty("tag", 0);
        job->Suspend();
    } else {
        SpeedButton2->setProperty("tag", 1);
        job->Resume();
    }
}

void TMainForm::FinishOperation() {
    const int page = runningPage_;
    if (page == 0) return;
    // The last progress values first, so the page shows where the pass ended.
    ApplyReports();
    SpeedButton2->hide();
    // A pause that raced the end of the pass froze nothing: the next job starts running.
    SpeedButton2->setProperty("tag", 1);
    runningPage_ = 0;
    if (closing_) return;

    sw::Outcome outcome;
    if (page == 1) outcome = createJob_->Result;
    if (page == 2) outcome = restoreJob_->Result;
    if (page == 3) outcome = scanJob_->Result;
    const Completion c = DescribeOutcome(page, outcome);
    MessageDlg(this, c.text, c.success ? DlgType::Information : DlgType::Warning);
    ShowDrivePage();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    sw::TThread* job = RunningJob();
    if (!job || gPassEnded.load()) {
        closing_ = true;
        event->accept();
        return;
    }
    static const char* const leaves[4] = {
        "", "The image file keeps only the part written so far.",
        "The volume is left half-written: part of it holds the image, the rest its old data.",
        "A scan leaves nothing behind."};
    const bool yes = MessageDlg(this,
                                QStringLiteral("%1 is still running. Stop it and exit?\n\n%2")
                                    .arg(QString::fromLatin1(kPageNames[runningPage_]),
                                         QString::fromLatin1(leaves[runningPage_])),
                                DlgType::Confirmation);
    if (!yes) {
        event->ignore();
        return;
    }
    closing_ = true;
    job->Cancel();
    job->WaitFor();
    event->accept();
}
