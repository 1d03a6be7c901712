#ifndef SQLITEBACKUP_H
#define SQLITEBACKUP_H

#include <QString>

#include <functional>

// A copy of a SQLite records file taken while a server writes it, through SQLite's online
// backup: the copy holds the database as one moment left it, every transaction committed by
// then and none after.
namespace sqlitebackup {

// Called after each step with the pages copied so far and the pages in all.
using Progress = std::function<void(int copied, int total)>;

// Copies the database `source` into the new file `target`: a file of its own (no -wal beside
// it), mode 0600, written under another name and put in place only once whole, so that an
// interrupted copy never looks like a backup. An existing `target` is replaced only when
// `overwrite`. False with a message; nothing is then left behind.
bool copy(const QString &source, const QString &target, bool overwrite, const Progress &progress,
          QString *error);

} // namespace sqlitebackup

#endif
