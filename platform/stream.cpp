// The run-time library's memory stream.
#include "platform/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/files.h"

void TMemoryStream::zero_up_to(int64_t end) const {
    end = std::min(end, Size());
    if (end > zeroed_up_to_) {
        std::memset(data_.data() + zeroed_up_to_, 0, static_cast<size_t>(end - zeroed_up_to_));
        zeroed_up_to_ = end;
    }
}

void TMemoryStream::SetSize(int64_t size) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    if (zeroed_up_to_ > Size()) {
        zeroed_up_to_ = Size();
    }
}

void TMemoryStream::SetCapacity(int64_t size) {
    if (size > 0) {
        data_.reserve(static_cast<size_t>(size));
    }
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || position_ < 0 || position_ >= Size()) {
        return 0;
    }
    const int64_t copied = std::min(count, Size() - position_);
    zero_up_to(position_ + copied);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(copied));
    position_ += copied;
    return copied;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0 || position_ < 0 || count > std::numeric_limits<int64_t>::max() - position_) {
        return 0;
    }
    const int64_t end = position_ + count;
    if (end > Size()) {
        data_.resize(static_cast<size_t>(end));
    }
    zero_up_to(position_); // the gap before the written bytes, if any
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    if (end > zeroed_up_to_) {
        zeroed_up_to_ = end; // stored only when it grows: writes into a whole block store nothing
    }
    position_ = end;
    return count;
}

void TMemoryStream::Clear() {
    data_.clear();
    zeroed_up_to_ = 0;
    position_ = 0;
}

uint8_t* TMemoryStream::Memory() {
    zero_up_to(Size());
    return data_.data();
}

const uint8_t* TMemoryStream::Memory() const {
    zero_up_to(Size());
    return data_.data();
}

// The file is read straight into the block, which grows, keeping what was read, when the file
// holds more than its size said. A file that cannot be opened leaves the stream as it was; one
// whose reading fails part-way leaves it empty.
void TMemoryStream::LoadFromFile(const std::string& file_name) {
    bool overwritten = false;
    try {
        const size_t loaded = platform::load_file_into(file_name, [this, &overwritten](size_t size) {
            overwritten = true;
            data_.resize(size);
            zeroed_up_to_ = Size();
            return data_.data();
        });
        data_.resize(loaded);
        zeroed_up_to_ = Size();
    } catch (...) {
        if (overwritten) {
            data_.clear();
            zeroed_up_to_ = 0;
        }
        throw;
    }
}

void TMemoryStream::SaveToFile(const std::string& file_name) const {
    platform::save_file(file_name, Memory(), data_.size());
}
