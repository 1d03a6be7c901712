#ifndef WARNINGGUARD_H
#define WARNINGGUARD_H

#include <QRegularExpression>

namespace testsupport {

// Makes every Qt warning, critical or fatal message fail the running test: a failed string
// connection only prints a warning. Call it from initTestCase(), after Qt Test has installed
// its own handler, which still receives every message.
void failOnWarnings();

// Lets the next warning that matches pass; QTest::ignoreMessage alone no longer suffices.
void allowWarning(const QRegularExpression &pattern);

} // namespace testsupport

#endif
