// Build-time tool: renders the window's artwork, so that the desktop menu and the Windows
// window show the very pictures the Qt window draws for itself.
//
//   sw_render_icon OUTDIR NAME SIZE...      the program's icon as a hicolor icon-theme
//                                           tree: OUTDIR/<SIZE>x<SIZE>/apps/NAME.png
//   sw_render_icon --ico FILE ART SIZE...   one Windows .ico file holding ART at each
//                                           size; ART is "program" or "drive0".."drive5"
//                                           (the list images by their index)
//
// It runs on the offscreen platform and needs no display.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Icons.h"

namespace {

bool ParseSize(const char* text, int most, int& size) {
    bool ok = false;
    size = QString::fromLatin1(text).toInt(&ok);
    return ok && size >= 1 && size <= most;
}

void Put16(QByteArray& out, uint16_t v) {
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void Put32(QByteArray& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xFF));
}

// One icon image as the .ico format stores it: a BITMAPINFOHEADER of twice the height,
// the 32-bit BGRA rows bottom-up, then the 1-bit transparency mask (set where the
// picture is fully transparent), its rows padded to 32 bits, for systems that ignore
// the alpha channel.
QByteArray IconImage(const QImage& picture) {
    const QImage img = picture.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    const int maskStride = ((w + 31) / 32) * 4;
    QByteArray out;
    Put32(out, 40);
    Put32(out, uint32_t(w));
    Put32(out, uint32_t(2 * h));
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);  // BI_RGB
    Put32(out, uint32_t(w * h * 4 + maskStride * h));
    for (int i = 0; i < 4; ++i) Put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) Put32(out, row[x]);  // 0xAARRGGBB: B, G, R, A in memory
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        QByteArray bits(maskStride, '\0');
        for (int x = 0; x < w; ++x)
            if (qAlpha(row[x]) == 0) bits[x / 8] = char(bits[x / 8] | (0x80 >> (x % 8)));
        out.append(bits);
    }
    return out;
}

// ICONDIR, one ICONDIRENTRY per image, then the images.
QByteArray IcoFile(const std::vector<QImage>& images) {
    QByteArray head, body;
    Put16(head, 0);
    Put16(head, 1);  // icon
    Put16(head, uint16_t(images.size()));
    uint32_t offset = 6 + 16 * uint32_t(images.size());
    for (const QImage& img : images) {
        const QByteArray data = IconImage(img);
        head.append(char(img.width() >= 256 ? 0 : img.width()));
        head.append(char(img.height() >= 256 ? 0 : img.height()));
        head.append('\0');  // no palette
        head.append('\0');
        Put16(head, 1);   // planes
        Put16(head, 32);  // bits per pixel
        Put32(head, uint32_t(data.size()));
        Put32(head, offset);
        offset += uint32_t(data.size());
        body.append(data);
    }
    return head + body;
}

int WriteIco(const char* tool, const QString& file, const QString& art, char** sizes, int count) {
    int drive = -1;
    if (art.startsWith(QLatin1String("drive"))) {
        bool ok = false;
        drive = art.mid(5).toInt(&ok);
        if (!ok || drive < 0 || drive > 5) drive = -2;
    } else if (art != QLatin1String("program")) {
        drive = -2;
    }
    if (drive == -2) {
        std::fprintf(stderr, "%s: no such artwork: %s\n", tool, qPrintable(art));
        return 2;
    }
    std::vector<QImage> images;
    for (int i = 0; i < count; ++i) {
        int size = 0;
        if (!ParseSize(sizes[i], 256, size)) {
            std::fprintf(stderr, "%s: not an icon size: %s\n", tool, sizes[i]);
            return 2;
        }
        images.push_back((drive < 0 ? ProgramIconPixmap(size) : DriveImagePixmap(drive, size)).toImage());
    }
    QFile out(file);
    const QByteArray data = IcoFile(images);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(data) != data.size() || !out.flush()) {
        std::fprintf(stderr, "%s: cannot write %s\n", tool, qPrintable(file));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool ico = argc > 1 && QByteArray(argv[1]) == "--ico";
    if (argc < (ico ? 5 : 4)) {
        std::fprintf(stderr, "usage: %s OUTDIR NAME SIZE...\n       %s --ico FILE ART SIZE...\n", argv[0], argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Builds often run without a session: give Qt a private runtime folder rather than
    // have it warn and leave one behind in /tmp.
    QTemporaryDir runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeDir.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    QGuiApplication app(argc, argv);
    if (ico)
        return WriteIco(argv[0], QString::fromLocal8Bit(argv[2]), QString::fromLatin1(argv[3]), argv + 4, argc - 4);

    const QString outDir = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        int size = 0;
        if (!ParseSize(argv[i], 1024, size)) {
            std::fprintf(stderr, "%s: not an icon size: %s\n", argv[0], argv[i]);
            return 2;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(outDir).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
        if (!QDir().mkpath(dir) || !ProgramIconPixmap(size).save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
            return 1;
        }
    }
    return 0;
}
