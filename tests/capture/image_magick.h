// Reads a picture file back with ImageMagick, a decoder independent of our BMP writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test {

inline bool image_magick_available() {
    return std::system("command -v convert >/dev/null 2>&1 && command -v identify >/dev/null 2>&1") == 0;
}

constexpr const char* kImageMagickMissing =
    "ImageMagick (convert, identify) is not installed: the picture is not read back independently";

struct DecodedPicture {
    std::string format; // as ImageMagick names it: "BMP3" for a BMP with the 40-byte info header
    uint32_t width_px = 0;
    uint32_t height_px = 0;
    std::vector<uint32_t> pixels; // 0xFFRRGGBB, top row first
};

inline std::optional<std::string> run_command(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

// identify gives the format and size; convert gives the pixels as raw 8-bit RGB, top row
// first, whatever order the file keeps its rows in. nullopt when ImageMagick cannot read it.
inline std::optional<DecodedPicture> decode_with_image_magick(const std::filesystem::path& file) {
    const std::string quoted = "'" + file.string() + "'";
    const auto info = run_command("identify -format '%m %w %h' " + quoted + " 2>/dev/null");
    if (!info) {
        return std::nullopt;
    }
    DecodedPicture picture;
    std::istringstream fields(*info);
    if (!(fields >> picture.format >> picture.width_px >> picture.height_px)) {
        return std::nullopt;
    }
    const auto rgb = run_command("convert " + quoted + " -depth 8 rgb:- 2>/dev/null");
    if (!rgb) {
        return std::nullopt;
    }
    const size_t count = size_t{picture.width_px} * picture.height_px;
    if (rgb->size() != count * 3) {
        return std::nullopt;
    }
    picture.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const auto byte = [&](size_t k) {
            return static_cast<uint32_t>(static_cast<uint8_t>((*rgb)[i * 3 + k]));
        };
        picture.pixels[i] = 0xFF000000 | byte(0) << 16 | byte(1) << 8 | byte(2);
    }
    return picture;
}

} // namespace test
