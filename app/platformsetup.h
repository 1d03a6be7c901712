#ifndef PLATFORMSETUP_H
#define PLATFORMSETUP_H

// Settings that must be in place before the QApplication is made. The game and its window
// benchmark both call this, so that the benchmark measures the window the player gets.
void setUpPlatformBeforeApplication();

#endif
