// The link object: the Pi's half of the 4-bit parallel link with its two-wire handshake,
// the four status lamps, the server of the computer's eight commands and the polling loop.
#include "link/modul_quarn.h"

#include <cassert>

#include "drive/modul_image.h"
#include "keyboard/modul_conin.h"
#include "platform/gpio.h"
#include "platform/threads.h"
#include "terminal/modul_conout.h"

std::unique_ptr<Tmod_quarn> mod_quarn;

namespace {

// BCM pin numbers of the link.
constexpr uint32_t DATA_PINS[4] = {2, 3, 4, 17}; // D0..D3, nibble bits 0..3
constexpr uint32_t STROBE_PIN = 22;              // driven by the computer, low = request
constexpr uint32_t HANDSHAKE_PIN = 27;           // driven by the Pi, low = answer

// The lamps.
constexpr uint32_t LED_READ_PIN = 5;
constexpr uint32_t LED_IDLE_PIN = 6;
constexpr uint32_t LED_WRITE_PIN = 13;
constexpr uint32_t LED_CONOUT_PIN = 19;

// Loop passes a lamp stays lit; below LED_OFF_BELOW the loop puts it out again.
constexpr int32_t LED_COUNTDOWN = 10000;
constexpr int32_t LED_OFF_BELOW = 30;

// Console-status polls answered at once in a row; later ones wait CONST_DELAY_MS first.
constexpr uint16_t CONST_FAST_POLLS = 10;
constexpr uint32_t CONST_DELAY_MS = 50;

// The fixed answers.
constexpr uint8_t WHO_AM_I_ANSWER = 200;
constexpr uint8_t OS_MARKER_ANSWER = 1;

// Busy wait while the pin reads exactly this level. Any other result ends the wait, a
// failed read (GPIO_LEVEL_UNKNOWN) included. Stopping the board ends it by Shutdown.
inline void WAIT_WHILE_LEVEL(uint32_t pin, uint32_t level) {
    while (GPIOInputGet(pin) == level) {
    }
}

// The idle pattern of the disk lamps: read lamp dark, idle lamp lit, write lamp dark.
inline void LED_IDLE_PATTERN() {
    GPIOOutputSet(LED_READ_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(LED_IDLE_PIN, GPIO_LEVEL_HIGH);
    GPIOOutputSet(LED_WRITE_PIN, GPIO_LEVEL_LOW);
}

// Takes the handshake line: level high first, so that it never shows a low while it
// becomes an output, then the output, then high again.
inline void HANDSHAKE_TAKE() {
    GPIOOutputSet(HANDSHAKE_PIN, GPIO_LEVEL_HIGH);
    GPIOFunctionSelect(HANDSHAKE_PIN, GPIO_FUNCTION_OUT);
    GPIOOutputSet(HANDSHAKE_PIN, GPIO_LEVEL_HIGH);
}

} // namespace

Tmod_quarn::Tmod_quarn() {
    // All link lines inputs: the Pi drives nothing between transfers.
    for (uint32_t pin : DATA_PINS) {
        GPIOFunctionSelect(pin, GPIO_FUNCTION_IN);
    }
    GPIOFunctionSelect(STROBE_PIN, GPIO_FUNCTION_IN);
    GPIOFunctionSelect(HANDSHAKE_PIN, GPIO_FUNCTION_IN);

    GPIOFunctionSelect(LED_READ_PIN, GPIO_FUNCTION_OUT);
    GPIOFunctionSelect(LED_IDLE_PIN, GPIO_FUNCTION_OUT);
    GPIOFunctionSelect(LED_WRITE_PIN, GPIO_FUNCTION_OUT);
    GPIOFunctionSelect(LED_CONOUT_PIN, GPIO_FUNCTION_OUT);

    // Idle lamp lit, the others dark.
    GPIOOutputSet(LED_READ_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(LED_IDLE_PIN, GPIO_LEVEL_HIGH);
    GPIOOutputSet(LED_WRITE_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(LED_CONOUT_PIN, GPIO_LEVEL_LOW);

    LED_READ_COUNTER = 0;
    LED_WRITE_COUNTER = 0;
    LED_CONOUT_COUNTER = 0;
}

Tmod_quarn::~Tmod_quarn() = default;

// One nibble from the computer: it shows the nibble and pulls the strobe low; the Pi reads
// the four lines one by one, answers low on the handshake line, waits for the strobe to be
// released and releases the handshake line.
uint8_t Tmod_quarn::QUARN_HALBBYTE_EINLESEN() {
    WAIT_WHILE_LEVEL(STROBE_PIN, GPIO_LEVEL_HIGH);
    uint8_t nibble = 0;
    for (uint8_t bit = 0; bit < 4; ++bit) {
        if (GPIOInputGet(DATA_PINS[bit]) == GPIO_LEVEL_HIGH) {
            nibble |= static_cast<uint8_t>(1u << bit);
        }
    }
    GPIOOutputSet(HANDSHAKE_PIN, GPIO_LEVEL_LOW);
    WAIT_WHILE_LEVEL(STROBE_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(HANDSHAKE_PIN, GPIO_LEVEL_HIGH);
    return nibble;
}

uint8_t Tmod_quarn::QUARN_BYTE_EINLESEN() {
    HANDSHAKE_TAKE();
    const uint8_t low = QUARN_HALBBYTE_EINLESEN();
    const uint8_t high = QUARN_HALBBYTE_EINLESEN();
    GPIOFunctionSelect(HANDSHAKE_PIN, GPIO_FUNCTION_IN);
    return static_cast<uint8_t>(high * 16 + low);
}

// One nibble to the computer: the data lines are set before the handshake line falls, so
// the computer may read them as soon as it sees the handshake low.
void Tmod_quarn::QUARN_HALBBYTE_AUSGEBEN(uint8_t nibble) {
    assert(nibble < 16);
    for (uint8_t bit = 0; bit < 4; ++bit) {
        GPIOOutputSet(DATA_PINS[bit], (nibble >> bit) & 1u ? GPIO_LEVEL_HIGH : GPIO_LEVEL_LOW);
    }
    GPIOOutputSet(HANDSHAKE_PIN, GPIO_LEVEL_LOW);
    WAIT_WHILE_LEVEL(STROBE_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(HANDSHAKE_PIN, GPIO_LEVEL_HIGH);
}

void Tmod_quarn::QUARN_BYTE_AUSGEBEN(uint8_t value) {
    HANDSHAKE_TAKE();
    WAIT_WHILE_LEVEL(STROBE_PIN, GPIO_LEVEL_HIGH);
    for (uint32_t pin : DATA_PINS) {
        GPIOFunctionSelect(pin, GPIO_FUNCTION_OUT);
    }
    QUARN_HALBBYTE_AUSGEBEN(value % 16);
    WAIT_WHILE_LEVEL(STROBE_PIN, GPIO_LEVEL_HIGH);
    QUARN_HALBBYTE_AUSGEBEN(value / 16);
    // Back to idle: the Pi drives no line of the link between transfers.
    GPIOFunctionSelect(HANDSHAKE_PIN, GPIO_FUNCTION_IN);
    for (uint32_t pin : DATA_PINS) {
        GPIOFunctionSelect(pin, GPIO_FUNCTION_IN);
    }
}

// The read and the write lamp share pins 5, 6 and 13: lighting one puts the other out.
void Tmod_quarn::LED_READ_EIN() {
    GPIOOutputSet(LED_READ_PIN, GPIO_LEVEL_HIGH);
    GPIOOutputSet(LED_IDLE_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(LED_WRITE_PIN, GPIO_LEVEL_LOW);
    LED_READ_COUNTER = LED_COUNTDOWN;
}

void Tmod_quarn::LED_WRITE_EIN() {
    GPIOOutputSet(LED_READ_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(LED_IDLE_PIN, GPIO_LEVEL_LOW);
    GPIOOutputSet(LED_WRITE_PIN, GPIO_LEVEL_HIGH);
    LED_WRITE_COUNTER = LED_COUNTDOWN;
}

void Tmod_quarn::LED_CONOUT_EIN() {
    LED_CONOUT_COUNTER = LED_COUNTDOWN;
    GPIOOutputSet(LED_CONOUT_PIN, GPIO_LEVEL_HIGH);
}

void Tmod_quarn::QUARN_ABFRAGE_SCHLEIFE() {
    CONST_COUNTER = 0;
    for (;;) {
        QUARN_SCHLEIFEN_DURCHLAUF();
    }
}

// One pass of the polling loop: serve at most one command, bring the drawn cursor in line
// with the blink phase, count the lamps down. The countdowns count passes, not time.
void Tmod_quarn::QUARN_SCHLEIFEN_DURCHLAUF() {
    QUARN_SERVER_ABFRAGE();

    if (mod_conout->CURSOR_IS_ON != CURSOR_TO_ON.load(std::memory_order_relaxed)) {
        mod_conout->KURSOR_UMSCHALTEN();
    }

    // Each disk countdown restores the whole idle pattern, whichever disk lamp is lit.
    if (LED_READ_COUNTER > 0) {
        if (LED_READ_COUNTER < LED_OFF_BELOW) {
            LED_IDLE_PATTERN();
        }
        --LED_READ_COUNTER;
    }
    if (LED_WRITE_COUNTER > 0) {
        if (LED_WRITE_COUNTER < LED_OFF_BELOW) {
            LED_IDLE_PATTERN();
        }
        --LED_WRITE_COUNTER;
    }
    if (LED_CONOUT_COUNTER > 0) {
        if (LED_CONOUT_COUNTER < LED_OFF_BELOW) {
            GPIOOutputSet(LED_CONOUT_PIN, GPIO_LEVEL_LOW);
        }
        --LED_CONOUT_COUNTER;
    }
}

// A command is pending while the computer holds the strobe low. Codes without a handler
// are dropped alone: no payload is read and nothing is answered, so the computer's next
// byte is taken as a new code; the run of console-status polls goes on across them.
void Tmod_quarn::QUARN_SERVER_ABFRAGE() {
    if (GPIOInputGet(STROBE_PIN) != GPIO_LEVEL_LOW) {
        return;
    }
    switch (QUARN_BYTE_EINLESEN()) {
    case 1:
        QUARN_PRG_WHO_AM_I();
        break;
    case 2:
        QUARN_PRG_OS_MARKER();
        break;
    case 3:
        QUARN_PRG_CONOUT();
        break;
    case 4:
        QUARN_PRG_CONST();
        break;
    case 5:
        QUARN_PRG_CONIN();
        break;
    case 6:
        QUARN_PRG_STD();
        break;
    case 7:
        QUARN_PRG_RD_SEC();
        break;
    case 8:
        QUARN_PRG_WR_SEC();
        break;
    default:
        break;
    }
}

void Tmod_quarn::QUARN_PRG_WHO_AM_I() {
    QUARN_BYTE_AUSGEBEN(WHO_AM_I_ANSWER);
    CONST_COUNTER = 0;
}

void Tmod_quarn::QUARN_PRG_OS_MARKER() {
    QUARN_BYTE_AUSGEBEN(OS_MARKER_ANSWER);
    CONST_COUNTER = 0;
}

void Tmod_quarn::QUARN_PRG_CONOUT() {
    const uint8_t ch = QUARN_BYTE_EINLESEN();
    mod_conout->WRITE_CHAR(ch);
    CONST_COUNTER = 0;
}

// A program that polls the console status in a tight loop is slowed down after eleven
// polls in a row; the counter wraps after 65535.
void Tmod_quarn::QUARN_PRG_CONST() {
    if (CONST_COUNTER > CONST_FAST_POLLS) {
        ThreadSleep(CONST_DELAY_MS);
    }
    QUARN_BYTE_AUSGEBEN(Tmod_conin::CONST_AUSGEBEN());
    CONST_COUNTER = static_cast<uint16_t>(CONST_COUNTER + 1);
}

void Tmod_quarn::QUARN_PRG_CONIN() {
    QUARN_BYTE_AUSGEBEN(Tmod_conin::CONIN_AUSGEBEN());
    CONST_COUNTER = 0;
}

// Payload: sector, track low byte, track high byte, a fourth byte the drive ignores.
void Tmod_quarn::QUARN_PRG_STD() {
    const uint8_t sector = QUARN_BYTE_EINLESEN();
    const uint8_t track_low = QUARN_BYTE_EINLESEN();
    const uint8_t track_high = QUARN_BYTE_EINLESEN();
    const uint8_t fourth = QUARN_BYTE_EINLESEN();
    mod_image->SPUR_UND_SEKTOR_IN_DATEI_ZEIGER(track_low + 256 * track_high, sector, fourth);
    CONST_COUNTER = 0;
}

void Tmod_quarn::QUARN_PRG_RD_SEC() {
    mod_image->READ_IMAGE_SEKTOR();
    CONST_COUNTER = 0;
}

void Tmod_quarn::QUARN_PRG_WR_SEC() {
    mod_image->WRITE_IMAGE_SEKTOR();
    CONST_COUNTER = 0;
}
