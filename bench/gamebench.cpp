// What one player action costs in crypto: checking a typed code (the game asks the code book
// twice for an accepted code, once for a wrong one) and securing one board report (three
// encryptions, unsealing the secret, the signature).

#include "codebook.h"
#include "encoding.h"
#include "reportsignature.h"
#include "tablecipher.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>

namespace {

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
    const QString code = QStringLiteral("zebra");
    for (auto _ : state)
        benchmark::DoNotOptimize(book.contains(code));
}
BENCHMARK(BM_WrongCode)->Unit(benchmark::kMillisecond);

void BM_AcceptedCode(benchmark::State &state)
{
    const CodeBook book;
    const QString code = QStringLiteral("cat");
    for (auto _ : state) {
        if (!book.contains(code))
            state.SkipWithError("the demo code is not in the book");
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
