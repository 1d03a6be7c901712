#ifndef TIMESTAMP_H
#define TIMESTAMP_H

#include <QByteArray>

#include <cstdint>

// The time as the records and the log write it, ISO 8601 in UTC with milliseconds
// ("2026-12-13T08:38:22.123Z", what QDateTime's Qt::ISODateWithMs writes), made without
// QDateTime's formatting, which cost a tenth of a request's time in the server.
QByteArray isoTimeUtc(std::int64_t millisecondsSinceEpoch);
QByteArray isoTimeUtcNow();

#endif
