#include "drive/modul_image.h"

std::unique_ptr<Tmod_image> mod_image;

Tmod_image::Tmod_image() = default;
Tmod_image::~Tmod_image() = default;
void Tmod_image::SPUR_UND_SEKTOR_IN_DATEI_ZEIGER(int32_t, int32_t, int32_t) {}
void Tmod_image::READ_IMAGE_SEKTOR() {}
void Tmod_image::WRITE_IMAGE_SEKTOR() {}
void Tmod_image::SAVE_FILES() {}
