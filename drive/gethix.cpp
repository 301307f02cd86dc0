#include "drive/gethix.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "platform/board.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "terminal/modul_conout.h"

std::unique_ptr<Tgethix> GETHIX_DRIVE;

namespace {

constexpr uint8_t kFiller = 0x1A; // pads a host file to whole records
constexpr int64_t kRecordBytes = 128;

// Characters that no host file name may hold.
bool REFUSED_CHAR(unsigned char c) {
    return c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr;
}

// The low 7 bits of each character, as CP/M compares names.
std::string MASK_7_BITS(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c & 0x7F);
    }
    return text;
}

// A byte of 0x80 or above: part of a character beyond ASCII (UTF-8 or a code page).
bool HAS_NON_ASCII(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The name and type of a file that has no export name, for a report: trimmed, joined by ".",
// control characters shown as \xNN.
std::string SHOWN_NAME(const T_DIR_Set& set) {
    const std::string type = TRIM_TEXT(set.EXT);
    const std::string raw = type.empty() ? TRIM_TEXT(set.NAME) : TRIM_TEXT(set.NAME) + "." + type;
    std::string shown;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            constexpr char kHex[] = "0123456789ABCDEF";
            shown += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    return shown.empty() ? "(no name)" : shown;
}

// Why the entries of a file cannot be read back, for a report.
std::string FEHLER_TEXT(T_DIR_Fehler fehler) {
    switch (fehler) {
    case T_DIR_Fehler::EXTENT_FEHLT:
        return "its directory entries do not fit together (an extent missing or doubled)";
    case T_DIR_Fehler::BLOCK_AUSSERHALB:
        return "its directory entries do not fit together (a block outside the drive)";
    case T_DIR_Fehler::BLOCK_DOPPELT:
        return "its directory entries do not fit together (a block that another entry holds too)";
    case T_DIR_Fehler::LUECKE:
        return "its directory entries do not fit together (an empty block number before a filled one)";
    case T_DIR_Fehler::RECORDS_ZU_GROSS:
        return "its directory entries do not fit together (more records than its blocks hold)";
    case T_DIR_Fehler::KEINER:
        break;
    }
    return {};
}

// Puts one record of host files in the place of another while it lives, and back when it goes
// (also when an exception passes).
class RecordSwap {
  public:
    RecordSwap(std::set<std::string>& in_place, std::set<std::string>& other, bool swapped)
        : in_place_(in_place), other_(other), swapped_(swapped) {
        if (swapped_) {
            in_place_.swap(other_);
        }
    }
    ~RecordSwap() {
        if (swapped_) {
            in_place_.swap(other_);
        }
    }
    RecordSwap(const RecordSwap&) = delete;
    RecordSwap& operator=(const RecordSwap&) = delete;

  private:
    std::set<std::string>& in_place_;
    std::set<std::string>& other_;
    bool swapped_;
};

} // namespace

std::string TRIM_TEXT(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) < 33) {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(text[last - 1]) < 33) {
        --last;
    }
    return text.substr(first, last - first);
}

std::string UPPER_TEXT(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Directory entry

uint16_t TCpmDirEntry::BLOCK(uint32_t k) const {
    assert(k < kWords);
    return static_cast<uint16_t>(AL[2 * k] | (AL[2 * k + 1] << 8));
}

void TCpmDirEntry::SET_BLOCK(uint32_t k, uint16_t block) {
    assert(k < kWords);
    AL[2 * k] = static_cast<uint8_t>(block & 0xFF);
    AL[2 * k + 1] = static_cast<uint8_t>(block >> 8);
}

std::string TCpmDirEntry::NAME_TEXT() const {
    std::string text(8, ' ');
    for (size_t i = 0; i < 8; ++i) {
        text[i] = static_cast<char>(NAME[i] & 0x7F);
    }
    return text;
}

std::string TCpmDirEntry::TYPE_TEXT() const {
    std::string text(3, ' ');
    for (size_t i = 0; i < 3; ++i) {
        text[i] = static_cast<char>(TYPE[i] & 0x7F);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Drive object, disk parameters, image and block map

Tgethix::Tgethix(const std::string& Dir) : WIN_DIR(Dir) {}

Tgethix::~Tgethix() {
    IMG_FILE.reset();
}

// The parameters of the 8 MB drive; the CP/M computer's own parameters for this drive hold
// the same values.
void Tgethix::LOAD_DPB_FORMATE_8MB() {
    SPT = 128;
    BSH = 5;
    BLM = 31;
    EXM = 1;
    DSM = 0x7FF;
    DRM = 0x1FF;
    AL0 = 0xF0;
    AL1 = 0;
    CKS = 0;
    OFF = 0;
    CALCULATE_BLOCKGROESSE();
}

void Tgethix::CALCULATE_BLOCKGROESSE() {
    switch (BSH) {
    case 3:
        BLOCKGROESSE = 1024;
        break;
    case 4:
        BLOCKGROESSE = 2048;
        break;
    case 5:
        BLOCKGROESSE = 4096;
        break;
    case 6:
        BLOCKGROESSE = 8192;
        break;
    case 7:
        BLOCKGROESSE = 16384;
        break;
    default:
        break; // any other shift leaves the block size as it was
    }
}

void Tgethix::CREATE_IMG_FILE() {
    assert(IMG_FILE != nullptr);
    assert(BLOCKGROESSE > 0 && DSM >= 0 && DSM < static_cast<int32_t>(kMaxBlocks));
    const int64_t size = IMAGE_SIZE();
    IMG_FILE->SetSize(size);
    IMG_FILE->SetPosition(0);
    const std::vector<uint8_t> e5(static_cast<size_t>(kTransferBytes), TCpmDirEntry::kFree);
    for (int64_t done = 0; done < size;) {
        const int64_t count = std::min(kTransferBytes, size - done);
        IMG_FILE->Write(e5.data(), count);
        done += count;
    }
    BLOCK_COUNT = DSM + 1;
}

void Tgethix::FREE_BLOCKLIST() {
    BLOCKLIST.fill(kMarkNone);
    const int32_t count = std::min<int32_t>(BLOCK_COUNT, kMaxBlocks);
    for (int32_t b = 0; b < count; ++b) {
        BLOCKLIST[static_cast<size_t>(b)] = kMarkFree;
    }
    for (int32_t b = 0; b < DIR_BLOCKS() && b < count; ++b) {
        BLOCKLIST[static_cast<size_t>(b)] = kMarkDirectory;
    }
}

int32_t Tgethix::FIND_NEXT_FREE_BLOCK() {
    const int32_t count = std::min<int32_t>(BLOCK_COUNT, kMaxBlocks);
    for (int32_t b = 0; b < count; ++b) {
        if (BLOCKLIST[static_cast<size_t>(b)] == kMarkFree) {
            BLOCKLIST[static_cast<size_t>(b)] = kMarkFile;
            return b;
        }
    }
    return kNoFreeBlock;
}

void Tgethix::FILL_E5(int64_t position, int64_t count) {
    const std::vector<uint8_t> e5(static_cast<size_t>(std::min(count, kTransferBytes)), TCpmDirEntry::kFree);
    IMG_FILE->SetPosition(position);
    for (int64_t done = 0; done < count;) {
        const int64_t part = std::min<int64_t>(static_cast<int64_t>(e5.size()), count - done);
        IMG_FILE->Write(e5.data(), part);
        done += part;
    }
}

void Tgethix::LEFT_OUT(const std::string& name, const std::string& reason) {
    LEFT_OUT_LIST.push_back(T_LEFT_OUT{name, reason});
    const std::string line = "Datei nicht importiert (" + reason + "): " + name;
    if (LEFT_OUT_LOGGED < kLeftOutLines) {
        GRAPHICS_WRITELN(line);
        ++LEFT_OUT_LOGGED;
    } else {
        platform::log_line_to_stderr(line); // the window keeps its room; stderr names every file
        ++LEFT_OUT_UNLOGGED;
    }
}

void Tgethix::LOG_LEFT_OUT_REST() {
    if (LEFT_OUT_UNLOGGED > 0) {
        GRAPHICS_WRITELN("Weitere Dateien nicht importiert: " + std::to_string(LEFT_OUT_UNLOGGED));
    }
}

void Tgethix::LOG_WIN_DIR_STATE() {
    switch (WIN_DIR_STATE) {
    case TWinDirState::FEHLT:
        GRAPHICS_WRITELN("Ordner " + WIN_DIR + " fehlt und laesst sich nicht anlegen - Laufwerk bleibt leer");
        break;
    case TWinDirState::KEIN_ORDNER:
        GRAPHICS_WRITELN(WIN_DIR + " ist kein Ordner - Laufwerk bleibt leer");
        break;
    case TWinDirState::NICHT_LESBAR:
        GRAPHICS_WRITELN("Ordner " + WIN_DIR + " nicht lesbar - Laufwerk bleibt leer");
        break;
    case TWinDirState::LINK_HINAUS:
        GRAPHICS_WRITELN(WIN_DIR +
                         " ist ein Link aus Laufwerk C: hinaus - wird nicht verfolgt, Laufwerk bleibt leer");
        break;
    case TWinDirState::GELESEN:
        break;
    }
}

std::string Tgethix::KEPT_REASON(const std::string& existing) const {
    const std::string quoted = "\"" + existing + "\"";
    if (DirectoryExists(WIN_DIR + "\\" + existing)) {
        return quoted + " in the host folder is a folder, so it is kept";
    }
    if (EXPORT_IN_OTHER_FOLDER) {
        return "the host folder " + WIN_DIR + " is not the folder read at start, so its file " + quoted +
               " is kept";
    }
    const auto left_out = std::find_if(LEFT_OUT_LIST.begin(), LEFT_OUT_LIST.end(),
                                       [&existing](const T_LEFT_OUT& file) { return file.NAME == existing; });
    if (left_out != LEFT_OUT_LIST.end()) {
        return "the host file " + quoted + " was left out at start (" + left_out->GRUND + "), so it is kept";
    }
    if (WIN_DIR_STATE != TWinDirState::GELESEN) {
        return "the host folder could not be listed at start, so its file " + quoted + " is kept";
    }
    return "the host file " + quoted + " was not there at start, so it is kept";
}

void Tgethix::GIVE_BACK_BLOCKS(const std::vector<T_BlockEntry>& blocks) {
    for (const T_BlockEntry& entry : blocks) {
        assert(entry.BLOCK < kMaxBlocks && BLOCKLIST[entry.BLOCK] == kMarkFile);
        BLOCKLIST[entry.BLOCK] = kMarkFree;
        FILL_E5(DIR_START() + int64_t{entry.BLOCK} * BLOCKGROESSE, BLOCKGROESSE);
    }
}

// ---------------------------------------------------------------------------------------------
// Import of the host folder

void Tgethix::IMPORT_FILES_TO_IMAGE() {
    WIN_DIR_LIST.clear();
    WIN_DIR_HOST_NAMES.clear();
    DIR_ENTRY_LIST.clear();
    LEFT_OUT_LIST.clear();
    KNOWN_HOST_FILES.clear();
    WIN_DIR_FOLDER = platform::FolderHandle();
    OTHER_FOLDER = platform::FolderHandle();
    OTHER_FOLDER_FILES.clear();
    LEFT_OUT_LOGGED = 0;
    LEFT_OUT_UNLOGGED = 0;
    IMG_FILE = std::make_unique<TMemoryStream>();
    CREATE_IMG_FILE();
    while (!DirectoryExists("C:\\")) {
        ThreadSleep(500);
    }
    if (!DirectoryExists(WIN_DIR)) {
        CreateDir(WIN_DIR);
    }
    WIN_DIR_TO_WIN_DIR_LIST();
    LOG_WIN_DIR_STATE();
    if (!WIN_DIR_LIST.empty()) {
        COPY_WIN_FILES_TO_IMAGE();
    }
    LOG_LEFT_OUT_REST();
}

// Lists the host folder's files, upper-cased, in the order of the directory search, and beside
// them their names as listed. Names beginning with "." and subdirectories are not files of the
// drive. A name with a character beyond ASCII is left out: its bytes would become attribute
// bits of the CP/M name, under which the export could never write the file back. A file larger
// than the whole data area could never fit and is left out before it is loaded. A path that is
// no folder, a link that leads out of drive C:, or a folder that cannot be listed, gives no
// names; WIN_DIR_STATE says which. The folder listed is held in WIN_DIR_FOLDER.
void Tgethix::WIN_DIR_TO_WIN_DIR_LIST() {
    WIN_DIR_LIST.clear();
    WIN_DIR_HOST_NAMES.clear();
    const int64_t data_area_bytes = int64_t{DSM + 1 - DIR_BLOCKS()} * BLOCKGROESSE;
    // Taken before the listing: should another folder be put in place in between, the folder
    // held is not the one listed, and the exports keep that folder's files rather than replace
    // files that the drive never read.
    WIN_DIR_FOLDER = platform::FolderHandle(WIN_DIR);
    TSearchRec rec;
    int32_t found = FindFirst(WIN_DIR + "\\" + "*.*", faAnyFile, rec);
    if (found == kErrorPathNotFound) {
        if (platform::leads_out_of_drive(WIN_DIR)) {
            WIN_DIR_STATE = TWinDirState::LINK_HINAUS;
        } else {
            WIN_DIR_STATE =
                platform::existing_name(WIN_DIR) ? TWinDirState::KEIN_ORDNER : TWinDirState::FEHLT;
        }
    } else if (found != 0) {
        WIN_DIR_STATE = TWinDirState::NICHT_LESBAR;
    } else {
        WIN_DIR_STATE = TWinDirState::GELESEN;
    }
    if (WIN_DIR_STATE != TWinDirState::GELESEN) {
        WIN_DIR_FOLDER = platform::FolderHandle();
    }
    while (found == 0) {
        const std::string name = UPPER_TEXT(rec.Name);
        const bool is_file = (rec.Attr & faDirectory) == 0;
        if (is_file && name.starts_with('.')) {
            // Not a file of the drive, and not named in the log.
            LEFT_OUT_LIST.push_back(T_LEFT_OUT{rec.Name, "Name beginnt mit Punkt"});
        } else if (is_file && HAS_NON_ASCII(name)) {
            LEFT_OUT(rec.Name, "Name nicht ASCII");
        } else if (is_file && rec.Size > data_area_bytes) {
            LEFT_OUT(rec.Name, "zu gross");
        } else if (is_file) {
            WIN_DIR_LIST.push_back(name);
            WIN_DIR_HOST_NAMES.push_back(rec.Name);
        }
        found = FindNext(rec);
    }
    FindClose(rec);
}

void Tgethix::FORMAT_CPM_FILE_NAME(std::string& NAME, std::string& EXT, const std::string& FileName) {
    const std::string s = TRIM_TEXT(FileName);
    NAME = s;
    EXT = "   ";
    const size_t dot = s.find('.');
    if (dot != std::string::npos) {
        NAME = s.substr(0, dot);
        EXT = s.substr(dot + 1);
    }
    if (NAME.size() < 8) {
        NAME.append(8 - NAME.size(), ' ');
    }
    if (EXT.size() < 3) {
        EXT.append(3 - EXT.size(), ' ');
    }
}

// Copies the listed files into the image, one at a time through the work stream, each loaded
// from its name as listed (blanks at either end included) and named on the drive after its
// trimmed name. A file that cannot be read, or that does not fit, is left out whole and named
// in the start-up log. So is a file whose 8.3 name an earlier file already took (CP/M would
// read the two as one file), and a file whose 8.3 name is another host file's name (the export
// would write it over that file): so VERYLONG.C, once exported, is imported again in place of
// verylongname.c. A file whose 8.3 name the export would refuse (a type that begins with a
// blank) is left out as well: the computer's changes to it could never reach the card.
void Tgethix::COPY_WIN_FILES_TO_IMAGE() {
    WORK_STREAM = std::make_unique<TMemoryStream>();
    FREE_BLOCKLIST();
    std::set<std::string> names_taken; // the 11 name and type characters of every written file
    for (size_t n = 0; n < WIN_DIR_LIST.size(); ++n) {
        const std::string& listed = WIN_DIR_HOST_NAMES[n];
        const std::string name = TRIM_TEXT(WIN_DIR_LIST[n]);
        std::string cpm_name;
        std::string cpm_ext;
        FORMAT_CPM_FILE_NAME(cpm_name, cpm_ext, name);
        // The name as CP/M reads it back from the entry, and the host file the export writes.
        T_DIR_Set as_read;
        as_read.NAME = MASK_7_BITS(cpm_name.substr(0, 8));
        as_read.EXT = MASK_7_BITS(cpm_ext.substr(0, 3));
        const std::string key = as_read.NAME + as_read.EXT;
        const std::string own_name = EXPORT_NAME(as_read);
        if (own_name.empty()) {
            LEFT_OUT(listed, "Name ungueltig");
            continue;
        }
        const bool other_host_file =
            UPPER_TEXT(own_name) != UPPER_TEXT(listed) &&
            (FileExists(WIN_DIR + "\\" + own_name) || DirectoryExists(WIN_DIR + "\\" + own_name));
        if (names_taken.contains(key) || other_host_file) {
            LEFT_OUT(listed, "Name doppelt");
            continue;
        }
        try {
            WORK_STREAM->LoadFromFile(WIN_DIR + "\\" + listed);
        } catch (const platform::Error&) {
            LEFT_OUT(listed, "nicht lesbar");
            continue;
        }
        switch (WRITE_FILE(name)) {
        case TWriteResult::GESCHRIEBEN:
            names_taken.insert(key);
            KNOWN_HOST_FILES.insert(listed);
            break;
        case TWriteResult::VERZEICHNIS_VOLL:
            LEFT_OUT(listed, "Verzeichnis voll");
            break;
        case TWriteResult::LAUFWERK_VOLL:
            LEFT_OUT(listed, "Laufwerk voll");
            break;
        }
    }
    WORK_STREAM.reset();
}

Tgethix::TWriteResult Tgethix::WRITE_FILE(const std::string& FileName) {
    assert(WORK_STREAM != nullptr && IMG_FILE != nullptr);
    TMemoryStream& work = *WORK_STREAM;

    // Whole records: only the copy in memory is padded.
    if (work.Size() % kRecordBytes != 0) {
        work.SetCapacity((work.Size() / kRecordBytes + 1) * kRecordBytes); // grows in place
        work.SetPosition(work.Size());
        while (work.Size() % kRecordBytes != 0) {
            work.Write(&kFiller, 1);
        }
    }
    int64_t records = work.Size() / kRecordBytes;
    const int64_t records_per_block = BLOCKGROESSE / kRecordBytes;
    std::string NAME;
    std::string EXT;
    FORMAT_CPM_FILE_NAME(NAME, EXT, FileName);
    const int64_t data_start = DIR_START();
    work.SetPosition(0);

    // Blocks, from the lowest free one upwards.
    std::deque<T_BlockEntry> block_queue;
    std::vector<T_BlockEntry> blocks_taken;
    std::vector<uint8_t> transfer(static_cast<size_t>(kTransferBytes));
    while (records > 0) {
        int64_t block_records = records;
        if (records > records_per_block) {
            block_records = records_per_block;
        }
        records -= block_records;
        const int64_t bytes = block_records * kRecordBytes;
        work.Read(transfer.data(), bytes);
        const int32_t block = FIND_NEXT_FREE_BLOCK();
        if (block == kNoFreeBlock) {
            GIVE_BACK_BLOCKS(blocks_taken);
            return TWriteResult::LAUFWERK_VOLL;
        }
        IMG_FILE->SetPosition(data_start + int64_t{block} * BLOCKGROESSE);
        IMG_FILE->Write(transfer.data(), bytes);
        const T_BlockEntry entry{static_cast<uint16_t>(block), static_cast<uint16_t>(block_records)};
        block_queue.push_back(entry);
        blocks_taken.push_back(entry);
    }

    // Directory entries, in the first free ones; the extent counters run on from entry to entry.
    uint8_t ex = 0;
    uint8_t module = 0;
    int32_t record_count = 0;
    bool last_entry = false;
    std::vector<int64_t> entries_written;
    for (int32_t n = 0; n <= DRM && !last_entry; ++n) {
        const int64_t position = DIR_START() + int64_t{32} * n;
        TCpmDirEntry entry;
        IMG_FILE->SetPosition(position);
        IMG_FILE->Read(&entry, sizeof entry);
        if (!entry.is_free()) {
            continue;
        }
        entry.USER = 0;
        std::memcpy(entry.NAME, NAME.data(), 8);
        std::memcpy(entry.TYPE, EXT.data(), 3);
        for (uint32_t k = 0; k < TCpmDirEntry::kWords; ++k) {
            if (!block_queue.empty()) {
                entry.SET_BLOCK(k, block_queue.front().BLOCK);
                record_count += block_queue.front().RECORDS;
                block_queue.pop_front();
            } else {
                entry.SET_BLOCK(k, 0);
            }
        }
        last_entry = block_queue.empty();
        while (record_count > 128) {
            record_count -= 128;
            ++ex;
            if (ex == 32) {
                ++module;
                ex = 0;
            }
        }
        entry.SET_EXTENT(ex, module, static_cast<uint8_t>(record_count & 0xFF));
        IMG_FILE->SetPosition(position);
        IMG_FILE->Write(&entry, sizeof entry);
        entries_written.push_back(position);
    }
    if (!last_entry) {
        for (const int64_t position : entries_written) {
            FILL_E5(position, sizeof(TCpmDirEntry));
        }
        GIVE_BACK_BLOCKS(blocks_taken);
        return TWriteResult::VERZEICHNIS_VOLL;
    }
    return TWriteResult::GESCHRIEBEN;
}

// ---------------------------------------------------------------------------------------------
// Export of new and changed files

int32_t Tgethix::EXPORT_FILES_FROM_IMAGE() {
    CPM_DIR_LIST.clear();
    DIR_ENTRY_LIST.clear();
    NICHT_GESPEICHERT_LIST.clear();
    WARNUNG_LIST.clear();
    DIR_ENTRYS_TO_DIR_ENTRY_LIST();
    DIR_ENTRY_LIST_TO_CPM_DIR_LIST();
    CPM_DIR_LIST_TO_CPM_FILE();
    return static_cast<int32_t>(NICHT_GESPEICHERT_LIST.size());
}

void Tgethix::NICHT_GESPEICHERT(const std::string& name, const std::string& reason) {
    NICHT_GESPEICHERT_LIST.push_back(T_NICHT_GESPEICHERT{name, reason});
}

T_DIR_Set Tgethix::GRUNDEINTRAG(const TCpmDirEntry& entry) {
    T_DIR_Set set;
    set.USER = entry.USER;
    set.NAME = entry.NAME_TEXT();
    set.EXT = entry.TYPE_TEXT();
    for (size_t k = 1; k <= 11; ++k) {
        const uint8_t byte = k <= 8 ? entry.NAME[k - 1] : entry.TYPE[k - 9];
        set.ATTRIBUTE[k - 1] = (byte & 0x80) != 0;
    }
    return set;
}

// Reads the directory into DIR_ENTRY_LIST: one file per user number, name and type, wherever
// its entries stand, in the order in which each file first appears. A file's entries are taken
// in the order of their extent numbers, and each file is checked that its entries fit together.
void Tgethix::DIR_ENTRYS_TO_DIR_ENTRY_LIST() {
    DIR_ENTRY_LIST.clear();
    IMG_FILE->SetPosition(DIR_START());
    std::vector<TCpmDirEntry> directory(static_cast<size_t>(DRM + 1));
    for (TCpmDirEntry& entry : directory) {
        if (IMG_FILE->Read(&entry, sizeof entry) != sizeof entry) {
            entry = TCpmDirEntry{};
        }
    }

    // How often the directory lists each block of the drive.
    std::vector<uint16_t> block_uses(static_cast<size_t>(DSM + 1), 0);
    for (const TCpmDirEntry& entry : directory) {
        if (entry.is_free()) {
            continue;
        }
        for (uint32_t k = 0; k < TCpmDirEntry::kWords; ++k) {
            const uint16_t block = entry.BLOCK(k);
            if (block != 0 && block <= DSM) {
                ++block_uses[block];
            }
        }
    }

    std::map<std::string, size_t> group_of; // user, name and type -> index
    std::vector<std::vector<TCpmDirEntry>> members;
    for (const TCpmDirEntry& entry : directory) {
        if (entry.is_free()) {
            continue;
        }
        const std::string key =
            std::string(1, static_cast<char>(entry.USER)) + entry.NAME_TEXT() + entry.TYPE_TEXT();
        auto found = group_of.find(key);
        if (found == group_of.end()) {
            found = group_of.emplace(key, DIR_ENTRY_LIST.size()).first;
            DIR_ENTRY_LIST.push_back(GRUNDEINTRAG(entry));
            members.emplace_back();
        }
        members[found->second].push_back(entry);
    }

    for (size_t g = 0; g < DIR_ENTRY_LIST.size(); ++g) {
        std::vector<TCpmDirEntry>& entries = members[g];
        std::stable_sort(entries.begin(), entries.end(), [](const TCpmDirEntry& a, const TCpmDirEntry& b) {
            return a.EXTENT() < b.EXTENT();
        });
        T_DIR_Set& set = DIR_ENTRY_LIST[g];
        set.RECORDS = static_cast<uint16_t>(entries.back().FILE_RECORDS());
        size_t block_count = 0;
        for (const TCpmDirEntry& entry : entries) {
            for (uint32_t k = 0; k < TCpmDirEntry::kWords; ++k) {
                block_count += entry.BLOCK(k) != 0 ? 1 : 0;
            }
        }
        set.BLOCKS.reserve(block_count); // the list stays until the next export: no room to spare
        for (const TCpmDirEntry& entry : entries) {
            for (uint32_t k = 0; k < TCpmDirEntry::kWords; ++k) {
                if (entry.BLOCK(k) != 0) {
                    set.BLOCKS.push_back(T_BlockEntry{entry.BLOCK(k), 0});
                }
            }
        }
        set.FEHLER = CHECK_ENTRIES(entries, block_uses);
    }
}

// The entries of one file, in extent order, fit together when entry j holds logical extents
// 2j and 2j + 1 (one entry covers eight blocks), every entry but the last is full, the
// allocation words are filled from the first, every block is a data block that no other entry
// lists, and the blocks can hold the records.
T_DIR_Fehler Tgethix::CHECK_ENTRIES(const std::vector<TCpmDirEntry>& entries,
                                    const std::vector<uint16_t>& block_uses) const {
    const uint32_t records_per_block = static_cast<uint32_t>(BLOCKGROESSE / kRecordBytes);
    const uint32_t records_per_entry = TCpmDirEntry::kWords * records_per_block;
    const uint32_t extents_per_entry = records_per_entry / 128;
    for (size_t j = 0; j < entries.size(); ++j) {
        const TCpmDirEntry& entry = entries[j];
        const bool last = j + 1 == entries.size();
        if (entry.RC() > 128) {
            return T_DIR_Fehler::RECORDS_ZU_GROSS;
        }
        if (entry.EXTENT() / extents_per_entry != j) {
            return T_DIR_Fehler::EXTENT_FEHLT;
        }
        if (!last && (entry.EXTENT() + 1 != (j + 1) * extents_per_entry || entry.RC() != 128)) {
            return T_DIR_Fehler::EXTENT_FEHLT;
        }
        uint32_t filled = 0;
        for (uint32_t k = 0; k < TCpmDirEntry::kWords; ++k) {
            const uint16_t block = entry.BLOCK(k);
            if (block == 0) {
                continue;
            }
            if (filled != k) {
                return T_DIR_Fehler::LUECKE;
            }
            ++filled;
            if (block < DIR_BLOCKS() || block > DSM) {
                return T_DIR_Fehler::BLOCK_AUSSERHALB;
            }
            if (block_uses[block] > 1) {
                return T_DIR_Fehler::BLOCK_DOPPELT;
            }
        }
        const uint32_t records_here =
            last ? entry.FILE_RECORDS() - static_cast<uint32_t>(j) * records_per_entry : records_per_entry;
        if (filled * records_per_block < records_here) {
            return T_DIR_Fehler::RECORDS_ZU_GROSS;
        }
    }
    return T_DIR_Fehler::KEINER;
}

std::string Tgethix::EXPORT_NAME(const T_DIR_Set& set) {
    const std::string name = TRIM_TEXT(set.NAME);
    const std::string type = TRIM_TEXT(set.EXT);
    const std::string L = type.empty() ? name : name + "." + type;
    if (L.empty() || L == "." || L == "..") {
        return {};
    }
    if (std::any_of(L.begin(), L.end(), [](char c) { return REFUSED_CHAR(static_cast<unsigned char>(c)); })) {
        return {};
    }
    // The name must lead back to this file and to no other.
    std::string back_name;
    std::string back_ext;
    FORMAT_CPM_FILE_NAME(back_name, back_ext, L);
    if (back_name != set.NAME || back_ext != set.EXT) {
        return {};
    }
    return L;
}

// One export name per file of user area 0 whose entries fit together and that can be given a
// host file of its own. Two files whose names differ only in case would share one host file:
// neither is written. Every file of user area 0 that gets no export name is noted as not saved.
void Tgethix::DIR_ENTRY_LIST_TO_CPM_DIR_LIST() {
    CPM_DIR_LIST.clear();
    std::vector<std::string> names;
    for (const T_DIR_Set& set : DIR_ENTRY_LIST) {
        if (set.USER != 0) {
            continue;
        }
        if (set.FEHLER != T_DIR_Fehler::KEINER) {
            NICHT_GESPEICHERT(SHOWN_NAME(set), FEHLER_TEXT(set.FEHLER));
            continue;
        }
        std::string L = EXPORT_NAME(set);
        if (L.empty()) {
            NICHT_GESPEICHERT(SHOWN_NAME(set), "its name cannot be a host file name");
        } else {
            names.push_back(std::move(L));
        }
    }
    std::map<std::string, int32_t> names_per_host_file; // by the name upper-cased
    for (const std::string& L : names) {
        ++names_per_host_file[UPPER_TEXT(L)];
    }
    for (const std::string& L : names) {
        if (names_per_host_file[UPPER_TEXT(L)] == 1) {
            CPM_DIR_LIST.push_back(L);
        } else {
            NICHT_GESPEICHERT(L, "another file's name differs from it only in case");
        }
    }
}

// Writes every listed file whose host file is missing or differs. The saves go in batches: each
// file is written whole under a temporary name, and a batch's files are flushed to the card
// together before any of them takes its name, so a failed save leaves the old host file as it
// was. A host file that cannot be read or written is skipped and the export goes on with the
// next file. Only a host file that the import read or that an export of this run wrote is
// replaced: any other (left out at start, put into the folder since, or in a folder that could
// not be listed) was never held by the drive and is kept. So is every file of a folder at
// WIN_DIR that is not the one the import listed (the folder renamed away and another put in its
// place, or the card's link re-pointed), except the files that exports wrote into that very
// folder; a name that has no file there is written. Each file skipped, or whose save failed, is
// noted as not saved; a file that took its name but whose folder could not be flushed after is
// saved, and noted with that warning.
void Tgethix::CPM_DIR_LIST_TO_CPM_FILE() {
    if (CPM_DIR_LIST.empty()) {
        return;
    }
    // In another folder, KNOWN_HOST_FILES stands for that folder's own record while the export
    // runs, so that what it writes there is recorded there.
    EXPORT_IN_OTHER_FOLDER = IN_OTHER_FOLDER();
    const RecordSwap record(KNOWN_HOST_FILES, OTHER_FOLDER_FILES, EXPORT_IN_OTHER_FOLDER);
    TMemoryStream file_stream;
    TMemoryStream host_copy;
    // The saves of the batch that wait for their place: each file's name, its path, and the
    // entry it replaces.
    struct Waiting {
        const std::string& L;
        std::string path;
        std::optional<std::string> existing;
    };
    std::vector<Waiting> waiting;
    platform::SaveBatch batch; // dropped on an exception: the files that wait are removed
    const auto place_waiting = [&] {
        const std::vector<platform::SaveBatch::Outcome> outcomes = batch.place();
        assert(outcomes.size() == waiting.size()); // one for each save that waited, in order
        for (size_t i = 0; i < waiting.size(); ++i) {
            const Waiting& save = waiting[i];
            if (!outcomes[i].placed()) {
                NICHT_GESPEICHERT(save.L, outcomes[i].error); // the host file is left as it was
                continue;
            }
            if (!outcomes[i].warning.empty()) {
                WARNUNG_LIST.push_back(T_WARNUNG{save.L, outcomes[i].warning}); // saved all the same
            }
            // The host file now stands under the name its folder shows: L, or on a card that
            // keeps an entry's stored name when it is written over (vfat), the old name.
            if (save.existing) {
                KNOWN_HOST_FILES.erase(*save.existing);
            }
            KNOWN_HOST_FILES.insert(platform::existing_name(save.path).value_or(save.L));
        }
        waiting.clear();
    };
    // Saves file_stream to path as one more file of the batch. A save that finds no room on the
    // card while other files wait places those first, which frees the room of their old copies,
    // and is tried once more: the batch needs no more room than saving one file at a time.
    const auto save_into_batch = [&](const std::string& L, const std::string& path,
                                     const std::optional<std::string>& existing) {
        for (;;) {
            waiting.push_back(Waiting{L, path, existing}); // before the save, which then waits
            try {
                file_stream.SaveToFile(path);
                return;
            } catch (const platform::NoRoom&) {
                waiting.pop_back();
                if (batch.waiting() == 0) {
                    throw; // no room for this file on its own
                }
            } catch (...) {
                waiting.pop_back();
                throw;
            }
            place_waiting();
        }
    };
    for (const std::string& L : CPM_DIR_LIST) {
        const std::string path = WIN_DIR + "\\" + L;
        // The entry that a save to L would replace.
        const std::optional<std::string> existing = platform::existing_name(path);
        if (existing && !KNOWN_HOST_FILES.contains(*existing) && !KNOWN_UNDER_ANOTHER_CASE(*existing)) {
            NICHT_GESPEICHERT(L, KEPT_REASON(*existing));
            continue;
        }
        file_stream.Clear();
        host_copy.Clear();
        READ_FILE(L, file_stream);
        try {
            if (FileExists(path)) {
                host_copy.LoadFromFile(path);
                if (!DATEIEN_SIND_UNGLEICH(file_stream, host_copy)) {
                    continue;
                }
            }
            save_into_batch(L, path, existing);
        } catch (const platform::Error& error) {
            NICHT_GESPEICHERT(L, error.what()); // the host file is left as it was
        }
        if (batch.full()) {
            place_waiting();
        }
    }
    place_waiting();
}

bool Tgethix::KNOWN_UNDER_ANOTHER_CASE(const std::string& existing) {
    for (const std::string& known : KNOWN_HOST_FILES) {
        if (UPPER_TEXT(known) == UPPER_TEXT(existing) && platform::one_entry(WIN_DIR, known, existing)) {
            // Renamed to another case on a card that takes the two as one: the same file.
            const std::string renamed = known; // the record's element goes
            KNOWN_HOST_FILES.erase(renamed);
            KNOWN_HOST_FILES.insert(existing);
            return true;
        }
    }
    return false;
}

bool Tgethix::IN_OTHER_FOLDER() {
    if (!WIN_DIR_FOLDER.holds_folder() || platform::same_folder(WIN_DIR_FOLDER, WIN_DIR)) {
        return false;
    }
    if (!platform::same_folder(OTHER_FOLDER, WIN_DIR)) {
        // A folder not seen before begins a record of its own. With no folder there at all the
        // saves fail, and the record of the last other folder is kept for its return.
        platform::FolderHandle now(WIN_DIR);
        if (now.holds_folder()) {
            OTHER_FOLDER = std::move(now);
            OTHER_FOLDER_FILES.clear();
        }
    }
    return true;
}

void Tgethix::READ_FILE(const std::string& L, TMemoryStream& file_stream) {
    std::string NAME;
    std::string EXT;
    FORMAT_CPM_FILE_NAME(NAME, EXT, L);
    const int64_t data_start = DIR_START();
    const uint32_t records_per_block = static_cast<uint32_t>(BLOCKGROESSE / kRecordBytes);
    // Every byte of it that is appended was read from the image first.
    const auto transfer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kTransferBytes));
    for (const T_DIR_Set& set : DIR_ENTRY_LIST) {
        if (set.USER != 0 || set.NAME != NAME || set.EXT != EXT || set.FEHLER != T_DIR_Fehler::KEINER) {
            continue;
        }
        uint32_t remaining = set.RECORDS;
        file_stream.SetCapacity(file_stream.Size() + int64_t{remaining} * kRecordBytes); // assembled in place
        for (const T_BlockEntry& block : set.BLOCKS) {
            const uint32_t records = std::min(remaining, records_per_block);
            remaining -= records;
            const int64_t bytes = int64_t{records} * kRecordBytes;
            if (bytes == 0) {
                continue;
            }
            IMG_FILE->SetPosition(data_start + int64_t{block.BLOCK} * BLOCKGROESSE);
            const int64_t copied = IMG_FILE->Read(transfer.get(), bytes);
            file_stream.SetPosition(file_stream.Size());
            file_stream.Write(transfer.get(), copied);
        }
    }
}

bool Tgethix::DATEIEN_SIND_UNGLEICH(TMemoryStream& A, TMemoryStream& B) {
    if (A.Size() != B.Size()) {
        return true;
    }
    A.SetPosition(0);
    B.SetPosition(0);
    return A.Size() != 0 && std::memcmp(A.Memory(), B.Memory(), static_cast<size_t>(A.Size())) != 0;
}
