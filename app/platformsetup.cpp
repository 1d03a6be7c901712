#include "app/platformsetup.h"

#include <QCoreApplication>

void setUpPlatformBeforeApplication()
{
    // The game paints with the raster engine only. Without this every top-level window loads
    // the OpenGL stack (with software rendering that is some 50 MB and tens of milliseconds
    // before the window first shows).
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    // On X11, Qt hands painted pixels to the server through shared memory and, before painting
    // over pixels the server may still be reading, waits for a reply from it. The falling piece
    // repaints a few squares over last tick's 36 times a second, so that wait comes every tick;
    // sending those few pixels over the connection is cheaper. A user's own setting wins.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
}
