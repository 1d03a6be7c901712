// GameBoard's board report: the well, the accepted codes and the removed lines, encrypted under
// a fresh key index and signed, after every fixed piece.
#include "exchange/codebook.h"
#include "exchange/compiledevent.h"
#include "exchange/http.h"
#include "game/gameboard.h"
#include "protocol/reportformat.h"

#include <QJsonArray>
#include <QTimer>

static_assert(GameBoard::Columns == protocol::wellColumns && GameBoard::Rows == protocol::wellRows,
              "the board text holds the whole well");

void GameBoard::reportBoard()
{
    QJsonArray rows;
    for (int r = 0; r < Rows; ++r) {
        QJsonArray row;
        for (int c = 0; c < Columns; ++c)
            row.append(well[c][r].isVisible());
        rows.append(row);
    }
    protocol::PlainReport plain;
    plain.board = QJsonDocument(rows).toJson(QJsonDocument::Indented);
    plain.answers =
        QJsonDocument(QJsonArray::fromStringList(*answers)).toJson(QJsonDocument::Indented);
    plain.lines = QByteArray::number(removedLines);

    const int keyIndex = drawSeeded() % protocol::reportKeyIndices;
    const protocol::SealedReport report =
        protocol::sealReport(compiledTableKeys(), CodeBook::innerSecret(), plain, keyIndex, gameId);
    reportPath = report.path();
    reportBody = report.body();
    sendReport();
}

void GameBoard::sendReport()
{
    reportRetryTimer->stop();
    ++reportsInFlight;
    reportMissed = false;
    reportHttp->post(reportPath, QJsonDocument(reportBody));
}

// Until the server answers, the newest report is sent again, with growing pauses: if the last
// piece of a winning game landed while the server was out of reach, the win still arrives.
// Replies do not say which report they answer, so the newest counts as delivered only when
// every attempt since it went out reached the server; at worst a report arrives twice.
void GameBoard::reportFinished(bool reached)
{
    --reportsInFlight;
    reportMissed = reportMissed || !reached;
    emit serverReachable(reached);
    if (reportsInFlight > 0)
        return;
    if (reportMissed)
        reportRetryTimer->start(Http::retryPause(++reportRetries));
    else
        reportRetries = 0;
}

void GameBoard::onReportSuccess(QJsonDocument doc)
{
    // First, so that the retry is settled before the win box opens its own event loop.
    reportFinished(true);
    announceWin(doc);
}

void GameBoard::onReportSuccess()
{
    reportFinished(true);
}

void GameBoard::onReportFailure(int failure)
{
    // A refusal or an unreadable reply is an answer too: sending the same again would not help.
    reportFinished(!Http::outOfReach(failure));
}
