// Starts one game window the way its own main() does and measures it from inside: the time
// of the first paint, CPU use while idle, while a piece falls at level 1 and after the key
// that sends it down, and the peak resident memory. Built four times: for this game, with
// BENCH_TETRIX for Qt's tetrix example, and twice with BENCH_FLOOR for what Qt alone pays for
// the game's tick: a bare widget repainting one falling square, and (BENCH_FLOOR_SCENE) a bare
// view of a scene like the game's, four of its squares falling.
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <functional>

#if defined(BENCH_TETRIX)
#include "tetrixwindow.h"
#elif defined(BENCH_FLOOR)
#include "app/platformsetup.h"
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QWidget>
#else
#include "app/mainwindow.h"
#include "app/platformsetup.h"
#include "app/version.h"
#include <QIcon>
#endif

namespace {

// CPU seconds (user + system) the process has used so far.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Reports the first paint of the window as milliseconds since the epoch. It watches the whole
// application, since a view paints its viewport, not itself.
class FirstPaint : public QObject
{
public:
    std::function<void()> then;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && then) {
            std::printf("first_paint_ms %lld\n", QDateTime::currentMSecsSinceEpoch());
            auto next = then;
            then = nullptr;
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, next);
        }
        return false;
    }
};

void sendKey(QWidget *target, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Measures CPU use over `ms` milliseconds of running the event loop, then calls `then`.
void measure(const char *name, int ms, std::function<void()> then)
{
    const double start = cpuSeconds();
    QTimer::singleShot(ms, [=] {
        std::printf("cpu_percent_%s %.3f\n", name, (cpuSeconds() - start) * 100000.0 / ms);
        then();
    });
}

#if defined(BENCH_FLOOR) && !defined(BENCH_FLOOR_SCENE)
// One square as the game's view shows a cell (about 24 pixels, antialiased, outlined) falling
// 1.6 pixels on every 28 ms tick of level 1, the window repainting only the square's old and
// new places.
class Floor : public QWidget
{
public:
    Floor()
    {
        resize(282, 550);
        setAttribute(Qt::WA_OpaquePaintEvent);
        ticks.setInterval(28);
        QObject::connect(&ticks, &QTimer::timeout, this, [this] {
            const QRect before = place().toAlignedRect();
            y = y + step > height() ? 0 : y + step;
            update(before.united(place().toAlignedRect()).adjusted(-1, -1, 1, 1));
        });
    }
    void start() { ticks.start(); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), Qt::black);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::red);
        painter.drawRect(place());
    }

private:
    static constexpr qreal side = 23.7;
    static constexpr qreal step = 1.58;
    QRectF place() const { return QRectF(120, y, side, side); }
    QTimer ticks;
    qreal y = 0;
};
#elif defined(BENCH_FLOOR_SCENE)
// A scene like the game's in a bare antialiased view of the well's size: 230 hidden 30-unit
// squares and four visible ones that fall 2 units on every 28 ms tick of level 1. Qt's view
// and scene repaint what moved; nothing of the game runs.
class Floor : public QGraphicsView
{
public:
    Floor()
    {
        setScene(&scene);
        resize(282, 550);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setRenderHint(QPainter::Antialiasing);
        setBackgroundBrush(Qt::black);
        for (int row = -1; row < 22; ++row)
            for (int column = 0; column < 10; ++column)
                scene.addRect(0, 0, 30, 30)->setPos(30 * column, 30 * row);
        for (QGraphicsItem *item : scene.items())
            item->hide();
        for (int k = 0; k < 4; ++k) {
            piece[k] = scene.addRect(0, 0, 30, 30, QPen(Qt::black), QBrush(Qt::cyan));
            piece[k]->setPos(150, 30 * (k - 1));
        }
        fitInView(scene.sceneRect(), Qt::KeepAspectRatio);
        ticks.setInterval(28);
        QObject::connect(&ticks, &QTimer::timeout, this, [this] {
            const qreal step = piece[3]->y() + 2 > 630 ? -600 : 2;
            for (QGraphicsRectItem *item : piece)
                item->setY(item->y() + step);
        });
    }
    void start() { ticks.start(); }

private:
    QGraphicsScene scene;
    QGraphicsRectItem *piece[4] = {};
    QTimer ticks;
};
#endif

} // namespace

int main(int argc, char *argv[])
{
#ifndef BENCH_TETRIX
    setUpPlatformBeforeApplication();
#endif
    QApplication app(argc, argv);
    const int phaseMs = qEnvironmentVariableIntValue("BENCH_PHASE_MS") > 0
                            ? qEnvironmentVariableIntValue("BENCH_PHASE_MS")
                            : 3000;
#ifdef BENCH_TETRIX
    TetrixWindow window;
    QWidget *keyTarget = nullptr;
    for (QWidget *child : window.findChildren<QWidget *>())
        if (qstrcmp(child->metaObject()->className(), "TetrixBoard") == 0)
            keyTarget = child;
    QPushButton *start = nullptr;
    for (QPushButton *button : window.findChildren<QPushButton *>())
        if (button->text() == QLatin1String("&Start"))
            start = button;
    // Tetrix drops a piece with Space; its Down key turns the piece.
    const int downKey = Qt::Key_Space;
    auto startFalling = [start] { start->click(); };
#elif defined(BENCH_FLOOR)
    Floor window;
    QWidget *keyTarget = &window;
    // The floor has no faster fall: after "Down" it goes on as before.
    const int downKey = Qt::Key_Down;
    auto startFalling = [&window] { window.start(); };
#else
    QApplication::setApplicationName(QStringLiteral("Velmora Brickfall"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Brickfall"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    MainWindow window;
    window.setWindowTitle(QStringLiteral("Velmora Brickfall"));
    window.setWindowIcon(QIcon(QStringLiteral(":/pellix.ico")));
    QWidget *keyTarget = &window;
    const int downKey = Qt::Key_Down;
    // A piece as an accepted code would bring it: the window's own signal to the scene.
    auto startFalling = [&window] {
        QMetaObject::invokeMethod(&window, "addPiece", Q_ARG(int, 2));
    };
#endif
    FirstPaint firstPaint;
    firstPaint.then = [&] {
        measure("idle", phaseMs, [&] {
            startFalling();
            measure("falling", phaseMs, [&] {
                sendKey(keyTarget, downKey);
                measure("after_down", 1000, [&] {
                    std::printf("peak_kb %ld\n", peakKilobytes());
                    std::fflush(stdout);
                    QApplication::exit(0);
                });
            });
        });
    };
    app.installEventFilter(&firstPaint);
    window.show();
    return QApplication::exec();
}
