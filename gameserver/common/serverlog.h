#ifndef SERVERLOG_H
#define SERVERLOG_H

#include <QByteArray>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

// The server's log on stderr. While a Writer lives, lines go through a bounded queue to one
// thread of its own, so that no thread serving players ever waits for whoever reads stderr:
// when the queue is full a line is dropped and counted, and once the writer has caught up it
// logs how many were lost. Without a Writer (tests, the export command) a line is written at
// once.
namespace serverlog {

// Queues one line; the newline is added.
void write(const QByteArray &line);

// Lines dropped since the process started.
std::uint64_t dropped();

class Writer
{
public:
    // What the queue holds at most, in bytes of text.
    static constexpr std::size_t defaultCapacity = 1024 * 1024;
    // How long the destructor waits for a stalled stderr to take what is queued.
    static constexpr std::chrono::milliseconds flushBound{1000};

    explicit Writer(int fd = 2, std::size_t capacity = defaultCapacity);
    // Writes what is queued, waiting at most flushBound; what a stalled stderr did not take
    // by then is left behind.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    struct Queue;

private:
    std::shared_ptr<Queue> queue;
    std::thread thread;
};

} // namespace serverlog

#endif
