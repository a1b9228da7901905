// Helpers for driving the real window from tests and tools: finding its components by
// name, answering its modal boxes and file dialogs as a user would, and waiting.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QMessageBox>
#include <QTimer>

#include <deque>
#include <functional>

#include "UMain.h"

namespace wk {

template <class T>
T* Find(QWidget* form, const char* name) {
    return form->findChild<T*>(QString::fromLatin1(name));
}

inline QString Text(QWidget* form, const char* label) { return Find<QLabel>(form, label)->text(); }

// Runs the event loop until pred() holds or ms have passed; returns pred().
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// What a modal box showed.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Answers the window's modal widgets in turn, as they appear: each step gets the next
// one. Message boxes are recorded. A modal widget with no step left is left open, so a
// test waiting for it can inspect it.
class ModalScript : public QObject {
public:
    using Step = std::function<void(QWidget*)>;
    ModalScript() {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start();
    }
    void Then(Step step) { steps_.push_back(std::move(step)); }

    // Common answers.
    void AcceptFile(const QString& path) {
        Then([path](QWidget* w) {
            auto* d = qobject_cast<QFileDialog*>(w);
            if (!d) return;
            // Typed into the name field, as a user does (selectFile leaves a focused
            // field alone).
            if (auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                edit->setText(path);
            else
                d->selectFile(path);
            QMetaObject::invokeMethod(d, "accept");
        });
    }
    void CancelDialog() {
        Then([](QWidget* w) {
            if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        });
    }
    void Press(QMessageBox::StandardButton button) {
        Then([button](QWidget* w) {
            if (auto* b = qobject_cast<QMessageBox*>(w))
                if (QAbstractButton* btn = b->button(button)) btn->click();
        });
    }
    // Runs fn with the box's content, then presses OK.
    void Inspect(std::function<void(QMessageBox*)> fn) {
        Then([fn](QWidget* w) {
            auto* b = qobject_cast<QMessageBox*>(w);
            if (!b) return;
            fn(b);
            if (QAbstractButton* ok = b->button(QMessageBox::Ok)) ok->click();
        });
    }

    bool Done() const { return steps_.empty(); }
    const std::vector<SeenBox>& Boxes() const { return boxes_; }
    // Class names of the modal widgets answered, in order.
    const QStringList& Kinds() const { return kinds_; }

private:
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w->property("wkAnswered").toBool() || steps_.empty()) return;
        w->setProperty("wkAnswered", true);
        kinds_ << QString::fromLatin1(w->metaObject()->className());
        if (auto* b = qobject_cast<QMessageBox*>(w)) {
            SeenBox s;
            s.title = b->windowTitle();
            s.text = b->text();
            s.icon = b->icon();
            if (b->defaultButton()) s.defaultButton = b->standardButton(b->defaultButton());
            boxes_.push_back(s);
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        // Answer from a fresh event, outside the poll, once the widget's loop runs.
        QTimer::singleShot(0, w, [step, w] { step(w); });
    }
    QTimer timer_;
    std::deque<Step> steps_;
    std::vector<SeenBox> boxes_;
    QStringList kinds_;
};

// A right-click at pos in the drive list's viewport, as the platform delivers it: the
// button press and release, then the context-menu request (which opens PopupMenu1).
inline void RightClick(QListWidget* list, const QPoint& pos) {
    QWidget* vp = list->viewport();
    const QPointF local(pos);
    const QPointF global(vp->mapToGlobal(pos));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &release);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, pos, vp->mapToGlobal(pos));
    QApplication::sendEvent(vp, &menu);
}

// The drive list's item for a root (kept in the item's data; the caption says more), or
// null when the list has none.
inline QListWidgetItem* DriveItem(QListWidget* list, const QString& root) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(kDriveRootRole).toString() == root) return list->item(i);
    return nullptr;
}

// The root of the selected drive, or an empty text.
inline QString SelectedRoot(QWidget* form) {
    const auto sel = Find<QListWidget>(form, "ListView1")->selectedItems();
    return sel.isEmpty() ? QString() : sel.first()->data(kDriveRootRole).toString();
}

// Selects a drive the way a user does, by right-clicking its item (the menu opens).
// Returns false when the list has no item for that root.
inline bool RightClickDrive(QWidget* form, const QString& root) {
    auto* list = Find<QListWidget>(form, "ListView1");
    QListWidgetItem* item = DriveItem(list, root);
    if (!item) return false;
    list->scrollToItem(item);
    RightClick(list, list->visualItemRect(item).center());
    return true;
}

// Closes the context menu if it is open.
inline void CloseMenu(QWidget* form) {
    if (auto* m = Find<QMenu>(form, "PopupMenu1"); m && m->isVisible()) m->hide();
}

}  // namespace wk
