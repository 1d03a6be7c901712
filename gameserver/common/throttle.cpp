/*
 * Keeps one token bucket per client key in a hash under a mutex; take and peek refill a bucket
 * lazily from the time passed in, decide holds the refusal arithmetic, and sweep bounds the hash
 * when new clients keep arriving.
 */
#include "gameserver/common/throttle.h"

#include <algorithm>
#include <cmath>

Throttle::Throttle(double perSecond, double burst) : perSecond(perSecond), burst(burst) {}

double Throttle::refilled(const Bucket &bucket, Clock::time_point now) const
{
    // A time before the last update counts as no time elapsed, so out-of-order times never remove
    // tokens.
    const double elapsed =
        std::chrono::duration<double>(std::max(now - bucket.updated, Clock::duration::zero()))
            .count();
    return std::min(burst, bucket.tokens + elapsed * perSecond);
}

Throttle::Decision Throttle::take(const QByteArray &client, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = buckets.find(client);
    if (it == buckets.end()) {
        // Only an insertion grows the hash, so only then is a sweep considered.
        if (buckets.size() >= sweepAbove && now - lastSweep >= std::chrono::seconds(1))
            sweep(now);
        it = buckets.insert(client, Bucket{burst, now});
    }
    Bucket &bucket = it.value();
    bucket.tokens = refilled(bucket, now);
    bucket.updated = now;
    const Decision decision = decide(bucket.tokens);
    if (decision.allowed)
        bucket.tokens -= 1;
    return decision;
}

Throttle::Decision Throttle::peek(const QByteArray &client, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = buckets.constFind(client);
    // An unknown client would get a full bucket, so it is judged by burst without creating one.
    return decide(it == buckets.cend() ? burst : refilled(it.value(), now));
}

Throttle::Decision Throttle::decide(double tokens) const
{
    if (tokens >= 1)
        return Decision();
    Decision refused;
    refused.allowed = false;
    // Example: 0.25 tokens at 0.5 per second need 1.5 s, rounded up to 2; the floor of 1 keeps a
    // refusal from saying 0.
    refused.retryAfter = std::max(1, static_cast<int>(std::ceil((1 - tokens) / perSecond)));
    return refused;
}

int Throttle::tracked()
{
    std::lock_guard<std::mutex> lock(mutex);
    return buckets.size();
}

void Throttle::sweep(Clock::time_point now)
{
    lastSweep = now;
    for (auto it = buckets.begin(); it != buckets.end();)
        if (refilled(it.value(), now) >= burst)
            it = buckets.erase(it);
        else
            ++it;
    if (buckets.size() >= 4 * sweepAbove)
        buckets.clear();
}
