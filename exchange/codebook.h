#ifndef CODEBOOK_H
#define CODEBOOK_H

#include <QByteArray>
#include <QMap>
#include <QString>

// The accepted codes of the event, held only as salted lookup keys with the shape index each
// code is worth. The salt is unsealed anew for every question, so no secret stays in memory.
class CodeBook
{
public:
    CodeBook();
    ~CodeBook();
    CodeBook(const CodeBook &) = delete;
    CodeBook &operator=(const CodeBook &) = delete;

    static QString digestText(const QString &text);
    // The event's secret, unsealed from the compiled-in sealed text; also signs board reports.
    static QByteArray innerSecret();
    static QString hiddenSalt();
    static QString lookupKey(const QString &code);

    bool contains(const QString &code) const;
    // The code's shape index; 0 also for an unknown code, so ask contains() first.
    int value(const QString &code) const;

private:
    QMap<QString, int> *keys;
};

#endif
