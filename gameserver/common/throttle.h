#ifndef THROTTLE_H
#define THROTTLE_H

#include <QByteArray>
#include <QHash>

#include <chrono>
#include <mutex>

// A token bucket per client address: each request takes a token, tokens come back at a steady
// rate up to the bucket's size. Safe to call from several threads at once. Time is passed in,
// so that tests drive it.
class Throttle
{
public:
    using Clock = std::chrono::steady_clock;

    struct Decision
    {
        bool allowed = true;
        // Whole seconds until a token is back; 0 when allowed.
        int retryAfter = 0;
    };

    // `perSecond` tokens come back each second, up to `burst`. Both must be positive.
    Throttle(double perSecond, double burst);

    Decision take(const QByteArray &client, Clock::time_point now);
    // Whether `client` could take a token now, without taking it.
    Decision peek(const QByteArray &client, Clock::time_point now);
    // How many addresses have a bucket.
    int tracked();

    // Beyond this many buckets, full ones are forgotten (a full bucket is what a new client gets
    // anyway), at most once a second; should that leave more than four times as many, all are,
    // so that a flood from many addresses costs bounded memory and time.
    static constexpr int sweepAbove = 65536;

private:
    struct Bucket
    {
        double tokens = 0;
        Clock::time_point updated;
    };

    double refilled(const Bucket &bucket, Clock::time_point now) const;
    Decision decide(double tokens) const;
    void sweep(Clock::time_point now);

    const double perSecond;
    const double burst;
    std::mutex mutex;
    QHash<QByteArray, Bucket> buckets;
    Clock::time_point lastSweep;
};

#endif
