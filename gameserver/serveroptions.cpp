/*
 * Turns the program's arguments, and optionally the lines of a --config file, into a
 * ServerOptions, or into one message naming the first fault. parseServerOptions declares every
 * option with its default on a QCommandLineParser and parses once to find --config. readConfigFile
 * turns that file into extra arguments, which are placed ahead of the command line's, and the
 * merged list is then processed. The values are checked one by one and copied into the output:
 * parseCount bounds the connection counts, DatabaseLocation::parse handles the database and
 * EventCourse::parseTime the two times.
 */
#include "gameserver/serveroptions.h"

#include "gameserver/console/consoletoken.h"
#include "protocol/protocol.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>
#include <QRegularExpression>

namespace {

constexpr int defaultConsolePort = 8444;
// A player lands at most a couple of pieces a second and the game blocks typing after five
// wrong codes; the margin leaves room for several players behind one address (a venue's NAT).
constexpr int defaultThrottleRate = 20;
constexpr int defaultThrottleBurst = 120;
// Each held connection costs a descriptor and some memory; a full server still takes new
// connections by closing idle ones, so this bounds what idle clients can hold.
constexpr int defaultConnections = 8192;
// A game holds a connection or two; this leaves room for a hall of players behind one address
// and keeps one host from holding more than a small share of the server.
constexpr int defaultConnectionsPerAddress = 256;
// Seconds a stop signal waits for requests in flight, the same as the default of
// ServerOptions::drain.
constexpr int defaultDrainSeconds = 10;
// --drain takes 0 to 3600 seconds, an hour at most.
constexpr int maxDrainSeconds = 3600;
// The upper bound for both --connections and --connections-per-address, enforced by parseCount.
constexpr int maxConnectionsLimit = 1000000;

// A count of 1 to maxConnectionsLimit, or `off` where that is allowed (0).
bool parseCount(const QString &text, bool offAllowed, std::size_t *out)
{
    // Only an exact lower-case "off" counts; "Off" falls through to toInt and is refused.
    if (offAllowed && text == QLatin1String("off")) {
        *out = 0;
        return true;
    }
    bool valid = false;
    // toInt marks text that is not a whole number, or that overflows an int, as invalid; "0" is
    // valid but refused below, so 0 only ever comes from "off".
    const int count = text.toInt(&valid);
    if (!valid || count < 1 || count > maxConnectionsLimit)
        return false;
    *out = static_cast<std::size_t>(count);
    return true;
}

// The options of a --config file as arguments, "NAME VALUE" becoming "--NAME=VALUE", each
// line checked by the parser on its own so that a fault names its line.
bool readConfigFile(const QString &path, const QString &program, QCommandLineParser *parser,
                    QStringList *arguments, QString *error)
{
    QFile file(path);
    // A file that cannot be opened ends the parse, with the system's reason in the message.
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the configuration file %1: %2")
                     .arg(path, file.errorString());
        return false;
    }
    static const QRegularExpression space(QStringLiteral("\\s"));
    QHash<QString, int> seen;
    // number counts every line, skipped ones included, so it matches the line an editor shows.
    for (int number = 1; !file.atEnd(); ++number) {
        // trimmed drops the newline that readLine keeps, and any indentation, so "  # note" is
        // also a comment.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The name ends at the first whitespace; the rest of the line, trimmed, is the value and
        // may itself hold spaces. "port 8443" becomes "--port=8443"; a name alone becomes
        // "--port", which the parser refuses for an option that takes a value.
        const int end = line.indexOf(space);
        const QString name = end < 0 ? line : line.left(end);
        QString argument = QStringLiteral("--") + name;
        if (end >= 0)
            argument += QLatin1Char('=') + line.mid(end + 1).trimmed();
        QString fault;
        // Refused so that one file cannot lead to a further file.
        if (name == QLatin1String("config"))
            fault = QStringLiteral("a configuration file cannot name another");
        else if (seen.contains(name))
            fault = QStringLiteral("%1 is set on line %2 already").arg(name).arg(seen[name]);
        else if (!parser->parse({program, argument}))
            fault = parser->errorText();
        if (!fault.isEmpty()) {
            *error = QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(fault);
            return false;
        }
        // A name is recorded only after its line passed, so a refused line never counts as set.
        seen.insert(name, number);
        arguments->append(argument);
    }
    return true;
}

} // namespace

// Fills `out` field by field and returns at the first fault, so on false `out` may be partly
// filled and `error` holds the one message.
bool parseServerOptions(const QStringList &arguments, ServerOptions *out, QString *error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Verifies the game's reports and announces "
                                                    "wins, over HTTPS (TLS 1.2)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption eventOption("event", "The event file the game was built from.",
                                         "file");
    const QCommandLineOption certOption("cert", "The server certificate (PEM).", "file");
    const QCommandLineOption keyOption("key", "The certificate's private key (PEM).", "file");
    const QCommandLineOption databaseOption(
        "database",
        "The SQLite file for the records, created if missing, or the PostgreSQL database that "
        "several servers share: postgresql://USER@HOST[:PORT]/NAME.",
        "file|url");
    const QCommandLineOption passwordOption(
        "database-password-file",
        "The file holding the PostgreSQL password (otherwise PGPASSWORD or ~/.pgpass).", "file");
    // A default makes value() return it when the option is not given, so the address needs no
    // check for presence.
    const QCommandLineOption addressOption("address", "The address to listen on.", "address",
                                           QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption("port", "The port to listen on.", "port",
                                        QString::number(protocol::serverPort));
    // The default is in the same ADDRESS:PORT form a user writes, so it goes through the same
    // split below.
    const QCommandLineOption consoleOption(
        "console", "Where the organiser's console listens (HTTPS), or off.", "address:port",
        QStringLiteral("127.0.0.1:%1").arg(defaultConsolePort));
    const QCommandLineOption tokenOption(
        "console-token-file",
        "The file holding the organiser's token (default: beside the database, made on first "
        "start).",
        "file");
    const QCommandLineOption throttleOption(
        "throttle", "Answers and reports allowed per second from one address, or off.", "rate",
        QString::number(defaultThrottleRate));
    const QCommandLineOption burstOption(
        "throttle-burst", "How many answers and reports one address may send at once.", "count",
        QString::number(defaultThrottleBurst));
    const QCommandLineOption opensOption(
        "opens",
        "When the event starts taking answers and reports: ISO 8601 with its zone, such as "
        "2025-06-01T18:00:00+02:00 (default: at once).",
        "time");
    const QCommandLineOption closesOption(
        "closes",
        "When the event stops taking answers and reports; claims stay checkable in the console "
        "(default: never).",
        "time");
    const QCommandLineOption connectionsOption(
        "connections",
        "Connections held open at once on the players' port (fewer when the open-file limit "
        "is lower); when full, the oldest connection without a request is closed for a new one.",
        "count", QString::number(defaultConnections));
    const QCommandLineOption perAddressOption(
        "connections-per-address",
        "Connections held open at once from one address, or off (behind a load balancer that "
        "does not pass on the players' addresses).",
        "count", QString::number(defaultConnectionsPerAddress));
    const QCommandLineOption proxyOption(
        "proxy-from",
        "A load balancer's address (repeat the option, or separate by commas): its connections "
        "must begin with a PROXY header (version 2 or 1), which names the player.",
        "address");
    const QCommandLineOption drainOption(
        "drain",
        "On SIGTERM or SIGINT, how long to let the requests in flight finish before stopping; 0 "
        "stops at once.",
        "seconds", QString::number(defaultDrainSeconds));
    parser.addOptions({eventOption, certOption, keyOption, databaseOption, passwordOption,
                       addressOption, portOption, consoleOption, tokenOption, throttleOption,
                       burstOption, opensOption, closesOption, connectionsOption, perAddressOption,
                       proxyOption, drainOption});
    // Like the others, --config must be known to the parser before the first parse, so that this
    // parse can find it.
    const QCommandLineOption configOption(
        "config",
        "Reads options from a file: one a line, NAME VALUE, as here without the dashes; options "
        "given here win over the file's.",
        "file");
    parser.addOption(configOption);

    // The file's options go before the command line's, whose values then win.
    QStringList all = arguments;
    // This first parse only looks for --config; if it fails, as on an unknown option, no file is
    // read and process below reports the fault.
    if (parser.parse(arguments) && parser.isSet(configOption)) {
        QStringList fromFile;
        if (!readConfigFile(parser.value(configOption), arguments.value(0), &parser, &fromFile,
                            error))
            return false;
        // QCommandLineParser's value() returns the last value given, so the order program name,
        // file's arguments, rest of the command line lets a command-line option override the
        // file's; the repeatable --proxy-from collects both instead.
        all = arguments.mid(0, 1) + fromFile + arguments.mid(1);
    }
    // process ends the program for --help, --version, or an unknown or malformed option, rather
    // than returning.
    parser.process(all);

    // Only these four have neither a default nor an off value; the message takes the option's
    // first name, e.g. "--event is required".
    for (const QCommandLineOption &required :
         {eventOption, certOption, keyOption, databaseOption}) {
        if (!parser.isSet(required)) {
            *error = QStringLiteral("--%1 is required (see --help)").arg(required.names()[0]);
            return false;
        }
    }
    bool portValid = false;
    // The default comes from protocol::serverPort; text such as "https" fails toInt and is refused
    // with the range message.
    out->port = parser.value(portOption).toInt(&portValid);
    if (!portValid || out->port < 1 || out->port > 65535) {
        *error = QStringLiteral("--port must be 1 to 65535");
        return false;
    }
    out->eventPath = parser.value(eventOption);
    out->certPath = parser.value(certOption);
    out->keyPath = parser.value(keyOption);
    // DatabaseLocation::parse writes its own message into error, and refuses a password file with
    // a SQLite path.
    if (!DatabaseLocation::parse(parser.value(databaseOption), parser.value(passwordOption),
                                 &out->database, error))
        return false;
    out->address = parser.value(addressOption);
    // "off" is not accepted here, so the total number of connections is always bounded.
    if (!parseCount(parser.value(connectionsOption), false, &out->maxConnections)) {
        *error = QStringLiteral("--connections must be 1 to %1").arg(maxConnectionsLimit);
        return false;
    }
    // "off" stores 0, which ServerOptions reads as no limit per address.
    if (!parseCount(parser.value(perAddressOption), true, &out->maxConnectionsPerAddress)) {
        *error = QStringLiteral("--connections-per-address must be 1 to %1 or off")
                     .arg(maxConnectionsLimit);
        return false;
    }

    const QString console = parser.value(consoleOption);
    out->consoleEnabled = console != QLatin1String("off");
    if (out->consoleEnabled) {
        // The last colon splits address from port, so "::1:9000" gives the address "::1" and port
        // 9000. A colon index of -1 (no colon) or 0 (":9000", no address) is refused below.
        const int colon = console.lastIndexOf(QLatin1Char(':'));
        bool consolePortValid = false;
        out->consoleAddress = console.left(colon);
        out->consolePort = console.mid(colon + 1).toInt(&consolePortValid);
        if (colon <= 0 || !consolePortValid || out->consolePort < 1 || out->consolePort > 65535) {
            *error = QStringLiteral("--console must be ADDRESS:PORT (port 1 to 65535) or off");
            return false;
        }
        if (out->consoleAddress == out->address && out->consolePort == out->port) {
            *error = QStringLiteral("--console must not be the players' address and port");
            return false;
        }
    }
    out->consoleTokenNamed = parser.isSet(tokenOption);
    // A PostgreSQL location has no file path, so there is nothing to place a default token file
    // beside.
    if (out->consoleEnabled && !out->consoleTokenNamed && out->database.isPostgres()) {
        *error = QStringLiteral("with a postgresql:// database, name the console's token file "
                                "(--console-token-file) or turn the console off");
        return false;
    }
    // Without a named file, the token's path is derived from the SQLite file's path by
    // consoletoken::defaultPath.
    out->consoleTokenPath = out->consoleTokenNamed ? parser.value(tokenOption)
                                                   : consoletoken::defaultPath(out->database.path);

    const QString throttle = parser.value(throttleOption);
    // With "off", the rate and burst are left untouched and --throttle-burst is not checked; a
    // default-built ServerOptions holds a rate of 0, which means throttling is off.
    if (throttle != QLatin1String("off")) {
        bool rateValid = false;
        bool burstValid = false;
        out->throttleRate = throttle.toDouble(&rateValid);
        out->throttleBurst = parser.value(burstOption).toDouble(&burstValid);
        // Written as !(rate > 0) so that a NaN, for which every comparison is false, is refused
        // too; the 1e9 ceiling also refuses infinity. The burst check below follows the same
        // pattern.
        if (!rateValid || !(out->throttleRate > 0) || out->throttleRate > 1e9) {
            *error = QStringLiteral("--throttle must be a positive rate or off");
            return false;
        }
        if (!burstValid || !(out->throttleBurst >= 1) || out->throttleBurst > 1e9) {
            *error = QStringLiteral("--throttle-burst must be at least 1");
            return false;
        }
    }

    // Pairs each time option with the field it fills, so both go through one loop and one message
    // form.
    const struct
    {
        const QCommandLineOption &option;
        QDateTime *time;
    } times[] = {{opensOption, &out->course.opens}, {closesOption, &out->course.closes}};
    for (const auto &time : times) {
        if (parser.isSet(time.option) &&
            !EventCourse::parseTime(parser.value(time.option), time.time, error)) {
            *error = QStringLiteral("--%1: %2").arg(time.option.names()[0], *error);
            return false;
        }
    }
    // Checked only when both times are set; equal times are refused as well, since such an event
    // would take nothing.
    if (out->course.opens.isValid() && out->course.closes.isValid() &&
        out->course.closes <= out->course.opens) {
        *error = QStringLiteral("--closes must be after --opens");
        return false;
    }

    // The front end refuses one that is not an IP address.
    for (const QString &value : parser.values(proxyOption))
        for (const QString &address : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            out->proxyFrom << address.trimmed();
    bool drainValid = false;
    // toInt refuses fractions, so "1.5" is an error rather than one second.
    const int drain = parser.value(drainOption).toInt(&drainValid);
    if (!drainValid || drain < 0 || drain > maxDrainSeconds) {
        *error = QStringLiteral("--drain must be 0 to %1 seconds").arg(maxDrainSeconds);
        return false;
    }
    out->drain = std::chrono::seconds(drain);
    return true;
}
