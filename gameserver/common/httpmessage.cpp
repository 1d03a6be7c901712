/*
 * Finds request headers and builds compact JSON replies; an error reply is a one-field object.
 */
#include "gameserver/common/httpmessage.h"

#include <QJsonDocument>
#include <QJsonObject>

QByteArray HttpRequest::header(const QByteArray &name) const
{
    // A linear scan in arrival order, so a repeated header yields its first value.
    for (const auto &field : headers)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    return QByteArray();
}

ServerReply jsonReply(int status, const QJsonObject &object)
{
    ServerReply reply;
    reply.status = status;
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

ServerReply errorReply(int status, const QString &message)
{
    return jsonReply(status, {{QStringLiteral("error"), message}});
}
