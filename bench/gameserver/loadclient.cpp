// Load for the game server from a second process: many keep-alive HTTPS connections send
// verified board reports (or line-goal requests) as fast as the server answers, and the
// figures are the rate, the median and 99th percentile latency, the errors, and whether the
// database holds a record for every acknowledged report. With --hold, as many idle or slow
// connections are kept open meanwhile, as an attacker would, and the server's memory is shown.
// With --until-stopped, it sends until SIGINT or SIGTERM (each connection finishes the request
// it has sent), for load that lasts while servers are restarted.
#include "gameserver/store/databaselocation.h"
#include "protocol/protocol.h"
#include "protocol/reportformat.h"
#include "provisioning/eventfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <httplib.h>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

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
    std::vector<Request> requests;
    for (int keyIndex = 0; keyIndex < protocol::reportKeyIndices; ++keyIndex) {
        const int pieces = 1 + keyIndex % 20;
        QJsonArray answers;
        // Games of key indices 140 apart would otherwise be the same game under two ids, which
        // the server refuses as a replay; the shift keeps every game's content its own.
        const int first = keyIndex + keyIndex / event.codes.size();
        for (int i = 0; i < pieces; ++i)
            answers.append(event.codes[(first + i * 7) % event.codes.size()].code);
        QJsonArray rows;
        int left = pieces * 4;
        for (int row = 0; row < protocol::wellRows; ++row) {
            QJsonArray cells;
            for (int column = 0; column < protocol::wellColumns; ++column)
                cells.append(row >= 12 && left-- > 0);
            rows.append(cells);
        }
        const protocol::PlainReport plain{QJsonDocument(rows).toJson(),
                                          QJsonDocument(answers).toJson(), "0"};
        const protocol::SealedReport report = protocol::sealReport(
            event.tableKeys(), event.innerSecret, plain, keyIndex, 1000 + keyIndex);
        Request request;
        request.path = std::string(protocol::basePath) + report.path().toStdString();
        request.body = QJsonDocument(report.body()).toJson(QJsonDocument::Compact).toStdString();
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
            for (int i = next++; i < total && !stopRequested; i = next++) {
                const Request &request = requests[static_cast<size_t>(i) % requests.size()];
                const Clock::time_point sent = Clock::now();
                const httplib::Result result =
                    post ? client.Post(request.path.c_str(), request.body, "application/json")
                         : client.Get(request.path.c_str());
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                if (!result || result->status != 200 || result->body != request.expected)
                    ++errors;
            }
            std::lock_guard<std::mutex> lock(merge);
            figures.latenciesMs.insert(figures.latenciesMs.end(), latencies.begin(),
                                       latencies.end());
            figures.errors += errors;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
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

// Keeps `count` connections open to the server: half never start TLS, half send the start of a
// TLS handshake one byte a second. A connection the server closes is opened again at once.
class Holder
{
public:
    Holder(int port, int count) : port(port), count(count) {}
    ~Holder() { stop(); }

    void start()
    {
        thread = std::thread([this] { run(); });
    }
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    int open() const { return opened; }
    int reopened() const { return reopens; }

private:
    int connectOne()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void run()
    {
        // A TLS record header announcing a 512-byte handshake message that never completes.
        static const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01};
        std::vector<pollfd> fds(static_cast<size_t>(count));
        std::vector<size_t> sent(fds.size(), 0);
        for (pollfd &entry : fds) {
            entry.fd = connectOne();
            entry.events = POLLIN;
        }
        Clock::time_point lastDrip = Clock::now();
        while (!stopping) {
            opened = static_cast<int>(
                std::count_if(fds.begin(), fds.end(), [](const pollfd &e) { return e.fd >= 0; }));
            poll(fds.data(), fds.size(), 100);
            const bool drip = Clock::now() - lastDrip >= std::chrono::seconds(1);
            for (size_t i = 0; i < fds.size(); ++i) {
                pollfd &entry = fds[i];
                char scratch[256];
                if (entry.fd >= 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) &&
                    read(entry.fd, scratch, sizeof scratch) <= 0) {
                    close(entry.fd);
                    entry.fd = -1;
                }
                if (entry.fd < 0) {
                    entry.fd = connectOne();
                    sent[i] = 0;
                    ++reopens;
                } else if (drip && i % 2 == 1) {
                    const unsigned char byte = sent[i] < sizeof hello ? hello[sent[i]] : 0;
                    if (write(entry.fd, &byte, 1) == 1)
                        ++sent[i];
                }
            }
            if (drip)
                lastDrip = Clock::now();
        }
        for (const pollfd &entry : fds)
            if (entry.fd >= 0)
                close(entry.fd);
    }

    const int port;
    const int count;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> opened{0};
    std::atomic<int> reopens{0};
};

long long residentKiB(const QString &pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid.isEmpty() || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

long long countReports(const DatabaseLocation &location)
{
    long long rows = -1;
    {
        QSqlDatabase db = location.addConnection(QStringLiteral("count"));
        if (db.open()) {
            QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM reports"), db);
            if (query.next())
                rows = query.value(0).toLongLong();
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
    const QCommandLineOption databaseOption(
        "database", "The servers' database, empty at start: a file or a postgresql:// URL.",
        "file|url");
    const QCommandLineOption passwordOption("database-password-file",
                                            "The file holding the PostgreSQL password.", "file");
    const QCommandLineOption portOption("port", "The server's port.", "port",
                                        QString::number(protocol::serverPort));
    const QCommandLineOption requestsOption("requests", "Requests per route.", "n", "20000");
    const QCommandLineOption connectionsOption("connections", "Connections at once.", "n", "8");
    const QCommandLineOption holdOption("hold", "Idle or slow connections held meanwhile.", "n",
                                        "0");
    const QCommandLineOption reportsOnlyOption("reports-only",
                                               "Send board reports only, no line-goal requests.");
    const QCommandLineOption pidOption("server-pid", "The server's process, for its memory.",
                                       "pid");
    const QCommandLineOption untilStoppedOption(
        "until-stopped", "Send reports until SIGINT or SIGTERM, at most --requests of them.");
    parser.addOptions({eventOption, caOption, databaseOption, passwordOption, portOption,
                       requestsOption, connectionsOption, holdOption, pidOption, reportsOnlyOption,
                       untilStoppedOption});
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

    const bool untilStopped = parser.isSet(untilStoppedOption);
    if (untilStopped) {
        std::signal(SIGINT, requestStop);
        std::signal(SIGTERM, requestStop);
    }
    DatabaseLocation database;
    if (!DatabaseLocation::parse(parser.value(databaseOption), parser.value(passwordOption),
                                 &database, &error)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    // The database may hold reports of earlier runs.
    const long long storedBefore = countReports(database);

    const int hold = parser.value(holdOption).toInt();
    const QString serverPid = parser.value(pidOption);
    std::printf("%d connections, %d requests per route, %d idle or slow connections held\n",
                connections, total, hold);
    std::printf("server memory before: %lld KiB\n", residentKiB(serverPid));
    Holder holder(port, hold);
    if (hold > 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        holder.start();
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (holder.open() < hold && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("held %d connections\n", holder.open());
    }
    Figures lineFigures;
    if (!parser.isSet(reportsOnlyOption) && !untilStopped) {
        lineFigures = runLoad(port, ca, connections, total, false, lines);
        print("lines", lineFigures);
    }
    const Figures reportFigures = runLoad(port, ca, connections, total, true, reports);
    print("check", reportFigures);
    if (hold > 0) {
        std::printf("server memory while held: %lld KiB; %d held at the end, %d reopened after "
                    "the server closed them\n",
                    residentKiB(serverPid), holder.open(), holder.reopened());
        holder.stop();
    }

    const long long stored = countReports(database) - storedBefore;
    const long long acknowledged =
        static_cast<long long>(reportFigures.latenciesMs.size()) - reportFigures.errors;
    std::printf("records %lld of %lld acknowledged reports\n", stored, acknowledged);
    return lineFigures.errors == 0 && reportFigures.errors == 0 && stored == acknowledged ? 0 : 1;
}
