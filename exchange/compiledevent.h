#ifndef COMPILEDEVENT_H
#define COMPILEDEVENT_H

#include "crypto/tablecipher.h"

#include <QString>

// The event the game is built for, compiled in from the event file by velmora-provision as one
// generated source. Only the game links it; the game server reads the event file at run time.

struct CodeBookEntry
{
    const char *lookupKey; // 43 base64url characters
    int shape;             // piece shape index, 0 to 6
};

constexpr int codeBookSize = 140;
extern const CodeBookEntry codeBookTable[codeBookSize];

// The inner secret, encrypted under the sealed-secret key index, in base64url: 171 characters.
constexpr int sealedSecretLength = 171;
extern const char sealedSecret[sealedSecretLength + 1];

extern const unsigned char compiledKeyTable[keyTableSize];
extern const unsigned char compiledKeySeedTable[keyTableSize];

// A host name or IPv4 address, checked by the event reader.
extern const char compiledServerHost[];

inline TableKeys compiledTableKeys()
{
    return TableKeys{compiledKeyTable, compiledKeySeedTable};
}

// The base URL of the event's game server, for every request of the game.
QString serverBaseUrl();

// Lets tests send the game's requests to their own server on this machine, whatever host the
// event names; an empty host restores the event's. Nothing in the game calls it.
void redirectServerHost(const QString &host);

#endif
