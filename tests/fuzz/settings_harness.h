// Any content of the two settings files through the terminal object's creation and the
// normalisation of the device setting. Input: byte 0 says which files exist (bit 0 the
// terminal's, bit 1 the device's), byte 1 how many of the remaining bytes the terminal's file
// holds; the device's file holds the rest. Afterwards: the dialect is 0, 1 or 2; the
// terminal's file is unchanged, or created with its default when it was missing; the device's
// file holds, in section "Osmeda", the key "DEVICE_VECTOR" with eight binary digits (and no
// other value for it), and the next start keeps the value and the file's bytes.
#pragma once

#include <filesystem>

#include "fuzz/harness.h"
#include "link/Vantrel.h"
#include "support/system_under_test.h"
#include "support/test_board.h"
#include "terminal/modul_conout.h"

namespace fuzzing {

class SettingsHarness {
  public:
    SettingsHarness() : board_(options()) { GRAPHICS_CREATE(); }
    ~SettingsHarness() {
        board_.shut_down();
        test::reset_system_globals();
    }
    SettingsHarness(const SettingsHarness&) = delete;
    SettingsHarness& operator=(const SettingsHarness&) = delete;

    std::optional<std::string> run(std::span<const uint8_t> data) {
        auto finding = guarded([&] { run_checked(data); });
        board_.board().clear_records();
        return finding;
    }

  private:
    static test::TestBoardOptions options() {
        test::TestBoardOptions options = test::default_options();
        options.with_font = false;
        return options;
    }

    static bool binary_digits(const std::string& text) {
        return text.size() == 8 && text.find_first_not_of("01") == std::string::npos;
    }

    static std::string lower(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return text;
    }

    // The values of key in section as the written file's lines show them ("[name]" lines open
    // a section, "key=value" lines set a key; names compared without case).
    static std::vector<std::string> values_in_file(const std::string& content, const std::string& section,
                                                   const std::string& key) {
        std::vector<std::string> values;
        std::string current;
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find("\r\n", start);
            check(end != std::string::npos, "a line of the written file does not end in CR LF");
            const std::string line = content.substr(start, end - start);
            start = end + 2;
            if (line.starts_with('[') && line.ends_with(']')) {
                current = lower(line.substr(1, line.size() - 2));
            } else if (const size_t eq = line.find('='); eq != std::string::npos) {
                if (current == lower(section) && lower(line.substr(0, eq)) == lower(key)) {
                    values.push_back(line.substr(eq + 1));
                }
            }
        }
        return values;
    }

    void run_checked(std::span<const uint8_t> data) {
        InputReader input(data);
        const uint8_t files = input.byte();
        const auto terminal_content = input.take(input.byte());
        const auto device_content = input.rest();
        const std::filesystem::path terminal_file = board_.sd() / "Vantrel.ini";
        const std::filesystem::path device_file = board_.sd() / "Osmeda.ini";
        const std::string terminal_text(terminal_content.begin(), terminal_content.end());
        const std::string device_text(device_content.begin(), device_content.end());
        std::filesystem::remove(terminal_file);
        std::filesystem::remove(device_file);
        if (files & 1) {
            test::write_file(terminal_file, terminal_text);
        }
        if (files & 2) {
            test::write_file(device_file, device_text);
        }
        GRAPHICS_POS_Y = 10;
        mod_conout.reset();
        CURSOR_TO_ON = 0;
        CURSOR_COUNTER = 0;

        mod_conout = std::make_unique<Tmod_conout>();
        check(mod_conout->EMU_MODE >= 0 && mod_conout->EMU_MODE <= 2,
              "dialect " + std::to_string(mod_conout->EMU_MODE));
        check(test::read_file(terminal_file) == ((files & 1) ? terminal_text : "[Switches]\r\nEmuMode=0\r\n"),
              "the terminal's settings file was rewritten or created wrongly");

        Vantrel::DEVICE_VECTOR_NORMALISIEREN();
        check(binary_digits(Vantrel::DEVICE_VECTOR_STRING2),
              "the device setting became \"" + Vantrel::DEVICE_VECTOR_STRING2 + "\"");
        const std::string written = test::read_file(device_file);
        const std::vector<std::string> values = values_in_file(written, "Osmeda", "DEVICE_VECTOR");
        check(values.size() == 1,
              "the written file holds the device setting " + std::to_string(values.size()) + " times");
        check(values[0] == Vantrel::DEVICE_VECTOR_STRING2,
              "the written file holds \"" + values[0] + "\" for the device setting");

        // The next start keeps the value and writes the file back byte for byte as the first
        // one left it.
        const std::string value = Vantrel::DEVICE_VECTOR_STRING2;
        Vantrel::DEVICE_VECTOR_NORMALISIEREN();
        check(Vantrel::DEVICE_VECTOR_STRING2 == value, "a later start changed the device setting");
        check(test::read_file(device_file) == written, "the second start changed the device's file");
    }

    test::TestBoard board_;
};

} // namespace fuzzing
