#include "provisioning/randomsource.h"

#if defined(Q_OS_UNIX)
#include <unistd.h>
#if defined(Q_OS_DARWIN)
#include <sys/random.h>
#endif
#else
#include <QRandomGenerator>
#endif

int RandomSource::below(int bound)
{
    // Words at or above the last whole multiple of bound are drawn again, so that no number is
    // more likely than another.
    const quint32 range = quint32(bound);
    const quint32 limit = quint32(0xffffffffu) - quint32(0xffffffffu) % range;
    quint32 value = word();
    while (value >= limit)
        value = word();
    return int(value % range);
}

quint32 SystemRandom::word()
{
    quint32 value = 0;
#if defined(Q_OS_UNIX)
    // getentropy (Linux's getrandom, the BSDs' and macOS's own call) waits until the kernel's
    // generator is seeded and fails rather than giving weaker bytes. QRandomGenerator::system()
    // is not used here: Qt 5 takes the CPU's RDRAND first where it exists, and when it cannot
    // read the kernel's generator it quietly falls back to a Mersenne Twister seeded from
    // addresses and the time.
    if (getentropy(&value, sizeof value) != 0)
        failure = true;
#else
    // On Windows Qt reads RtlGenRandom, the system's generator (after RDRAND where the CPU has
    // it), and its fallback there, rand_s, draws from the same generator.
    value = QRandomGenerator::system()->generate();
#endif
    return value;
}
