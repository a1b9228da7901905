// The main window: a header, five pages (drive list, the three operations, options) and a
// bottom panel. The window only arranges what the engine does: it lists drives, and for
// the page flow (FormFlow.h) it asks for file names, shows boxes, pages and a job's
// reports.
#pragma once

#include <QListWidget>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>

#include "DozizAduv.h"
#include "DriveIcons.h"
#include "FormFlow.h"
#include "Icons.h"
#include "Operation.h"
#include "VolumeServices.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QMenu;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QToolButton;

// Where a drive item keeps its root: its caption carries more than the root.
constexpr int kDriveRootRole = Qt::UserRole + 1;

// A drive item's caption: the root first, then its size and what tells it apart (the
// model, a loop device's file, a partition's label or file system), and "system disk"
// where it holds the running system.
QString DriveCaption(const vs::DriveInfo& drive);
// A drive item's tooltip: every detail the list has.
QString DriveToolTip(const vs::DriveInfo& drive);

// Loads the window's fonts (MS Sans Serif from fonts-wine, Liberation Sans for the
// header; a scalable face where the screen scales, since MS Sans Serif comes only in
// a few bitmap sizes) and the classic colour scheme into the application. Safe to call
// twice.
void SetupApplicationLook();

enum class DlgType { Warning, Information, Confirmation };
// Gives a box the title, icon and buttons of its type.
void ConfigureBox(QMessageBox& box, const QString& text, DlgType type);
// A modal message box; for a confirmation returns true on "Yes" (the default is "No").
bool MessageDlg(QWidget* parent, const QString& text, DlgType type);

// The drive list: a right-click selects the item under the pointer, or clears the
// selection over empty space, before the context menu opens.
class TDriveList : public QListWidget {
    Q_OBJECT
public:
    explicit TDriveList(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// A picture of a pass's map: a grid of cells, each a stretch of the volume coloured by
// the worst of what lies in it.
class TMapView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = form::kMapColumns;
    static constexpr int kRows = form::kMapRows;
    explicit TMapView(std::vector<sw::MapExtent> map, QWidget* parent = nullptr);
    // What the cell holding the byte at offset shows.
    sw::Cell CellAt(int64_t offset) const;
    static QColor ColorOf(sw::Cell c);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<sw::MapExtent> map_;
    std::vector<sw::Cell> cells_;
};

class TMainForm : public QWidget, private form::FormView {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The progress reports handed to the jobs. They run on the job's thread for every
    // block: a few atomic stores and, at most once per repaint, one posted call.
    static void CreateProgress(int64_t index, int64_t badCount);
    static void RestoreProgress(int64_t index, int64_t badCount);
    static void ScanProgress(int64_t index, int64_t badCount);
    // The completion report, called once by the job's thread when its pass has ended.
    static void OperationDone();

    // The page a running job reports to (1 create, 2 restore, 3 scan), 0 when idle.
    int RunningPage() const { return flow_->RunningPage(); }

public slots:
    void FormCreate();
    void PopupMenu1Popup();
    void Createimage1Click();
    void Writeimage1Click();
    void Clonedrive1Click();
    void Analyzedrive1Click();
    void Refresh1Click();
    void SpeedButton2Click();
    void ShowOperationPage(int index);
    void FillDriveList(QListWidget* list);
    void Label17Click();
    void Label18Click();
    void Button1Click();
    void Button2Click();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildHeader();
    void BuildPages();
    void BuildOperationPage(int page);
    void BuildOptionsPage();
    void BuildBottomPanel();
    void ShowDrivePage();
    void ListContextMenu(const QPoint& pos);

    // A drive notice arrived; the list follows once they settle, keeping the selection
    // where the drive is still there.
    void DrivesChanged();
    void FollowDrives();
    void ShowAbout();
    void OpenDocument(const char* page);
    // Runs a file dialog; returns the chosen path or an empty text when it was cancelled.
    QString RunFileDialog(bool save);

    // The flow's view (FormFlow.h).
    std::vector<std::string> SelectedDrives() override;
    std::string AskTargetDrive(const std::string& source) override;
    bool Checked(const char* name) override;
    int Number(const char* name, int low, int high) override;
    std::string AskFile(bool save) override;
    void Warn(const std::string& text) override;
    bool Confirm(const std::string& question) override;
    bool ConfirmByName(const std::string& root, const std::string& question) override;
    void ShowPage(int page) override;
    void SetLabel(const char* name, const std::string& text) override;
    void SetBar(const char* name, int maximum, int value) override;
    void ShowPauseButton(bool shown) override;
    void SetPauseTag(int tag) override;
    bool CompletionBox(const sw::Description& d, bool offerDetails) override;
    void ShowDetails(const form::Details& details) override;
    void PostReports() override;
    void StartFlushTimer(int ms) override;
    void StopFlushTimer() override;
    bool AskToStop(const std::string& question) override;
    bool CloseStopQuestion() override;
    void PostCompletion() override;
    void WaitStopping(sw::TThread& job) override;

    // Called on the window's thread, posted by name.
    Q_INVOKABLE void DeliverReports();
    Q_INVOKABLE void ShowCompletion();

    // Components, named as the window's design names them.
    QWidget* TopPanel = nullptr;
    QLabel* Label17 = nullptr;
    QLabel* Label21 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet[5] = {};
    TDriveList* ListView1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Createimage1 = nullptr;
    QAction* Writeimage1 = nullptr;
    QAction* Clonedrive1 = nullptr;
    QAction* Analyzedrive1 = nullptr;
    QAction* Refresh1 = nullptr;
    // Per operation page (index 1..3): bar, progress label, drive, speed, sectors, bad.
    QProgressBar* Bar[4] = {};
    QLabel* ProgressLabel[4] = {};
    QLabel* DriveValue[4] = {};
    QLabel* SpeedValue[4] = {};
    QLabel* SectorsValue[4] = {};
    QLabel* BadValue[4] = {};
    QLabel* Label13 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;  // SHA-256
    QCheckBox* CheckBox3 = nullptr;  // verify after writing
    QCheckBox* CheckBox4 = nullptr;  // sparse images
    QCheckBox* KeepMap = nullptr;
    QCheckBox* UsedSpace = nullptr;  // copy only what the file systems use
    QSpinBox* SpinEdit1 = nullptr;
    QSpinBox* SpinEdit2 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QWidget* Panel1 = nullptr;
    QLabel* Label18 = nullptr;
    QLabel* Label19 = nullptr;
    QToolButton* SpeedButton2 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;

    std::unique_ptr<form::FormFlow> flow_;
    QString saveName_;
    QString openName_;
    vs::DriveWatch driveWatch_;
    QSocketNotifier* driveNotifier_ = nullptr;
    QTimer driveSettle_;
    // The "still running, stop it?" question while it is open: a job that ends
    // meanwhile closes it, so no box stacks on a stale question.
    QMessageBox* closeQuestion_ = nullptr;

    QTimer flushTimer_;
};
