#include "tests/support/warningguard.h"

#include <QProcess>
#include <QTest>

// How a run of the window ends, seen from outside the process.
class TestExit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void runEnds_data();
    void runEnds();
};

void TestExit::runEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("eventLoopReturns");

    // "Выход" closes the window first and then ends the process at once, from inside the
    // event loop.
    QTest::newRow("exit button") << "exit" << false;
    QTest::newRow("escape") << "escape" << true;
}

void TestExit::runEnds()
{
    QFETCH(QString, how);
    QFETCH(bool, eventLoopReturns);

    QProcess runner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    runner.setProcessEnvironment(environment);
    runner.start(QStringLiteral(VELMORA_WINDOW_RUNNER), {how});
    QVERIFY2(runner.waitForFinished(60000), "the window did not end its run");
    const QByteArray output = runner.readAllStandardOutput();
    QCOMPARE(runner.exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner.exitCode(), 0);
    QVERIFY2(output.contains("window closed"), output.constData());
    QCOMPARE(output.contains("event loop returned 0"), eventLoopReturns);
}

QTEST_MAIN(TestExit)
#include "tst_exit.moc"
