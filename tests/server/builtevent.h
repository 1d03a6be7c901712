#ifndef BUILTEVENT_H
#define BUILTEVENT_H

#include "eventfile.h"

#include <QStringList>
#include <QtGlobal>

// The event the build compiled in, read from its file: the tests need its plain codes and
// secret, which the game itself never holds.
inline const EventFile &builtEvent()
{
    static EventFile event;
    static bool loaded = false;
    if (!loaded) {
        QString error;
        if (!loadEventFile(QStringLiteral(VELMORA_EVENT_PATH), &event, &error))
            qFatal("%s", qPrintable(error));
        loaded = true;
    }
    return event;
}

// The built event's codes worth `shape`, in the file's order.
inline QStringList codesOfShape(int shape)
{
    QStringList codes;
    for (const EventCode &code : builtEvent().codes) {
        if (code.shape == shape)
            codes << code.code;
    }
    return codes;
}

#endif
