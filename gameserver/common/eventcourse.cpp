/*
 * Places a time in the event's course against its optional opening and close, names the phase,
 * gives when it next changes, and reads configured times only when they carry an explicit zone.
 */
#include "gameserver/common/eventcourse.h"

#include <QRegularExpression>

EventCourse::Phase EventCourse::phaseAt(const QDateTime &time) const
{
    // The opening instant itself already counts as open, and the closing instant as closed.
    if (opens.isValid() && time < opens)
        return Phase::NotYetOpen;
    if (closes.isValid() && time >= closes)
        return Phase::Closed;
    return Phase::Open;
}

QDateTime EventCourse::nextChange(const QDateTime &time) const
{
    switch (phaseAt(time)) {
    case Phase::NotYetOpen:
        return opens;
    case Phase::Open:
        // With no close set, the invalid `closes` is returned as it is, meaning no change lies
        // ahead.
        return closes;
    case Phase::Closed:
        break;
    }
    return QDateTime();
}

const char *EventCourse::phaseName(Phase phase)
{
    switch (phase) {
    case Phase::NotYetOpen:
        return "not-yet-open";
    case Phase::Open:
        return "open";
    case Phase::Closed:
        break;
    }
    return "closed";
}

bool EventCourse::parseTime(const QString &text, QDateTime *out, QString *error)
{
    // Qt's reader alone would take a time without a zone as the machine's local time.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?"
                       "(Z|[+-]\\d{2}:\\d{2})$"));
    // The pattern runs first, so a time without Z or an offset never reaches the Qt reader; a text
    // of the right form naming an impossible date still comes back invalid.
    const QDateTime time =
        form.match(text).hasMatch() ? QDateTime::fromString(text, Qt::ISODateWithMs) : QDateTime();
    if (!time.isValid()) {
        *error = QStringLiteral("'%1' is not an ISO 8601 time with its zone, such as "
                                "2025-06-01T18:00:00+02:00 or 2025-06-01T16:00:00Z")
                     .arg(text);
        return false;
    }
    *out = time;
    return true;
}
