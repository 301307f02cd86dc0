// The run-time library's settings file held in memory, on SimpleIni.
#include "platform/settings.h"

#include <SimpleIni.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/board.h"
#include "platform/files.h"

struct TMemIniFile::Impl {
    // Section and key names without regard to case; a key that stands more than once in a
    // section keeps every one of its lines.
    CSimpleIniA ini{false, true, false};

    // The key's value: its last line when it stands more than once.
    const char* value(const std::string& section, const std::string& key) const {
        CSimpleIniA::TNamesDepend values;
        if (!ini.GetAllValues(section.c_str(), key.c_str(), values) || values.empty()) {
            return nullptr;
        }
        return values.back().pItem;
    }
};

namespace {

constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";

// Writes the text's lines, each ended by CR LF (SimpleIni keeps a comment's lines
// separated by "\n").
void append_lines(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        out.append(text.substr(0, end));
        out += "\r\n";
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// The whole file: the sections in the order they first appeared (keys before any section
// first, without a section line), and in each section every key line in the order it was
// read or added, under its own spelling, duplicates included; a comment stands directly
// above the line it belonged to. SimpleIni's own writer would group a key's lines and put
// blank lines between sections, so that the file changed at its first write-back.
std::string file_text(const CSimpleIniA& ini) {
    using Entry = CSimpleIniA::Entry;
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    sections.sort(Entry::LoadOrder());
    sections.sort([](const Entry& a, const Entry& b) { return *a.pItem == '\0' && *b.pItem != '\0'; });

    std::string out;
    for (const Entry& section : sections) {
        if (section.pComment != nullptr) {
            append_lines(out, section.pComment);
        }
        if (*section.pItem != '\0') {
            out += '[';
            out += section.pItem;
            out += "]\r\n";
        }
        const CSimpleIniA::TKeyVal* keys = ini.GetSection(section.pItem);
        if (keys == nullptr) {
            continue;
        }
        std::vector<const CSimpleIniA::TKeyVal::value_type*> lines;
        lines.reserve(keys->size());
        for (const auto& line : *keys) {
            lines.push_back(&line);
        }
        std::sort(lines.begin(), lines.end(),
                  [](const auto* a, const auto* b) { return a->first.nOrder < b->first.nOrder; });
        for (const auto* line : lines) {
            if (line->first.pComment != nullptr) {
                append_lines(out, line->first.pComment);
            }
            out += line->first.pItem;
            out += '=';
            out += line->second;
            out += "\r\n";
        }
    }
    // A file that begins with the signature's bytes loses them as a signature when it is read;
    // a first line that begins with them (a name holding them) keeps them behind one more.
    if (std::string_view(out).starts_with(kUtf8Signature)) {
        out.insert(0, kUtf8Signature);
    }
    return out;
}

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

// The text without the UTF-8 signature it may begin with. The parser would drop it too, but
// only after the unclosed section lines were looked for, and a '[' behind it would then open a
// section that runs on over the next lines.
std::string without_signature(std::string text) {
    if (std::string_view(text).starts_with(kUtf8Signature)) {
        text.erase(0, kUtf8Signature.size());
    }
    return text;
}

// The text with a line break put before its first line. Without it SimpleIni keeps comment
// lines at the top of the file apart as the file's comment, which its own writer alone can
// write; so they stay with the line that follows them. It also keeps the parser from taking
// bytes of a signature at the start as one.
std::string with_leading_line_break(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    out += '\n';
    out.append(text);
    return out;
}

} // namespace

TMemIniFile::TMemIniFile(const std::string& file_name)
    : file_name_(file_name), impl_(std::make_unique<Impl>()) {
    impl_->ini.SetSpaces(false);
    if (FileExists(file_name_)) {
        const std::string content = with_leading_line_break(
            without_unclosed_sections(without_signature(platform::load_file(file_name_))));
        // A malformed file reads as far as it can be parsed.
        impl_->ini.LoadData(content.data(), content.size());
    }
}

TMemIniFile::~TMemIniFile() = default;

std::string TMemIniFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
    const char* value = impl_->value(section, key);
    return value != nullptr ? std::string(value) : def;
}

int32_t TMemIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    const char* value = impl_->value(section, key);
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
    const std::string text = file_text(impl_->ini);
    try {
        platform::save_file(file_name_, text.data(), text.size());
    } catch (const platform::FolderNotFlushed& warning) {
        std::cerr << warning.what() << std::endl; // the file stands whole under its name
    }
}
