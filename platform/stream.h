// The run-time library's memory stream: a growable byte block with a position that may be
// set anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TMemoryStream {
  public:
    int64_t Size() const { return static_cast<int64_t>(data_.size()); }
    // Sets the size; new bytes are zero. The position is kept.
    void SetSize(int64_t size);
    int64_t Position() const { return position_; }
    void SetPosition(int64_t position) { position_ = position; }
    // Copies up to count bytes from the position and advances it by what was copied
    // (0 at or past the end, or for a negative position).
    int64_t Read(void* buffer, int64_t count);
    // Writes count bytes at the position (growing the block) and advances the position.
    int64_t Write(const void* buffer, int64_t count);
    // Empties the stream: size 0, position 0.
    void Clear();
    uint8_t* Memory() { return data_.data(); }
    const uint8_t* Memory() const { return data_.data(); }
    // Size becomes the file's length; the position is not changed. Throws platform::Error.
    void LoadFromFile(const std::string& file_name);
    // Writes the whole content; a failed save leaves the old file whole. Throws platform::Error.
    void SaveToFile(const std::string& file_name) const;

  private:
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
};
