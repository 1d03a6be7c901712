/*
 * Wraps a MainWindow and hands tests its UI, board, timers and HTTP client as pointers, and its
 * wrong-answer count, blocked flag and line goal as references that writes go through.
 */
#ifndef WINDOWPROBE_H
#define WINDOWPROBE_H

#include "app/mainwindow.h"
#include "app/ui_mainwindow.h"
#include "exchange/http.h"
#include "game/gameboard.h"

#include <QTimer>

// Reads and sets a window's private state for tests.
class WindowProbe
{
public:
    explicit WindowProbe(MainWindow &window) : window(window) {}

    Ui::MainWindow *ui() const { return window.ui; }
    GameBoard *board() const { return window.board; }
    QTimer *blockTimer() const { return window.blockTimer; }
    Http *http() const { return window.http; }
    int &wrongAnswers() { return window.wrongAnswers; }
    bool &answersBlocked() { return window.answersBlocked; }
    int &linesGoal() { return window.linesGoal; }
    QTimer *lineGoalTimer() const { return window.lineGoalTimer; }

private:
    // Not owned; the window must outlive the probe.
    MainWindow &window;
};

#endif
