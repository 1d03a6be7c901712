#ifndef CONSOLETOKEN_H
#define CONSOLETOKEN_H

#include <QByteArray>
#include <QString>

// The organiser's token: read from its file, or, when the file does not exist yet and may be
// made, drawn from the system's cryptographic generator and written there with mode 0600.
// Refuses a file that others than its owner can read, or one without a usable token.
namespace consoletoken {

constexpr int length = 43;

// Where the token goes when no file is named: beside the database.
QString defaultPath(const QString &databasePath);

bool load(const QString &path, bool mayCreate, QByteArray *token, QString *error);

} // namespace consoletoken

#endif
