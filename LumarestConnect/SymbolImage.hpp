#pragma once

// The popover's symbols: small drawings of our own, one per symbol name the
// interface uses, rendered at any size in one colour.

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace lumarest {

class SymbolImage {
public:
    // Every symbol name that can be drawn.
    static const QStringList& knownNames();
    static bool isKnown(const QString& name);
    // A square pixmap of the symbol; unknown names draw a plain circle outline.
    static QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
    static QIcon icon(const QString& name, const QColor& color);
    // Draws the symbol into the square at the target's top left, at the
    // painter device's own scale (crisp on any screen). The symbol's cut-outs
    // clear pixels: paint onto a transparent layer of its own.
    static void paint(QPainter& painter, const QRectF& target, const QString& name, const QColor& color);
};

} // namespace lumarest
