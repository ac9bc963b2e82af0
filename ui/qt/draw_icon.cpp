// Draws the window's icon, res/quillon.png: a quill laid across a chip.
// The PNG is committed; run this again only to change the drawing:
//   ninja -C build quillon-draw-icon && build/bin/quillon-draw-icon res/quillon.png

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRectF>
#include <cstdio>

namespace {

constexpr int kSize = 96;

void DrawChip(QPainter& p) {
    const QRectF body(22, 22, 52, 52);
    const QColor pin(0xC9, 0xA9, 0x4B);
    constexpr int kPins = 5;
    constexpr qreal kPitch = 9;
    constexpr qreal kFirst = 48 - kPitch * (kPins - 1) / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(pin);
    for (int i = 0; i < kPins; ++i) {
        const qreal c = kFirst + i * kPitch;
        p.drawRoundedRect(QRectF(c - 2.5, 12, 5, 12), 1.5, 1.5);
        p.drawRoundedRect(QRectF(c - 2.5, 72, 5, 12), 1.5, 1.5);
        p.drawRoundedRect(QRectF(12, c - 2.5, 12, 5), 1.5, 1.5);
        p.drawRoundedRect(QRectF(72, c - 2.5, 12, 5), 1.5, 1.5);
    }
    p.setBrush(QColor(0x2E, 0x3A, 0x4F));
    p.setPen(QPen(QColor(0x1B, 0x23, 0x31), 2));
    p.drawRoundedRect(body, 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x5A, 0x6B, 0x86));
    // Pin one's mark, as on a real package.
    p.drawEllipse(QRectF(29, 29, 7, 7));
}

// Drawn along +x from the nib's point at the origin, then turned into place.
void DrawQuill(QPainter& p) {
    p.save();
    p.translate(15, 82);
    p.rotate(-45);
    p.scale(0.94, 0.94);

    QPainterPath vane;
    vane.moveTo(22, 0);
    vane.cubicTo(40, -4, 78, -20, 100, -14);
    vane.cubicTo(104, -12, 106, -4, 104, 0);
    vane.cubicTo(92, 10, 52, 14, 22, 0);
    p.setPen(QPen(QColor(0x4A, 0x4A, 0x4A), 2));
    p.setBrush(QColor(0xF6, 0xF2, 0xE6));
    p.drawPath(vane);

    // Notches in the vane, as a feather splits.
    p.setPen(QPen(QColor(0x4A, 0x4A, 0x4A), 1.6));
    p.drawLine(QPointF(60, -11), QPointF(66, -6));
    p.drawLine(QPointF(80, -15), QPointF(85, -9));
    p.drawLine(QPointF(70, 9), QPointF(75, 4));

    p.setPen(QPen(QColor(0x8A, 0x7A, 0x5C), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 0), QPointF(102, -2));

    QPainterPath nib;
    nib.moveTo(0, 0);
    nib.lineTo(16, -5);
    nib.lineTo(22, -4);
    nib.lineTo(22, 4);
    nib.lineTo(16, 5);
    nib.closeSubpath();
    p.setPen(QPen(QColor(0x20, 0x24, 0x2B), 1.5));
    p.setBrush(QColor(0x3C, 0x40, 0x48));
    p.drawPath(nib);
    p.setPen(QPen(QColor(0xD0, 0xD4, 0xDA), 1.2));
    p.drawLine(QPointF(3, 0), QPointF(13, 0));
    p.restore();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillon-draw-icon OUTPUT.png\n");
        return 2;
    }
    QImage image(kSize, kSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        DrawChip(p);
        DrawQuill(p);
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "quillon-draw-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
