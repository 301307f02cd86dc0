// The main program: start-up of the system on the platform's main thread.
#pragma once

#include <string>

namespace Vantrel {

// The entry point of the system; never returns (ends in the polling loop, or halts).
[[noreturn]] void main();
// The reset pulse to the CP/M computer on pin 23.
void BOARD_RESET();
// Reads "C:\Osmeda.ini", brings its device setting to eight binary digits and writes the
// file back (start-up calls it once).
void DEVICE_VECTOR_NORMALISIEREN();

extern std::string DEVICE_VECTOR_STRING;
extern std::string DEVICE_VECTOR_STRING2;

} // namespace Vantrel
