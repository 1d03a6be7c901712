/*
 * Checks parseProxyHeader against version 1 text lines and version 2 binary headers. Each table
 * row gives the input bytes, the expected status and, for a complete header, the bytes it spans
 * and the client address it names. v2() assembles binary headers from the shared signature, and
 * parse() hands a QByteArray to the parser. Each complete header is also parsed at every shorter
 * prefix, and every one of those prefixes must ask for more.
 */
#include "gameserver/frontend/proxyheader.h"
#include "tests/support/warningguard.h"

#include <QTest>

// Lets the enum travel through a data-table column and QFETCH.
Q_DECLARE_METATYPE(ProxyHeader::Status)

namespace {

// Given with its length because it holds a zero byte, where the plain char-pointer constructor
// would stop.
const QByteArray signature("\r\n\r\n\0\r\nQUIT\n", 12);
const QByteArray tls = QByteArray::fromHex("160301020001");

// A version 2 header: version and command, family, then the address block and extensions.
QByteArray v2(unsigned char versionCommand, unsigned char family, const QByteArray &rest)
{
    QByteArray header = signature;
    header.append(static_cast<char>(versionCommand));
    header.append(static_cast<char>(family));
    // The block length goes out big-endian in two bytes: 1024 gives 0x04 then 0x00. With the
    // 12-byte signature the fixed part is 16 bytes, so a header spans 16 plus rest's size, e.g. 16
    // + 12 = 28 for the IPv4 block.
    header.append(static_cast<char>(rest.size() >> 8));
    header.append(static_cast<char>(rest.size() & 0xff));
    return header + rest;
}

// 203.0.113.7:40000 to 198.51.100.1:8443.
const QByteArray inet4Block = QByteArray::fromHex("cb007107"
                                                  "c6336401"
                                                  "9c40"
                                                  "20fb");
// 2001:db8::7 to 2001:db8::1, same ports.
const QByteArray inet6Block = QByteArray::fromHex("20010db8000000000000000000000007"
                                                  "20010db8000000000000000000000001"
                                                  "9c40"
                                                  "20fb");
// Addresses in IPv4-mapped IPv6 form; the row using it expects the parser to report the embedded
// IPv4 address.
const QByteArray mappedBlock = QByteArray::fromHex("00000000000000000000ffffcb007107"
                                                   "00000000000000000000ffffc6336401"
                                                   "9c40"
                                                   "20fb");

ProxyHeader parse(const QByteArray &bytes)
{
    // The parser takes unsigned bytes and a std::size_t count, so the data pointer is
    // reinterpreted and the size cast.
    return parseProxyHeader(reinterpret_cast<const unsigned char *>(bytes.constData()),
                            static_cast<std::size_t>(bytes.size()));
}

} // namespace

class TestProxyHeader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }
    void parses_data();
    void parses();
};

void TestProxyHeader::parses_data()
{
    using Status = ProxyHeader::Status;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Status>("status");
    // Of a complete header: its length and the client it names.
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("source");

    const QByteArray tcp4 = v2(0x21, 0x11, inet4Block);
    QTest::newRow("v2 TCP over IPv4") << tcp4 << Status::Complete << 28 << "203.0.113.7";
    // Bytes after the header are not counted: the length stays 28.
    QTest::newRow("v2, then the TLS bytes stay")
        << tcp4 + tls << Status::Complete << 28 << "203.0.113.7";
    QTest::newRow("v2 TCP over IPv6")
        << v2(0x21, 0x21, inet6Block) << Status::Complete << 52 << "2001:db8::7";
    QTest::newRow("v2 IPv4-mapped IPv6 is IPv4")
        << v2(0x21, 0x21, mappedBlock) << Status::Complete << 52 << "203.0.113.7";
    QTest::newRow("v2 extensions are skipped")
        << v2(0x21, 0x11, inet4Block + QByteArray::fromHex("0400030a0b0c")) + tls
        << Status::Complete << 34 << "203.0.113.7";
    // LOCAL, the unspecified family and UNIX name no client address, so the source comes back
    // empty.
    QTest::newRow("v2 LOCAL: the balancer's own check")
        << v2(0x20, 0x00, QByteArray()) << Status::Complete << 16 << "";
    QTest::newRow("v2 LOCAL ignores its addresses")
        << v2(0x20, 0x11, inet4Block) << Status::Complete << 28 << "";
    QTest::newRow("v2 unspecified family")
        << v2(0x21, 0x00, QByteArray()) << Status::Complete << 16 << "";
    QTest::newRow("v2 UNIX names no address")
        << v2(0x21, 0x31, QByteArray(216, 'u')) << Status::Complete << 232 << "";
    // 1024 block bytes, 12 of addresses and 1012 of padding, for a length of 16 + 1024 = 1040. The
    // row further down goes one byte past this.
    QTest::newRow("v2 longest allowed") << v2(0x21, 0x11, inet4Block + QByteArray(1024 - 12, '\0'))
                                        << Status::Complete << 1040 << "203.0.113.7";

    // The 12-byte signature alone, or a block one byte short, is not yet wrong, only unfinished.
    QTest::newRow("v2 signature only") << signature << Status::NeedMore << 0 << "";
    QTest::newRow("v2 block not all there")
        << tcp4.left(tcp4.size() - 1) << Status::NeedMore << 0 << "";
    // A mismatched signature is refused at 12 bytes, before the rest of the fixed part has
    // arrived.
    QTest::newRow("v2 wrong signature")
        << QByteArray("\r\n\r\n\0\r\nQUIX\n", 12) << Status::Invalid << 0 << "";
    QTest::newRow("v2 version 1 in the binary form")
        << v2(0x11, 0x11, inet4Block) << Status::Invalid << 0 << "";
    QTest::newRow("v2 unknown command") << v2(0x22, 0x11, inet4Block) << Status::Invalid << 0 << "";
    QTest::newRow("v2 unknown family") << v2(0x21, 0x41, inet4Block) << Status::Invalid << 0 << "";
    // The family of the IPv6 row, but with the 12-byte IPv4 block where the IPv6 block needs 36
    // bytes.
    QTest::newRow("v2 block shorter than its family")
        << v2(0x21, 0x21, inet4Block) << Status::Invalid << 0 << "";
    // Refused as soon as the length is read: no waiting for a kilobyte that should not come.
    QTest::newRow("v2 longer than allowed")
        << v2(0x21, 0x11, inet4Block + QByteArray(1024 - 11, '\0')).left(16) << Status::Invalid << 0
        << "";

    // 6 + 5 + 12 + 13 + 6 + 4 + 2 = 48 bytes, the closing CR LF included.
    QTest::newRow("v1 TCP4") << QByteArray("PROXY TCP4 203.0.113.7 198.51.100.1 40000 8443\r\n")
                             << Status::Complete << 48 << "203.0.113.7";
    QTest::newRow("v1 TCP6, then TLS")
        << QByteArray("PROXY TCP6 2001:db8::7 2001:db8::1 40000 8443\r\n") + tls << Status::Complete
        << 47 << "2001:db8::7";
    QTest::newRow("v1 UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n") << Status::Complete << 15 << "";
    QTest::newRow("v1 UNKNOWN with anything after")
        << QByteArray("PROXY UNKNOWN ff:: :: 1 2\r\n") << Status::Complete << 27 << "";
    // 14 + 91 + 2 = 107 bytes, the longest line taken. The row further down reaches 107 bytes with
    // no line end and is refused rather than kept waiting.
    QTest::newRow("v1 longest line") << QByteArray("PROXY UNKNOWN ") + QByteArray(91, 'x') + "\r\n"
                                     << Status::Complete << 107 << "";
    QTest::newRow("v1 start only") << QByteArray("PROX") << Status::NeedMore << 0 << "";
    QTest::newRow("v1 no line end yet")
        << QByteArray("PROXY TCP4 203.0.113.7 ") << Status::NeedMore << 0 << "";
    QTest::newRow("v1 no line end in 107 bytes")
        << QByteArray("PROXY UNKNOWN ") + QByteArray(93, 'x') << Status::Invalid << 0 << "";
    // Only CR LF ends a version 1 line.
    QTest::newRow("v1 bare newline")
        << QByteArray("PROXY TCP4 203.0.113.7 198.51.100.1 40000 8443\n") << Status::Invalid << 0
        << "";
    QTest::newRow("v1 lower case")
        << QByteArray("proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n") << Status::Invalid << 0 << "";
    QTest::newRow("v1 unknown protocol")
        << QByteArray("PROXY UDP4 203.0.113.7 198.51.100.1 1 2\r\n") << Status::Invalid << 0 << "";
    QTest::newRow("v1 address of the other family")
        << QByteArray("PROXY TCP4 2001:db8::7 198.51.100.1 1 2\r\n") << Status::Invalid << 0 << "";
    QTest::newRow("v1 bad address") << QByteArray("PROXY TCP4 203.0.113.256 198.51.100.1 1 2\r\n")
                                    << Status::Invalid << 0 << "";
    QTest::newRow("v1 port too large")
        << QByteArray("PROXY TCP4 203.0.113.7 198.51.100.1 65536 2\r\n") << Status::Invalid << 0
        << "";
    // Each line must hold exactly its six fields, one space apart, and ports are plain decimal
    // within 0 to 65535.
    QTest::newRow("v1 port with a leading zero")
        << QByteArray("PROXY TCP4 203.0.113.7 198.51.100.1 01 2\r\n") << Status::Invalid << 0 << "";
    QTest::newRow("v1 field missing")
        << QByteArray("PROXY TCP4 203.0.113.7 198.51.100.1 1\r\n") << Status::Invalid << 0 << "";
    QTest::newRow("v1 field too many")
        << QByteArray("PROXY TCP4 203.0.113.7 198.51.100.1 1 2 3\r\n") << Status::Invalid << 0
        << "";
    QTest::newRow("v1 two spaces")
        << QByteArray("PROXY TCP4  203.0.113.7 198.51.100.1 1 2\r\n") << Status::Invalid << 0 << "";

    // No bytes at all could still become either form, so the parser waits. TLS or HTTP bytes fit
    // neither start and are refused at once.
    QTest::newRow("nothing yet") << QByteArray() << Status::NeedMore << 0 << "";
    QTest::newRow("a TLS handshake without a header") << tls << Status::Invalid << 0 << "";
    QTest::newRow("plain HTTP") << QByteArray("GET / HTTP/1.1\r\n") << Status::Invalid << 0 << "";
}

// Every prefix of a complete header asks for more, so that bytes arriving one at a time give
// the same result as all at once.
void TestProxyHeader::parses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ProxyHeader::Status, status);
    QFETCH(int, length);
    QFETCH(QString, source);
    const ProxyHeader header = parse(bytes);
    QCOMPARE(header.status, status);
    if (status != ProxyHeader::Status::Complete)
        return;
    QCOMPARE(header.length, static_cast<std::size_t>(length));
    QCOMPARE(QString::fromStdString(header.source), source);
    // Size 0 is tried too, as in the "nothing yet" row. Where TLS bytes follow, only prefixes
    // inside the header itself are tried.
    for (int size = 0; size < length; ++size)
        QCOMPARE(parse(bytes.left(size)).status, ProxyHeader::Status::NeedMore);
}

QTEST_GUILESS_MAIN(TestProxyHeader)
#include "tst_proxyheader.moc"
