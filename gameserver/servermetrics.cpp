/*
 * Collects the server's Prometheus metrics in one registry: counters by route and status and by
 * report outcome, histograms of each group commit's time and record count, and gauges that are
 * read only when scraped. ServerMetrics forwards each call to Impl, which owns the registry and
 * keeps pointers to the labelled counters it has made, so later counts reuse them. Callers install
 * Readings callbacks with setReadings; each scrape calls them to set the gauges, brings the
 * dropped-log counter level with the log's own total, and serializes the whole registry as
 * Prometheus text.
 */
#include "gameserver/servermetrics.h"

#include "gameserver/common/serverlog.h"
#include "gameserver/store/reportstore.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// From a fast commit on a quiet machine to one the database held up for seconds.
const prometheus::Histogram::BucketBoundaries commitSeconds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
// Powers of two from a single record up to 256; a larger commit counts only in the implicit +Inf
// bucket.
const prometheus::Histogram::BucketBoundaries commitRecords = {1, 2, 4, 8, 16, 32, 64, 128, 256};

} // namespace

struct ServerMetrics::Impl
{
    // Families that take labels stay as families; each unlabelled metric gets its one child
    // through Add({}), so it is exported at zero before anything happens.
    explicit Impl(const QString &version)
        : requests(prometheus::BuildCounter()
                       .Name("velmora_requests_total")
                       .Help("Replies on the players' port, by route and HTTP status.")
                       .Register(registry)),
          reports(prometheus::BuildCounter()
                      .Name("velmora_reports_total")
                      .Help("Board reports by outcome: passed, a refusal reason, unavailable "
                            "(the database was out of reach) or failed.")
                      .Register(registry)),
          throttled(prometheus::BuildCounter()
                        .Name("velmora_throttled_requests_total")
                        .Help("Answers and reports refused by the per-address throttle.")
                        .Register(registry)
                        .Add({})),
          commitDuration(prometheus::BuildHistogram()
                             .Name("velmora_commit_duration_seconds")
                             .Help("How long each group commit of records took.")
                             .Register(registry)
                             .Add({}, commitSeconds)),
          commitSize(prometheus::BuildHistogram()
                         .Name("velmora_commit_records")
                         .Help("Records (attempts, reports and refusals) in each group commit.")
                         .Register(registry)
                         .Add({}, commitRecords)),
          openConnections(prometheus::BuildGauge()
                              .Name("velmora_open_connections")
                              .Help("Connections open on the players' port.")
                              .Register(registry)
                              .Add({})),
          databaseReachable(prometheus::BuildGauge()
                                .Name("velmora_database_reachable")
                                .Help("1 while the database answers, else 0.")
                                .Register(registry)
                                .Add({})),
          draining(prometheus::BuildGauge()
                       .Name("velmora_draining")
                       .Help("1 from the stop signal on, while the server drains.")
                       .Register(registry)
                       .Add({})),
          droppedLogLines(prometheus::BuildCounter()
                              .Name("velmora_log_lines_dropped_total")
                              .Help("Log lines dropped because stderr was not read fast enough.")
                              .Register(registry)
                              .Add({}))
    {
        // Only the reference returned by Add is used, to set 1 once; the value never changes
        // afterwards, so no member keeps it.
        prometheus::BuildGauge()
            .Name("velmora_build_info")
            .Help("The server's version, as a label; always 1.")
            .Register(registry)
            .Add({{"version", version.toStdString()}})
            .Set(1);
        // Every outcome shows from the start, so that rates over them are defined at once.
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            outcomeCounters[i] = &reports.Add({{"outcome", outcomes[i]}});
    }

    // The counters of the known outcomes and of the routes' statuses seen so far, so that a
    // request or report builds no labels: a family's Add allocates them and takes its lock.
    prometheus::Counter &outcomeCounter(const char *outcome)
    {
        // Compares names by content, not by address, so any copy of a known outcome string finds
        // its prepared counter. No lock is needed because outcomeCounters is written only in the
        // constructor.
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            if (std::strcmp(outcomes[i], outcome) == 0)
                return *outcomeCounters[i];
        // An outcome outside the seven builds its labels and takes the family's lock on every
        // call.
        return reports.Add({{"outcome", outcome}});
    }
    prometheus::Counter &requestCounter(const char *route, int status)
    {
        // Request threads share the map, and a lookup may insert into it.
        std::lock_guard<std::mutex> lock(requestCountersMutex);
        // operator[] inserts a null pointer the first time a route and status pair is seen, so
        // null means the counter is not made yet.
        prometheus::Counter *&counter = requestCounters[{route, status}];
        if (!counter)
            counter = &requests.Add({{"route", route}, {"status", std::to_string(status)}});
        return *counter;
    }

    // Every outcome shows from the start, so that rates over them are defined at once.
    static constexpr std::array<const char *, 7> outcomes = {"passed",
                                                             refusalReason::badSignature,
                                                             refusalReason::malformed,
                                                             refusalReason::implausible,
                                                             refusalReason::replay,
                                                             "unavailable",
                                                             "failed"};
    // Filled slot by slot in the constructor, in the same order as outcomes.
    std::array<prometheus::Counter *, outcomes.size()> outcomeCounters{};
    std::mutex requestCountersMutex;
    // By the route's name as routeName gives it (a literal, so its address will do).
    std::map<std::pair<const char *, int>, prometheus::Counter *> requestCounters;

    // Must stay declared before the families and metrics below. Members are initialized in
    // declaration order, and their initializers register into this registry.
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter> &requests;
    prometheus::Family<prometheus::Counter> &reports;
    prometheus::Counter &throttled;
    prometheus::Histogram &commitDuration;
    prometheus::Histogram &commitSize;
    prometheus::Gauge &openConnections;
    prometheus::Gauge &databaseReachable;
    prometheus::Gauge &draining;
    prometheus::Counter &droppedLogLines;
    Readings readings;
    // One scrape at a time, so that the dropped lines are added once.
    std::mutex scraping;
};

ServerMetrics::ServerMetrics(const QString &version) : impl(std::make_unique<Impl>(version)) {}

// Defaulted here, where Impl is a complete type, because std::unique_ptr's deleter needs the
// complete type.
ServerMetrics::~ServerMetrics() = default;

void ServerMetrics::setReadings(Readings readings)
{
    // Replaces every callback at once. A callback left empty makes scrape skip its gauge.
    impl->readings = std::move(readings);
}

void ServerMetrics::countRequest(const char *route, int status)
{
    impl->requestCounter(route, status).Increment();
}

void ServerMetrics::countReport(const char *outcome)
{
    impl->outcomeCounter(outcome).Increment();
}

void ServerMetrics::countThrottled()
{
    impl->throttled.Increment();
}

void ServerMetrics::observeCommit(std::chrono::duration<double> took, int records)
{
    impl->commitDuration.Observe(took.count());
    // The count is observed as a double against commitRecords. For example, 3 records land in the
    // bucket with upper bound 4.
    impl->commitSize.Observe(records);
}

QByteArray ServerMetrics::scrape()
{
    std::lock_guard<std::mutex> lock(impl->scraping);
    const Readings &readings = impl->readings;
    // The gauge keeps its last value, which starts at 0, when no callback is set.
    if (readings.openConnections)
        impl->openConnections.Set(readings.openConnections());
    if (readings.databaseReachable)
        impl->databaseReachable.Set(readings.databaseReachable() ? 1 : 0);
    if (readings.draining)
        impl->draining.Set(readings.draining() ? 1 : 0);
    // A counter can only be increased, so the difference between the log's dropped total and the
    // counter's value is added. For example, a counter at 5 and a total of 8 adds 3. Two scrapes
    // at once could both read 5 and add 3 twice, which the scraping lock prevents.
    impl->droppedLogLines.Increment(static_cast<double>(serverlog::dropped()) -
                                    impl->droppedLogLines.Value());
    // Collect snapshots every registered family, including build_info and any counters added since
    // the last scrape.
    const std::string text = prometheus::TextSerializer().Serialize(impl->registry.Collect());
    return QByteArray::fromStdString(text);
}
