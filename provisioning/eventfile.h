#ifndef EVENTFILE_H
#define EVENTFILE_H

#include "crypto/tablecipher.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// One accepted code of an event and the shape index its piece takes.
struct EventCode
{
    QString code;
    int shape = 0;
};

// The decoded content of an event file: everything one event's game and server must share.
struct EventFile
{
    static constexpr int tableSize = keyTableSize;
    static constexpr int minSecretSize = 112;
    // Keeps the sealed secret at eight AES blocks, 171 base64url characters.
    static constexpr int maxSecretSize = 127;
    static constexpr int shapeCount = 7;
    // The shapes' letters in the order of their indices.
    static constexpr const char *shapeLetters = "ZSITOLJ";
    static constexpr int codesPerShape = 20;
    static constexpr int codeCount = shapeCount * codesPerShape;
    // The entry field takes no more than this many characters.
    static constexpr int maxCodeLength = 15;
    // The game shows 500 characters and 20 lines of the server's answer, which is the win text,
    // a space and an 8-character claim: a longer text would push the claim out of view.
    static constexpr int maxWinTextLength = 491;
    static constexpr int maxWinTextLines = 20;

    QString serverHost;
    QByteArray keyTable;
    QByteArray keySeedTable;
    QByteArray innerSecret;
    int lineGoal = 0;
    QString winText;
    QVector<EventCode> codes;

    // The two tables for the ciphers of tablecipher.h; valid while this event lives.
    TableKeys tableKeys() const
    {
        return TableKeys{reinterpret_cast<const unsigned char *>(keyTable.constData()),
                         reinterpret_cast<const unsigned char *>(keySeedTable.constData())};
    }
};

// Reads and checks an event file. On failure returns false and sets `error` to every fault
// found, one a line, each naming the offending field or entry; `out` is then left unchanged.
bool loadEventFile(const QString &path, EventFile *out, QString *error);
bool parseEventFile(const QByteArray &json, EventFile *out, QString *error);

// The text of an event file that holds `event`, which parseEventFile reads back as it is.
QByteArray eventFileJson(const EventFile &event);

// How a fault names a code found at `where` ("codes[3]", "line 4"): with its text in quotes,
// unless it is empty or holds a character that would garble the message.
QString nameCode(const QString &where, const QString &code);
// Why `code` cannot be a code of an event, one message per fault; none for a good code.
QStringList codeFaults(const QString &where, const QString &code);

#endif
