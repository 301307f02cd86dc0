#include "link/modul_quarn.h"

#include "platform/threads.h"

std::unique_ptr<Tmod_quarn> mod_quarn;

Tmod_quarn::Tmod_quarn() = default;
Tmod_quarn::~Tmod_quarn() = default;
uint8_t Tmod_quarn::QUARN_BYTE_EINLESEN() { return 0; }
void Tmod_quarn::QUARN_BYTE_AUSGEBEN(uint8_t) {}
uint8_t Tmod_quarn::QUARN_HALBBYTE_EINLESEN() { return 0; }
void Tmod_quarn::QUARN_HALBBYTE_AUSGEBEN(uint8_t) {}
void Tmod_quarn::LED_READ_EIN() {}
void Tmod_quarn::LED_WRITE_EIN() {}
void Tmod_quarn::LED_CONOUT_EIN() {}
void Tmod_quarn::QUARN_ABFRAGE_SCHLEIFE() { ThreadHalt(0); }
void Tmod_quarn::QUARN_SERVER_ABFRAGE() {}
void Tmod_quarn::QUARN_PRG_WHO_AM_I() {}
void Tmod_quarn::QUARN_PRG_OS_MARKER() {}
void Tmod_quarn::QUARN_PRG_CONOUT() {}
void Tmod_quarn::QUARN_PRG_CONST() {}
void Tmod_quarn::QUARN_PRG_CONIN() {}
void Tmod_quarn::QUARN_PRG_STD() {}
void Tmod_quarn::QUARN_PRG_RD_SEC() {}
void Tmod_quarn::QUARN_PRG_WR_SEC() {}
