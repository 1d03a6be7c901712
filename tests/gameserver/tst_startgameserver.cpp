/*
 * Runs the start-gameserver script as a child process, with a temporary directory for its
 * certificates, log and records file, and checks what happens to a log that already exists.
 * initTestCase makes the certificates once with make-certificates. Before each start, run rewrites
 * the log with earlierLog, so every test begins from the same log. The refusal cases must exit 1
 * with a given message and leave the log unchanged, while a successful start must append to it,
 * and the test waits until the started server has freed its port.
 */
#include "tests/support/warningguard.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The fixed port the script's server uses: a QTcpServer holds it to force a refusal, and a probe
// binds it to confirm the started server has released it.
constexpr int gamePort = 8443;
// A log from an earlier run on the same port; its listening line must not pass for the new
// server's start.
const QByteArray earlierLog = "velmora-gameserver: listening on https://127.0.0.1:8443/ "
                              "(line goal 5)\nGET lines 200\n";

} // namespace

// The start script of scripts/play, run while another game server may hold the port: the
// running server's log must survive.
class TestStartGameServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusalKeepsTheLog_data();
    void refusalKeepsTheLog();
    void startAppendsToTheLog();

private:
    bool run(const QString &certificates, QProcess *script);
    QByteArray log() const;

    QTemporaryDir dir;
};

void TestStartGameServer::initTestCase()
{
    testsupport::failOnWarnings();
    QVERIFY(dir.isValid());
    QProcess certificates;
    certificates.setProcessChannelMode(QProcess::MergedChannels);
    certificates.start(QStringLiteral(VELMORA_SOURCE_DIR "/scripts/make-certificates"),
                       {dir.filePath(QStringLiteral("certificates"))});
    QVERIFY(certificates.waitForFinished(30000));
    QCOMPARE(certificates.exitCode(), 0);
}

bool TestStartGameServer::run(const QString &certificates, QProcess *script)
{
    QFile file(dir.filePath(QStringLiteral("gameserver.log")));
    // WriteOnly truncates, so the file holds earlierLog alone; a failed open or a short write
    // returns false, just as a script that never finished does.
    if (!file.open(QIODevice::WriteOnly) || file.write(earlierLog) != earlierLog.size())
        return false;
    file.close();
    // The console's fixed port is not this test's to hold.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only this variable is added; the script otherwise inherits the test's environment.
    environment.insert(QStringLiteral("VELMORA_CONSOLE"), QStringLiteral("off"));
    script->setProcessEnvironment(environment);
    script->start(QStringLiteral(VELMORA_SOURCE_DIR "/scripts/start-gameserver"),
                  {QStringLiteral(VELMORA_GAMESERVER_PATH),
                   QStringLiteral(VELMORA_SOURCE_DIR "/provisioning/demo-event.json"), certificates,
                   file.fileName(), dir.filePath(QStringLiteral("records.db"))});
    // True only when the script exits within 30 seconds; its exit code and output are left for the
    // caller to check.
    return script->waitForFinished(30000);
}

QByteArray TestStartGameServer::log() const
{
    QFile file(dir.filePath(QStringLiteral("gameserver.log")));
    // A file that cannot be opened reads as empty, which then fails the startsWith checks.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestStartGameServer::refusalKeepsTheLog_data()
{
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<QString>("certificates");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("port taken") << true << QStringLiteral("certificates")
                                << QByteArray("Port 8443 is in use");
    // The earlier run's line in the log must not pass for this server's start.
    QTest::newRow("server fails") << false << QStringLiteral("missing")
                                  << QByteArray("did not start");
}

void TestStartGameServer::refusalKeepsTheLog()
{
    QFETCH(bool, portTaken);
    QFETCH(QString, certificates);
    QFETCH(QByteArray, message);
    // The holder stops listening when it leaves scope at the end of the row, freeing the port for
    // the next row.
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress::LocalHost, gamePort));

    QProcess script;
    QVERIFY(run(dir.filePath(certificates), &script));
    const QByteArray errors = script.readAllStandardError();
    QCOMPARE(script.exitCode(), 1);
    QVERIFY2(errors.contains(message), errors.constData());
    QVERIFY2(log().startsWith(earlierLog), log().constData());
}

void TestStartGameServer::startAppendsToTheLog()
{
    QProcess script;
    QVERIFY(run(dir.filePath(QStringLiteral("certificates")), &script));
    QCOMPARE(script.exitCode(), 0);
    // The script prints the started server's pid on standard output, and that pid is sent TERM.
    const QByteArray pid = script.readAllStandardOutput().trimmed();
    QVERIFY(!pid.isEmpty());
    QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-TERM"), QString::fromLatin1(pid)});
    // The next test may bind the port once the server has let it go.
    QTcpServer probe;
    // listen succeeds once the server has released the port; after that, isListening ends the wait
    // without binding again.
    QTRY_VERIFY_WITH_TIMEOUT(probe.isListening() || probe.listen(QHostAddress::LocalHost, gamePort),
                             10000);
    const QByteArray written = log();
    QVERIFY2(written.startsWith(earlierLog), written.constData());
    // Only the bytes after earlierLog are searched, so the listening line must come from this
    // start.
    QVERIFY2(written.mid(earlierLog.size()).contains("listening on"), written.constData());
}

QTEST_GUILESS_MAIN(TestStartGameServer)
#include "tst_startgameserver.moc"
