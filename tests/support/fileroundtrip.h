#ifndef FILEROUNDTRIP_H
#define FILEROUNDTRIP_H

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

// A file cipher pair run over one plaintext in a temporary folder: what each call returned and
// the bytes of the file each wrote (empty when it wrote none).
struct FileRoundTrip
{
    int encryptResult = -2;
    QByteArray cipher;
    int decryptResult = -2;
    QByteArray back;
};

using FileCipher = std::function<int(const char *inPath, const char *outPath)>;

inline FileRoundTrip fileRoundTrip(const QByteArray &plain, const FileCipher &encrypt,
                                   const FileCipher &decrypt)
{
    FileRoundTrip trip;
    QTemporaryDir dir;
    if (!dir.isValid())
        return trip;
    const auto readAll = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    const QString cipherPath = dir.filePath(QStringLiteral("cipher"));
    const QString backPath = dir.filePath(QStringLiteral("back"));
    QFile file(plainPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(plain) != plain.size())
        return trip;
    file.close();

    trip.encryptResult = encrypt(QFile::encodeName(plainPath), QFile::encodeName(cipherPath));
    trip.cipher = readAll(cipherPath);
    trip.decryptResult = decrypt(QFile::encodeName(cipherPath), QFile::encodeName(backPath));
    trip.back = readAll(backPath);
    return trip;
}

#endif
