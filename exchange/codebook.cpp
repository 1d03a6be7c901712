/*
 * Answers whether a code is accepted, and which shape it is worth, by looking up its salted lookup
 * key in a map built from the compiled-in code book. The salt comes from the inner secret, which
 * is decrypted from the sealed text on each call. So every contains or value call pays a full
 * table key derivation.
 */
#include "exchange/codebook.h"

#include "crypto/encoding.h"
#include "exchange/compiledcipher.h"
#include "exchange/compiledevent.h"
#include "protocol/lookupchain.h"
#include "protocol/protocol.h"

CodeBook::CodeBook() : keys(new QMap<QString, int>)
{
    for (const CodeBookEntry &entry : codeBookTable)
        keys->insert(QString::fromLatin1(entry.lookupKey), entry.shape);
}

CodeBook::~CodeBook()
{
    delete keys;
}

QString CodeBook::digestText(const QString &text)
{
    return ::digestText(text);
}

QByteArray CodeBook::innerSecret()
{
    return decryptData(fromBase64Url(QString::fromLatin1(sealedSecret)),
                       protocol::sealedSecretKeyIndex);
}

QString CodeBook::hiddenSalt()
{
    return lookupSalt(innerSecret());
}

QString CodeBook::lookupKey(const QString &code)
{
    return ::lookupKey(code, hiddenSalt());
}

bool CodeBook::contains(const QString &code) const
{
    return keys->contains(lookupKey(code));
}

int CodeBook::value(const QString &code) const
{
    return keys->value(lookupKey(code), 0);
}
