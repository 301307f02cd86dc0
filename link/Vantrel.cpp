// The main program: brings the system up on the platform's main thread in a fixed order
// and then gives the thread to the link's polling loop for good.
#include "link/Vantrel.h"

#include <cstdint>

#include "drive/modul_image.h"
#include "link/modul_quarn.h"
#include "platform/files.h"
#include "platform/gpio.h"
#include "platform/settings.h"
#include "platform/threads.h"
#include "terminal/modul_conout.h"

namespace Vantrel {

std::string DEVICE_VECTOR_STRING;
std::string DEVICE_VECTOR_STRING2;

namespace {

constexpr uint32_t DRIVE_C_POLL_MS = 500;
constexpr uint32_t SETTLE_MS = 1000;

constexpr uint32_t RESET_PIN = 23; // the computer's reset input, active low
constexpr uint32_t RESET_FRAME_MS = 5;
constexpr uint32_t RESET_PULSE_MS = 100;

const std::string DEVICE_SETTINGS_FILE = "C:\\Osmeda.ini";
const std::string DEVICE_SECTION = "Osmeda";
const std::string DEVICE_KEY = "DEVICE_VECTOR";
const std::string DEVICE_VECTOR_DEFAULT = "11001000";
const std::string DEVICE_VECTOR_FALLBACK = "11111000";
constexpr size_t DEVICE_VECTOR_LENGTH = 8;

const std::string BOOT_IMAGE_FILE = "C:\\kernel7.img";

// Reads a text of binary digits as a number ("%"-prefixed binary in the run-time library).
uint32_t BINAER_ZU_ZAHL(const std::string& digits) {
    uint32_t value = 0;
    for (char digit : digits) {
        value = value * 2 + (digit == '1' ? 1u : 0u);
    }
    return value;
}

// Writes the low eight bits of value as eight binary digits, most significant first.
std::string ZAHL_ZU_BINAER8(uint32_t value) {
    std::string text(DEVICE_VECTOR_LENGTH, '0');
    for (size_t i = 0; i < DEVICE_VECTOR_LENGTH; ++i) {
        if ((value >> (DEVICE_VECTOR_LENGTH - 1 - i)) & 1u) {
            text[i] = '1';
        }
    }
    return text;
}

} // namespace

// Reads the device setting, brings it to eight binary digits and writes the settings file
// back (created when missing, its other sections and keys kept).
void DEVICE_VECTOR_NORMALISIEREN() {
    TMemIniFile ini(DEVICE_SETTINGS_FILE);
    DEVICE_VECTOR_STRING = ini.ReadString(DEVICE_SECTION, DEVICE_KEY, DEVICE_VECTOR_DEFAULT);
    if (DEVICE_VECTOR_STRING.size() != DEVICE_VECTOR_LENGTH) {
        DEVICE_VECTOR_STRING = DEVICE_VECTOR_FALLBACK;
    }
    // Every character but the digit zero counts as a set bit.
    DEVICE_VECTOR_STRING2.clear();
    for (size_t i = 0; i < DEVICE_VECTOR_LENGTH; ++i) {
        DEVICE_VECTOR_STRING2 += DEVICE_VECTOR_STRING[i] == '0' ? "0" : "1";
    }
    ini.WriteString(DEVICE_SECTION, DEVICE_KEY,
                    ZAHL_ZU_BINAER8(BINAER_ZU_ZAHL(DEVICE_VECTOR_STRING2) & 0xFF));
    ini.UpdateFile();
}

namespace {

// Sets the system clock from the boot image's last-write time, when the image is there.
void UHRZEIT_SETZEN() {
    if (!FileExists(BOOT_IMAGE_FILE)) {
        return;
    }
    int64_t time = -1;
    if (TFileSysDriver* driver = FileSysDriver()) {
        time = driver->FileAgeEx(BOOT_IMAGE_FILE);
    }
    ClockSetTime(time, false);
}

} // namespace

// One low pulse of 100 ms on the computer's reset line, framed by 5 ms of driven high
// level; the latch is set high before the pin becomes an output so that the line shows no
// stray low, and the pin is released afterwards.
void BOARD_RESET() {
    GPIOOutputSet(RESET_PIN, GPIO_LEVEL_HIGH);
    GPIOFunctionSelect(RESET_PIN, GPIO_FUNCTION_OUT);
    GPIOOutputSet(RESET_PIN, GPIO_LEVEL_HIGH);
    ThreadSleep(RESET_FRAME_MS);
    GPIOOutputSet(RESET_PIN, GPIO_LEVEL_LOW);
    ThreadSleep(RESET_PULSE_MS);
    GPIOOutputSet(RESET_PIN, GPIO_LEVEL_HIGH);
    ThreadSleep(RESET_FRAME_MS);
    GPIOFunctionSelect(RESET_PIN, GPIO_FUNCTION_IN);
}

void main() {
    // Drive C: is the SD card; it may take a moment to appear.
    while (!DirectoryExists("C:\\")) {
        ThreadSleep(DRIVE_C_POLL_MS);
    }
    ThreadSleep(DRIVE_C_POLL_MS);

    GRAPHICS_CREATE();
    GRAPHICS_WRITELN("Konsole gestartet...");

    UHRZEIT_SETZEN();
    GRAPHICS_WRITELN("lokale Uhrzeit aktualisiert ...");

    mod_conout = std::make_unique<Tmod_conout>();
    GRAPHICS_WRITELN("mod_conout - Create ...");
    mod_image = std::make_unique<Tmod_image>();
    GRAPHICS_WRITELN("mod_image - Create ...");
    mod_quarn = std::make_unique<Tmod_quarn>();
    GRAPHICS_WRITELN("mod_quarn - Create ...");

    ThreadSleep(SETTLE_MS);
    DEVICE_VECTOR_NORMALISIEREN();

    if (mod_conout->OPEN_FREETYPE("DejaVuSansMono", 20)) {
        RFONTS->FT_CLEAR_SCREEN();
        BOARD_RESET();
        mod_quarn->QUARN_ABFRAGE_SCHLEIFE();
    }
    // Without the font there is no terminal: the log stays on the screen with its failure
    // lines, the computer is not reset and the link is never served.
    ThreadHalt(0);
}

} // namespace Vantrel
