#include "link/Vantrel.h"

#include "platform/threads.h"

namespace Vantrel {
std::string DEVICE_VECTOR_STRING;
std::string DEVICE_VECTOR_STRING2;
void BOARD_RESET() {}
void main() { ThreadHalt(0); }
} // namespace Vantrel
