/*
 * Formats milliseconds since the epoch as UTC ISO 8601 text with milliseconds, by hand through
 * gmtime_r and snprintf.
 */
#include "gameserver/common/timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

QByteArray isoTimeUtc(std::int64_t millisecondsSinceEpoch)
{
    // The remainder is folded into 0 to 999 so times before 1970 work: -1 ms gives 999 ms of
    // second -1, that is 1969-12-31T23:59:59.999Z.
    const std::int64_t milliseconds = ((millisecondsSinceEpoch % 1000) + 1000) % 1000;
    const std::time_t seconds =
        static_cast<std::time_t>((millisecondsSinceEpoch - milliseconds) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                     utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds));
    return QByteArray(text, length);
}

QByteArray isoTimeUtcNow()
{
    using namespace std::chrono;
    return isoTimeUtc(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}
