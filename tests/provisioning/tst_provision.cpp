#include "tests/support/warningguard.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestProvision : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void writesTheGameSource();
    void refusesABadEventNamingTheEntry();

private:
    QTemporaryDir dir;
};

namespace {

struct Run
{
    int exitCode;
    QString errors;
};

Run provision(const QString &event, const QString &output)
{
    QProcess process;
    process.start(QStringLiteral(VELMORA_PROVISION), {event, output});
    if (!process.waitForFinished(60000))
        qFatal("velmora-provision did not finish");
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

} // namespace

void TestProvision::writesTheGameSource()
{
    const QString output = dir.filePath("compiledeventdata.cpp");
    const Run run = provision(QStringLiteral(VELMORA_EVENT_PATH), output);
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);

    QFile file(output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString source = QString::fromUtf8(file.readAll());
    QVERIFY(QRegularExpression(QStringLiteral("\"[A-Za-z0-9_-]{171}\";")).match(source).hasMatch());
    QStringList keys;
    auto rows = QRegularExpression(QStringLiteral("\\{\"([A-Za-z0-9_-]{43})\", ([0-6])\\},"))
                    .globalMatch(source);
    while (rows.hasNext())
        keys << rows.next().captured(1);
    QCOMPARE(keys.size(), 140);
    QStringList sorted = keys;
    sorted.sort();
    QCOMPARE(keys, sorted);

    // No code of the event appears in the source in plain text.
    QFile event(QStringLiteral(VELMORA_EVENT_PATH));
    QVERIFY(event.open(QIODevice::ReadOnly));
    const QJsonArray codes = QJsonDocument::fromJson(event.readAll())["codes"].toArray();
    QCOMPARE(codes.size(), 140);
    for (const QJsonValue &code : codes) {
        const QString quoted = QLatin1Char('"') + code["code"].toString() + QLatin1Char('"');
        QVERIFY2(!source.contains(quoted), qPrintable(quoted));
    }
}

void TestProvision::refusesABadEventNamingTheEntry()
{
    QFile demo(QStringLiteral(VELMORA_EVENT_PATH));
    QVERIFY(demo.open(QIODevice::ReadOnly));
    QJsonObject json = QJsonDocument::fromJson(demo.readAll()).object();
    QJsonArray codes = json["codes"].toArray();
    const QString repeated = codes.at(3).toObject().value("code").toString();
    QJsonObject entry = codes.at(7).toObject();
    entry["code"] = repeated;
    codes[7] = entry;
    json["codes"] = codes;
    const QString event = dir.filePath("bad-event.json");
    QFile file(event);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(json).toJson());
    file.close();

    const QString output = dir.filePath("refused.cpp");
    const Run run = provision(event, output);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errors,
             QStringLiteral("velmora-provision: %1: codes[7] (\"%2\"): repeats codes[3]\n")
                 .arg(event, repeated));
    QVERIFY(!QFile::exists(output));
}

QTEST_GUILESS_MAIN(TestProvision)
#include "tst_provision.moc"
