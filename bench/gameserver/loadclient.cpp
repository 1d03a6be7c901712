// Load for the game server from a second process: many keep-alive HTTPS connections send
// verified board reports (or line-goal requests) as fast as the server answers, and the
// figures are the rate, the median and 99th percentile latency, the errors, and whether the
// database holds a record for every acknowledged report.
#include "encoding.h"
#include "eventfile.h"
#include "protocol.h"
#include "reportsignature.h"
#include "tablecipher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Request
{
    std::string path;
    std::string body;
    std::string expected;
};

struct Figures
{
    double seconds = 0;
    std::vector<double> latenciesMs;
    int errors = 0;
};

// One report per key index, each a plausible game: k codes played, 4k squares, no line.
std::vector<Request> reportRequests(const EventFile &event)
{
    const TableKeys tables{reinterpret_cast<const unsigned char *>(event.keyTable.constData()),
                           reinterpret_cast<const unsigned char *>(event.keySeedTable.constData())};
    std::vector<Request> requests;
    for (int keyIndex = 0; keyIndex < 256; ++keyIndex) {
        const int pieces = 1 + keyIndex % 20;
        QJsonArray answers;
        for (int i = 0; i < pieces; ++i) {
            answers.append(event.codes[(keyIndex + i * 7) % event.codes.size()].code);
        }
        QJsonArray rows;
        int left = pieces * 4;
        for (int row = 0; row < 22; ++row) {
            QJsonArray cells;
            for (int column = 0; column < 10; ++column) {
                cells.append(row >= 12 && left-- > 0);
            }
            rows.append(cells);
        }
        const QByteArray board = QJsonDocument(rows).toJson();
        const QByteArray answersText = QJsonDocument(answers).toJson();
        const QByteArray lines = "0";
        const QString signature = reportSignature(board, answersText, lines, event.innerSecret);
        const QJsonObject body{
            {"board", toBase64Url(encryptData(tables, board, keyIndex))},
            {"answers", toBase64Url(encryptData(tables, answersText, keyIndex))},
            {"removed_lines", toBase64Url(encryptData(tables, lines, keyIndex))},
            {"game_id", 1000 + keyIndex},
        };
        Request request;
        request.path = std::string(protocol::basePath) + protocol::clientToken + "/check/" +
                       signature.toStdString() + "/" + std::to_string(keyIndex);
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        request.expected = R"({"status":1})";
        requests.push_back(request);
    }
    return requests;
}

Figures runLoad(int port, const std::string &caPath, int connections, int total, bool post,
                const std::vector<Request> &requests)
{
    std::atomic<int> next{0};
    std::mutex merge;
    Figures figures;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            httplib::SSLClient client("localhost", port);
            client.set_ca_cert_path(caPath.c_str());
            client.enable_server_certificate_verification(true);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            std::vector<double> latencies;
            int errors = 0;
            for (int i = next++; i < total; i = next++) {
                const Request &request = requests[static_cast<size_t>(i) % requests.size()];
                const Clock::time_point sent = Clock::now();
                const httplib::Result result =
                    post ? client.Post(request.path.c_str(), request.body, "application/json")
                         : client.Get(request.path.c_str());
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                if (!result || result->status != 200 || result->body != request.expected) {
                    ++errors;
                }
            }
            std::lock_guard<std::mutex> lock(merge);
            figures.latenciesMs.insert(figures.latenciesMs.end(), latencies.begin(),
                                       latencies.end());
            figures.errors += errors;
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(figures.latenciesMs.begin(), figures.latenciesMs.end());
    return figures;
}

void print(const char *route, const Figures &figures)
{
    const std::vector<double> &l = figures.latenciesMs;
    const auto percentile = [&l](double p) {
        return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<size_t>(p * l.size()))];
    };
    std::printf("%-7s %6zu requests in %6.2f s: %7.0f per second, median %6.2f ms, "
                "p99 %6.2f ms, errors %d\n",
                route, l.size(), figures.seconds, l.size() / figures.seconds, percentile(0.5),
                percentile(0.99), figures.errors);
}

long long countReports(const QString &path)
{
    long long rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "count");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM reports"), db);
            if (query.next()) {
                rows = query.value(0).toLongLong();
            }
        }
    }
    QSqlDatabase::removeDatabase("count");
    return rows;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption eventOption("event", "The server's event file.", "file");
    const QCommandLineOption caOption("ca", "The CA that signed the server's certificate.", "file");
    const QCommandLineOption databaseOption("database", "The server's database, empty at start.",
                                            "file");
    const QCommandLineOption portOption("port", "The server's port.", "port",
                                        QString::number(protocol::serverPort));
    const QCommandLineOption requestsOption("requests", "Requests per route.", "n", "20000");
    const QCommandLineOption connectionsOption("connections", "Connections at once.", "n", "8");
    parser.addOptions(
        {eventOption, caOption, databaseOption, portOption, requestsOption, connectionsOption});
    parser.process(app);

    EventFile event;
    QString error;
    if (!loadEventFile(parser.value(eventOption), &event, &error)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    const int port = parser.value(portOption).toInt();
    const int total = parser.value(requestsOption).toInt();
    const int connections = parser.value(connectionsOption).toInt();
    const std::string ca = parser.value(caOption).toStdString();

    const std::vector<Request> lines = {{std::string(protocol::basePath) + "lines", std::string(),
                                         "{\"lines\":" + std::to_string(event.lineGoal) + "}"}};
    const std::vector<Request> reports = reportRequests(event);

    std::printf("%d connections, %d requests per route\n", connections, total);
    const Figures lineFigures = runLoad(port, ca, connections, total, false, lines);
    print("lines", lineFigures);
    const Figures reportFigures = runLoad(port, ca, connections, total, true, reports);
    print("check", reportFigures);

    const long long stored = countReports(parser.value(databaseOption));
    const long long acknowledged = total - reportFigures.errors;
    std::printf("records %lld of %lld acknowledged reports\n", stored, acknowledged);
    return lineFigures.errors == 0 && reportFigures.errors == 0 && stored == acknowledged ? 0 : 1;
}
