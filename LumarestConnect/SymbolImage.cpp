/*
 * Draws a fixed set of named symbols as vector shapes on a 24 × 24 grid. paint() maps the grid
 * onto a target rectangle, sets a round pen whose width keeps a device-pixel minimum, and lets
 * drawSymbol pick the drawing by name, with a circle for any other name. pixmap() renders onto a
 * transparent pixmap in device pixels, and icon() collects several such pixmaps. Filled symbols
 * cut their holes with CompositionMode_Clear, which erases whatever lies beneath, so they need a
 * layer of their own.
 */
#include "LumarestConnect/SymbolImage.hpp"

#include <QPainter>
#include <QPainterPath>

namespace lumarest {

namespace {

// All drawings use a 24 × 24 design grid.
constexpr qreal grid = 24.0;
// Whichever is wider wins: the grid minimum, or the device minimum turned into grid units.
constexpr qreal minimumStroke = 1.6;        // in grid units
constexpr qreal minimumDeviceStroke = 1.25; // in device pixels

// A shield with its top point at (12, 2), straight sides at x 4 and 20, and curves meeting at the
// bottom point (12, 22).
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

// Four quadratic curves, each with its control point at the centre, make a concave four-pointed
// star whose tips lie r from c; it is filled in the pen's colour.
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
    // The screen spans x 2.5 to 21.5 and y 4 to 17.5, leaving room for the stand line at y 20.5.
    const QRectF screen(2.5, 4, 19, 13.5);
    if (filled) {
        QPainterPath path;
        path.addRoundedRect(screen, 2.5, 2.5);
        p.fillPath(path, p.pen().color());
        QPen cut = p.pen();
        p.save();
        // In Clear mode the sparkles erase themselves out of the filled screen and show as holes;
        // restore() puts the normal mode back before the stand is drawn.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        QPainterPath sparkleHole;
        drawSparkle(p, QPointF(11, 10.5), 4.2);
        drawSparkle(p, QPointF(16.5, 7.5), 2.0);
        p.restore();
        p.setPen(cut);
    } else {
        // The outline variant strokes only the screen; the sparkles are filled in both variants.
        p.drawRoundedRect(screen, 2.5, 2.5);
        drawSparkle(p, QPointF(11, 10.5), 4.2);
        drawSparkle(p, QPointF(16.5, 7.5), 2.0);
    }
    p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
}

// Few, large keys: at text size each key still covers whole pixels.
void drawKeyboard(QPainter& p) {
    p.drawRoundedRect(QRectF(2, 5.5, 20, 13), 2.5, 2.5);
    // Four columns and two rows: keys at x 5, 9, 13 and 17, 2.4 wide, rows at y 8.3 and 11.6, with
    // the space bar as a line at y 15.6.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 4; ++col)
            p.fillRect(QRectF(5 + col * 4, 8.3 + row * 3.3, 2.4, 2.1), p.pen().color());
    p.drawLine(QPointF(8, 15.6), QPointF(16, 15.6));
}

void drawSymbol(QPainter& p, const QString& name) {
    // Taken before any branch replaces the pen, since some set Qt::NoPen.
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
        // The stem and a square dot below it, centred on x 12.
        p.drawLine(QPointF(12, 9), QPointF(12, 14.5));
        p.fillRect(QRectF(11.1, 16.6, 1.8, 1.8), color);
    } else if (name == "checkmark.shield.fill" || name == "bolt.shield.fill") {
        p.fillPath(shieldPath(), color);
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // A 2-unit pen in Clear mode erases the checkmark's line out of the filled shield.
        QPen clear(Qt::black, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(clear);
        if (name.startsWith("checkmark")) {
            p.drawPolyline(QPolygonF({QPointF(8, 12), QPointF(11, 15), QPointF(16.5, 8.5)}));
        } else {
            // For the bolt the polygon is filled, not stroked, so the whole bolt shape is erased.
            p.setBrush(Qt::black);
            p.setPen(Qt::NoPen);
            p.drawPolygon(QPolygonF({QPointF(13, 5.5), QPointF(8, 13), QPointF(11.5, 13), QPointF(10.5, 18.5),
                                     QPointF(16, 10.5), QPointF(12.5, 10.5)}));
        }
        p.restore();
    } else if (name == "qrcode.viewfinder") {
        const qreal c = 5;
        // Each entry is a corner and the directions pointing inward; (22, 2, -1, 1) draws one leg
        // left to x 17 and one down to y 7.
        for (auto [x, y, dx, dy] :
             {std::array<qreal, 4>{2, 2, 1, 1}, {22, 2, -1, 1}, {2, 22, 1, -1}, {22, 22, -1, -1}}) {
            p.drawLine(QPointF(x, y), QPointF(x + dx * c, y));
            p.drawLine(QPointF(x, y), QPointF(x, y + dy * c));
        }
        // Three finder squares, top-left, top-right and bottom-left, each 5 wide with a 1.6 dot
        // centred at x + 2.5, y + 2.5.
        for (auto [x, y] : {std::pair<qreal, qreal>{6.5, 6.5}, {12.5, 6.5}, {6.5, 12.5}}) {
            p.drawRect(QRectF(x, y, 5, 5));
            p.fillRect(QRectF(x + 1.7, y + 1.7, 1.6, 1.6), color);
        }
        p.fillRect(QRectF(13, 13, 2, 2), color);
        p.fillRect(QRectF(15.5, 15.5, 2, 2), color);
    } else if (name == "moon.zzz") {
        // A large crescent and one stroked Z: text glyphs blur at this size.
        QPainterPath moon;
        moon.addEllipse(QRectF(1.5, 5.5, 17, 17));
        QPainterPath bite;
        bite.addEllipse(QRectF(8, 2, 15, 15));
        // The crescent is what is left of the moon disc after the bite disc, set up and to the
        // right, is taken away.
        p.fillPath(moon.subtracted(bite), color);
        // The Z is stroked with the pen: top bar, diagonal, bottom bar.
        p.drawPolyline(QPolygonF({QPointF(15, 2.5), QPointF(21.5, 2.5), QPointF(15, 9), QPointF(21.5, 9)}));
    } else if (name == "bell.badge") {
        QPainterPath bell;
        bell.moveTo(3.5, 18);
        bell.cubicTo(5.5, 15.5, 5.5, 12.5, 5.5, 10.5);
        bell.cubicTo(5.5, 6.5, 8.5, 4, 12, 4);
        bell.cubicTo(15.5, 4, 18.5, 6.5, 18.5, 10.5);
        bell.cubicTo(18.5, 12.5, 18.5, 15.5, 20.5, 18);
        bell.closeSubpath();
        p.fillPath(bell, color);
        // The brush is set so the clapper and both badge circles are filled without an outline.
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12, 20), 2.6, 2.6);
        // The badge, set off from the bell by a clear ring.
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // The clear circle of radius 5 under the badge of radius 3.3 leaves a 1.7-unit gap around
        // it.
        p.drawEllipse(QPointF(19, 5), 5, 5);
        p.restore();
        p.drawEllipse(QPointF(19, 5), 3.3, 3.3);
    } else if (name == "keyboard") {
        drawKeyboard(p);
    } else if (name == "keyboard.badge.eye") {
        p.save();
        // Scaled about the origin, the keyboard ends near x 18.7 and y 15.7, leaving the lower
        // right for the eye.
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
        // The pupil is cleared out of the filled eye.
        p.drawEllipse(QPointF(17.5, 19.5), 1.3, 1.3);
        p.restore();
    } else {
        // Any name without a drawing gets a plain circle.
        p.drawEllipse(QRectF(3, 3, 18, 18));
    }
}

} // namespace

const QStringList& SymbolImage::knownNames() {
    // Holds exactly the ten names drawSymbol has a branch for; isKnown checks against it.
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
    // Logical size times the ratio, rounded and at least 1: size 22 at ratio 1.5 gives 33 pixels.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pm(pixels, pixels);
    pm.fill(Qt::transparent);
    // Drawn on a layer of its own: the cut-outs clear only the symbol's pixels.
    QPainter p(&pm);
    paint(p, QRectF(0, 0, pixels, pixels), name, color);
    p.end();
    // Set only after painting, so the painter worked in raw pixels; the pixmap then shows at the
    // logical size.
    pm.setDevicePixelRatio(devicePixelRatio);
    return pm;
}

void SymbolImage::paint(QPainter& painter, const QRectF& target, const QString& name, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(target.topLeft());
    // The smaller side sets the scale so the symbol stays square; in a non-square target it sits
    // at the top left.
    const qreal scale = qMin(target.width(), target.height()) / grid;
    painter.scale(scale, scale);
    // Strokes stay at least about 1.25 device pixels wide, so small symbols do not fade.
    const qreal devicePixels = scale * painter.device()->devicePixelRatioF();
    // At 16 pixels and ratio 1 the scale is 0.667, so 1.25 / 0.667 = 1.875 grid units beats 1.6
    // and the stroke stays 1.25 pixels.
    const qreal width = qMax(minimumStroke, minimumDeviceStroke / qMax(devicePixels, 0.01));
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Shapes are stroked only unless a branch sets a brush.
    painter.setBrush(Qt::NoBrush);
    drawSymbol(painter, name);
    // Restoring undoes the transform, pen and hints, leaving the caller's painter as it was.
    painter.restore();
}

QIcon SymbolImage::icon(const QString& name, const QColor& color) {
    QIcon icon;
    // Each size is added as a pixmap of its own, so QIcon can pick the closest one.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(pixmap(name, color, size));
    return icon;
}

} // namespace lumarest
