#ifndef REPEATEDKEYS_H
#define REPEATEDKEYS_H

#include <QByteArray>
#include <QStringList>

namespace protocol {

// The keys that appear twice in one object of a JSON text, named by their paths
// ("notes.a[1].b"), at most `most` of them (all of them when `most` is negative). Qt keeps the
// last of repeated keys without a word, while another reader may take the first, and its parser
// leaks the value a repeated key replaces: run this before it. Takes any bytes; malformed text
// is left for the parser to name.
QStringList repeatedKeys(const QByteArray &json, int most = -1);

} // namespace protocol

#endif
