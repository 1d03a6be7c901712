/*
 * Implements the export subcommand: parses its options, settles the format and the list of tables,
 * opens a read connection to the database the location names, and streams the records to standard
 * output through a callback. Every failure prints one line to standard error, prefixed with the
 * command name, and yields exit status 1. Success yields 0 only after the output was flushed.
 */
#include "gameserver/exportcommand.h"

#include "gameserver/store/readconnection.h"
#include "gameserver/store/recordexport.h"

#include <QCommandLineParser>

#include <cstdio>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "velmora-gameserver export: %s\n", qUtf8Printable(message));
    return 1;
}

} // namespace

int runExportCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes the records of a game server's database to standard output."));
    parser.addHelpOption();
    const QCommandLineOption databaseOption(
        "database", "The server's SQLite file or postgresql://USER@HOST[:PORT]/NAME.", "file|url");
    const QCommandLineOption passwordOption(
        "database-password-file",
        "The file holding the PostgreSQL password (otherwise PGPASSWORD or ~/.pgpass).", "file");
    const QCommandLineOption formatOption("format", "csv or json.", "format");
    const QCommandLineOption tableOption(
        "table",
        QStringLiteral("The table: %1. CSV takes one; JSON takes every table unless one is named.")
            .arg(recordexport::tableNames().join(QStringLiteral(", "))),
        "name");
    const QCommandLineOption noBomOption(
        "no-bom", "CSV without the byte-order mark by which spreadsheets know it is UTF-8.");
    const QCommandLineOption noTextsOption("no-texts",
                                           "Leaves out the reports' board and answers.");
    parser.addOptions(
        {databaseOption, passwordOption, formatOption, tableOption, noBomOption, noTextsOption});
    parser.process(arguments);

    // Both are checked before the format's value, so a missing --format is reported by this
    // message rather than by the next one.
    if (!parser.isSet(databaseOption) || !parser.isSet(formatOption))
        return fail(QStringLiteral("--database and --format are required (see --help)"));
    const QString formatName = parser.value(formatOption);
    if (formatName != QLatin1String("csv") && formatName != QLatin1String("json"))
        return fail(QStringLiteral("--format must be csv or json"));
    const recordexport::Format format =
        formatName == QLatin1String("csv") ? recordexport::Format::Csv : recordexport::Format::Json;
    // A named table wins for either format; JSON without one takes every table; CSV without one
    // fails, e.g. `--format csv` alone prints the list of table names to pick from.
    QStringList tables;
    if (parser.isSet(tableOption)) {
        tables << parser.value(tableOption);
    } else if (format == recordexport::Format::Json) {
        tables = recordexport::tableNames();
    } else {
        return fail(QStringLiteral("CSV holds one table: name it with --table (%1)")
                        .arg(recordexport::tableNames().join(QStringLiteral(", "))));
    }

    DatabaseLocation location;
    QString error;
    if (!DatabaseLocation::parse(parser.value(databaseOption), parser.value(passwordOption),
                                 &location, &error))
        return fail(error);
    ReadConnection connection(location);
    if (!connection.open(&error))
        return fail(error);
    // Returns false when fwrite took fewer bytes than the chunk holds, e.g. on a full disk, so a
    // short write is visible to recordexport::write instead of being lost.
    const auto toStdout = [](const QByteArray &chunk) {
        return std::fwrite(chunk.constData(), 1, static_cast<size_t>(chunk.size()), stdout) ==
               static_cast<size_t>(chunk.size());
    };
    recordexport::Options options;
    // Both flags turn something off, so by default CSV starts with the byte-order mark and the
    // reports' texts are included.
    options.byteOrderMark = !parser.isSet(noBomOption);
    options.texts = !parser.isSet(noTextsOption);
    if (!recordexport::write(connection.database(), format, tables, options, toStdout, &error))
        return fail(error);
    // fwrite may only have buffered the last chunks; fflush is where a failure to deliver them
    // shows up.
    if (std::fflush(stdout) != 0)
        return fail(QStringLiteral("cannot write the output"));
    return 0;
}
