// Runs the game's window the way main() does and ends the run the way the first argument
// names: "exit" clicks "Выход", "escape" presses Escape. Prints a line if the event loop
// returns, so that the caller can tell which way the run ended, and one when the window closes.
#include "app/mainwindow.h"
#include "app/ui_mainwindow.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString how = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    MainWindow window;
    // Printed from inside close(), so it shows whether the window closed before the run ended.
    QObject::connect(&app, &QApplication::lastWindowClosed, [] {
        std::printf("window closed\n");
        std::fflush(stdout);
    });
    window.show();
    QTimer::singleShot(0, &window, [&window, how] {
        if (how == QLatin1String("exit"))
            window.findChild<QPushButton *>(QStringLiteral("exitButton"))->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(&window, Qt::Key_Escape);
    });
    const int status = app.exec();
    std::printf("event loop returned %d\n", status);
    std::fflush(stdout);
    return status;
}
