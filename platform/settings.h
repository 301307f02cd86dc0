// The run-time library's settings file held in memory (INI), built on SimpleIni.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TMemIniFile {
  public:
    // Loads the file when it exists (a malformed file reads as far as it can be parsed).
    explicit TMemIniFile(const std::string& file_name);
    ~TMemIniFile();
    TMemIniFile(const TMemIniFile&) = delete;
    TMemIniFile& operator=(const TMemIniFile&) = delete;

    // Section and key names match without regard to case. A key that stands more than once
    // in its section reads as its last line.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // A missing section or key, or text that is no 32-bit integer, gives def.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    // The key's lines (all of them, when it stands more than once) give way to one line
    // where its first line stood; a new key goes to the end of its section.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    // Writes the whole file back (CR LF line ends, no blanks around '='), creating it when
    // missing. Every key line is kept, in its order and spelling, a key that stands more
    // than once with each of its lines; a section that stands twice is written once, with
    // the lines of both. Comment lines stay above the line they stood above (those after the
    // last line go). No blank lines are added, so a second write-back gives the same bytes.
    // Throws platform::Error. A file written whose folder could not be flushed after is saved:
    // stderr says so, and the call returns.
    void UpdateFile();

  private:
    struct Impl;
    std::string file_name_;
    std::unique_ptr<Impl> impl_;
};
