#ifndef EXPORTCOMMAND_H
#define EXPORTCOMMAND_H

#include <QStringList>

// `velmora-gameserver export --database FILE --format csv|json [--table NAME] [--no-bom]
// [--no-texts]`: writes the records to standard output, row by row. `arguments` start with
// "export". Returns the exit status.
int runExportCommand(const QStringList &arguments);

#endif
