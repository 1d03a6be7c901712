// The event-file reader with any bytes as the file's content.
#include "provisioning/eventfile.h"

#include <QCoreApplication>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EventFile event;
    QString error;
    const bool read = parseEventFile(
        QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)), &event, &error);
    // Whatever is accepted has the shape the game and the server rely on; a refusal says why.
    if (read ? (event.keyTable.size() != EventFile::tableSize ||
                event.keySeedTable.size() != EventFile::tableSize ||
                event.codes.size() != EventFile::codeCount)
             : error.isEmpty())
        std::abort();
    return 0;
}
