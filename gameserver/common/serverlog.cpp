#include "gameserver/common/serverlog.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace serverlog {

struct Writer::Queue
{
    explicit Queue(int fd, std::size_t capacity) : fd(fd), capacity(capacity) {}

    const int fd;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<QByteArray> lines;
    // Bytes queued, newlines included.
    std::size_t queued = 0;
    std::uint64_t droppedUnreported = 0;
    bool stopping = false;
    bool done = false;
};

namespace {

// How long the writer lets lines gather after writing some.
constexpr std::chrono::milliseconds pace{10};

std::mutex activeMutex;
// The running writer's queue; held by its thread too, which a stalled stderr may keep alive
// past the Writer.
std::shared_ptr<Writer::Queue> active;
std::atomic<std::uint64_t> droppedTotal{0};

void writeAll(int fd, const QByteArray &text)
{
    const char *data = text.constData();
    std::size_t left = static_cast<std::size_t>(text.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        // Nothing to be done about a closed stderr; the lines are lost either way.
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void run(const std::shared_ptr<Writer::Queue> &queue)
{
    for (;;) {
        std::deque<QByteArray> batch;
        std::uint64_t lost = 0;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->lines.empty(); });
            if (queue->lines.empty() && queue->droppedUnreported == 0)
                break;
            batch.swap(queue->lines);
            queue->queued = 0;
            // The queue has room again: what was lost is told after what came before it.
            lost = queue->droppedUnreported;
            queue->droppedUnreported = 0;
        }
        QByteArray text;
        for (const QByteArray &line : batch)
            text += line + '\n';
        if (lost > 0) {
            text += "velmora-gameserver: " + QByteArray::number(static_cast<qulonglong>(lost)) +
                    " log lines were dropped while stderr was not being read\n";
        }
        writeAll(queue->fd, text);
        // Lines come one per request: waking for each would cost a thread switch each.
        std::this_thread::sleep_for(pace);
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->done = true;
    queue->finished.notify_all();
}

} // namespace

void write(const QByteArray &line)
{
    std::shared_ptr<Writer::Queue> queue;
    {
        std::lock_guard<std::mutex> lock(activeMutex);
        queue = active;
    }
    if (!queue) {
        // One call per line keeps lines from different threads whole.
        std::fprintf(stderr, "%s\n", line.constData());
        return;
    }
    const std::size_t cost = static_cast<std::size_t>(line.size()) + 1;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->queued + cost > queue->capacity) {
            ++queue->droppedUnreported;
            ++droppedTotal;
            return;
        }
        queue->lines.push_back(line);
        queue->queued += cost;
    }
    queue->wake.notify_one();
}

std::uint64_t dropped()
{
    return droppedTotal;
}

Writer::Writer(int fd, std::size_t capacity) : queue(std::make_shared<Queue>(fd, capacity))
{
    thread = std::thread(run, queue);
    std::lock_guard<std::mutex> lock(activeMutex);
    active = queue;
}

Writer::~Writer()
{
    {
        std::lock_guard<std::mutex> lock(activeMutex);
        if (active == queue)
            active.reset();
    }
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->stopping = true;
    queue->wake.notify_all();
    if (queue->finished.wait_for(lock, flushBound, [this] { return queue->done; })) {
        lock.unlock();
        thread.join();
    } else {
        // Blocked on a stderr nobody reads: it keeps its queue and ends with the process.
        lock.unlock();
        thread.detach();
    }
}

} // namespace serverlog
