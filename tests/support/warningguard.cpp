/*
 * Installs a Qt message handler that fails the running test on each warning, critical or fatal
 * message, unless a pattern queued by allowWarning matches it first; other messages still reach
 * the handler installed before.
 */
#include "tests/support/warningguard.h"

#include <QList>
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

QtMessageHandler previousHandler = nullptr;
QList<QRegularExpression> allowed;

bool takeAllowed(const QString &message)
{
    for (int i = 0; i < allowed.size(); ++i) {
        if (allowed.at(i).match(message).hasMatch()) {
            // Each pattern is spent on the first message it matches, so two expected warnings need
            // two calls.
            allowed.removeAt(i);
            return true;
        }
    }
    return false;
}

void guard(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool bad = type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg;
    if (bad && takeAllowed(message))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
    if (!bad)
        return;
    const QByteArray text = "Unexpected Qt message: " + message.toUtf8();
    if (QTest::currentTestFunction()) {
        QTest::qFail(text.constData(), context.file ? context.file : __FILE__, context.line);
    } else {
        // Outside a test function nothing can record the failure: end the run as failed.
        std::fprintf(stderr, "%s\n", text.constData());
        std::abort();
    }
}

} // namespace

void failOnWarnings()
{
    QtMessageHandler current = qInstallMessageHandler(guard);
    // Keeps a repeated call from making guard its own predecessor, which would recurse without
    // end.
    if (current != guard)
        previousHandler = current;
}

void allowWarning(const QRegularExpression &pattern)
{
    allowed.append(pattern);
}

} // namespace testsupport
