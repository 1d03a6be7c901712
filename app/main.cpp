#include "mainwindow.h"
#include "version.h"

#include <QApplication>
#include <QIcon>

#ifdef VELMORA_EXTRA_CA
#include "extraca.h"
#include "trustanchor.h"
#endif

int main(int argc, char *argv[])
{
    // The game paints with the raster engine only. Without this every top-level window loads
    // the OpenGL stack (with software rendering that is some 50 MB and tens of milliseconds
    // before the window first shows).
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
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
