// Load for the game server from a second process, shaped like an event: thousands of distinct
// games, each a sequence of board reports whose answers and boards grow piece by piece, with
// the line goal at each game's start and the answers (some of them wrong codes) before the
// reports, all sealed before the clock starts. One event loop drives every keep-alive HTTPS
// connection, so that many connections cost this process little.
//
// Phases, each timed on its own: `lines` (line-goal requests only, the route with no commit),
// `reports` (the games' reports only) and `event` (other games with their answers and line
// goals interleaved). Each phase prints its rate, median and 99th percentile latency per route,
// its errors and, for the processes named with --cpu, their CPU per request from /proc. At the
// end the database must hold a record for every acknowledged report and answer. With --hold, as
// many idle or slow connections are kept open meanwhile, as an attacker would, and the server's
// memory is shown. With --until-stopped, the phases' requests go out over and over until SIGINT
// or SIGTERM, for load that lasts while servers are restarted.
#include "crypto/aes.h"
#include "crypto/encoding.h"
#include "crypto/tablecipher.h"
#include "gameserver/store/databaselocation.h"
#include "protocol/protocol.h"
#include "protocol/reportformat.h"
#include "protocol/reportsignature.h"
#include "provisioning/eventfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

// The deadline of any one step of a connection, far beyond any sane reply.
constexpr std::chrono::seconds stepTimeout{30};
// A connection idle this long is opened again before it is used: the server closes one that
// sends no request within its head deadline (5 s).
constexpr std::chrono::seconds idleLimit{4};

enum Route { lineGoal, answer, report, routeCount };
const char *const routeNames[routeCount] = {"line goals", "answers", "reports"};

struct Request
{
    Route route = lineGoal;
    // The whole request as it goes out, head and body.
    std::string wire;
    // The reply body expected; empty for a winning report, whose claim is checked instead.
    std::string expected;
    // For a winning report: its game, whose every winning report must get one claim.
    int game = -1;
};

// The requests of one connection in one phase, in the order they are sent.
using Plan = std::vector<const Request *>;

// The 256 key indices' keys, derived once: deriving costs 257 digests each time.
class ReportSealer
{
public:
    explicit ReportSealer(const EventFile &event) : innerSecret(event.innerSecret)
    {
        for (int index = 0; index < protocol::reportKeyIndices; ++index)
            deriveTableKeyAndIv(event.tableKeys(), static_cast<uint32_t>(index),
                                keys[static_cast<size_t>(index)].key.data(),
                                keys[static_cast<size_t>(index)].iv.data());
    }

    // As protocol::sealReport, with the keys kept.
    protocol::SealedReport seal(const protocol::PlainReport &plain, int keyIndex,
                                qint64 gameId) const
    {
        protocol::SealedReport sealed;
        sealed.signature = reportSignature(plain.board, plain.answers, plain.lines, innerSecret);
        sealed.keyIndex = keyIndex;
        sealed.board = encrypt(plain.board, keyIndex);
        sealed.answers = encrypt(plain.answers, keyIndex);
        sealed.lines = encrypt(plain.lines, keyIndex);
        sealed.gameId = gameId;
        return sealed;
    }

private:
    // OpenSSL's AES (the same cipher, checked against ours by the crypto tests) keeps making
    // tens of thousands of reports quick.
    QByteArray encrypt(const QByteArray &plain, int keyIndex) const
    {
        const Key &entry = keys[static_cast<size_t>(keyIndex)];
        QByteArray cipher(static_cast<int>(aesCbcPaddedLength(static_cast<uint32_t>(plain.size()))),
                          Qt::Uninitialized);
        EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
        int written = 0;
        int last = 0;
        EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, entry.key.data(), entry.iv.data());
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char *>(cipher.data()), &written,
                          reinterpret_cast<const unsigned char *>(plain.constData()), plain.size());
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char *>(cipher.data()) + written,
                            &last);
        EVP_CIPHER_CTX_free(context);
        return cipher;
    }

    struct Key
    {
        std::array<uint8_t, tableKeySize> key;
        std::array<uint8_t, aesBlockSize> iv;
    };
    std::array<Key, protocol::reportKeyIndices> keys;
    QByteArray innerSecret;
};

// Writes whole requests as the game's HTTP client sends them.
class RequestWriter
{
public:
    explicit RequestWriter(int port) : host("localhost:" + std::to_string(port)) {}

    std::string get(const std::string &path) const
    {
        return "GET " + std::string(protocol::basePath) + path + " HTTP/1.1\r\nHost: " + host +
               "\r\n" + commonFields + "\r\n";
    }
    std::string post(const std::string &path, const QByteArray &body) const
    {
        return "POST " + std::string(protocol::basePath) + path + " HTTP/1.1\r\nHost: " + host +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + commonFields + "\r\n" + body.toStdString();
    }

private:
    const std::string host;
    const std::string commonFields = "Connection: Keep-Alive\r\nAccept-Encoding: gzip, deflate\r\n"
                                     "Accept-Language: en-US,*\r\nUser-Agent: Mozilla/5.0\r\n";
};

// Plays made-up games of the event: each accepted code drops four squares, each onto the lower
// of two columns drawn at random, and full rows are removed, so that boards grow and lines are
// removed as in a game, and every board is one the answers can fill. Most games end before the
// line goal; some go a few pieces past it, and those reports win.
class GameMaker
{
public:
    GameMaker(const EventFile &event, const ReportSealer &sealer, const RequestWriter &writer,
              unsigned seed)
        : event(event), sealer(sealer), writer(writer), random(seed)
    {
        for (const EventCode &code : event.codes)
            codes.insert(code.code);
        const int squaresToGoal = std::max(event.lineGoal, 0) * protocol::wellColumns;
        longestGame = std::min(static_cast<int>(event.codes.size()), (squaresToGoal + 3) / 4 + 3);
        lineRequest.route = lineGoal;
        lineRequest.wire = writer.get("lines");
        lineRequest.expected = "{\"lines\":" + std::to_string(event.lineGoal) + "}";
    }

    // Whole games up to `reports` reports in all (the last one cut short), each with its line
    // goal and answers when `withAnswers`. Every report's signed content is new to this maker.
    std::vector<std::vector<Request>> games(int reports, bool withAnswers)
    {
        std::vector<std::vector<Request>> made;
        while (reports > 0) {
            std::vector<Request> game;
            const int gameIndex = static_cast<int>(winningGames.size());
            const int played =
                play(std::min(reports, draw(4, longestGame)), withAnswers, gameIndex, &game);
            if (played == 0)
                continue;
            reports -= played;
            made.push_back(std::move(game));
        }
        return made;
    }

    const Request &lines() const { return lineRequest; }
    int winners() const
    {
        return static_cast<int>(std::count(winningGames.begin(), winningGames.end(), true));
    }

private:
    int draw(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    // Plays `pieces` pieces; 0 when a report's content was made before (then nothing is kept).
    int play(int pieces, bool withAnswers, int gameIndex, std::vector<Request> *out)
    {
        std::vector<int> order(static_cast<size_t>(event.codes.size()));
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<int>(i);
        std::shuffle(order.begin(), order.end(), random);
        const qint64 gameId = nextGameId++;
        std::array<int, protocol::wellColumns> heights{};
        int removed = 0;
        bool won = false;
        QJsonArray answers;
        std::vector<Request> game;
        QSet<QString> signatures;
        if (withAnswers)
            game.push_back(lineRequest);
        for (int piece = 0; piece < pieces; ++piece) {
            const QString code = event.codes[order[static_cast<size_t>(piece)]].code;
            // About one code in four is mistyped first.
            if (withAnswers && draw(0, 3) == 0)
                game.push_back(answerRequest(mistyped(code)));
            if (withAnswers)
                game.push_back(answerRequest(code));
            answers.append(code);
            for (int square = 0; square < 4; ++square) {
                const int a = draw(0, protocol::wellColumns - 1);
                const int b = draw(0, protocol::wellColumns - 1);
                ++heights[static_cast<size_t>(heights[a] <= heights[b] ? a : b)];
            }
            while (*std::min_element(heights.begin(), heights.end()) > 0) {
                ++removed;
                for (int &height : heights)
                    --height;
            }
            // Keeps the top row free: this player never loses.
            if (*std::max_element(heights.begin(), heights.end()) >= protocol::wellRows - 1)
                return 0;
            const protocol::PlainReport plain{board(heights), QJsonDocument(answers).toJson(),
                                              QByteArray::number(removed)};
            const protocol::SealedReport sealed =
                sealer.seal(plain, draw(0, protocol::reportKeyIndices - 1), gameId);
            if (madeSignatures.contains(sealed.signature))
                return 0;
            signatures.insert(sealed.signature);
            Request request;
            request.route = report;
            request.wire = writer.post(sealed.path().toStdString(), body(sealed));
            if (removed >= event.lineGoal) {
                won = true;
                request.game = gameIndex;
            } else {
                request.expected = "{\"status\":1}";
            }
            game.push_back(std::move(request));
        }
        madeSignatures.unite(signatures);
        winningGames.push_back(won);
        *out = std::move(game);
        return pieces;
    }

    // A code as a player might mistype it: one that the event does not have.
    QString mistyped(const QString &code)
    {
        QString typo = code;
        do
            typo.append(QChar(static_cast<ushort>('a' + draw(0, 25))));
        while (codes.contains(typo));
        return typo;
    }

    Request answerRequest(const QString &code) const
    {
        Request request;
        request.route = answer;
        request.wire = writer.post(std::string(protocol::clientToken) + "/answer",
                                   QJsonDocument(QJsonObject{{QStringLiteral("answer"), code}})
                                       .toJson(QJsonDocument::Compact));
        request.expected = "{\"status\":1}";
        return request;
    }

    // The well as the game writes it: rows from the top, columns from the left.
    static QByteArray board(const std::array<int, protocol::wellColumns> &heights)
    {
        QJsonArray rows;
        for (int row = 0; row < protocol::wellRows; ++row) {
            QJsonArray cells;
            for (const int height : heights)
                cells.append(row >= protocol::wellRows - height);
            rows.append(cells);
        }
        return QJsonDocument(rows).toJson();
    }

    static QByteArray body(const protocol::SealedReport &sealed)
    {
        return QJsonDocument(sealed.body()).toJson(QJsonDocument::Compact);
    }

    const EventFile &event;
    const ReportSealer &sealer;
    const RequestWriter &writer;
    std::mt19937 random;
    QSet<QString> codes;
    QSet<QString> madeSignatures;
    std::vector<bool> winningGames;
    int longestGame = 4;
    // Game ids of real games collide; distinct ones keep every game's records its own.
    qint64 nextGameId = 100000;
    Request lineRequest;
};

// Splits games among connections so that each sends about as many requests, one game after
// another as a player would.
std::vector<Plan> share(const std::vector<std::vector<Request>> &games, int connections)
{
    std::vector<Plan> plans(static_cast<size_t>(connections));
    std::vector<const std::vector<Request> *> longestFirst;
    for (const std::vector<Request> &game : games)
        longestFirst.push_back(&game);
    std::stable_sort(longestFirst.begin(), longestFirst.end(),
                     [](const auto *a, const auto *b) { return a->size() > b->size(); });
    for (const std::vector<Request> *game : longestFirst) {
        Plan &plan =
            *std::min_element(plans.begin(), plans.end(),
                              [](const Plan &a, const Plan &b) { return a.size() < b.size(); });
        for (const Request &request : *game)
            plan.push_back(&request);
    }
    return plans;
}

struct Figures
{
    double seconds = 0;
    std::array<std::vector<double>, routeCount> latenciesMs;
    std::array<int, routeCount> errors{};
    std::array<int, routeCount> acknowledged{};
};

// CPU time of other processes, from /proc: a group's processes, each optionally with its
// children (PostgreSQL's backends).
class CpuWatch
{
public:
    // NAME=PID[,PID...], a PID followed by + takes its children as well.
    bool add(const QString &processes)
    {
        const int equals = processes.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return false;
        Group group;
        group.name = processes.left(equals).toStdString();
        for (QString pid : processes.mid(equals + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const bool children = pid.endsWith(QLatin1Char('+'));
            if (children)
                pid.chop(1);
            bool valid = false;
            const int number = pid.toInt(&valid);
            if (!valid)
                return false;
            group.roots.push_back({number, children});
        }
        groups.push_back(group);
        return true;
    }

    // Clock ticks used so far by each process of each group, by pid.
    using Sample = std::vector<std::map<int, long long>>;
    Sample sample() const
    {
        Sample taken;
        std::map<int, int> parents;
        bool parentsRead = false;
        for (const Group &group : groups) {
            std::map<int, long long> ticks;
            for (const auto &root : group.roots) {
                ticks[root.first] = ticksOf(root.first, nullptr);
                if (!root.second)
                    continue;
                if (!parentsRead) {
                    parents = allParents();
                    parentsRead = true;
                }
                for (const auto &entry : parents)
                    if (entry.second == root.first)
                        ticks[entry.first] = ticksOf(entry.first, nullptr);
            }
            taken.push_back(ticks);
        }
        return taken;
    }

    // Milliseconds of CPU per request of each group between two samples.
    std::vector<std::pair<std::string, double>> perRequest(const Sample &before,
                                                           const Sample &after, int requests) const
    {
        std::vector<std::pair<std::string, double>> out;
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        for (size_t i = 0; i < groups.size(); ++i) {
            long long used = 0;
            for (const auto &entry : after[i]) {
                const auto earlier = before[i].find(entry.first);
                used += entry.second - (earlier == before[i].end() ? 0 : earlier->second);
            }
            out.emplace_back(groups[i].name, requests > 0 ? used / tick * 1000.0 / requests : 0.0);
        }
        return out;
    }

private:
    static long long ticksOf(int pid, int *parent)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray text = stat.readAll();
        // The name in parentheses may hold spaces; the fields after it are plain.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return 0;
        if (parent)
            *parent = fields[1].toInt();
        return fields[11].toLongLong() + fields[12].toLongLong();
    }

    static std::map<int, int> allParents()
    {
        std::map<int, int> parents;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const int pid = entry.toInt(&isPid);
            int parent = 0;
            if (isPid) {
                ticksOf(pid, &parent);
                parents[pid] = parent;
            }
        }
        return parents;
    }

    struct Group
    {
        std::string name;
        std::vector<std::pair<int, bool>> roots;
    };
    std::vector<Group> groups;
};

double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sends its plan's requests one after another over one keep-alive TLS connection, each once
// the previous reply is in, and checks every reply. A broken connection counts the request as
// failed and is opened again for the next.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    struct Shared
    {
        Shared(net::io_context &io, ssl::context &tls, tcp::endpoint server, QString winPrefix)
            : io(io), tls(tls), server(std::move(server)), winPrefix(std::move(winPrefix))
        {}

        net::io_context &io;
        ssl::context &tls;
        const tcp::endpoint server;
        // What a winning reply's answer begins with: the win text and a space.
        const QString winPrefix;
        Figures *figures = nullptr;
        Clock::time_point *lastReply = nullptr;
        // Each winning game's claim, and the winning reports that got another.
        std::map<int, QString> claims;
        int wrongClaims = 0;
        // With `cycle`, each connection sends its plan again and again, until SIGINT or SIGTERM
        // or until `budget` requests have gone out.
        bool cycle = false;
        long long budget = -1;
        long long sent = 0;

        bool mayGoOn() const { return !stopRequested && (budget < 0 || sent < budget); }
    };

    explicit Connection(Shared &shared) : shared(shared) {}

    // Connects and shakes hands; `done` is told whether that worked.
    void open(std::function<void(bool)> done)
    {
        stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(shared.io, shared.tls);
        SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
        stream->set_verify_callback(ssl::host_name_verification("localhost"));
        buffer.clear();
        beast::get_lowest_layer(*stream).expires_after(stepTimeout);
        beast::get_lowest_layer(*stream).async_connect(
            shared.server, [self = shared_from_this(), done](beast::error_code ec) {
                if (ec) {
                    done(false);
                    return;
                }
                beast::get_lowest_layer(*self->stream).socket().set_option(tcp::no_delay(true));
                self->stream->async_handshake(ssl::stream_base::client,
                                              [self, done](beast::error_code ec) {
                                                  self->isOpen = !ec;
                                                  self->lastUsed = Clock::now();
                                                  done(!ec);
                                              });
            });
    }

    void run(const Plan *plan)
    {
        this->plan = plan;
        next = 0;
        // The server closes a connection that waits longer than its head deadline.
        if (!isOpen || Clock::now() - lastUsed > idleLimit)
            reopen();
        else
            sendNext();
    }

private:
    const Request &current() const { return *(*plan)[next % plan->size()]; }
    bool hasMore() const
    {
        return !plan->empty() && shared.mayGoOn() && (shared.cycle || next < plan->size());
    }

    // A kept connection that the server has closed meanwhile (it drains, or its deadline for a
    // request passed) has its end of stream, or its TLS closing alert, waiting to be read.
    bool closedByServer()
    {
        char byte = 0;
        const int fd = beast::get_lowest_layer(*stream).socket().native_handle();
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void sendNext()
    {
        if (!hasMore())
            return;
        if (closedByServer()) {
            reopen();
            return;
        }
        const Request &request = current();
        ++shared.sent;
        sent = Clock::now();
        beast::get_lowest_layer(*stream).expires_after(stepTimeout);
        net::async_write(*stream, net::buffer(request.wire),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 self->fail();
                             else
                                 self->readReply();
                         });
    }

    void readReply()
    {
        reply.emplace();
        reply->body_limit(64 * 1024);
        http::async_read(*stream, buffer, *reply,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 self->fail();
                             else
                                 self->onReply();
                         });
    }

    void onReply()
    {
        const Clock::time_point now = Clock::now();
        *shared.lastReply = now;
        lastUsed = now;
        const Request &request = current();
        Figures &figures = *shared.figures;
        figures.latenciesMs[request.route].push_back(
            std::chrono::duration<double, std::milli>(now - sent).count());
        const auto &message = reply->get();
        const bool good = message.result() == http::status::ok && accepted(request, message.body());
        ++(good ? figures.acknowledged : figures.errors)[request.route];
        const bool keepAlive = message.keep_alive();
        ++next;
        if (keepAlive) {
            sendNext();
            return;
        }
        reopen();
    }

    bool accepted(const Request &request, const std::string &body)
    {
        if (request.game < 0)
            return body == request.expected;
        const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
        const QString text = reply.value(QStringLiteral("answer")).toString();
        if (reply.value(QStringLiteral("status")) != 0 || !text.startsWith(shared.winPrefix))
            return false;
        const QString claim = text.mid(shared.winPrefix.size());
        QString &known = shared.claims[request.game];
        if (known.isEmpty())
            known = claim;
        if (known != claim || claim.size() != 8)
            ++shared.wrongClaims;
        return true;
    }

    void fail()
    {
        const Request &request = current();
        ++shared.figures->errors[request.route];
        ++next;
        reopen();
    }

    void reopen()
    {
        if (isOpen) {
            beast::error_code ignored;
            beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*stream).close();
            isOpen = false;
        }
        if (!hasMore())
            return;
        open([self = shared_from_this()](bool opened) {
            if (opened)
                self->sendNext();
            else
                self->fail();
        });
    }

    Shared &shared;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    boost::optional<http::response_parser<http::string_body>> reply;
    const Plan *plan = nullptr;
    size_t next = 0;
    Clock::time_point sent;
    bool isOpen = false;
    Clock::time_point lastUsed;
};

// The connections of a run, opened before any phase's clock starts.
class Load
{
public:
    Load(ssl::context &tls, int port, const QString &winText)
        : shared(io, tls,
                 tcp::endpoint(net::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(port)),
                 winText + QLatin1Char(' '))
    {
        shared.lastReply = &lastReply;
    }

    bool open(int count)
    {
        int opened = 0;
        for (int i = 0; i < count; ++i) {
            connections.push_back(std::make_shared<Connection>(shared));
            connections.back()->open([&opened](bool ok) { opened += ok ? 1 : 0; });
        }
        io.restart();
        io.run();
        return opened == count;
    }

    Figures run(const std::vector<Plan> &plans)
    {
        Figures figures;
        shared.figures = &figures;
        const Clock::time_point start = Clock::now();
        lastReply = start;
        for (size_t i = 0; i < plans.size(); ++i)
            connections[i]->run(&plans[i]);
        io.restart();
        io.run();
        figures.seconds = std::chrono::duration<double>(lastReply - start).count();
        for (std::vector<double> &latencies : figures.latenciesMs)
            std::sort(latencies.begin(), latencies.end());
        shared.figures = nullptr;
        return figures;
    }

    int wrongClaims() const { return shared.wrongClaims; }
    // From now on each connection sends its plan over and over, until SIGINT or SIGTERM, or
    // until `budget` requests have gone out.
    void cycle(long long budget)
    {
        shared.cycle = true;
        shared.budget = budget;
    }

private:
    net::io_context io{1};
    Connection::Shared shared;
    Clock::time_point lastReply;
    std::vector<std::shared_ptr<Connection>> connections;
};

double percentile(const std::vector<double> &sorted, double p)
{
    return sorted.empty()
               ? 0.0
               : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

// The phase's figures for people, then one line of name=value pairs for scripts.
void print(const char *phase, Route per, const Figures &figures,
           const std::vector<std::pair<std::string, double>> &cpu)
{
    int requests = 0;
    int errors = 0;
    for (int route = 0; route < routeCount; ++route) {
        requests += figures.acknowledged[route] + figures.errors[route];
        errors += figures.errors[route];
    }
    const double seconds = std::max(figures.seconds, 1e-9);
    std::printf("%s: %d requests in %.2f s, %.0f per second, errors %d\n", phase, requests, seconds,
                requests / seconds, errors);
    std::string machine = std::string("result phase=") + phase;
    char field[160];
    for (int route = 0; route < routeCount; ++route) {
        const std::vector<double> &l = figures.latenciesMs[route];
        if (l.empty() && figures.errors[route] == 0)
            continue;
        std::printf("  %-10s %7d acknowledged, %7.0f per second, median %6.2f ms, p99 %6.2f ms, "
                    "errors %d\n",
                    routeNames[route], figures.acknowledged[route],
                    figures.acknowledged[route] / seconds, percentile(l, 0.5), percentile(l, 0.99),
                    figures.errors[route]);
        static const char *const keys[routeCount] = {"lines", "answers", "reports"};
        std::snprintf(field, sizeof field, " %s=%d %s_rate=%.0f %s_median=%.2f %s_p99=%.2f",
                      keys[route], figures.acknowledged[route], keys[route],
                      figures.acknowledged[route] / seconds, keys[route], percentile(l, 0.5),
                      keys[route], percentile(l, 0.99));
        machine += field;
    }
    std::printf("  CPU per acknowledged %s:", routeNames[per]);
    for (const auto &entry : cpu) {
        std::printf(" %s %.3f ms", entry.first.c_str(), entry.second);
        std::snprintf(field, sizeof field, " cpu_%s=%.4f", entry.first.c_str(), entry.second);
        machine += field;
    }
    std::snprintf(field, sizeof field, " seconds=%.3f errors=%d", seconds, errors);
    machine += field;
    std::printf("\n%s\n", machine.c_str());
    std::fflush(stdout);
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

// Rows of the tables, or -1 when the database cannot be read.
std::array<long long, 2> countRecords(const DatabaseLocation &location)
{
    std::array<long long, 2> rows{-1, -1};
    {
        QSqlDatabase db = location.addConnection(QStringLiteral("count"));
        if (db.open()) {
            const char *const tables[] = {"reports", "attempts"};
            for (size_t i = 0; i < rows.size(); ++i) {
                QSqlQuery query(
                    QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(tables[i])), db);
                if (query.next())
                    rows[i] = query.value(0).toLongLong();
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return rows;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Loads a running game server as an event would; see bench/gameserver/run.");
    parser.addHelpOption();
    const QCommandLineOption eventOption("event", "The server's event file.", "file");
    const QCommandLineOption caOption("ca", "The CA that signed the server's certificate.", "file");
    const QCommandLineOption databaseOption(
        "database", "The servers' database: a file or a postgresql:// URL.", "file|url");
    const QCommandLineOption passwordOption("database-password-file",
                                            "The file holding the PostgreSQL password.", "file");
    const QCommandLineOption portOption("port", "The server's port.", "port",
                                        QString::number(protocol::serverPort));
    const QCommandLineOption requestsOption(
        "requests",
        "Board reports per phase that sends them, and line-goal requests of the "
        "lines phase.",
        "n", "20000");
    const QCommandLineOption connectionsOption("connections", "Connections at once.", "n", "8");
    const QCommandLineOption phasesOption(
        "phases",
        "Phases in order, of lines (line goals only), reports (the games' reports "
        "only) and event (games with their answers and line goals).",
        "list", "lines,event");
    const QCommandLineOption reportsOnlyOption("reports-only", "The same as --phases reports.");
    const QCommandLineOption holdOption("hold", "Idle or slow connections held meanwhile.", "n",
                                        "0");
    const QCommandLineOption pidOption("server-pid", "The server's process, for its memory.",
                                       "pid");
    const QCommandLineOption cpuOption(
        "cpu",
        "Shows the CPU per request that these processes used in each phase, from /proc; "
        "PID+ counts its child processes too. May be given several times.",
        "name=pid[,pid...]");
    const QCommandLineOption seedOption("seed", "Seed of the made-up games.", "n", "1");
    const QCommandLineOption untilStoppedOption(
        "until-stopped", "Sends the phases' requests over and over until SIGINT or SIGTERM (each "
                         "connection finishes the request it has sent), at most --requests of "
                         "them, for load that lasts while servers are restarted.");
    parser.addOptions({eventOption, caOption, databaseOption, passwordOption, portOption,
                       requestsOption, connectionsOption, phasesOption, reportsOnlyOption,
                       holdOption, pidOption, cpuOption, seedOption, untilStoppedOption});
    parser.process(app);

    EventFile event;
    QString error;
    if (!loadEventFile(parser.value(eventOption), &event, &error)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    DatabaseLocation database;
    if (!DatabaseLocation::parse(parser.value(databaseOption), parser.value(passwordOption),
                                 &database, &error)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error));
        return 1;
    }
    CpuWatch cpu;
    for (const QString &processes : parser.values(cpuOption)) {
        if (!cpu.add(processes)) {
            std::fprintf(stderr, "--cpu takes name=pid[,pid...]: %s\n", qUtf8Printable(processes));
            return 1;
        }
    }
    const int port = parser.value(portOption).toInt();
    const int requests = parser.value(requestsOption).toInt();
    const int connections = parser.value(connectionsOption).toInt();
    const QStringList phases = parser.isSet(reportsOnlyOption)
                                   ? QStringList{QStringLiteral("reports")}
                                   : parser.value(phasesOption).split(QLatin1Char(','));
    for (const QString &phase : phases) {
        if (phase != QLatin1String("lines") && phase != QLatin1String("reports") &&
            phase != QLatin1String("event")) {
            std::fprintf(stderr, "unknown phase %s\n", qUtf8Printable(phase));
            return 1;
        }
    }
    if (requests < 1 || connections < 1) {
        std::fprintf(stderr, "--requests and --connections must be at least 1\n");
        return 1;
    }

    const bool untilStopped = parser.isSet(untilStoppedOption);
    if (untilStopped) {
        std::signal(SIGINT, requestStop);
        std::signal(SIGTERM, requestStop);
    }
    // Sent again and again when the load lasts until it is stopped, and made in well under a
    // second, so that the load has begun before whoever started it goes on.
    constexpr int mostMade = 1000;
    const int made = untilStopped ? std::min(requests, mostMade) : requests;

    // Every request of every phase is made before the first is sent.
    const Clock::time_point preparing = Clock::now();
    const ReportSealer sealer(event);
    const RequestWriter writer(port);
    GameMaker maker(event, sealer, writer, parser.value(seedOption).toUInt());
    std::vector<std::vector<std::vector<Request>>> games(static_cast<size_t>(phases.size()));
    std::vector<std::vector<Plan>> plans(static_cast<size_t>(phases.size()));
    for (int i = 0; i < phases.size(); ++i) {
        if (phases[i] == QLatin1String("lines")) {
            plans[i].resize(static_cast<size_t>(connections));
            for (int n = 0; n < made; ++n)
                plans[i][static_cast<size_t>(n % connections)].push_back(&maker.lines());
            continue;
        }
        games[i] = maker.games(made, phases[i] == QLatin1String("event"));
        plans[i] = share(games[i], connections);
    }
    int gameCount = 0;
    for (const auto &phase : games)
        gameCount += static_cast<int>(phase.size());
    std::printf("%d connections; %d games made in %.1f s, %d of them reach the line goal\n",
                connections, gameCount,
                std::chrono::duration<double>(Clock::now() - preparing).count(), maker.winners());

    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_peer);
    tls.load_verify_file(parser.value(caOption).toStdString());
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);

    const std::array<long long, 2> before = countRecords(database);
    const int hold = parser.value(holdOption).toInt();
    const QString serverPid = parser.value(pidOption);
    Holder holder(port, hold);
    if (hold > 0) {
        std::printf("server memory before: %lld KiB\n", residentKiB(serverPid));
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

    Load load(tls, port, event.winText);
    if (!load.open(connections)) {
        std::fprintf(stderr, "could not open %d connections to port %d\n", connections, port);
        return 1;
    }
    if (untilStopped)
        load.cycle(requests);
    bool failed = false;
    std::array<long long, routeCount> acknowledged{};
    for (int i = 0; i < phases.size(); ++i) {
        const CpuWatch::Sample cpuBefore = cpu.sample();
        const double ownBefore = ownCpuSeconds();
        const Figures figures = load.run(plans[i]);
        const double own = ownCpuSeconds() - ownBefore;
        const Route per = phases[i] == QLatin1String("lines") ? lineGoal : report;
        auto perRequest = cpu.perRequest(cpuBefore, cpu.sample(), figures.acknowledged[per]);
        perRequest.emplace_back("load_client", figures.acknowledged[per] > 0
                                                   ? own * 1000.0 / figures.acknowledged[per]
                                                   : 0.0);
        print(qPrintable(phases[i]), per, figures, perRequest);
        for (int route = 0; route < routeCount; ++route) {
            acknowledged[route] += figures.acknowledged[route];
            failed = failed || figures.errors[route] > 0;
        }
    }
    if (hold > 0) {
        std::printf("server memory while held: %lld KiB; %d held at the end, %d reopened after "
                    "the server closed them\n",
                    residentKiB(serverPid), holder.open(), holder.reopened());
        holder.stop();
    }
    if (load.wrongClaims() > 0) {
        std::printf("%d winning reports got another claim than their game's first\n",
                    load.wrongClaims());
        failed = true;
    }

    const std::array<long long, 2> after = countRecords(database);
    const long long reports = after[0] - before[0];
    const long long attempts = after[1] - before[1];
    std::printf("records: %lld reports of %lld acknowledged, %lld attempts of %lld acknowledged\n",
                reports, acknowledged[report], attempts, acknowledged[answer]);
    failed = failed || before[0] < 0 || reports != acknowledged[report] ||
             attempts != acknowledged[answer];
    return failed ? 1 : 0;
}
