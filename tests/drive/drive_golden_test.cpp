// The drive's bytes held fixed: the import of a mixed host folder gives an image whose SHA-256
// is stored here, and the export of that drive, after the computer changed, erased and added
// files, leaves a host folder whose every file is stored here by its SHA-256. The folder holds
// only names the import takes: sizes around records, blocks, logical extents and directory
// entries, empty files, names in lower and mixed case, names without a type, long names,
// blanks inside a name, and a dot-file and a subdirectory that the import passes over.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "drive/drive_support.h"

using namespace drivetest;

namespace {

// SHA-256 (FIPS 180-4), as lower-case hex.
class Sha256 {
  public:
    // Each digest uses a fresh object: one update, then finish. finish pads into the object's own
    // state, so an object serves one digest only.
    static std::string hex(const uint8_t* data, size_t size) {
        Sha256 hash;
        hash.update(data, size);
        return hash.finish();
    }
    static std::string hex(const std::string& text) {
        return hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

  private:
    // n must lie in 1 to 31, as every call here does, because a shift by 32 is undefined for a
    // 32-bit value.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    // Compresses one 64-byte block into state_. The 16 big-endian words are stretched to 64
    // schedule words, and 64 rounds run on a copy of the state. The copy is then added back word
    // by word, wrapping mod 2^32.
    void block(const uint8_t* p) {
        // One constant per round, added in round i as k[i].
        static constexpr std::array<uint32_t, 64> k = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::array<uint32_t, 64> w{};
        for (size_t i = 0; i < 16; ++i) {
            // Big-endian: bytes 0x61 0x62 0x63 0x80 become the word 0x61626380.
            w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
                   uint32_t{p[4 * i + 3]};
        }
        for (size_t i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<uint32_t, 8> v = state_;
        for (size_t i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const uint32_t t2 = s0 + maj;
            // The eight working words move down one place. t1 + t2 enters at the top, and t1 is
            // added into the fifth word.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (size_t i = 0; i < 8; ++i) {
            state_[i] += v[i];
        }
    }

    // length_ counts every byte given, padding bytes included. A block is compressed as soon as 64
    // bytes have gathered, so filled_ stays within 0 to 63 between calls.
    void update(const uint8_t* data, size_t size) {
        length_ += size;
        for (size_t i = 0; i < size; ++i) {
            buffer_[filled_++] = data[i];
            if (filled_ == 64) {
                block(buffer_.data());
                filled_ = 0;
            }
        }
    }

    std::string finish() {
        // Taken before padding, since the padding bytes also raise length_; "abc" gives 24.
        const uint64_t bits = length_ * 8;
        const uint8_t one = 0x80;
        const uint8_t zero = 0;
        update(&one, 1);
        // Pads with zeros until 56 bytes fill the block, leaving 8 for the length. If the 0x80
        // landed past byte 55, this wraps through one more block. For 1000 bytes, 15 blocks are
        // full and 40 bytes remain; the 0x80 makes 41, 15 zeros make 56, and the length completes
        // block sixteen.
        while (filled_ != 56) {
            update(&zero, 1);
        }
        // The bit length, high byte first, forms the last 8 bytes of the final block.
        for (int shift = 56; shift >= 0; shift -= 8) {
            const auto byte = static_cast<uint8_t>(bits >> shift);
            update(&byte, 1);
        }
        std::string text;
        for (const uint32_t word : state_) {
            char part[9];
            // Each word becomes 8 zero-padded lower-case hex digits; part holds those plus the
            // terminating zero.
            std::snprintf(part, sizeof part, "%08x", word);
            text += part;
        }
        return text;
    }

    // The starting hash value; block adds into it after each block, and finish prints it as the
    // digest.
    std::array<uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Bytes not yet compressed, of which filled_ are in use.
    std::array<uint8_t, 64> buffer_{};
    size_t filled_ = 0;
    uint64_t length_ = 0;
};

// Content that differs from file to file and from byte to byte (xorshift).
std::string noise(size_t length, uint32_t seed) {
    std::string content(length, '\0');
    // The seed is multiplied and XORed into a fixed start value. The same length and seed always
    // give the same bytes, and a shorter length gives a prefix of a longer one.
    uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the top 8 bits of the state after one shift round.
        c = static_cast<char>(x >> 24);
    }
    return content;
}

// A host file to create: its name and its size in bytes. Its content comes from noise, seeded by
// its place in kHostFiles.
struct HostFile {
    const char* name;
    size_t size;
};

// In the order the directory search lists them (byte order), which is the import's order.
constexpr HostFile kHostFiles[] = {
    {"ARCHIVE.tar.gz", 7777},
    {"B4095.BIN", 4095},
    {"B4096.BIN", 4096},
    {"B4097.BIN", 4097},
    {"BIG1.BIN", 1048576 + 17},
    {"BIG2.DAT", 600000},
    {"E32768.BIN", 32768},
    {"E32769.BIN", 32769},
    {"EMPTY.DAT", 0},
    {"F40000.BIN", 40000},
    {"LONGTYPE.TEXT", 333},
    {"Mixed.Case", 3000},
    {"ONE.BIN", 1},
    {"R127.BIN", 127},
    {"R128.BIN", 128},
    {"R129.BIN", 129},
    {"README", 100},
    {"X16383.BIN", 16383},
    {"X16384.BIN", 16384},
    {"X16385.BIN", 16385},
    {"X262272.BIN", 262272},
    {"hello.txt", 100},
    {"lower.bin", 256},
    {"makefile", 2048},
    {"my file.txt", 50},
    {"name.", 300},
    {"verylongname.c", 5000},
};

class DriveGolden : public DriveTest {
  protected:
    void fill_host_folder() {
        // Seeds run 1, 2, 3 in table order. Inserting, removing or reordering a row changes the
        // content of later files, and with it the stored image hash and the export hashes.
        uint32_t seed = 1;
        for (const HostFile& file : kHostFiles) {
            host_file(file.name, noise(file.size, seed++));
        }
        // The import passes over .profile and subdir, and both stay in the export's expected
        // listing.
        host_file(".profile", "PATH=/bin\n");
        test::write_file(host_dir() / "subdir" / "inner.txt", "inside\n");
    }

    // Every entry of the host folder with the SHA-256 of its content ("<dir>" for a folder).
    std::map<std::string, std::string> host_hashes() const {
        std::map<std::string, std::string> hashes;
        for (const auto& [name, content] : host_files()) {
            // A folder's "<dir>" marker from host_files is kept as it is rather than hashed.
            hashes[name] = content == "<dir>" ? content : Sha256::hex(content);
        }
        return hashes;
    }

    static std::string listing(const std::map<std::string, std::string>& hashes) {
        // Prints each pair in the expected table's own form, eight blanks then {"name", "hash"},,
        // so a failure shows the actual folder ready to compare line by line.
        std::ostringstream text;
        for (const auto& [name, hash] : hashes) {
            text << "        {\"" << name << "\", \"" << hash << "\"},\n";
        }
        return text.str();
    }
};

// The used entries of the file with the given 8.3 name.
std::vector<int32_t> entries_named(const Tgethix& drive, const std::string& name8, const std::string& type3) {
    std::vector<int32_t> found;
    // Checks all DRM + 1 entries of every user area. name8 and type3 must be blank-padded to 8 and
    // 3 to equal NAME_TEXT and TYPE_TEXT.
    for (int32_t n = 0; n <= drive.DRM; ++n) {
        const TCpmDirEntry entry = entry_at(drive, n);
        if (!entry.is_free() && entry.NAME_TEXT() == name8 && entry.TYPE_TEXT() == type3) {
            found.push_back(n);
        }
    }
    return found;
}

TEST(Sha256, KnownAnswers) {
    // Covers an empty message (padding only), a one-block message, and 1000 bytes spanning sixteen
    // blocks.
    EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256::hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

TEST_F(DriveGolden, ImportOfAMixedFolderGivesTheStoredImage) {
    fill_host_folder();
    auto drive = imported_drive();
    ASSERT_EQ(drive->IMG_FILE->Size(), kImageBytes);
    // Eight block slots of 4096 bytes hold 32768 bytes per entry. Counting one entry per started
    // 32768 bytes, and one for the empty file, gives 87; BIG1.BIN at 1048593 bytes takes 33 and
    // BIG2.DAT at 600000 takes 19.
    EXPECT_EQ(used_entries(*drive).size(), 87u);
    EXPECT_EQ(Sha256::hex(drive->IMG_FILE->Memory(), static_cast<size_t>(kImageBytes)),
              "ad16909daedd9a989bd751b7d63d76f8036d3bb1b98d7bbfed16de5115360706");
}

TEST_F(DriveGolden, ExportOfAChangedDriveGivesTheStoredFiles) {
    fill_host_folder();
    auto drive = imported_drive();

    const std::vector<TCpmDirEntry> imported = used_entries(*drive);
    ASSERT_EQ(imported.size(), 87u); // entries 0 to 86, as the import writes them
    // The next free directory entry and data block for cpm_write, which returns the slot advanced
    // past what it wrote.
    Slot slot;
    slot.entry = 87;
    for (const TCpmDirEntry& entry : imported) {
        // Sets block to one past the highest block any imported entry uses, so the new files go
        // after the imported data.
        for (const uint16_t block : blocks_of(entry)) {
            slot.block = std::max<uint16_t>(slot.block, static_cast<uint16_t>(block + 1));
        }
    }

    // The computer changes two files, erases one, and writes new files after the imported ones.
    const std::vector<int32_t> hello = entries_named(*drive, "HELLO   ", "TXT");
    ASSERT_EQ(hello.size(), 1u);
    // Flips bit 0x20 in the first byte of HELLO.TXT's data; block b starts at image byte b ×
    // kBlockBytes.
    drive->IMG_FILE->Memory()[entry_at(*drive, hello[0]).BLOCK(0) * kBlockBytes] ^= 0x20;
    const std::vector<int32_t> big = entries_named(*drive, "BIG1    ", "BIN");
    ASSERT_EQ(big.size(), 33u);
    // Flips every bit of byte 77 in the fourth block of BIG1.BIN's 21st entry, in directory order.
    drive->IMG_FILE->Memory()[entry_at(*drive, big[20]).BLOCK(3) * kBlockBytes + 77] ^= 0xFF;
    for (const int32_t n : entries_named(*drive, "R129    ", "BIN")) {
        // The directory starts at image byte 0, so 32 × n is entry n's user byte, and kFree there
        // frees each R129.BIN entry. The expected listing still holds R129.BIN.
        drive->IMG_FILE->Memory()[32 * n] = TCpmDirEntry::kFree;
    }
    slot = cpm_write(*drive, slot, 0, "NEWFILE ", "TXT", noise(5000, 101));
    slot = cpm_write(*drive, slot, 0, "NEWBIG  ", "DAT", noise(70000, 102));
    // An empty file with a blank type; it is expected back as NOTYPE with the hash of no bytes.
    slot = cpm_write(*drive, slot, 0, "NOTYPE  ", "   ", "");
    // User area 3: the expected listing has no USER3.TXT.
    slot = cpm_write(*drive, slot, 3, "USER3   ", "TXT", noise(1000, 103));

    drive->EXPORT_FILES_FROM_IMAGE();
    // Names the export made from CP/M names stand beside names the import read, such as MIXED.CAS
    // beside Mixed.Case and VERYLONG.C beside verylongname.c. The changed HELLO.TXT stands where
    // hello.txt stood.
    const std::map<std::string, std::string> expected = {
        {".profile", "c958b2030c8e367b9c0d6982eadace23ecf7b675f7bd220bc96bf2df87fa778d"},
        {"ARCHIVE.TAR", "5499f0897ac754e3fc6ce12c46c482b07eed6c110eeabb1ca1167dfab05b8957"},
        {"ARCHIVE.tar.gz", "172beeb16afe131d085c3e921f9641f6f140789bc674be20849ed8a2a7f17b40"},
        {"B4095.BIN", "b2fb84290d906dcffe1eed86520539f4090a6088b7e59bee286f9420a242b9a0"},
        {"B4096.BIN", "49b1784254baa6999144e780856f2b57d31e6dda71ef5dc4a55bfbd91dbc08eb"},
        {"B4097.BIN", "bb9434ed0971aa88d12b089aa50fcdb31a787259a73d4193a0976f925c1694bf"},
        {"BIG1.BIN", "a93d1bcc042a8d97cd19c6d659cd2f652a03a0f3364ce866cc561bbb1cd92e46"},
        {"BIG2.DAT", "464830a8d8153062b0a5fd5c9ac64431b2717a2a4132a26ec5f99d97c429afdd"},
        {"E32768.BIN", "a2e52a2a5b6fdb965755c5b3a3d72f534d9fedd9c9ecd994430ef0aec234ce23"},
        {"E32769.BIN", "c57b5f30ea98ead0cc7cc564b4b101cf8a5321941ec95084fe987095332f6743"},
        {"EMPTY.DAT", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"F40000.BIN", "975d254a1b524657c9324afdd85ea6cf317d8d3fd137716c36c4f7a4b21c6267"},
        {"HELLO.TXT", "0fb70e0e1d37132efea6bc22c90d8be59b3979baa131aa17b10e83b550276a34"},
        {"LONGTYPE.TEX", "9a9fcad8a361d1c41f572764aa18b24ab6124747ad15a82e46c412793b2221df"},
        {"LONGTYPE.TEXT", "2a24e82a27f960ae424e1f43a6ecf7163ab55b5e3d6f83ab77eefc99fee60634"},
        {"MIXED.CAS", "56302d8c02cb6d217e0a065548b63efee75e800182d4210530d6ec7eb9c6785e"},
        {"MY FILE.TXT", "3af939fd7f8fc5b9d0619e1b997660ade3990af6b26bf3921c12b767dae6d10d"},
        {"Mixed.Case", "84fdeee8d7f84c7214a2b4d4de4fb614796c95c8e63be24db75eda7921f90fd0"},
        {"NAME", "8343e0944887d31007bd93e91ec8035a02ddb72729310e813b30a011b34070f6"},
        {"NEWBIG.DAT", "93ff3730f0e4b0072cfc2eb23c0ff326409882e987d7bdeda7b75938ecfdc072"},
        {"NEWFILE.TXT", "eb5d95bf8dcd9d4a92a2f585afb150413d56a3ff0e587cee73d068cfe8e710fa"},
        {"NOTYPE", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"ONE.BIN", "1181c991cccdf569acd1072d5677da3548caab89143e23ad9519019dba0896bb"},
        {"R127.BIN", "cfc6bec514cf3e17ab541cd3b3cd93c92548dbc08c61e11f09402eb48e463d49"},
        {"R128.BIN", "2cc3e9884eddc58106ef73239922979696e49199c658db5ffc4ba49dff7ff60a"},
        {"R129.BIN", "b1e5c926bd86ee9a37968df2d13fece7c5f74ed3d136796b38482751ae5fcd44"},
        {"README", "bce194127c7d48e9653d070cc42f7b0730f58801593f79fe33e2f27466def99a"},
        {"VERYLONG.C", "8e00febf3a91842bef1b0c813fec1a588bbaadd10b711f46a77a638dd9256d78"},
        {"X16383.BIN", "c2c016f97b6f17afd93d6540c3eca7b605b4fbd460d2e75ea67bc271f2c3a6d7"},
        {"X16384.BIN", "c382bf396e5f7ebf89404f7d9ff809b0076e3b6dc984bfb61e3d577b6ee7cd3f"},
        {"X16385.BIN", "77a83b8dff4cae01c80b4b9b64dcf4dc25d09cfb9598b75b2f0580f6aef5162d"},
        {"X262272.BIN", "cee307369dbf6517247f3af4636b51bf8338cd64a2354e8194a43d620425e522"},
        {"lower.bin", "7551114ce2762b5f935a71a80219e6002e61389db7b0a62c3fe43d1dc9f082ce"},
        {"makefile", "acf1d611dd477e016992033823ba3dd4eab6acb2d97c9a948b27010ed68ca8cd"},
        {"name.", "078aab2d1d1597fee2a12502797054b1a4b3ae53381bd475eea08a7dbdb1b152"},
        {"subdir", "<dir>"},
        {"verylongname.c", "b1a57c8a6542cefcf94e224b9ad0563f7b901112849218d128252587d1dbba78"},
    };
    const std::map<std::string, std::string> exported = host_hashes();
    // On a mismatch, listing prints the folder as exported.
    EXPECT_EQ(exported, expected) << listing(exported);

    // A second export finds every file equal and changes nothing.
    drive->EXPORT_FILES_FROM_IMAGE();
    // Compares with the first export's result rather than expected, so only a change between the
    // two exports fails.
    EXPECT_EQ(host_hashes(), exported);
}

} // namespace
