// Program start: the application object, its name and look, the one window, the loop.
#include <QApplication>

#include "UMain.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sectorwise"));
    QGuiApplication::setDesktopFileName(QStringLiteral("sectorwise"));
    SetupApplicationLook();
    TMainForm form;
    form.show();
    return app.exec();
}
