#ifndef SQLSTATEMENT_H
#define SQLSTATEMENT_H

#include <QString>
#include <QStringList>
#include <QVariantList>

class QSqlQuery;

// How every statement of the store runs: forward only, with its values bound in order. Returns
// the database's message, or an empty text when the statement ran.
QString runStatement(QSqlQuery &query, const QString &statement, const QVariantList &values = {});
// Statements in order until one fails; its message, or an empty text.
QString runStatements(QSqlQuery &query, const QStringList &statements);

#endif
