/*
 * Tests how parseServerOptions combines a configuration file named by --config with the rest of
 * the command line. configFile_data gives each row the file's bytes, the arguments that follow
 * "--config FILE", and either an expected error text or the event path, port and throttle rate
 * that should result. configFile writes the bytes to options.conf in a fresh temporary directory
 * and parses the program name, "--config", that path and the extra arguments. A row with an error
 * text expects the parse to fail; any other row expects it to succeed.
 */
#include "gameserver/serveroptions.h"
#include "tests/support/warningguard.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The server's options from a --config file, as the service gives them.
class TestServerOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }
    void configFile_data();
    void configFile();
};

namespace {

// The file mixes comment and blank lines, a CRLF ending, padding around and between key and value,
// and a value holding a space. Port sits on its eighth line, which the "set twice" row counts on.
const QByteArray everything = "# The event of the test.\n"
                              "event /srv/my events/spring.json\n"
                              "\n"
                              "cert /etc/velmora/fullchain.pem\r\n"
                              "  key   /etc/velmora/privkey.pem  \n"
                              "database /var/lib/velmora-gameserver/records.db\n"
                              "address 0.0.0.0\n"
                              "port 8443\n"
                              "console off\n"
                              "throttle 50\n";

} // namespace

void TestServerOptions::configFile_data()
{
    // What the file holds, the command line after --config FILE, and the outcome: the error's
    // text, or the event path, port and throttle read.
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("eventPath");
    QTest::addColumn<int>("port");
    QTest::addColumn<double>("throttle");

    QTest::newRow("everything from the file")
        << everything << QStringList() << QString() << "/srv/my events/spring.json" << 8443 << 50.0;
    // The "=value" form is accepted too, and "off" gives a throttle of 0.0.
    QTest::newRow("the command line wins")
        << everything << QStringList{"--port", "9443", "--throttle=off"} << QString()
        << "/srv/my events/spring.json" << 9443 << 0.0;
    // Neither the file nor the command line sets a throttle here, so 20.0 is the value
    // parseServerOptions fills in.
    QTest::newRow("the rest from the command line")
        << QByteArray("port 8500\n")
        << QStringList{"--event", "e.json", "--cert", "c", "--key", "k", "--database", "r.db"}
        << QString() << "e.json" << 8500 << 20.0;
    QTest::newRow("values are checked as on the command line")
        << everything + "throttle-burst 0\n"
        << QStringList() << "--throttle-burst must be at least 1" << QString() << 0 << 0.0;
    QTest::newRow("a required option missing")
        << QByteArray("event e.json\ncert c\nkey k\n") << QStringList() << "--database is required"
        << QString() << 0 << 0.0;

    // Faults of the file name their line.
    QTest::newRow("unknown option")
        << QByteArray("event e.json\n\nprot 8443\n") << QStringList()
        << "options.conf:3: Unknown option 'prot'." << QString() << 0 << 0.0;
    // Keys in the file are bare names, so a dashed key is unknown and is quoted exactly as
    // written.
    QTest::newRow("written with dashes")
        << QByteArray("--port 8443\n") << QStringList()
        << "options.conf:1: Unknown option '--port'." << QString() << 0 << 0.0;
    QTest::newRow("set twice") << everything + "port 9443\n"
                               << QStringList() << "options.conf:11: port is set on line 8 already"
                               << QString() << 0 << 0.0;
    // Line numbers count comment lines too; the message names the option in its dashed
    // command-line form.
    QTest::newRow("no value") << QByteArray("# the event\nevent\n") << QStringList()
                              << "options.conf:2: Missing value after '--event'." << QString() << 0
                              << 0.0;
    // The file is empty, and a second --config on the command line names a missing file; the error
    // text names that later path.
    QTest::newRow("no such file") << QByteArray()
                                  << QStringList{"--config", "/nonexistent/velmora.conf"}
                                  << "/nonexistent/velmora.conf: No such file or directory"
                                  << QString() << 0 << 0.0;
    // A config key inside a file is refused rather than followed.
    QTest::newRow("another file named")
        << QByteArray("config other.conf\n") << QStringList()
        << "options.conf:1: a configuration file cannot name another" << QString() << 0 << 0.0;
}

void TestServerOptions::configFile()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("options.conf");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    file.close();

    ServerOptions options;
    QString message;
    // The extra arguments come after --config, and the "command line wins" row shows they override
    // what the file set.
    const bool parsed = parseServerOptions(
        QStringList{"velmora-gameserver", "--config", path} + arguments, &options, &message);
    if (!error.isEmpty()) {
        QVERIFY(!parsed);
        // A substring match, because the message may carry the temporary directory before
        // "options.conf:N:".
        QVERIFY2(message.contains(error), qPrintable(message));
        // For a failing row the outcome columns are placeholders and are never compared.
        return;
    }
    QVERIFY2(parsed, qPrintable(message));
    QTEST(options.eventPath, "eventPath");
    QTEST(options.port, "port");
    QTEST(options.throttleRate, "throttle");
}

QTEST_GUILESS_MAIN(TestServerOptions)
#include "tst_serveroptions.moc"
