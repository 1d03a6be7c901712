#include "gameserver/store/sqlstatement.h"

#include <QSqlError>
#include <QSqlQuery>

QString runStatement(QSqlQuery &query, const QString &statement, const QVariantList &values)
{
    query.setForwardOnly(true);
    // Without values nothing is prepared, so that the back ends' own commands (PRAGMA, SET) run
    // as they are.
    if (values.isEmpty())
        return query.exec(statement) ? QString() : query.lastError().text();
    if (!query.prepare(statement))
        return query.lastError().text();
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    return query.exec() ? QString() : query.lastError().text();
}

QString runStatements(QSqlQuery &query, const QStringList &statements)
{
    for (const QString &statement : statements) {
        const QString error = runStatement(query, statement);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}
