/*
 * Implements the backup subcommand: it reads the options, refuses what it cannot do and hands the
 * copy to sqlitebackup::copy. The database argument is parsed into a location first, and a
 * PostgreSQL location is refused with a pointer to its own tools. An existing target is replaced
 * only when --overwrite is given, and that same flag goes on to the copy. Progress reaches stderr
 * through a callback, and one summary line reaches stdout at the end.
 */
#include "gameserver/backupcommand.h"

#include "gameserver/store/databaselocation.h"
#include "gameserver/store/sqlitebackup.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <chrono>
#include <cstdio>

namespace {

// A copy shorter than this shows no progress; a longer one shows it this often.
constexpr std::chrono::seconds progressInterval{1};

// Prints the message to stderr with the command's prefix and returns the exit status 1, so callers
// can return its result directly.
int fail(const QString &message)
{
    std::fprintf(stderr, "velmora-gameserver backup: %s\n", qUtf8Printable(message));
    return 1;
}

} // namespace

int runBackupCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Copies a game server's SQLite records, also while the server writes them, into a new "
        "file that only its owner can read."));
    parser.addHelpOption();
    const QCommandLineOption databaseOption("database", "The server's SQLite file.", "file");
    const QCommandLineOption toOption("to", "The backup file to write.", "file");
    const QCommandLineOption overwriteOption("overwrite", "Replace the backup file if it exists.");
    parser.addOptions({databaseOption, toOption, overwriteOption});
    // process() handles --help and unknown options itself and ends the program for them, so the
    // code below sees only parsed options.
    parser.process(arguments);

    if (!parser.isSet(databaseOption) || !parser.isSet(toOption))
        return fail(QStringLiteral("--database and --to are required (see --help)"));
    DatabaseLocation location;
    QString error;
    if (!DatabaseLocation::parse(parser.value(databaseOption), QString(), &location, &error))
        return fail(error);
    if (location.isPostgres()) {
        return fail(QStringLiteral("a PostgreSQL database is backed up with its own tools: "
                                   "pg_dump --format=custom (see the server's README)"));
    }
    const QString target = parser.value(toOption);
    // Checked before copying, so the user gets this message rather than an error from the copy.
    if (QFileInfo::exists(target) && !parser.isSet(overwriteOption))
        return fail(QStringLiteral("%1 exists already; name a new file, or add --overwrite to "
                                   "replace it")
                        .arg(target));

    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Clock::time_point shown = started;
    int pages = 0;
    // Records the total page count for the summary and prints at most once per interval. Nothing
    // prints in the first second, since shown starts at the start time, nor on the final call
    // where copied equals total. The percentage is computed in 64 bits, so copied × 100 cannot
    // overflow: 250 of 1000 pages gives 25.
    const auto progress = [&](int copied, int total) {
        pages = total;
        const Clock::time_point now = Clock::now();
        if (now - shown < progressInterval || copied == total)
            return;
        shown = now;
        std::fprintf(stderr, "velmora-gameserver backup: %d%% (%d of %d pages)\n",
                     static_cast<int>(100LL * copied / total), copied, total);
    };
    // If the callback is never called, pages stays 0 in the summary line.
    if (!sqlitebackup::copy(location.path, target, parser.isSet(overwriteOption), progress, &error))
        return fail(error);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Megabytes here are decimal: the target file's size in bytes divided by 1e6.
    std::printf("velmora-gameserver backup: copied %s to %s (%d pages, %.1f MB, %.1f s)\n",
                qUtf8Printable(location.path), qUtf8Printable(target), pages,
                QFileInfo(target).size() / 1e6, seconds);
    return 0;
}
