// The window's artwork, drawn with QPainter so that nothing is taken from elsewhere:
// five drive images for the list and the program's icon.
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>

#include "Icons.h"

namespace {

// A drive's body seen slightly from above: a light top face and a darker front with a
// green activity light. Shared by the network, optical and hard-disk images.
void DrawDriveBox(QPainter& p, const QRectF& box) {
    QLinearGradient front(box.topLeft(), box.bottomLeft());
    front.setColorAt(0, QColor(214, 214, 214));
    front.setColorAt(1, QColor(150, 150, 150));
    p.setPen(QPen(QColor(64, 64, 64), 1));
    p.setBrush(front);
    p.drawRect(box);
    p.setPen(QColor(255, 255, 255));
    p.drawLine(QPointF(box.left() + 1, box.top() + 1), QPointF(box.right() - 1, box.top() + 1));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 200, 60));
    p.drawRect(QRectF(box.right() - 3, box.bottom() - 2.5, 2, 1.5));
}

void DrawNetwork(QPainter& p) {
    DrawDriveBox(p, QRectF(1.5, 2.5, 13, 6));
    // The cable under the drive and the network it joins.
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.drawLine(QPointF(8, 9), QPointF(8, 12.5));
    p.drawLine(QPointF(2, 12.5), QPointF(14, 12.5));
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(60, 120, 220));
    p.drawRect(QRectF(6.5, 11.5, 3, 3));
}

void DrawOptical(QPainter& p) {
    DrawDriveBox(p, QRectF(1.5, 8.5, 13, 6));
    // A disc resting on the drive, with its bright sheen and centre hole.
    QRadialGradient disc(QPointF(8, 5.5), 6);
    disc.setColorAt(0, QColor(250, 250, 255));
    disc.setColorAt(0.5, QColor(170, 210, 240));
    disc.setColorAt(0.8, QColor(230, 190, 240));
    disc.setColorAt(1, QColor(190, 190, 200));
    p.setPen(QPen(QColor(90, 90, 110), 1));
    p.setBrush(disc);
    p.drawEllipse(QPointF(8, 5.5), 6, 4.5);
    p.setBrush(QColor(255, 255, 255));
    p.drawEllipse(QPointF(8, 5.5), 1.5, 1.1);
}

void DrawRemovable(QPainter& p) {
    // A floppy disk: dark body with a clipped corner, a metal shutter and a label.
    QPainterPath body;
    body.moveTo(1.5, 1.5);
    body.lineTo(12.5, 1.5);
    body.lineTo(14.5, 3.5);
    body.lineTo(14.5, 14.5);
    body.lineTo(1.5, 14.5);
    body.closeSubpath();
    p.setPen(QPen(QColor(20, 20, 40), 1));
    p.setBrush(QColor(40, 60, 140));
    p.drawPath(body);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 200, 205));
    p.drawRect(QRectF(4, 2, 7, 4.5));
    p.setBrush(QColor(40, 60, 140));
    p.drawRect(QRectF(8, 2.8, 2, 3));
    p.setBrush(QColor(250, 250, 245));
    p.drawRect(QRectF(3.5, 8.5, 9, 5.5));
    p.setPen(QPen(QColor(160, 160, 190), 1));
    p.drawLine(QPointF(5, 10.5), QPointF(11, 10.5));
    p.drawLine(QPointF(5, 12.5), QPointF(11, 12.5));
}

void DrawHardDisk(QPainter& p) {
    // A flat slab drive seen from the front, with a ridge along its face.
    DrawDriveBox(p, QRectF(1.5, 5.5, 13, 7));
    p.setPen(QPen(QColor(110, 110, 110), 1));
    p.drawLine(QPointF(3, 9.5), QPointF(10, 9.5));
}

void DrawSystemDisk(QPainter& p) {
    // The hard disk with a red mark in its corner: it holds the running system.
    DrawHardDisk(p);
    p.setPen(QPen(QColor(120, 0, 0), 1));
    p.setBrush(QColor(210, 30, 30));
    p.drawEllipse(QRectF(9.5, 0.5, 6, 6));
    p.setPen(QPen(Qt::white, 1.2));
    p.drawLine(QPointF(12.5, 1.8), QPointF(12.5, 4));
    p.drawPoint(QPointF(12.5, 5.2));
}

void DrawFolderArrow(QPainter& p) {
    // A yellow folder with a green arrow leaving it to the right.
    p.setPen(QPen(QColor(150, 110, 20), 1));
    p.setBrush(QColor(250, 210, 80));
    QPainterPath folder;
    folder.moveTo(1.5, 4.5);
    folder.lineTo(5.5, 4.5);
    folder.lineTo(6.5, 5.5);
    folder.lineTo(12.5, 5.5);
    folder.lineTo(12.5, 13.5);
    folder.lineTo(1.5, 13.5);
    folder.closeSubpath();
    p.drawPath(folder);
    QPainterPath arrow;
    arrow.moveTo(7, 7.5);
    arrow.lineTo(11, 7.5);
    arrow.lineTo(11, 5);
    arrow.lineTo(15, 9);
    arrow.lineTo(11, 13);
    arrow.lineTo(11, 10.5);
    arrow.lineTo(7, 10.5);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(20, 100, 30), 1));
    p.setBrush(QColor(60, 190, 80));
    p.drawPath(arrow);
}

}  // namespace

// A monitor on a stand with a tower beside it, and a disc standing in front of the
// monitor's lower corner; drawn on a 32-unit grid scaled to the size asked for.
QPixmap ProgramIconPixmap(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    // Tower.
    QLinearGradient case_(QPointF(22, 0), QPointF(31, 0));
    case_.setColorAt(0, QColor(225, 222, 212));
    case_.setColorAt(1, QColor(165, 162, 150));
    p.setPen(QPen(QColor(70, 70, 70), 0.8));
    p.setBrush(case_);
    p.drawRoundedRect(QRectF(22, 6, 9, 22), 1, 1);
    p.setPen(QPen(QColor(120, 120, 120), 0.8));
    p.drawLine(QPointF(23.5, 10), QPointF(29.5, 10));
    p.drawLine(QPointF(23.5, 13), QPointF(29.5, 13));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 200, 60));
    p.drawRect(QRectF(28, 24, 1.6, 1.2));
    // Monitor with a blue screen.
    p.setPen(QPen(QColor(70, 70, 70), 0.8));
    p.setBrush(QColor(215, 212, 200));
    p.drawRoundedRect(QRectF(1, 3, 21, 17), 1.5, 1.5);
    QLinearGradient screen(QPointF(0, 5), QPointF(0, 17));
    screen.setColorAt(0, QColor(80, 150, 230));
    screen.setColorAt(1, QColor(20, 60, 150));
    p.setBrush(screen);
    p.drawRect(QRectF(3, 5, 17, 12.5));
    p.setBrush(QColor(190, 187, 175));
    p.drawRect(QRectF(9, 20, 5, 3));
    p.drawRoundedRect(QRectF(5, 23, 13, 3), 1, 1);
    // The disc in front.
    const QPointF c(9.5, 22.5);
    QRadialGradient disc(QPointF(8, 20), 9);
    disc.setColorAt(0, QColor(252, 252, 255));
    disc.setColorAt(0.45, QColor(160, 215, 245));
    disc.setColorAt(0.7, QColor(235, 185, 240));
    disc.setColorAt(0.9, QColor(245, 235, 160));
    disc.setColorAt(1, QColor(190, 190, 205));
    p.setPen(QPen(QColor(80, 80, 100), 0.9));
    p.setBrush(disc);
    p.drawEllipse(c, 8.5, 8.5);
    p.setBrush(QColor(235, 235, 240));
    p.drawEllipse(c, 2.8, 2.8);
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(120, 120, 130), 0.6));
    p.drawEllipse(c, 1.2, 1.2);
    return pm;
}

QPixmap DriveImage(int index) { return DriveImagePixmap(index, 16); }

QPixmap DriveImagePixmap(int index, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);
    switch (index) {
    case 1: DrawOptical(p); break;
    case 2: DrawRemovable(p); break;
    case 3: DrawHardDisk(p); break;
    case 4: DrawFolderArrow(p); break;
    case 5: DrawSystemDisk(p); break;
    default: DrawNetwork(p); break;
    }
    return pm;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(ProgramIconPixmap(size));
    return icon;
}
