#ifndef BACKUPCOMMAND_H
#define BACKUPCOMMAND_H

#include <QStringList>

// `velmora-gameserver backup --database FILE --to FILE [--overwrite]`: copies the records while
// a server writes them. `arguments` start with "backup". Returns the exit status.
int runBackupCommand(const QStringList &arguments);

#endif
