#ifndef EVENTCOURSE_H
#define EVENTCOURSE_H

#include <QDateTime>
#include <QString>

// When the event takes answers and reports: from its opening to its close, either of which may
// be left unset. The line goal and the organiser's console are served throughout.
struct EventCourse
{
    enum class Phase { NotYetOpen, Open, Closed };

    // Invalid when unset: open from the start, or never closing.
    QDateTime opens;
    QDateTime closes;

    Phase phaseAt(const QDateTime &time) const;
    // The next change of phase after `time`, the opening or the close; invalid when none is
    // ahead.
    QDateTime nextChange(const QDateTime &time) const;

    // "not-yet-open", "open" or "closed".
    static const char *phaseName(Phase phase);
    // ISO 8601 with its zone, 2025-06-01T18:00:00+02:00 or 2025-06-01T16:00Z: a time without one
    // would depend on the machine's zone. False with a message.
    static bool parseTime(const QString &text, QDateTime *out, QString *error);
};

#endif
