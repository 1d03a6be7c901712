#ifndef CONSTANTTIME_H
#define CONSTANTTIME_H

#include <QByteArray>

// Whether a and b hold the same bytes, in a time that depends on their lengths only, so that a
// client cannot learn a token or a signature byte by byte from how long a refusal takes.
bool sameBytes(const QByteArray &a, const QByteArray &b);

#endif
