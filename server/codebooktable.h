#ifndef CODEBOOKTABLE_H
#define CODEBOOKTABLE_H

// The code book's compiled-in data, generated from the event file by velmora-provision.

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

#endif
