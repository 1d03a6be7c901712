#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QJsonDocument>
#include <QMainWindow>
#include <QString>

class GameBoard;
class Http;
class QColor;
class QTimer;

namespace Ui {
class MainWindow;
}

// The one top-level window: shows the game scene, turns keys into game commands, keeps the
// removed-lines counter against the server's line goal, and takes the codes the player types.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

signals:
    void restartGame();
    void addPiece(int piece);
    void keyPressed(int key);

private slots:
    void win(QString answer);
    void timeout();
    void updateLines(int lines);
    void on_enterAnswerButton_clicked();
    void on_restartButton_clicked();
    void on_exitButton_clicked();
    void onSuccess(QJsonDocument doc);

public slots:
    void focusToEditText();

private slots:
    void gameEnded();
    // Says in the status line while the server cannot be reached.
    void serverReachable(bool reachable);
    void pieceLanded();
    // Asks for the line goal, and again after a failure until it is known.
    void askLineGoal();
    void lineGoalFailed(int failure);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Tests read the window's private state through this probe.
    friend class WindowProbe;

    void fitBoardInView();
    void showStatus(const QString &text, const QColor &colour);
    void sayIfOutOfReach();

    Ui::MainWindow *ui;
    GameBoard *board;
    QTimer *blockTimer;
    Http *http;
    int wrongAnswers;
    bool answersBlocked;
    int linesGoal;
    QTimer *lineGoalTimer;
    int lineGoalFailures;
    bool serverOutOfReach;
};

#endif
