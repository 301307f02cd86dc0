// Any directory and any block contents, then the export into a C: folder that holds host
// files inside and outside C:\DRIVE. Input: byte 0 gives the number of directory entries (its
// low six bits), their 32 bytes each follow, and the rest of the input is cut into chunks of
// kChunkBytes, chunk i at the start of block 4 + i; every other byte of the drive is 0xE5.
// Afterwards: nothing outside C:\DRIVE changed, no temporary file is left, every host file
// that the export wrote holds exactly the records its directory entries describe (read back
// by a reader of its own here), and every other host file keeps its content.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "drive/gethix.h"
#include "fuzz/harness.h"
#include "support/system_under_test.h"
#include "support/test_board.h"

namespace fuzzing {

class ExportHarness {
  public:
    static constexpr int64_t kBlockBytes = 4096;
    static constexpr int64_t kDirectoryBytes = 4 * kBlockBytes; // blocks 0 to 3
    static constexpr uint32_t kEntries = 512;
    static constexpr uint32_t kBlocks = 2048;
    static constexpr int64_t kRecordBytes = 128;
    static constexpr int64_t kChunkBytes = 512;

    ExportHarness() : board_(options()) {
        // The host files: one the seed corpus holds unchanged, one of a length that is no
        // whole number of records, one whose name differs in case from its export name, a
        // folder with a file in it, and files outside the drive's folder.
        std::string hello;
        for (int i = 0; i < 256; ++i) {
            hello += static_cast<char>('A' + i % 26);
        }
        test::write_file(sd() / "DRIVE" / "HELLO.TXT", hello);
        test::write_file(sd() / "DRIVE" / "KEEP.COM", std::string(100, '\x42'));
        test::write_file(sd() / "DRIVE" / "lower.txt", "lower case name\r\n");
        test::write_file(sd() / "DRIVE" / "SUB" / "INSIDE.TXT", "in a folder");
        test::write_file(sd() / "Vantrel.ini", "[Switches]\r\nEmuMode=0\r\n");
        test::write_file(sd() / "OUTSIDE.TXT", "outside the drive's folder");
        test::write_file(sd() / "DRIVE.TXT", "beside the drive's folder");
        baseline_ = snapshot();

        GETHIX_DRIVE = std::make_unique<Tgethix>("C:\\DRIVE");
        GETHIX_DRIVE->LOAD_DPB_FORMATE_8MB();
        GETHIX_DRIVE->IMG_FILE = std::make_unique<TMemoryStream>();
        GETHIX_DRIVE->CREATE_IMG_FILE();
    }
    ~ExportHarness() {
        board_.shut_down();
        test::reset_system_globals();
    }
    ExportHarness(const ExportHarness&) = delete;
    ExportHarness& operator=(const ExportHarness&) = delete;

    std::optional<std::string> run(std::span<const uint8_t> data) {
        auto finding = guarded([&] { run_checked(data); });
        restore();
        board_.board().clear_records();
        return finding;
    }

  private:
    // A host file's content, or "<dir>" for a folder; keyed by the path below C:\.
    using Tree = std::map<std::string, std::string>;

    static test::TestBoardOptions options() {
        test::TestBoardOptions options = test::default_options();
        options.with_font = false;
        options.with_drive_folder = true;
        return options;
    }

    const std::filesystem::path& sd() const { return board_.sd(); }

    Tree snapshot() const {
        Tree tree;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sd())) {
            const std::string name = entry.path().lexically_relative(sd()).generic_string();
            tree[name] = entry.is_directory() ? std::string("<dir>") : test::read_file(entry.path());
        }
        return tree;
    }

    // Puts the image and the host folder back as they were before the input.
    void restore() {
        TMemoryStream& image = *GETHIX_DRIVE->IMG_FILE;
        const std::vector<uint8_t> e5(static_cast<size_t>(kDirectoryBytes), 0xE5);
        image.SetPosition(0);
        image.Write(e5.data(), kDirectoryBytes);
        for (int64_t chunk = 0; chunk < chunks_written_; ++chunk) {
            image.SetPosition((4 + chunk) * kBlockBytes);
            image.Write(e5.data(), kChunkBytes);
        }
        chunks_written_ = 0;

        const Tree now = snapshot();
        for (const auto& [name, content] : now) {
            if (!baseline_.contains(name)) {
                std::filesystem::remove_all(sd() / name);
            }
        }
        for (const auto& [name, content] : baseline_) {
            const auto found = now.find(name);
            if (found == now.end() || found->second != content) {
                if (content == "<dir>") {
                    std::filesystem::create_directories(sd() / name);
                } else {
                    test::write_file(sd() / name, content);
                }
            }
        }
    }

    static uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }
    static std::string upper_text(std::string text) {
        for (char& c : text) {
            c = static_cast<char>(upper(static_cast<uint8_t>(c)));
        }
        return text;
    }
    static std::string trimmed(const std::string& text) {
        size_t first = 0;
        size_t last = text.size();
        while (first < last && static_cast<uint8_t>(text[first]) <= ' ') {
            ++first;
        }
        while (last > first && static_cast<uint8_t>(text[last - 1]) <= ' ') {
            --last;
        }
        return text.substr(first, last - first);
    }

    // One file of user 0 as its directory entries describe it.
    struct CpmFile {
        std::string host_name;               // trimmed name, "." and trimmed type
        std::vector<const uint8_t*> entries; // in directory order
    };

    // The records the entries describe: the file's length comes from the entry with the highest
    // extent number (the later one in the directory among equals), the data from the blocks of
    // the entries in extent order. Empty when the blocks cannot hold them.
    std::optional<std::string> records_of(const CpmFile& file, const uint8_t* image) const {
        std::vector<const uint8_t*> entries = file.entries;
        const auto extent = [](const uint8_t* e) { return uint32_t{e[14] & 0x3Fu} * 32 + (e[12] & 0x1Fu); };
        std::stable_sort(entries.begin(), entries.end(),
                         [&](const uint8_t* a, const uint8_t* b) { return extent(a) < extent(b); });
        const uint8_t* last = entries.back();
        int64_t records = int64_t{extent(last)} * 128 + last[15];
        std::string content;
        for (const uint8_t* e : entries) {
            for (int k = 0; k < 8 && records > 0; ++k) {
                const uint32_t block = e[16 + 2 * k] | (e[17 + 2 * k] << 8);
                if (block == 0) {
                    continue;
                }
                if (block < 4 || block >= kBlocks) {
                    return std::nullopt;
                }
                const int64_t here = std::min<int64_t>(records, kBlockBytes / kRecordBytes);
                content.append(reinterpret_cast<const char*>(image + block * kBlockBytes),
                               static_cast<size_t>(here * kRecordBytes));
                records -= here;
            }
        }
        if (records > 0) {
            return std::nullopt;
        }
        return content;
    }

    void run_checked(std::span<const uint8_t> data) {
        InputReader input(data);
        const size_t entries = input.byte() & 0x3F;
        const auto directory = input.take(entries * 32);
        const auto blocks = input.rest();
        TMemoryStream& image = *GETHIX_DRIVE->IMG_FILE;
        image.SetPosition(0);
        image.Write(directory.data(), static_cast<int64_t>(directory.size()));
        for (size_t start = 0; start < blocks.size() && 4 + chunks_written_ < kBlocks; start += kChunkBytes) {
            const auto chunk = blocks.subspan(start, std::min<size_t>(kChunkBytes, blocks.size() - start));
            image.SetPosition((4 + chunks_written_) * kBlockBytes);
            image.Write(chunk.data(), static_cast<int64_t>(chunk.size()));
            ++chunks_written_;
        }
        const int64_t image_size = image.Size();
        const std::vector<uint8_t> directory_before(image.Memory(), image.Memory() + kDirectoryBytes);
        const std::vector<uint8_t> data_before(image.Memory() + 4 * kBlockBytes,
                                               image.Memory() + (4 + chunks_written_) * kBlockBytes);

        GETHIX_DRIVE->EXPORT_FILES_FROM_IMAGE();

        // The export only reads the drive (the parts of it that this input wrote are compared).
        check(image.Size() == image_size &&
                  std::equal(directory_before.begin(), directory_before.end(), image.Memory()) &&
                  std::equal(data_before.begin(), data_before.end(), image.Memory() + 4 * kBlockBytes),
              "the export changed the drive");

        // The files of user 0, by the upper-case host name they would be written under.
        std::map<std::string, std::vector<CpmFile>> files;
        std::map<std::string, size_t> file_of; // name and type bytes -> index in files[host]
        for (uint32_t n = 0; n < kEntries; ++n) {
            const uint8_t* e = image.Memory() + n * 32;
            if (e[0] != 0) {
                continue;
            }
            std::string name(8, ' ');
            std::string type(3, ' ');
            for (int i = 0; i < 8; ++i) {
                name[i] = static_cast<char>(e[1 + i] & 0x7F);
            }
            for (int i = 0; i < 3; ++i) {
                type[i] = static_cast<char>(e[9 + i] & 0x7F);
            }
            const std::string t = trimmed(type);
            const std::string host = t.empty() ? trimmed(name) : trimmed(name) + "." + t;
            auto& group = files[upper_text(host)];
            const auto [found, added] = file_of.try_emplace(name + type, group.size());
            if (added) {
                group.push_back(CpmFile{host, {}});
            }
            group[found->second].entries.push_back(e);
        }

        const Tree now = snapshot();
        for (const auto& [name, content] : baseline_) {
            const bool in_drive = name.starts_with("DRIVE/");
            const auto found = now.find(name);
            if (!in_drive || name.starts_with("DRIVE/SUB")) {
                check(found != now.end() && found->second == content, name + " outside the export changed");
            }
        }
        for (const auto& [name, content] : now) {
            const auto old = baseline_.find(name);
            if (old != baseline_.end() && old->second == content) {
                continue;
            }
            check(name.starts_with("DRIVE/") && name.find('/', 6) == std::string::npos,
                  name + " was written outside C:\\DRIVE");
            const std::string file = name.substr(6);
            // A temporary file that a failed save left behind has a longer name than any file of
            // the drive can have, so it fails the next check.
            const auto group = files.find(upper_text(file));
            check(group != files.end(), name + " was written but no file of user 0 has that name");
            bool matches = false;
            for (const CpmFile& cpm : group->second) {
                const auto records = records_of(cpm, image.Memory());
                matches = matches || (records && *records == content);
            }
            check(matches, name + " does not hold the records its directory entries describe");
        }
        // A host file that is gone was replaced under the case of its export name.
        for (const auto& entry : baseline_) {
            const std::string& name = entry.first;
            if (now.contains(name)) {
                continue;
            }
            const bool replaced = std::any_of(now.begin(), now.end(), [&](const auto& other) {
                return upper_text(other.first) == upper_text(name) && other.first != name;
            });
            check(replaced, name + " was lost");
        }
    }

    test::TestBoard board_;
    Tree baseline_;
    int64_t chunks_written_ = 0;
};

} // namespace fuzzing
