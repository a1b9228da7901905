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
#include "ReportChannel.h"

#include "Links.h"

namespace {

// The window's one instance, which the context-free report procedures reach.
std::atomic<TMainForm*> gForm{nullptr};

// The running job's reports. The job's thread only stores values; the window takes them
// at most once per repaint, so a fast pass never waits on the window and the window's
// queue never fills with stale reports.
sw::ReportChannel gChannel;

constexpr int kRepaintMs = 16;  // at most about 60 page updates per second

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

// MS Sans Serif comes in a few bitmap sizes only: on a screen that scales, a scalable
// face of the same size keeps every text sized for the scale.
QFont WindowFont() {
    const bool scaled = qApp && qApp->devicePixelRatio() != 1.0;
    QFont f(scaled ? QStringLiteral("Liberation Sans") : QStringLiteral("MS Sans Serif"));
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

}  // namespace

// ---------------------------------------------------------------------------------------
// Free helpers

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// What tells a drive apart in a few words.
QString DriveName(const vs::DriveInfo& d) {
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
    if (name.size() > kLongest) name = name.left(kLongest - 1) + QChar(0x2026);
    return name;
}

}  // namespace

QString DriveCaption(const vs::DriveInfo& d) {
    QStringList parts;
    if (d.size >= 0) parts << Q(sw::SizeText(d.size));
    const QString name = DriveName(d);
    if (!name.isEmpty()) parts << name;
    if (!d.systemUses.empty()) parts << (d.parent.empty() ? QStringLiteral("system disk") : QStringLiteral("system"));
    return parts.isEmpty() ? Q(d.root) : Q(d.root) + QStringLiteral("  ") + parts.join(QStringLiteral(" \u00b7 "));
}

QString DriveToolTip(const vs::DriveInfo& d) {
    QStringList lines;
    QString first = Q(d.kind.empty() ? vs::DriveTypeName(d.type) : d.kind);
    if (!d.connection.empty() && d.connection != d.kind) first += QStringLiteral(", ") + Q(d.connection);
    if (d.removable) first += QStringLiteral(", removable");
    if (d.size >= 0) first += QStringLiteral(", ") + Q(sw::SizeText(d.size));
    lines << first;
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
    // Disabled controls and menu items are greyed, as the platform's own are.
    const QColor grey(128, 128, 128);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        pal.setColor(QPalette::Disabled, role, grey);
    pal.setColor(QPalette::Disabled, QPalette::Highlight, kButtonFace);
    pal.setColor(QPalette::Disabled, QPalette::HighlightedText, grey);
    QApplication::setPalette(pal);
    QApplication::setWindowIcon(ProgramIcon());
}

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
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
}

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
    setTabOrder(Edit1, CheckBox2);
    setTabOrder(CheckBox2, CheckBox3);
    setTabOrder(CheckBox3, CheckBox4);
    setTabOrder(CheckBox4, KeepMap);

    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, &TMainForm::ApplyReports);
    sinceApply_.start();

    // A call posted to an earlier window that was destroyed before it ran is gone: start
    // the channel afresh so that the first report posts again.
    gChannel.Reset();
    gChannel.SetWake([] {
        if (TMainForm* f = gForm.load(std::memory_order_acquire))
            QMetaObject::invokeMethod(f, "DeliverReports", Qt::QueuedConnection);
    });
    gForm.store(this, std::memory_order_release);
    FormCreate();

    // The list follows drives coming and going; without a watch, Refresh does it.
    driveSettle_.setSingleShot(true);
    driveSettle_.setInterval(150);
    connect(&driveSettle_, &QTimer::timeout, this, &TMainForm::FollowDrives);
    if (!driveWatch_.Start()) {
        driveNotifier_ = new QSocketNotifier(static_cast<qintptr>(driveWatch_.Notifier()), QSocketNotifier::Read, this);
        connect(driveNotifier_, &QSocketNotifier::activated, this, &TMainForm::DrivesChanged);
    }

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
    SpinEdit1->setRange(sw::kMinRetries, sw::kMaxRetries);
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

    // What a pass does beside moving the bytes (the operation layer's Settings).
    CheckBox2 = new QCheckBox(QStringLiteral("SHA-256 checksum, and an IMAGE.sha256 file"), box);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    CheckBox2->move(16, 118);
    CheckBox2->adjustSize();
    CheckBox3 = new QCheckBox(QStringLiteral("Verify after writing"), box);
    CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
    CheckBox3->move(16, 138);
    CheckBox3->adjustSize();
    CheckBox3->setChecked(sw::VerifyByDefault(sw::Kind::Restore));
    CheckBox4 = new QCheckBox(QStringLiteral("Sparse images (zero stretches take no space)"), box);
    CheckBox4->setObjectName(QStringLiteral("CheckBox4"));
    CheckBox4->move(16, 158);
    CheckBox4->adjustSize();
    CheckBox4->setChecked(sw::Settings{}.sparse);
    // How a failing disk is read.
    KeepMap = new QCheckBox(QStringLiteral("Keep a map and read good areas first"), box);
    KeepMap->setObjectName(QStringLiteral("KeepMap"));
    KeepMap->move(16, 178);
    KeepMap->adjustSize();

    // The block size for create and scan, in KiB: kept, not shown.
    SpinEdit2 = new QSpinBox(box);
    SpinEdit2->setObjectName(QStringLiteral("SpinEdit2"));
    SpinEdit2->setRange(sw::kMinBlockKiB, sw::kMaxBlockKiB);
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
        const int icon = DriveIconIndex(d);
        auto* item = new QListWidgetItem(QIcon(DriveImage(icon)), DriveCaption(d), list);
        item->setData(Qt::UserRole, icon);
        item->setData(kDriveRootRole, QString::fromStdString(d.root));
        item->setToolTip(DriveToolTip(d));
    }
    list->clearSelection();
    list->setCurrentItem(nullptr);
}

void TMainForm::DrivesChanged() {
    // A drive coming brings several notices (added, then its size and partitions):
    // gather them and list once.
    if (driveWatch_.TakeEvents()) driveSettle_.start();
}

void TMainForm::FollowDrives() {
    const QList<QListWidgetItem*> sel = ListView1->selectedItems();
    const QString selected = sel.isEmpty() ? QString() : sel.first()->data(kDriveRootRole).toString();
    const int scrolled = ListView1->horizontalScrollBar()->value();
    FillDriveList(ListView1);
    for (int i = 0; i < ListView1->count() && !selected.isEmpty(); ++i) {
        QListWidgetItem* item = ListView1->item(i);
        if (item->data(kDriveRootRole).toString() == selected) {
            ListView1->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
            break;
        }
    }
    ListView1->horizontalScrollBar()->setValue(scrolled);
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

void TMainForm::Label17Click() { OpenDocument(links::kHomePage); }
void TMainForm::Label18Click() { OpenDocument(links::kCompanionPage); }
void TMainForm::Button2Click() { OpenDocument(links::kHomePage); }
void TMainForm::Button1Click() { close(); }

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
        if (!fragment.isEmpty()) url.setFragment(fragment);
        // Without a browser or a handler for the document, the About box says what
        // Sectorwise is and where its documentation lies.
        if (!QDesktopServices::openUrl(url)) ShowAbout();
        return;
    }
    ShowAbout();
}

void TMainForm::ShowAbout() {
    QString docs;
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
    box.setText(QStringLiteral("Sectorwise 1.0\n%1\n\nLicence: %2\n\n%3")
                    .arg(QString::fromLatin1(links::kMakerNotice), QString::fromLatin1(links::kLicence),
                         docs.isEmpty() ? QStringLiteral("The documentation is not installed.")
                                        : QStringLiteral("The documentation: %1").arg(docs)));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// ---------------------------------------------------------------------------------------
// Starting an operation

namespace {

int PageOf(sw::Kind kind) {
    switch (kind) {
    case sw::Kind::Create: return 1;
    case sw::Kind::Restore: return 2;
    case sw::Kind::Scan: return 3;
    case sw::Kind::Verify: break;  // the command line's; the window verifies after writing
    }
    return 0;
}

sw::Kind KindOf(int page) { return page == 1 ? sw::Kind::Create : page == 2 ? sw::Kind::Restore : sw::Kind::Scan; }

}  // namespace

QString TMainForm::GuardedDrive(sw::Kind kind, bool scanWarning) {
    if (runningPage_ != 0) return {};  // one job at a time
    const QList<QListWidgetItem*> sel = ListView1->selectedItems();
    if (sel.isEmpty()) {
        if (scanWarning) MessageDlg(this, QStringLiteral("You did not select a Drive to scan."), DlgType::Warning);
        return {};
    }
    const QString root = sel.first()->data(kDriveRootRole).toString();
    const sw::Prepared p = sw::CheckDrive(kind, root.toStdString());
    if (!p.Startable()) {
        MessageDlg(this, QString::fromStdString(sw::Describe(kind, p.verdict).Text()), DlgType::Warning);
        return {};
    }
    return root;
}

namespace {

// The kinds of image the dialogs offer, each with the ending its name takes: raw, and
// the compressed kinds where the engine has them.
struct ImageFilter {
    const char* text;
    const char* suffix;
    sw::Codec codec;
};
const ImageFilter kImageFilters[] = {
    {"Images (*.img *.img.zst *.img.xz *.img.gz *.img.bz2)", "img", sw::Codec::Raw},
    {"Raw images (*.img)", "img", sw::Codec::Raw},
    {"zstd-compressed images (*.img.zst)", "img.zst", sw::Codec::Zstd},
    {"xz-compressed images (*.img.xz)", "img.xz", sw::Codec::Xz},
    {"gzip-compressed images (*.img.gz)", "img.gz", sw::Codec::Gzip},
    {"bzip2-compressed images (*.img.bz2)", "img.bz2", sw::Codec::Bzip2},
};

}  // namespace

QString TMainForm::RunFileDialog(bool save) {
    QStringList filters;
    for (const ImageFilter& f : kImageFilters)
        if (sw::CodecAvailable(f.codec)) filters << QString::fromLatin1(f.text);
    QFileDialog dlg(this, save ? QStringLiteral("Save an Image to") : QStringLiteral("Restore from Image"),
                    QString(), filters.join(QStringLiteral(";;")));
    // A name typed without an ending gets the chosen kind's: "copy" is saved as
    // copy.img.zst under the zstd filter.
    connect(&dlg, &QFileDialog::filterSelected, &dlg, [&dlg](const QString& filter) {
        for (const ImageFilter& f : kImageFilters)
            if (filter == QString::fromLatin1(f.text)) dlg.setDefaultSuffix(QString::fromLatin1(f.suffix));
    });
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

bool TMainForm::Prepared(sw::Kind kind, const QString& root, const QString& image, sw::Prepared& out,
                         bool allowSystemDisk) {
    sw::Settings settings;
    settings.readBadSectors = CheckBox1->isChecked();
    settings.retries = SpinEdit1->value();
    settings.blockKiB = SpinEdit2->value();
    settings.sha256 = CheckBox2->isChecked();
    settings.verify = CheckBox3->isChecked();
    settings.sparse = CheckBox4->isChecked();
    settings.allowSystemDisk = allowSystemDisk;
    // A create keeps its map beside the image, so that the same create goes on from it;
    // a scan keeps it in memory, for the details view.
    settings.rescue = KeepMap->isChecked();
    if (settings.rescue && kind == sw::Kind::Create) settings.mapFile = image.toStdString() + ".map";
    settings.commandLine = "sectorwise " + std::string(sw::KindName(kind)) + " " + root.toStdString();
    if (!image.isEmpty()) settings.commandLine.append(" ").append(image.toStdString());
    out = sw::Prepare(kind, root.toStdString(), image.toStdString(), settings);
    if (out.Startable()) return true;
    if (out.verdict.rule != sw::Rule::TargetIsSystem)
        MessageDlg(this, QString::fromStdString(sw::Describe(kind, out.verdict).Text()), DlgType::Warning);
    return false;
}

bool TMainForm::ConfirmSystemRestore(const QString& root, const sw::Outcome& refusal) {
    QDialog dlg(this);
    dlg.setObjectName(QStringLiteral("SystemConfirm"));
    dlg.setWindowTitle(QStringLiteral("Warning"));
    auto* layout = new QVBoxLayout(&dlg);
    auto* text = new QLabel(QString::fromStdString(refusal.error.message) +
                                QStringLiteral(".\n\nTo restore onto it all the same, type its name, %1:").arg(root),
                            &dlg);
    text->setObjectName(QStringLiteral("SystemConfirmText"));
    text->setWordWrap(true);
    auto* edit = new QLineEdit(&dlg);
    edit->setObjectName(QStringLiteral("SystemConfirmEdit"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
    connect(edit, &QLineEdit::textChanged, ok, [ok, root](const QString& typed) { ok->setEnabled(typed == root); });
    connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    layout->addWidget(text);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    dlg.resize(340, dlg.sizeHint().height());
    return dlg.exec() == QDialog::Accepted && edit->text() == root;
}

void TMainForm::StartJob(sw::TThread& job, const sw::Plan& plan) {
    const int page = PageOf(plan.kind);
    plan_ = plan;
    ShowOperationPage(page);
    DriveValue[page]->setText(QString::fromStdString(plan.drive));
    SpeedValue[page]->setText(QString::fromStdString(plan.speedText));
    passBlocks_[page] = plan.passBlocks;
    lastIndex_[page] = -1;
    Bar[page]->setMaximum(sw::ProgressFigures(-1, plan.passBlocks).barMaximum);
    runningPage_ = page;
    gChannel.Reset();
    job.Resume();
}

void TMainForm::Createimage1Click() {
    const QString root = GuardedDrive(sw::Kind::Create, false);
    if (root.isEmpty()) return;
    const QString image = RunFileDialog(true);
    if (image.isEmpty()) {
        MessageDlg(this, QStringLiteral("You did not select a Drive to create an Image"), DlgType::Warning);
        return;
    }
    sw::Prepared p;
    if (!Prepared(sw::Kind::Create, root, image, p)) return;
    createJob_ = std::make_unique<sw::TCreateImage>();
    sw::Configure(*createJob_, p.plan);
    createJob_->OnProgress = &TMainForm::CreateProgress;
    createJob_->OnDone = &TMainForm::OperationDone;
    Label13->setText(p.plan.settings.readBadSectors ? QStringLiteral("True") : QStringLiteral("False"));
    StartJob(*createJob_, p.plan);
}

void TMainForm::Writeimage1Click() {
    const QString root = GuardedDrive(sw::Kind::Restore, false);
    if (root.isEmpty()) return;
    const QString image = RunFileDialog(false);
    if (image.isEmpty()) {
        MessageDlg(this, QStringLiteral("You did not select an Image to restore."), DlgType::Warning);
        return;
    }
    sw::Prepared p;
    if (!Prepared(sw::Kind::Restore, root, image, p)) {
        // The disk that holds the running system: only after its name is typed.
        if (p.verdict.rule != sw::Rule::TargetIsSystem || !ConfirmSystemRestore(root, p.verdict)) return;
        if (!Prepared(sw::Kind::Restore, root, image, p, true)) return;
    }
    if (!MessageDlg(this, QString::fromStdString(sw::RestoreQuestion(p.plan)), DlgType::Confirmation)) return;
    restoreJob_ = std::make_unique<sw::TWriteImage>();
    sw::Configure(*restoreJob_, p.plan);
    restoreJob_->OnProgress = &TMainForm::RestoreProgress;
    restoreJob_->OnDone = &TMainForm::OperationDone;
    StartJob(*restoreJob_, p.plan);
}

void TMainForm::Analyzedrive1Click() {
    const QString root = GuardedDrive(sw::Kind::Scan, true);
    if (root.isEmpty()) return;
    sw::Prepared p;
    if (!Prepared(sw::Kind::Scan, root, QString(), p)) return;
    scanJob_ = std::make_unique<sw::TAnalyzeDrive>();
    sw::Configure(*scanJob_, p.plan);
    scanJob_->OnProgress = &TMainForm::ScanProgress;
    scanJob_->OnDone = &TMainForm::OperationDone;
    StartJob(*scanJob_, p.plan);
}

// ---------------------------------------------------------------------------------------
// Progress, pause and completion

void TMainForm::CreateProgress(int64_t index, int64_t badCount) { gChannel.Progress(index, badCount); }
void TMainForm::RestoreProgress(int64_t index, int64_t badCount) { gChannel.Progress(index, badCount); }
void TMainForm::ScanProgress(int64_t index, int64_t badCount) { gChannel.Progress(index, badCount); }
void TMainForm::OperationDone() { gChannel.Done(); }

void TMainForm::DeliverReports() {
    // Rate limit: values that arrive within a repaint interval of the last update wait for
    // the timer; the job keeps storing newer ones meanwhile without posting again.
    const qint64 since = sinceApply_.elapsed();
    if (since < kRepaintMs && !gChannel.IsDone()) {
        if (!flushTimer_.isActive()) flushTimer_.start(int(kRepaintMs - since));
        return;
    }
    ApplyReports();
}

void TMainForm::ApplyReports() {
    flushTimer_.stop();
    const sw::ReportChannel::Taken t = gChannel.Take();
    sinceApply_.restart();
    if (runningPage_ == 0) return;
    // The last progress first, so the page shows where the pass ended.
    if (t.progress) ApplyProgress(runningPage_, t.index, t.badCount);
    if (t.done) FinishOperation();
}

void TMainForm::ApplyProgress(int page, int64_t index, int64_t badCount) {
    lastIndex_[page] = index;
    const bool paused = SpeedButton2->property("tag").toInt() == 0;
    const sw::Figures f = sw::ProgressFigures(index, passBlocks_[page], paused);
    if (Bar[page]->maximum() != f.barMaximum) Bar[page]->setMaximum(f.barMaximum);
    Bar[page]->setValue(f.barValue);
    // While the job is being stopped the page says so, whatever the pass still reports.
    ProgressLabel[page]->setText(closing_ ? QStringLiteral("Stopping...") : QString::fromStdString(f.text));
    SectorsValue[page]->setText(QString::number(index));
    BadValue[page]->setText(QString::number(badCount));
}

void TMainForm::ClearPage(int page) {
    Bar[page]->setValue(0);
    ProgressLabel[page]->setText(QStringLiteral("Progress: %%"));
    SectorsValue[page]->setText(QStringLiteral("0"));
    BadValue[page]->setText(QStringLiteral("0"));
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
    if (!job || gChannel.IsDone()) return;
    const bool pause = SpeedButton2->property("tag").toInt() != 0;
    SpeedButton2->setProperty("tag", pause ? 0 : 1);
    if (pause)
        job->Suspend();
    else
        job->Resume();
    const int page = runningPage_;
    ProgressLabel[page]->setText(
        QString::fromStdString(sw::ProgressFigures(lastIndex_[page], passBlocks_[page], pause).text));
}

void TMainForm::FinishOperation() {
    const int page = runningPage_;
    if (page == 0) return;
    SpeedButton2->hide();
    // A pause that raced the end of the pass froze nothing: the next job starts running.
    SpeedButton2->setProperty("tag", 1);
    runningPage_ = 0;
    // A question about stopping the job is moot now.
    if (closeQuestion_) closeQuestion_->reject();
    if (closing_) return;

    sw::Outcome outcome;
    if (page == 1) outcome = createJob_->Result;
    if (page == 2) outcome = restoreJob_->Result;
    if (page == 3) outcome = scanJob_->Result;
    // A pass that refused to start leaves no figures of its own behind.
    if (outcome.result == sw::PassResult::Refused) ClearPage(page);
    const sw::Kind kind = KindOf(page);
    const sw::Description d = sw::Describe(kind, outcome);
    QMessageBox box(this);
    ConfigureBox(box, QString::fromStdString(d.Text()), d.success ? DlgType::Information : DlgType::Warning);
    // Where a pass met bad sectors (or a rescue stopped), the details show where.
    QPushButton* details = nullptr;
    const bool hasMap = kind != sw::Kind::Restore && outcome.result != sw::PassResult::Refused &&
                        (!outcome.badRanges.empty() || !outcome.map.empty());
    if (hasMap) {
        details = box.addButton(QStringLiteral("Details..."), QMessageBox::ActionRole);
        details->setObjectName(QStringLiteral("DetailsButton"));
    }
    box.exec();
    if (details && box.clickedButton() == details) ShowDetails(kind, outcome);
    ShowDrivePage();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    sw::TThread* job = RunningJob();
    if (!job || gChannel.IsDone()) {
        closing_ = true;
        event->accept();
        return;
    }
    const int page = runningPage_;
    QMessageBox question(this);
    ConfigureBox(question, QString::fromStdString(sw::StopQuestion(plan_)), DlgType::Confirmation);
    closeQuestion_ = &question;
    const bool yes = question.exec() == QMessageBox::Yes;
    closeQuestion_ = nullptr;
    if (runningPage_ == 0 || !yes) {  // it ended while the question was open, or No
        event->ignore();
        return;
    }
    closing_ = true;
    // Stopping waits for the pass to reach a block boundary and flush: say so.
    ProgressLabel[page]->setText(QStringLiteral("Stopping..."));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    job->Cancel();
    while (!job->Finished()) {
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
        QThread::msleep(5);
    }
    job->WaitFor();
    QApplication::restoreOverrideCursor();
    event->accept();
}

// ---------------------------------------------------------------------------------------
// The details of a pass that met bad sectors

TMapView::TMapView(std::vector<sw::MapExtent> map, QWidget* parent) : QWidget(parent), map_(std::move(map)) {
    setObjectName(QStringLiteral("MapView"));
    setMinimumSize(kColumns * 10 + 1, kRows * 10 + 1);
    cells_ = sw::MapPicture(map_, kColumns * kRows);
}

sw::Cell TMapView::CellAt(int64_t offset) const {
    if (map_.empty()) return sw::Cell::Finished;
    const int64_t size = map_.back().pos + map_.back().size;
    const int64_t i = static_cast<int64_t>(static_cast<long double>(offset) * cells_.size() / size);
    return cells_[static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(cells_.size()) - 1))];
}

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
    const int w = (width() - 1) / kColumns;
    const int h = (height() - 1) / kRows;
    for (int i = 0; i < static_cast<int>(cells_.size()); ++i) {
        const QRect r((i % kColumns) * w, (i / kColumns) * h, w, h);
        p.fillRect(r.adjusted(1, 1, 0, 0), ColorOf(cells_[static_cast<size_t>(i)]));
    }
}

void TMainForm::ShowDetails(sw::Kind kind, const sw::Outcome& outcome) {
    const std::vector<sw::MapExtent> map = sw::MapOf(outcome);
    QDialog dlg(this);
    dlg.setObjectName(QStringLiteral("DetailsForm"));
    dlg.setWindowTitle(QStringLiteral("%1: details").arg(QString::fromLatin1(sw::KindTitle(kind))));
    auto* layout = new QVBoxLayout(&dlg);
    const int64_t size = map.empty() ? 0 : map.back().pos + map.back().size;
    auto* caption = new QLabel(
        QStringLiteral("%1 (%2), each cell %3: green read, red holds unreadable sectors, grey not tried.")
            .arg(QString::fromStdString(plan_.drive), QString::fromStdString(sw::SizeText(size)),
                 QString::fromStdString(sw::SizeText(size / (TMapView::kColumns * TMapView::kRows)))),
        &dlg);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    auto* view = new TMapView(map, &dlg);
    layout->addWidget(view);
    auto* ranges = new QListWidget(&dlg);
    ranges->setObjectName(QStringLiteral("BadRanges"));
    for (const sw::ByteRange& r : outcome.badRanges)
        ranges->addItem(QStringLiteral("bytes %1 to %2 (%3 bytes)").arg(r.offset).arg(r.offset + r.length - 1).arg(r.length));
    layout->addWidget(ranges);
    auto* buttons = new QHBoxLayout;
    auto* save = new QPushButton(QStringLiteral("Save map..."), &dlg);
    save->setObjectName(QStringLiteral("SaveMapButton"));
    auto* close = new QPushButton(QStringLiteral("Close"), &dlg);
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, &dlg, &QDialog::accept);
    connect(save, &QPushButton::clicked, &dlg, [&] {
        QFileDialog fd(&dlg, QStringLiteral("Save the map to"), QString(), QStringLiteral("Maps (*.map)"));
        fd.setObjectName(QStringLiteral("SaveMapDialog"));
        fd.setOption(QFileDialog::DontUseNativeDialog);
        fd.setAcceptMode(QFileDialog::AcceptSave);
        fd.setDefaultSuffix(QStringLiteral("map"));
        if (fd.exec() != QDialog::Accepted || fd.selectedFiles().isEmpty()) return;
        const std::string path = fd.selectedFiles().first().toStdString();
        if (vs::SysError e = sw::SaveMapFile(outcome, path, "sectorwise " + std::string(sw::KindName(kind)) + " " + plan_.drive))
            MessageDlg(&dlg, QString::fromStdString(e.message), DlgType::Warning);
    });
    dlg.exec();
}
