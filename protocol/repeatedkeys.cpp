#include "protocol/repeatedkeys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QString>
#include <QVector>

namespace protocol {
namespace {

// One open object or array while scanning the text.
struct Container
{
    bool isObject;
    QSet<QString> keys;
    QString lastKey;
    int index = 0;
    bool expectKey = true;
};

// How a container names its current member: ".key" in an object, "[n]" in an array.
QString currentStep(const Container &container)
{
    return container.isObject ? '.' + container.lastKey
                              : QStringLiteral("[%1]").arg(container.index);
}

// The path of the innermost open container's current member. A container's members do not
// change while one of them is open, so each open container's current step leads to the next.
QString memberPath(const QVector<Container> &open)
{
    QString path;
    for (const Container &container : open)
        path += currentStep(container);
    return path.startsWith('.') ? path.mid(1) : path;
}

} // namespace

QStringList repeatedKeys(const QByteArray &json, int most)
{
    QStringList repeated;
    QVector<Container> open;
    for (int i = 0; i < json.size() && repeated.size() != most; ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            open.append({c == '{', {}, {}});
        } else if ((c == '}' || c == ']') && !open.isEmpty()) {
            open.removeLast();
        } else if (c == ',' && !open.isEmpty()) {
            Container &top = open.last();
            top.expectKey = top.isObject;
            ++top.index;
        } else if (c == '"') {
            int end = i + 1;
            while (end < json.size() && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            if (end >= json.size())
                break;
            if (!open.isEmpty() && open.last().isObject && open.last().expectKey) {
                Container &top = open.last();
                top.expectKey = false;
                // Decoded, so that an escaped spelling of a key is the same key.
                const QJsonArray key =
                    QJsonDocument::fromJson('[' + json.mid(i, end - i + 1) + ']').array();
                if (key.size() == 1 && key.at(0).isString()) {
                    top.lastKey = key.at(0).toString();
                    if (top.keys.contains(top.lastKey))
                        repeated.append(memberPath(open));
                    else
                        top.keys.insert(top.lastKey);
                }
            }
            i = end;
        }
    }
    return repeated;
}

} // namespace protocol
