#include "drive/modul_image.h"

#include <iostream>

#include "drive/gethix.h"
#include "link/modul_quarn.h"

std::unique_ptr<Tmod_image> mod_image;

namespace {
constexpr int32_t kSectorBytes = 128;
constexpr uint8_t kOutsideByte = 0xE5; // what a sector outside the image reads as
} // namespace

// Builds the drive: the drive object on the host folder, its parameters, and the import.
Tmod_image::Tmod_image() {
    GETHIX_DRIVE = std::make_unique<Tgethix>("C:\\DRIVE");
    GETHIX_DRIVE->LOAD_DPB_FORMATE_8MB();
    GETHIX_DRIVE->IMPORT_FILES_TO_IMAGE();
}

// The drive object outlives the sector service.
Tmod_image::~Tmod_image() = default;

// Selects a sector: (track x SPT + sector) x 128, in 32-bit signed arithmetic (wrapping).
void Tmod_image::SPUR_UND_SEKTOR_IN_DATEI_ZEIGER(int32_t track, int32_t sector, int32_t /*third*/) {
    const int64_t position = (int64_t{track} * GETHIX_DRIVE->SPT + sector) * kSectorBytes;
    DATEI_ZEIGER = static_cast<int32_t>(position);
}

namespace {
// Whether the 128 bytes at position lie wholly inside the image. A sector outside reads as
// 0xE5 and takes no bytes, so that the image never grows and the link stays in step.
bool SECTOR_INSIDE(const TMemoryStream& image, int32_t position) {
    return position >= 0 && int64_t{position} + kSectorBytes <= image.Size();
}
} // namespace

// Sends the selected sector, one byte after the other, each read just before it is sent.
void Tmod_image::READ_IMAGE_SEKTOR() {
    mod_quarn->LED_READ_EIN();
    TMemoryStream& image = *GETHIX_DRIVE->IMG_FILE;
    image.SetPosition(DATEI_ZEIGER);
    const bool inside = SECTOR_INSIDE(image, DATEI_ZEIGER);
    for (int32_t i = 0; i < kSectorBytes; ++i) {
        uint8_t value = kOutsideByte;
        if (inside && image.Read(&value, 1) != 1) {
            value = kOutsideByte;
        }
        mod_quarn->QUARN_BYTE_AUSGEBEN(value);
    }
}

// Takes 128 bytes into the selected sector, each stored as soon as it has arrived.
void Tmod_image::WRITE_IMAGE_SEKTOR() {
    mod_quarn->LED_WRITE_EIN();
    TMemoryStream& image = *GETHIX_DRIVE->IMG_FILE;
    image.SetPosition(DATEI_ZEIGER);
    const bool inside = SECTOR_INSIDE(image, DATEI_ZEIGER);
    for (int32_t i = 0; i < kSectorBytes; ++i) {
        const uint8_t value = mod_quarn->QUARN_BYTE_EINLESEN();
        if (inside) {
            image.Write(&value, 1);
        }
    }
}

// F2: writes the drive's new and changed files of user area 0 to the host folder, and names
// every file that it could not write, with the reason, on stderr, and every file saved whose
// folder could not be flushed after.
int32_t Tmod_image::SAVE_FILES() {
    const int32_t not_saved = GETHIX_DRIVE->EXPORT_FILES_FROM_IMAGE();
    for (const T_NICHT_GESPEICHERT& file : GETHIX_DRIVE->NICHT_GESPEICHERT_LIST) {
        std::cerr << "Save Files: " << file.NAME << " not saved: " << file.GRUND << std::endl;
    }
    for (const T_WARNUNG& file : GETHIX_DRIVE->WARNUNG_LIST) {
        std::cerr << "Save Files: " << file.NAME << " saved, but " << file.GRUND << std::endl;
    }
    return not_saved;
}
