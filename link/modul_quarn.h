// The link object: the Pi's side of the 4-bit parallel link to the CP/M computer, the
// status lamps, the command server and the polling loop.
#pragma once

#include <cstdint>
#include <memory>

class Tmod_quarn {
  public:
    Tmod_quarn();          // CREATE: pins and lamps
    virtual ~Tmod_quarn(); // DESTROY

    // Byte and nibble transfer (busy waits on the strobe line, no time-out).
    uint8_t QUARN_BYTE_EINLESEN();
    void QUARN_BYTE_AUSGEBEN(uint8_t value);
    uint8_t QUARN_HALBBYTE_EINLESEN();
    void QUARN_HALBBYTE_AUSGEBEN(uint8_t nibble);

    // Lamps: switch on and start the countdown of 10000 loop passes.
    void LED_READ_EIN();
    void LED_WRITE_EIN();
    void LED_CONOUT_EIN();

    // The polling loop; never returns.
    [[noreturn]] void QUARN_ABFRAGE_SCHLEIFE();
    // One pass of the polling loop: serve at most one command, bring the drawn cursor in
    // line with the blink phase, count the three lamps down.
    void QUARN_SCHLEIFEN_DURCHLAUF();
    // Serves at most one pending command.
    void QUARN_SERVER_ABFRAGE();

    // Command handlers.
    void QUARN_PRG_WHO_AM_I();
    void QUARN_PRG_OS_MARKER();
    void QUARN_PRG_CONOUT();
    void QUARN_PRG_CONST();
    void QUARN_PRG_CONIN();
    void QUARN_PRG_STD();
    void QUARN_PRG_RD_SEC();
    void QUARN_PRG_WR_SEC();

    uint16_t CONST_COUNTER = 0;
    int32_t LED_READ_COUNTER = 0;
    int32_t LED_WRITE_COUNTER = 0;
    int32_t LED_CONOUT_COUNTER = 0;
};

extern std::unique_ptr<Tmod_quarn> mod_quarn;
