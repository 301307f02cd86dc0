// The run-time library's memory stream.
#include "platform/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/files.h"

void TMemoryStream::SetSize(int64_t size) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)), 0);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || position_ < 0 || position_ >= Size()) {
        return 0;
    }
    const int64_t copied = std::min(count, Size() - position_);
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
        data_.resize(static_cast<size_t>(end), 0);
    }
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

void TMemoryStream::Clear() {
    data_.clear();
    position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& file_name) {
    const std::string content = platform::load_file(file_name);
    data_.assign(content.begin(), content.end());
}

void TMemoryStream::SaveToFile(const std::string& file_name) const {
    platform::save_file(file_name, data_.data(), data_.size());
}
