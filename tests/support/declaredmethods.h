#ifndef DECLAREDMETHODS_H
#define DECLAREDMETHODS_H

#include <QMetaMethod>
#include <QMetaObject>
#include <QStringList>

namespace testsupport {

// The signals and slots a class declares itself, in index order, as
// "<public|private> <signal|slot> <signature>".
inline QStringList declaredMethods(const QMetaObject &meta)
{
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        const char *kind = method.methodType() == QMetaMethod::Signal ? "signal" : "slot";
        const char *access = method.access() == QMetaMethod::Public ? "public" : "private";
        methods << QStringLiteral("%1 %2 %3").arg(access, kind, method.methodSignature());
    }
    return methods;
}

} // namespace testsupport

#endif
