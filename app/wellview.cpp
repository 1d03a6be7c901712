#include "app/wellview.h"

#include <QPainter>

namespace {
// The picture that the form's style sheet names as the view's background image.
const char backdropPath[] = ":/img/background.png";
} // namespace

WellView::WellView(QWidget *parent)
    : QGraphicsView(parent), backdrop(QString::fromLatin1(backdropPath))
{
    // The backdrop covers the viewport, so Qt need not paint anything beneath it first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // A falling piece repaints part of the view on every tick. The backdrop depends only on the
    // viewport's size, so the view keeps it as drawn and copies it from there.
    setCacheMode(QGraphicsView::CacheBackground);
    // Each item of the well sets the pen and brush it paints with, so the scene need not save
    // and restore the painter around every item it paints.
    setOptimizationFlag(QGraphicsView::DontSavePainterState);
}

void WellView::drawBackground(QPainter *painter, const QRectF &rect)
{
    // In viewport pixels, tiled from its top-left corner as the style sheet draws it.
    painter->save();
    painter->resetTransform();
    painter->drawTiledPixmap(viewport()->rect(), backdrop);
    painter->restore();
    QGraphicsView::drawBackground(painter, rect);
}
