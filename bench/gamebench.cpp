// What one player action costs in crypto: checking a typed code (the game asks the code book
// twice for an accepted code, once for a wrong one) and securing one board report (three
// encryptions, unsealing the secret, the signature).

#include "crypto/encoding.h"
#include "exchange/codebook.h"
#include "exchange/compiledcipher.h"
#include "protocol/reportsignature.h"
#include "provisioning/eventfile.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

// A code of the event the game was built with; the book itself holds only lookup keys.
QString acceptedCode()
{
    EventFile event;
    QString error;
    if (!loadEventFile(QStringLiteral(VELMORA_EVENT_PATH), &event, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        std::exit(1);
    }
    return event.codes.first().code;
}

// A full well row by row in the indented form the report sends, about 5 KB.
QByteArray boardText()
{
    QByteArray text = "[\n";
    for (int r = 0; r < 22; ++r) {
        text += "    [\n";
        for (int c = 0; c < 10; ++c)
            text += c < 9 ? "        true,\n" : "        true\n";
        text += r < 21 ? "    ],\n" : "    ]\n";
    }
    return text + "]\n";
}

void BM_WrongCode(benchmark::State &state)
{
    const CodeBook book;
    // Longer than any code can be.
    const QString code = QStringLiteral("not-a-code-of-any-event");
    for (auto _ : state)
        benchmark::DoNotOptimize(book.contains(code));
}
BENCHMARK(BM_WrongCode)->Unit(benchmark::kMillisecond);

void BM_AcceptedCode(benchmark::State &state)
{
    const CodeBook book;
    const QString code = acceptedCode();
    for (auto _ : state) {
        if (!book.contains(code))
            state.SkipWithError("the event's code is not in the book");
        benchmark::DoNotOptimize(book.value(code));
    }
}
BENCHMARK(BM_AcceptedCode)->Unit(benchmark::kMillisecond);

void BM_BoardReportCrypto(benchmark::State &state)
{
    const QByteArray board = boardText();
    const QByteArray answers = "[\n    \"cat\",\n    \"red\",\n    \"fig\"\n]\n";
    const QByteArray lines = "12";
    const int keyIndex = 77;
    for (auto _ : state) {
        benchmark::DoNotOptimize(toBase64Url(encryptData(board, keyIndex)));
        benchmark::DoNotOptimize(toBase64Url(encryptData(answers, keyIndex)));
        benchmark::DoNotOptimize(toBase64Url(encryptData(lines, keyIndex)));
        benchmark::DoNotOptimize(reportSignature(board, answers, lines, CodeBook::innerSecret()));
    }
}
BENCHMARK(BM_BoardReportCrypto)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
