// The sector service: the CP/M drive's face toward the link.
#pragma once

#include <cstdint>
#include <memory>

class Tmod_image {
  public:
    Tmod_image();          // CREATE: builds the drive and imports C:\DRIVE
    virtual ~Tmod_image(); // DESTROY

    void SPUR_UND_SEKTOR_IN_DATEI_ZEIGER(int32_t track, int32_t sector, int32_t third);
    void READ_IMAGE_SEKTOR();
    void WRITE_IMAGE_SEKTOR();
    // F2: the export; returns how many files were not saved (each named on stderr).
    int32_t SAVE_FILES();

    int32_t DATEI_ZEIGER = 0;
};

extern std::unique_ptr<Tmod_image> mod_image;
