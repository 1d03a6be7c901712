#include "exchange/http.h"
#include "game/gameboard.h"
#include "tests/support/builtevent.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/tlsserver.h"
#include "tests/support/warningguard.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using testsupport::ScriptedReply;
using testsupport::TlsServer;

Q_DECLARE_METATYPE(TlsServer::Identity)

namespace {
const QString wrongCode = QStringLiteral("zebra");
}

// Anyone between the player and the game server could read the codes typed and forge a win if
// the game accepted a certificate it cannot trust.
class TestServerTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        testsupport::failOnWarnings();
        testsupport::trustTestCa();
        QVERIFY2(!isEventCode(wrongCode), "the event holds the code this test sends as wrong");
    }

    void winShownOnlyFromATrustedServer_data();
    void winShownOnlyFromATrustedServer();
};

void TestServerTrust::winShownOnlyFromATrustedServer_data()
{
    QTest::addColumn<TlsServer::Identity>("identity");
    QTest::addColumn<bool>("trusted");

    // The same server and reply with the right certificate: the refusals below come from the
    // certificate alone.
    QTest::newRow("trusted") << TlsServer::Identity::Trusted << true;
    QTest::newRow("CA not trusted") << TlsServer::Identity::UnknownCa << false;
    QTest::newRow("another host's name") << TlsServer::Identity::OtherHost << false;
}

void TestServerTrust::winShownOnlyFromATrustedServer()
{
    QFETCH(TlsServer::Identity, identity);
    QFETCH(bool, trusted);

    TlsServer server(TlsServer::Protocol::Tls12Only, 8443, identity);
    QVERIFY(server.isListening());
    server.setReply(ScriptedReply{200, "{\"status\":0,\"answer\":\"forged\"}", "application/json"});

    GameBoard board;
    BoardProbe probe(board);
    QSignalSpy wins(&board, SIGNAL(win(QString)));
    QSignalSpy documents(probe.http(), SIGNAL(onSuccess(QJsonDocument)));
    QSignalSpy empties(probe.http(), SIGNAL(onSuccess()));
    QSignalSpy failures(probe.http(), SIGNAL(onFailure(int)));
    QCOMPARE(board.answer(wrongCode), int(GameBoard::AnswerWrong));
    QTRY_COMPARE_WITH_TIMEOUT(documents.count() + empties.count() + failures.count(), 1, 10000);

    if (trusted) {
        QCOMPARE(documents.count(), 1);
        QCOMPARE(wins.count(), 1);
        QCOMPARE(server.requests().size(), 1);
        return;
    }
    QCOMPARE(wins.count(), 0);
    // The code typed never left the game.
    QVERIFY(server.requests().isEmpty());
    QCOMPARE(failures.count(), 1);
    QCOMPARE(failures.first().first().toInt(), int(QNetworkReply::SslHandshakeFailedError));
}

QTEST_MAIN(TestServerTrust)
#include "tst_servertrust.moc"
