#ifndef WINDOWPROBE_H
#define WINDOWPROBE_H

#include "gameboard.h"
#include "http.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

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

private:
    MainWindow &window;
};

#endif
