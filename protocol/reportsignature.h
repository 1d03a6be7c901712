#ifndef REPORTSIGNATURE_H
#define REPORTSIGNATURE_H

#include <QByteArray>
#include <QString>

// The board report's signature, written once for the game that signs and the server that
// verifies. The texts are the exact bytes that the report encrypts.

// SHA3-256 of the inner secret's digest followed by the 16-byte report salt.
QByteArray reportSecretDigest(const QByteArray &innerSecret);

// Five 32-byte blocks: board digest, 32-byte salt, answers digest, secret digest, lines digest.
QByteArray reportSignatureInput(const QByteArray &boardText, const QByteArray &answersText,
                                const QByteArray &linesText, const QByteArray &innerSecret);

// Base64url of the SHA3-256 of the signature input: 43 characters.
QString reportSignature(const QByteArray &boardText, const QByteArray &answersText,
                        const QByteArray &linesText, const QByteArray &innerSecret);
// The same for a caller that keeps the secret's digest (reportSecretDigest), as a server that
// checks many reports does.
QString reportSignatureBySecretDigest(const QByteArray &boardText, const QByteArray &answersText,
                                      const QByteArray &linesText, const QByteArray &secretDigest);

#endif
