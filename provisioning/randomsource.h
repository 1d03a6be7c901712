#ifndef RANDOMSOURCE_H
#define RANDOMSOURCE_H

#include <QtGlobal>

// Uniformly distributed random words, from which an event's secrets are drawn. Tests draw from
// a seeded generator; velmora-provision draws from SystemRandom.
class RandomSource
{
public:
    virtual ~RandomSource() = default;
    virtual quint32 word() = 0;
    // A whole number from 0 to bound - 1, each equally likely; bound is positive.
    int below(int bound);
};

// The operating system's cryptographically secure generator. A failed read yields 0 and is
// remembered: what was drawn is only good while failed() is false.
class SystemRandom : public RandomSource
{
public:
    quint32 word() override;
    bool failed() const { return failure; }

private:
    bool failure = false;
};

#endif
