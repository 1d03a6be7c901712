// Report verification past the signature: the three plain texts are encrypted and signed as a
// game would, so every input reaches the parsers of the board, the answers and the lines.
// Input: board text, answers text and lines text, separated; the first byte picks the key.
#include "fuzz/fuzzinput.h"
#include "fuzz/fuzzkeys.h"
#include "gameserver/reportverifier.h"
#include "protocol/reportsignature.h"
#include "tests/support/reportfixture.h"

#include <QCoreApplication>

#include <cstdlib>

namespace {

const EventFile *event = nullptr;
const ReportVerifier *verifier = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    static const EventFile fixture = reportfixture::event(3);
    static const ReportVerifier instance(fixture);
    event = &fixture;
    verifier = &instance;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzinput::bytes(data, size);
    const int keyIndex = input.isEmpty() ? 0 : static_cast<unsigned char>(input[0]);
    const QList<QByteArray> parts = fuzzinput::split(input.mid(1), 3);
    const reportfixture::PlainReport plain{parts[0], parts[1], parts[2]};
    const fuzzkeys::KeyAndIv &key = fuzzkeys::key(event->tableKeys(), keyIndex);
    const ReportCiphertexts ciphertexts{fuzzkeys::encrypt(key, plain.board),
                                        fuzzkeys::encrypt(key, plain.answers),
                                        fuzzkeys::encrypt(key, plain.lines)};
    const QString signature =
        reportSignature(plain.board, plain.answers, plain.lines, event->innerSecret);
    VerifiedReport report;
    QString reason;
    const ReportVerifier::Outcome outcome =
        verifier->verify(signature, keyIndex, ciphertexts, &report, &reason);
    // A correctly signed report is never taken for a forgery, and what passes is what was sent.
    if (outcome == ReportVerifier::Outcome::BadSignature ||
        (outcome == ReportVerifier::Outcome::Passed &&
         (report.boardText != plain.board || report.answersText != plain.answers)))
        std::abort();
    return 0;
}
