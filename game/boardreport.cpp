// GameBoard's board report: the well, the accepted codes and the removed lines, encrypted under
// a fresh key index and signed, after every fixed piece.
#include "exchange/codebook.h"
#include "exchange/compiledevent.h"
#include "exchange/http.h"
#include "game/gameboard.h"
#include "protocol/reportformat.h"

#include <QJsonArray>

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
    http->post(report.path(), QJsonDocument(report.body()));
}
