// The run-time library's memory stream: a growable byte block with a position that may be
// set anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class TMemoryStream {
  public:
    int64_t Size() const { return static_cast<int64_t>(data_.size()); }
    // Sets the size; new bytes are zero. The position is kept.
    void SetSize(int64_t size);
    // Makes room for size bytes without changing the size, so that writes up to it do not
    // move the block.
    void SetCapacity(int64_t size);
    int64_t Position() const { return position_; }
    void SetPosition(int64_t position) { position_ = position; }
    // Copies up to count bytes from the position and advances it by what was copied
    // (0 at or past the end, or for a negative position).
    int64_t Read(void* buffer, int64_t count);
    // Writes count bytes at the position (growing the block) and advances the position.
    int64_t Write(const void* buffer, int64_t count);
    // Empties the stream: size 0, position 0.
    void Clear();
    uint8_t* Memory();
    const uint8_t* Memory() const;
    // Size becomes the file's length; the position is not changed. Throws platform::Error.
    void LoadFromFile(const std::string& file_name);
    // Writes the whole content; a failed save leaves the old file whole, or no file where there
    // was none. Throws platform::Error.
    void SaveToFile(const std::string& file_name) const;

  private:
    // Leaves new bytes as they come: a stream writes them, or zeroes them when it must.
    template <class T> struct UninitialisedAllocator : std::allocator<T> {
        template <class U> struct rebind { using other = UninitialisedAllocator<U>; };
        UninitialisedAllocator() = default;
        template <class U> UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
        template <class U> void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
            ::new (static_cast<void*>(place)) U;
        }
        template <class U, class... Args> void construct(U* place, Args&&... args) {
            ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
        }
    };

    // Zeroes the bytes from zeroed_up_to_ to end (the stream's new bytes read as zero).
    void zero_up_to(int64_t end) const;

    mutable std::vector<uint8_t, UninitialisedAllocator<uint8_t>> data_;
    // Bytes at and past this offset were added by SetSize and not written yet: they are zero
    // but not filled in, so that a stream that is sized and then written over (the drive image)
    // is filled once.
    mutable int64_t zeroed_up_to_ = 0;
    int64_t position_ = 0;
};
