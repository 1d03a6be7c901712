#ifndef KEYTABLES_H
#define KEYTABLES_H

#include "crypto/tablecipher.h"
#include "provisioning/randomsource.h"

#include <QByteArray>

// How many distinct report keys the tableKeyCount key indices give under these tables. Reports
// draw their key index at random, so the fewer keys, the more reports share one.
int distinctReportKeys(const TableKeys &tables);

// The most distinct keys that any tables can give: the number of table positions that
// tableChainStep reaches.
int mostDistinctReportKeys();

// Draws a key table and a key seed table of keyTableSize bytes each that give
// mostDistinctReportKeys() distinct keys.
void drawKeyTables(RandomSource &random, QByteArray *keyTable, QByteArray *keySeedTable);

#endif
