// The run-time library's settings file held in memory, on SimpleIni.
#include "platform/settings.h"

#include <SimpleIni.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "platform/board.h"
#include "platform/files.h"

struct TMemIniFile::Impl {
    CSimpleIniA ini{false, false, false}; // section and key names without regard to case
};

namespace {

// SimpleIni writes "\n"; the settings file ends its lines with CR LF.
class CrLfWriter : public CSimpleIniA::OutputWriter {
  public:
    void Write(const char* text) override {
        for (; *text != '\0'; ++text) {
            if (*text == '\n') {
                out_ += "\r\n";
            } else {
                out_ += *text;
            }
        }
    }
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// A 32-bit decimal integer, optionally signed, with blanks around it; nothing else.
std::optional<int32_t> parse_int32(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The text without its unclosed section lines (a '[' first on the line and no ']' after it).
// The parser skips such a line but takes the text after its '[' as the name of the section
// that the following keys belong to, a name with line breaks in it: the file would then grow
// at every write-back. Blanking the line keeps the line count and everything else as it was.
std::string without_unclosed_sections(std::string text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const size_t first = text.find_first_not_of(" \t", start);
        if (first < end && text[first] == '[' && text.find(']', first) >= end) {
            text.erase(start, end - start);
            end = start;
        }
        start = end + 1;
    }
    return text;
}

} // namespace

TMemIniFile::TMemIniFile(const std::string& file_name)
    : file_name_(file_name), impl_(std::make_unique<Impl>()) {
    impl_->ini.SetSpaces(false);
    if (FileExists(file_name_)) {
        const std::string content = without_unclosed_sections(platform::load_file(file_name_));
        // A malformed file reads as far as it can be parsed.
        impl_->ini.LoadData(content.data(), content.size());
    }
}

TMemIniFile::~TMemIniFile() = default;

std::string TMemIniFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
    const char* value = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return value != nullptr ? std::string(value) : def;
}

int32_t TMemIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    const char* value = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (value == nullptr) {
        return def;
    }
    return parse_int32(value).value_or(def);
}

void TMemIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    impl_->ini.SetValue(section.c_str(), key.c_str(), value.c_str(), nullptr, true);
}

void TMemIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TMemIniFile::UpdateFile() {
    CrLfWriter writer;
    if (impl_->ini.Save(writer, false) < 0) {
        throw platform::Error("cannot write the settings of " + file_name_);
    }
    platform::save_file(file_name_, writer.text().data(), writer.text().size());
}
