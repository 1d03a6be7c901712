#ifndef EVENTTABLES_H
#define EVENTTABLES_H

// The event's key material, compiled in from the event file by the configure step.
constexpr int eventTableSize = 257;
extern const unsigned char eventKeyTable[eventTableSize];
extern const unsigned char eventKeySeedTable[eventTableSize];

#endif
