#include "app/mainwindow.h"
#include "game/gameboard.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/warningguard.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QGraphicsView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace {

// The game's port is fixed, so this test owns it while it runs (a CTest resource lock).
constexpr int gamePort = 8443;
constexpr int lineGoal = 1;
constexpr int replyTimeoutMs = 20000;
constexpr int portWaitMs = 60000;

} // namespace

// The real window against the real server process: the build's own event, with its line goal
// lowered, so that the codes and key tables compiled into the game are the server's too.
class TestWholeGame : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void aGameIsWonAndRecorded();
    void cleanupTestCase();

private:
    QStringList codesOfShape(int shape) const;
    void typeCode(MainWindow &window, const QString &code);
    // Steers the falling piece with the window's arrow keys, then lets it fall and land.
    void steerAndLand(MainWindow &window, const QString &keys);

    QJsonObject event;
    ServerProcess server;
    GameBoard *board = nullptr;
};

void TestWholeGame::initTestCase()
{
    testsupport::failOnWarnings();
    QFile file(QStringLiteral(VELMORA_EVENT_PATH));
    QVERIFY2(file.open(QIODevice::ReadOnly), VELMORA_EVENT_PATH);
    event = QJsonDocument::fromJson(file.readAll()).object();
    event[QStringLiteral("line_goal")] = lineGoal;
    QString error;
    QVERIFY2(server.prepare(QJsonDocument(event).toJson(), &error), qPrintable(error));
    // Within one test run a resource lock keeps the port to this test; another build's tests
    // on this machine may still hold it for a moment.
    const QDeadlineTimer deadline(portWaitMs);
    while (!server.start(gamePort, &error) && error.contains("cannot listen") &&
           !deadline.hasExpired())
        QTest::qWait(500);
    QVERIFY2(server.output().contains("listening on"), qPrintable(error));
}

void TestWholeGame::cleanupTestCase()
{
    QCOMPARE(server.stop(), 0);
}

QStringList TestWholeGame::codesOfShape(int shape) const
{
    QStringList codes;
    for (const QJsonValue &entry : event.value(QStringLiteral("codes")).toArray())
        if (entry.toObject().value(QStringLiteral("shape")).toInt() == shape)
            codes << entry.toObject().value(QStringLiteral("code")).toString();
    return codes;
}

void TestWholeGame::typeCode(MainWindow &window, const QString &code)
{
    QLineEdit *entry = window.findChild<QLineEdit *>(QStringLiteral("answerLineEdit"));
    QVERIFY(entry);
    // One key event per character: keyClicks refuses text outside Latin-1.
    for (const QChar character : code) {
        QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString(character),
                            Qt::NoModifier);
    }
    QCOMPARE(entry->text(), code);
    QTest::keyClick(&window, Qt::Key_Return);
    QVERIFY2(board->hasCurrentPiece(), qUtf8Printable(code));
}

void TestWholeGame::steerAndLand(MainWindow &window, const QString &keys)
{
    const QString names = QStringLiteral("LURD");
    for (const QChar key : keys)
        QTest::keyClick(&window, static_cast<Qt::Key>(Qt::Key_Left + names.indexOf(key)));
    BoardProbe probe(*board);
    probe.timeLine()->stop();
    probe.tickUntilLanding();
    QVERIFY(probe.landing());
    probe.fixTimer()->stop();
    probe.fixPiece();
    QVERIFY(!board->hasCurrentPiece());
}

void TestWholeGame::aGameIsWonAndRecorded()
{
    const QStringList bars = codesOfShape(Piece::I);
    const QStringList squares = codesOfShape(Piece::O);
    QVERIFY(bars.size() >= 2 && !squares.isEmpty());

    // The offscreen platform says so for the window and again for the message box.
    testsupport::allowWarning(QRegularExpression("does not support propagateSizeHints"));
    testsupport::allowWarning(QRegularExpression("does not support propagateSizeHints"));
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    board = qobject_cast<GameBoard *>(
        window.findChild<QGraphicsView *>(QStringLiteral("gvBoard"))->scene());
    QVERIFY(board);
    QLabel *lines = window.findChild<QLabel *>(QStringLiteral("linesLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(lines->text(), QStringLiteral("0/1"), replyTimeoutMs);

    // The win arrives as a modal box; a polling timer reads and closes it.
    QString shown;
    QTimer closer;
    closer.setInterval(50);
    connect(&closer, &QTimer::timeout, [&shown] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    closer.start();

    // The bottom row from two lying bars (columns 0-3 and 4-7) and a square (columns 8-9).
    typeCode(window, bars[0]);
    steerAndLand(window, "ULLLD");
    typeCode(window, bars[1]);
    steerAndLand(window, "URD");
    typeCode(window, squares[0]);
    steerAndLand(window, "RRRD");
    QCOMPARE(board->getLines(), 1);
    QCOMPARE(lines->text(), QStringLiteral("1/1"));

    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), replyTimeoutMs);
    // The win text, then the claim the organiser checks at the desk.
    const QString winShown = QStringLiteral("Бей в движок: ") + event.value("win_text").toString();
    QVERIFY2(shown.startsWith(winShown + QLatin1Char(' ')), qPrintable(shown));
    const QString claim = shown.mid(winShown.size() + 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^[ACDEFGHJKMNPRTUVWXY34679]{8}$"))
                 .match(claim)
                 .hasMatch(),
             qPrintable(claim));

    const int gameId = BoardProbe(*board).gameId();
    QCOMPARE(server.stop(), 0);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(server.databasePath());
        QVERIFY(db.open());
        QSqlQuery reports(db);
        QVERIFY(reports.prepare("SELECT removed_lines, won, answers FROM reports"
                                " WHERE game_id = ? ORDER BY id"));
        reports.addBindValue(gameId);
        QVERIFY(reports.exec());
        QList<QPair<int, int>> linesAndWins;
        QString lastAnswers;
        while (reports.next()) {
            linesAndWins << qMakePair(reports.value(0).toInt(), reports.value(1).toInt());
            if (reports.value(1).toInt() == 1)
                lastAnswers = reports.value(2).toString();
        }
        // Reports travel on parallel connections and may be stored in any order.
        std::sort(linesAndWins.begin(), linesAndWins.end());
        QCOMPARE(linesAndWins, (QList<QPair<int, int>>{{0, 0}, {0, 0}, {1, 1}}));
        const QVariantList played =
            QJsonDocument::fromJson(lastAnswers.toUtf8()).array().toVariantList();
        QCOMPARE(QVariant(played).toStringList(), QStringList({bars[0], bars[1], squares[0]}));
        QSqlQuery claims("SELECT code, game_id FROM claims", db);
        QVERIFY(claims.next());
        QCOMPARE(claims.value(0).toString(), claim);
        QCOMPARE(claims.value(1).toInt(), gameId);
        QVERIFY(!claims.next());
        QSqlQuery attempts("SELECT COUNT(*) FROM attempts WHERE known = 1", db);
        QVERIFY(attempts.next());
        QCOMPARE(attempts.value(0).toInt(), 3);
    }
    QSqlDatabase::removeDatabase("check");
}

QTEST_MAIN(TestWholeGame)
#include "tst_wholegame.moc"
