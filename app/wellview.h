#ifndef WELLVIEW_H
#define WELLVIEW_H

#include <QGraphicsView>
#include <QPixmap>

// The view of the well. It paints the form's backdrop picture itself, as one copy from a
// picture decoded once, so that a repaint of the falling piece paints neither the style sheet's
// background nor the widgets beneath the view. No Q_OBJECT: it adds no signals or slots and
// stays a QGraphicsView to the meta-object system.
class WellView : public QGraphicsView
{
public:
    explicit WellView(QWidget *parent = nullptr);

protected:
    void drawBackground(QPainter *painter, const QRectF &rect) override;

private:
    QPixmap backdrop;
};

#endif
