// The game's own entry point under another name, so that a test can run it and look at the
// program it starts.
#define main velmoraMain
#include "app/main.cpp"
