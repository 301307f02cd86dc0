// The console keyboard, under the names the system uses.
// An ordinary key reads as its character byte; an extended key as 0, then its code
// (F1..F10 59..68, Home 71, Up 72, PgUp 73, Left 75, Right 77, End 79, Down 80, PgDn 81,
// Insert 82, Delete 83, F11 133, F12 134).
#pragma once

#include <cstdint>

// True when a key can be read without waiting; the key stays queued.
bool ConsoleKeyPressed();
// Blocks for the next key byte; throws platform::Shutdown once the board is stopped.
uint8_t ConsoleReadKey();
