#ifndef SERVERMETRICS_H
#define SERVERMETRICS_H

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// What a monitoring system scrapes from the server, in Prometheus' text format: requests by
// route and status, reports by outcome, throttled requests, the group commits' latency and
// size, and, read at each scrape, the open connections, whether the database answers, whether
// the server drains, the log lines dropped and the build's version. Counting is safe from any
// thread.
class ServerMetrics
{
public:
    static constexpr const char *contentType = "text/plain; version=0.0.4; charset=utf-8";

    // Read at each scrape.
    struct Readings
    {
        std::function<double()> openConnections;
        std::function<bool()> databaseReachable;
        std::function<bool()> draining;
    };

    explicit ServerMetrics(const QString &version);
    ~ServerMetrics();
    ServerMetrics(const ServerMetrics &) = delete;
    ServerMetrics &operator=(const ServerMetrics &) = delete;

    // Before the first scrape.
    void setReadings(Readings readings);

    // `route` is one of a few names (GameServer::routeName), never a path a client chose.
    void countRequest(const char *route, int status);
    // "passed", a refusal reason, "unavailable" or "failed".
    void countReport(const char *outcome);
    void countThrottled();
    void observeCommit(std::chrono::duration<double> took, int records);

    QByteArray scrape();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#endif
