/*
 * Checks the compiled-in pictures and the trust-anchor hook as a Qt test. The icon and background
 * are read back through QResource, QIcon and QImage and checked for storage, sizes and a few pixel
 * values. addTrustAnchors is then given a test CA in PEM form and a non-certificate. The trust
 * slot changes the process-wide default SSL configuration without restoring it, so
 * garbageAddsNoTrustAnchor compares against whatever list is current rather than against the
 * system roots.
 */
#include "app/trustanchor.h"
#include "tests/support/tlsserver.h"
#include "tests/support/warningguard.h"

#include "exchange/http.h"

#include <QIcon>
#include <QImage>
#include <QResource>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

// The compiled-in pictures and the optional build-time trust anchor of the game.
class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void resourcesAreStoredUncompressed_data();
    void resourcesAreStoredUncompressed();
    void iconHoldsAllSizes();
    void backgroundFillsTheWellView();
    void extraTrustAnchorKeepsSystemRoots();
    void garbageAddsNoTrustAnchor();
};

void TestResources::resourcesAreStoredUncompressed_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("icon") << ":/pellix.ico";
    QTest::newRow("background") << ":/img/background.png";
}

void TestResources::resourcesAreStoredUncompressed()
{
    QFETCH(QString, path);
    QResource resource(path);
    QVERIFY(resource.isValid());
    QVERIFY(resource.size() > 0);
    // NoCompression means the bytes sit in the binary as they are; a compressed entry fails here
    // even though it would still load.
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
}

void TestResources::iconHoldsAllSizes()
{
    const QIcon icon(QStringLiteral(":/pellix.ico"));
    QList<int> sizes;
    // availableSizes has one entry per embedded bitmap; each must be square so that its width
    // alone identifies it.
    for (const QSize &size : icon.availableSizes()) {
        QCOMPARE(size.width(), size.height());
        sizes << size.width();
    }
    // Sorting makes the comparison independent of the order in which the icon file stores its
    // entries.
    std::sort(sizes.begin(), sizes.end());
    QCOMPARE(sizes, QList<int>({16, 24, 32, 48, 256}));
    // The bitmaps carry alpha: rounded corners, opaque middle.
    const QImage small = icon.pixmap(16, 16).toImage();
    QVERIFY(small.hasAlphaChannel());
    // Below half opacity at the corner and fully opaque at (8, 8), the centre of the 16-pixel
    // bitmap.
    QVERIFY(qAlpha(small.pixel(0, 0)) < 128);
    QCOMPARE(qAlpha(small.pixel(8, 8)), 255);
}

void TestResources::backgroundFillsTheWellView()
{
    QImage picture(QStringLiteral(":/img/background.png"));
    // Exact dimensions; the middle pixel read below is (282 / 2, 550 / 2) = (141, 275).
    QCOMPARE(picture.size(), QSize(282, 550));
    QVERIFY(!picture.hasAlphaChannel());
    QCOMPARE(picture.pixelColor(0, 0), QColor(Qt::black));
    // A muted emblem: grey, never bright.
    const QColor middle = picture.pixelColor(141, 275);
    // Equal red and green, with red from 1 to 127, asks for a dark grey without checking blue.
    QCOMPARE(middle.red(), middle.green());
    QVERIFY(middle.red() > 0 && middle.red() < 128);
}

void TestResources::extraTrustAnchorKeepsSystemRoots()
{
    // Counted first so that the expected total is exactly one more: a return of 1 together with a
    // list grown by one shows the anchor was added beside the system roots, not in place of them.
    const int systemRoots = QSslConfiguration::systemCaCertificates().size();
    QCOMPARE(addTrustAnchors(testsupport::testCaPem()), 1);
    const auto trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    QCOMPARE(trusted.size(), systemRoots + 1);
    // contains() checks that the parsed test CA itself is now in the list, not just some extra
    // entry.
    QVERIFY(trusted.contains(QSslCertificate::fromData(testsupport::testCaPem()).first()));

    // Certificate checking stays on: the fixture's server is now accepted.
    testsupport::TlsServer server;
    Http http(server.url(QStringLiteral("/velmora_brickfall/")));
    QSignalSpy empty(&http, SIGNAL(onSuccess()));
    QSignalSpy failure(&http, SIGNAL(onFailure(int)));
    http.get(QStringLiteral("lines"));
    // Waits up to 10000 ms for either signal, then requires that it was the success one, so a
    // rejected certificate shows as a failure count rather than a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(empty.count() + failure.count(), 1, 10000);
    QCOMPARE(empty.count(), 1);
}

void TestResources::garbageAddsNoTrustAnchor()
{
    const auto before = QSslConfiguration::defaultConfiguration().caCertificates();
    // Input without a parseable certificate must return 0 and leave the default list equal, entry
    // by entry, to the saved one.
    QCOMPARE(addTrustAnchors("not a certificate"), 0);
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), before);
}

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
