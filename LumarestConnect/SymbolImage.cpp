#include "LumarestConnect/SymbolImage.hpp"

#include <QPainter>
#include <QPainterPath>

namespace lumarest {

namespace {

// All drawings use a 24 × 24 design grid.
constexpr qreal grid = 24.0;

QPainterPath shieldPath() {
    QPainterPath p;
    p.moveTo(12, 2);
    p.lineTo(20, 5);
    p.lineTo(20, 11);
    p.cubicTo(20, 16.5, 16.5, 20, 12, 22);
    p.cubicTo(7.5, 20, 4, 16.5, 4, 11);
    p.lineTo(4, 5);
    p.closeSubpath();
    return p;
}

void drawSparkle(QPainter& p, QPointF c, qreal r) {
    QPainterPath s;
    s.moveTo(c.x(), c.y() - r);
    s.quadTo(c.x(), c.y(), c.x() + r, c.y());
    s.quadTo(c.x(), c.y(), c.x(), c.y() + r);
    s.quadTo(c.x(), c.y(), c.x() - r, c.y());
    s.quadTo(c.x(), c.y(), c.x(), c.y() - r);
    p.fillPath(s, p.pen().color());
}

void drawTV(QPainter& p, bool filled) {
    const QRectF screen(2.5, 4, 19, 13.5);
    if (filled) {
        QPainterPath path;
        path.addRoundedRect(screen, 2.5, 2.5);
        p.fillPath(path, p.pen().color());
        QPen cut = p.pen();
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        QPainterPath sparkleHole;
        drawSparkle(p, QPointF(11, 10.5), 4.2);
        drawSparkle(p, QPointF(16.5, 7.5), 2.0);
        p.restore();
        p.setPen(cut);
    } else {
        p.drawRoundedRect(screen, 2.5, 2.5);
        drawSparkle(p, QPointF(11, 10.5), 4.2);
        drawSparkle(p, QPointF(16.5, 7.5), 2.0);
    }
    p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
}

void drawKeyboard(QPainter& p) {
    p.drawRoundedRect(QRectF(2, 6, 20, 12), 2, 2);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 5; ++col)
            p.fillRect(QRectF(4.5 + col * 3.2, 8.5 + row * 3, 1.6, 1.4), p.pen().color());
    p.drawLine(QPointF(7.5, 15), QPointF(16.5, 15));
}

void drawSymbol(QPainter& p, const QString& name) {
    const QColor color = p.pen().color();
    if (name == "sparkles.tv.fill") {
        drawTV(p, true);
    } else if (name == "sparkles.tv") {
        drawTV(p, false);
    } else if (name == "exclamationmark.triangle") {
        QPainterPath t;
        t.moveTo(12, 3);
        t.lineTo(22, 20.5);
        t.lineTo(2, 20.5);
        t.closeSubpath();
        p.drawPath(t);
        p.drawLine(QPointF(12, 9), QPointF(12, 14.5));
        p.fillRect(QRectF(11.1, 16.6, 1.8, 1.8), color);
    } else if (name == "checkmark.shield.fill" || name == "bolt.shield.fill") {
        p.fillPath(shieldPath(), color);
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        QPen clear(Qt::black, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(clear);
        if (name.startsWith("checkmark")) {
            p.drawPolyline(QPolygonF({QPointF(8, 12), QPointF(11, 15), QPointF(16.5, 8.5)}));
        } else {
            p.setBrush(Qt::black);
            p.setPen(Qt::NoPen);
            p.drawPolygon(QPolygonF({QPointF(13, 5.5), QPointF(8, 13), QPointF(11.5, 13), QPointF(10.5, 18.5),
                                     QPointF(16, 10.5), QPointF(12.5, 10.5)}));
        }
        p.restore();
    } else if (name == "qrcode.viewfinder") {
        const qreal c = 5;
        for (auto [x, y, dx, dy] :
             {std::array<qreal, 4>{2, 2, 1, 1}, {22, 2, -1, 1}, {2, 22, 1, -1}, {22, 22, -1, -1}}) {
            p.drawLine(QPointF(x, y), QPointF(x + dx * c, y));
            p.drawLine(QPointF(x, y), QPointF(x, y + dy * c));
        }
        for (auto [x, y] : {std::pair<qreal, qreal>{6.5, 6.5}, {12.5, 6.5}, {6.5, 12.5}}) {
            p.drawRect(QRectF(x, y, 5, 5));
            p.fillRect(QRectF(x + 1.7, y + 1.7, 1.6, 1.6), color);
        }
        p.fillRect(QRectF(13, 13, 2, 2), color);
        p.fillRect(QRectF(15.5, 15.5, 2, 2), color);
    } else if (name == "moon.zzz") {
        QPainterPath moon;
        moon.addEllipse(QRectF(2, 7, 14, 14));
        QPainterPath bite;
        bite.addEllipse(QRectF(7, 4, 13, 13));
        p.fillPath(moon.subtracted(bite), color);
        QFont f = p.font();
        f.setPixelSize(7);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QPointF(14, 9), "z");
        f.setPixelSize(5);
        p.setFont(f);
        p.drawText(QPointF(19, 5), "z");
    } else if (name == "bell.badge") {
        QPainterPath bell;
        bell.moveTo(5, 17);
        bell.cubicTo(6.5, 15, 6.5, 12, 6.5, 10);
        bell.cubicTo(6.5, 6.5, 9, 4.5, 12, 4.5);
        bell.cubicTo(15, 4.5, 17.5, 6.5, 17.5, 10);
        bell.cubicTo(17.5, 12, 17.5, 15, 19, 17);
        bell.closeSubpath();
        p.drawPath(bell);
        p.drawArc(QRectF(10, 17.5, 4, 3.5), 180 * 16, 180 * 16);
        p.setBrush(color);
        p.drawEllipse(QPointF(18.5, 5), 3, 3);
    } else if (name == "keyboard") {
        drawKeyboard(p);
    } else if (name == "keyboard.badge.eye") {
        p.save();
        p.scale(0.85, 0.85);
        drawKeyboard(p);
        p.restore();
        QPainterPath eye;
        eye.moveTo(13, 19.5);
        eye.quadTo(17.5, 15, 22, 19.5);
        eye.quadTo(17.5, 24, 13, 19.5);
        p.fillPath(eye, color);
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(17.5, 19.5), 1.3, 1.3);
        p.restore();
    } else {
        p.drawEllipse(QRectF(3, 3, 18, 18));
    }
}

} // namespace

const QStringList& SymbolImage::knownNames() {
    static const QStringList names = {"sparkles.tv.fill",
                                      "sparkles.tv",
                                      "exclamationmark.triangle",
                                      "checkmark.shield.fill",
                                      "qrcode.viewfinder",
                                      "bolt.shield.fill",
                                      "moon.zzz",
                                      "bell.badge",
                                      "keyboard.badge.eye",
                                      "keyboard"};
    return names;
}

bool SymbolImage::isKnown(const QString& name) { return knownNames().contains(name); }

QPixmap SymbolImage::pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pm(pixels, pixels);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(pixels / grid, pixels / grid);
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    drawSymbol(p, name);
    p.end();
    pm.setDevicePixelRatio(devicePixelRatio);
    return pm;
}

QIcon SymbolImage::icon(const QString& name, const QColor& color) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(pixmap(name, color, size));
    return icon;
}

} // namespace lumarest
