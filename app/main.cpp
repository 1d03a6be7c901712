/*
 * Starts the game. Platform settings go in before the QApplication exists, then the application's
 * name and version are set. An optional build-time CA is added to the default TLS configuration
 * before any request is made. Finally the main window is shown and the event loop runs.
 */
#include "app/mainwindow.h"
#include "app/platformsetup.h"
#include "app/version.h"

#include <QApplication>
#include <QIcon>

#ifdef VELMORA_EXTRA_CA
#include "app/trustanchor.h"
#include "generated/extraca.h"
#endif

int main(int argc, char *argv[])
{
    // Must come before the QApplication is constructed, since the settings it makes have to be in
    // place when the application is made.
    setUpPlatformBeforeApplication();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora Brickfall"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Brickfall"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));

#ifdef VELMORA_EXTRA_CA
    // A build-time trust anchor (the local demo server's CA), before any request is made.
    addTrustAnchors(QByteArray(extraCaPem));
#endif

    MainWindow window;
    window.setWindowTitle(QStringLiteral("Velmora Brickfall"));
    window.setWindowIcon(QIcon(QStringLiteral(":/pellix.ico")));
    window.show();
    return app.exec();
}
