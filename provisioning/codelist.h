#ifndef CODELIST_H
#define CODELIST_H

#include "provisioning/eventfile.h"
#include "provisioning/randomsource.h"

#include <QByteArray>
#include <QStringList>
#include <QVector>

// Reads an organiser's list of codes, UTF-8, one code a line. Either every line holds a code, a
// tab and its shape (0 to 6 or its letter, EventFile::shapeLetters), or no line does and the
// codes take the shapes in turn: 0, 1, ... 6, 0, 1 ... Blank lines are skipped. The rules are
// the event file's, and a code may not begin or end with a space, which nobody sees in a list.
// On failure returns false with one message per fault, each naming its line.
bool readCodeList(const QByteArray &text, QVector<EventCode> *codes, QStringList *faults);

// EventFile::codeCount distinct codes, EventFile::codesPerShape for each shape, that are easy
// to type: lowercase Latin letters, consonant and vowel in turn.
QVector<EventCode> drawCodes(RandomSource &random);

#endif
