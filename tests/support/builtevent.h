#ifndef BUILTEVENT_H
#define BUILTEVENT_H

#include "provisioning/eventfile.h"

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
    for (const EventCode &code : builtEvent().codes)
        if (code.shape == shape)
            codes << code.code;
    return codes;
}

inline bool isEventCode(const QString &text)
{
    for (const EventCode &code : builtEvent().codes)
        if (code.code == text)
            return true;
    return false;
}

// The shortest code worth `shape`: room in the entry field for a space or two around it.
inline QString shortCode(int shape)
{
    QString shortest;
    for (const QString &code : codesOfShape(shape))
        if (shortest.isEmpty() || code.size() < shortest.size())
            shortest = code;
    return shortest;
}

// The code in other letter case, or with a space in front when it has no cased letters.
inline QString otherCase(const QString &code)
{
    for (const QString &variant : {code.toUpper(), code.toLower()})
        if (variant != code && !isEventCode(variant))
            return variant;
    return QLatin1Char(' ') + code;
}

#endif
