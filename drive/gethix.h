// The CP/M drive in memory: one 8 MB drive in CP/M 2.2 layout held in one memory stream, its
// disk parameters, the 32-byte directory entry with its extent arithmetic, the block map, the
// import of the host folder at start and the export of new and changed files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/stream.h"

// One directory entry as it lies in the image (CP/M 2.2 layout, 16-bit block numbers).
struct TCpmDirEntry {
    uint8_t USER = 0xE5;  // byte 0: user number, 0xE5 = free entry
    uint8_t NAME[8] = {}; // bytes 1..8; bit 7 of each is an attribute flag
    uint8_t TYPE[3] = {}; // bytes 9..11; bit 7 of each is an attribute flag
    uint8_t EX_BYTE = 0;  // byte 12: extent number mod 32
    uint8_t S1_BYTE = 0;  // byte 13: not used by CP/M 2.2
    uint8_t S2_BYTE = 0;  // byte 14: extent number div 32
    uint8_t RC_BYTE = 0;  // byte 15: records in the entry's last logical extent
    uint8_t AL[16] = {};  // bytes 16..31: eight block numbers, low byte first

    static constexpr uint8_t kFree = 0xE5;
    static constexpr uint32_t kWords = 8;

    bool is_free() const { return USER == kFree; }
    uint8_t EX() const { return EX_BYTE & 0x1F; }
    uint8_t S2() const { return S2_BYTE & 0x3F; }
    uint8_t RC() const { return RC_BYTE; }
    // The number of the logical extent that holds the entry's last record.
    uint32_t EXTENT() const { return uint32_t{S2()} * 32 + EX(); }
    // The file's length in records when this is its last entry.
    uint32_t FILE_RECORDS() const { return 128 * EXTENT() + RC(); }
    void SET_EXTENT(uint8_t ex, uint8_t s2, uint8_t rc) {
        EX_BYTE = ex;
        S1_BYTE = 0;
        S2_BYTE = s2;
        RC_BYTE = rc;
    }
    // Allocation word k, 0 to 7.
    uint16_t BLOCK(uint32_t k) const;
    void SET_BLOCK(uint32_t k, uint16_t block);
    // The name and type with bit 7 of each byte cleared (8 and 3 characters).
    std::string NAME_TEXT() const;
    std::string TYPE_TEXT() const;
};
static_assert(sizeof(TCpmDirEntry) == 32);

// One block of a file.
class T_BlockEntry {
  public:
    uint16_t BLOCK = 0;   // block number
    uint16_t RECORDS = 0; // records of the file in the block (1..32); 0 when read back
};

// Why the entries of a file read back from the directory do not fit together.
enum class T_DIR_Fehler : uint8_t {
    KEINER,           // they fit: the file can be read back
    EXTENT_FEHLT,     // an extent missing or doubled, or an entry before the last not full
    BLOCK_AUSSERHALB, // a block number outside the data blocks (below 4 or above DSM)
    BLOCK_DOPPELT,    // a block number that the directory lists more than once
    LUECKE,           // an empty allocation word before a filled one
    RECORDS_ZU_GROSS, // a record count above 128 or more records than the blocks can hold
};

// One file as read from the directory.
class T_DIR_Set {
  public:
    uint8_t USER = 0;
    std::string NAME;                 // 8 characters, bit 7 cleared, blanks kept
    std::string EXT;                  // 3 characters, bit 7 cleared, blanks kept
    std::array<bool, 11> ATTRIBUTE{}; // flag k (1..11) at [k - 1]: bit 7 of byte k
    uint16_t RECORDS = 0;             // length in records, from the file's last entry
    std::vector<T_BlockEntry> BLOCKS; // in file order
    T_DIR_Fehler FEHLER = T_DIR_Fehler::KEINER;
};

// A file of the drive that the last export did not write to the host folder, and why.
class T_NICHT_GESPEICHERT {
  public:
    std::string NAME;  // its export name, or its name and type as the directory holds them
    std::string GRUND; // why it was not written
};

// A file of the drive that the last export saved, and what went wrong after it took its name.
class T_WARNUNG {
  public:
    std::string NAME;  // its export name
    std::string GRUND; // "its folder could not be flushed to the card: REASON"
};

// A host file that the import left out, under its name as the host folder lists it, and why.
class T_LEFT_OUT {
  public:
    std::string NAME;  // exactly as listed: not trimmed, not upper-cased
    std::string GRUND; // the reason the start-up log gives
};

// What the import found at the host folder's path.
enum class TWinDirState : uint8_t {
    GELESEN,      // a folder, listed
    FEHLT,        // nothing there, and the folder could not be made
    KEIN_ORDNER,  // something that is not a folder (a file of that name)
    NICHT_LESBAR, // a folder that cannot be listed
    LINK_HINAUS,  // a link that leads out of drive C:, which is not followed
};

class Tgethix {
  public:
    static constexpr int32_t kNoFreeBlock = -1; // FIND_NEXT_FREE_BLOCK: no block left
    static constexpr uint32_t kMaxBlocks = 2048;
    static constexpr int64_t kTransferBytes = 16384; // the largest block size
    // Block map marks.
    static constexpr uint8_t kMarkNone = 'x';
    static constexpr uint8_t kMarkFree = 'f';
    static constexpr uint8_t kMarkDirectory = 'd';
    static constexpr uint8_t kMarkFile = 'b';
    // The start-up log names this many left-out host files, then gives the number of the rest,
    // so that the whole log stays inside the window.
    static constexpr int32_t kLeftOutLines = 20;

    explicit Tgethix(const std::string& Dir); // CREATE
    virtual ~Tgethix();                       // DESTROY: releases the drive image
    Tgethix(const Tgethix&) = delete;
    Tgethix& operator=(const Tgethix&) = delete;

    // Disk parameters and image.
    void LOAD_DPB_FORMATE_8MB();
    void CALCULATE_BLOCKGROESSE();
    void CREATE_IMG_FILE();
    void FREE_BLOCKLIST();
    // The lowest free block, now given to a file; kNoFreeBlock when none is left.
    int32_t FIND_NEXT_FREE_BLOCK();

    // Import of the host folder.
    void IMPORT_FILES_TO_IMAGE();
    void WIN_DIR_TO_WIN_DIR_LIST();
    static void FORMAT_CPM_FILE_NAME(std::string& NAME, std::string& EXT, const std::string& FileName);
    void COPY_WIN_FILES_TO_IMAGE();
    // Writes the file held in the work stream into the image under FileName. When it finds no
    // free block or no free directory entry, nothing of it stays in the image.
    enum class TWriteResult : uint8_t { GESCHRIEBEN, VERZEICHNIS_VOLL, LAUFWERK_VOLL };
    TWriteResult WRITE_FILE(const std::string& FileName);

    // Export of new and changed files. Returns how many files of user area 0 it did not write
    // (NICHT_GESPEICHERT_LIST names them); 0 when every file was saved or equal. WARNUNG_LIST
    // names the files saved whose folder could not be flushed after.
    int32_t EXPORT_FILES_FROM_IMAGE();
    void DIR_ENTRYS_TO_DIR_ENTRY_LIST();
    void DIR_ENTRY_LIST_TO_CPM_DIR_LIST();
    void CPM_DIR_LIST_TO_CPM_FILE();
    // Appends the data of the user-0 file with the export name L to file_stream.
    void READ_FILE(const std::string& L, TMemoryStream& file_stream);
    static bool DATEIEN_SIND_UNGLEICH(TMemoryStream& A, TMemoryStream& B);
    // The export name of a file: its trimmed name, "." and its trimmed type (the name alone
    // when the type is blank); empty when the file cannot be given a host file of its own.
    static std::string EXPORT_NAME(const T_DIR_Set& set);

    // Geometry derived from the parameters.
    int64_t DIR_START() const { return int64_t{OFF} * SPT * 128; }
    int32_t DIR_BLOCKS() const { return (DRM + 1) / (BLOCKGROESSE / 32); }
    int64_t IMAGE_SIZE() const { return int64_t{DSM + 1} * BLOCKGROESSE + int64_t{OFF} * SPT * 128; }
    int64_t DATA_AREA_BYTES() const { return int64_t{BLOCK_COUNT - DIR_BLOCKS()} * BLOCKGROESSE; }

    int32_t BLOCK_COUNT = 0;
    std::vector<std::string> CPM_DIR_LIST;
    std::vector<std::string> WIN_DIR_LIST;
    // The same entries' names exactly as the search lists them (not trimmed, not upper-cased),
    // in the same order: the import loads each file from this name.
    std::vector<std::string> WIN_DIR_HOST_NAMES;
    // The host files that the import left out, named as listed.
    std::vector<T_LEFT_OUT> LEFT_OUT_LIST;
    // The host files (exact names) that the import read and that this run's exports wrote:
    // the only host files an export replaces. Any other host file of an export name was never
    // held by the drive, so it is kept and the file is noted as not saved. They are files of
    // the folder the import listed (WIN_DIR_FOLDER); while an export writes into another
    // folder, they stand aside for that folder's own record (OTHER_FOLDER_FILES). A file renamed
    // to another case of its name, in a folder that takes the two names as one entry (a FAT
    // card), is the same file: the export finds it so and records its new name.
    std::set<std::string> KNOWN_HOST_FILES;
    TWinDirState WIN_DIR_STATE = TWinDirState::GELESEN;
    // The folder that the import listed, held open for the whole run: an export tells by it
    // whether WIN_DIR still leads to that folder, or to another one put in its place (the folder
    // renamed away, the card's link re-pointed). Holds none when the import listed no folder.
    platform::FolderHandle WIN_DIR_FOLDER;
    // The last other folder that an export found at WIN_DIR, and the files (exact names) that
    // exports wrote into it: the only files of that folder an export replaces. A further
    // folder begins a record of its own; the one before is forgotten.
    platform::FolderHandle OTHER_FOLDER;
    std::set<std::string> OTHER_FOLDER_FILES;
    std::vector<T_NICHT_GESPEICHERT> NICHT_GESPEICHERT_LIST; // the last export's unsaved files
    std::vector<T_WARNUNG> WARNUNG_LIST;                     // the last export's files saved with a warning
    int32_t BLOCKGROESSE = 0;
    std::vector<T_DIR_Set> DIR_ENTRY_LIST;
    std::array<uint8_t, kMaxBlocks> BLOCKLIST{};
    std::unique_ptr<TMemoryStream> IMG_FILE;
    int32_t SPT = 0;
    int32_t BSH = 0;
    int32_t BLM = 0;
    int32_t EXM = 0;
    int32_t DSM = 0;
    int32_t DRM = 0;
    int32_t AL0 = 0;
    int32_t AL1 = 0;
    int32_t CKS = 0;
    int32_t OFF = 0;
    std::string WIN_DIR;

  private:
    // Opens a new file from the directory entry just read.
    static T_DIR_Set GRUNDEINTRAG(const TCpmDirEntry& entry);
    // Whether the entries of one file (in extent order) fit together.
    T_DIR_Fehler CHECK_ENTRIES(const std::vector<TCpmDirEntry>& entries,
                               const std::vector<uint16_t>& block_uses) const;
    // Gives the blocks of a file that is left out back to the block map, refilled with 0xE5.
    void GIVE_BACK_BLOCKS(const std::vector<T_BlockEntry>& blocks);
    void FILL_E5(int64_t position, int64_t count);
    // Remembers a host file that does not become a file of the drive and names it in the
    // start-up log, up to kLeftOutLines lines, and on stderr every one; LOG_LEFT_OUT_REST gives
    // the number of those the log does not name.
    void LEFT_OUT(const std::string& name, const std::string& reason);
    void LOG_LEFT_OUT_REST();
    // Says in the start-up log why the host folder gave the drive no files.
    void LOG_WIN_DIR_STATE();
    // Why the export keeps the host file `existing`, which the drive never held.
    std::string KEPT_REASON(const std::string& existing) const;
    // Whether the host file `existing` (as its folder lists it) is a file of the record under
    // another case of its name that the folder takes as the same entry (a card whose names match
    // without case, the file renamed to another case); the record then names it as listed.
    bool KNOWN_UNDER_ANOTHER_CASE(const std::string& existing);
    // Whether WIN_DIR now leads elsewhere than to the folder the import listed (to another
    // folder, or nowhere); OTHER_FOLDER then holds the other folder when there is one. False
    // when the import listed no folder.
    bool IN_OTHER_FOLDER();
    void NICHT_GESPEICHERT(const std::string& name, const std::string& reason);

    int32_t LEFT_OUT_LOGGED = 0;         // left-out lines written to the start-up log
    int32_t LEFT_OUT_UNLOGGED = 0;       // left-out host files beyond them
    bool EXPORT_IN_OTHER_FOLDER = false; // the export running writes elsewhere than the import read

    std::unique_ptr<TMemoryStream> WORK_STREAM; // the copy step's file, one at a time
};

extern std::unique_ptr<Tgethix> GETHIX_DRIVE;

// Trims the characters with codes below 33 from both ends.
std::string TRIM_TEXT(const std::string& text);
// Upper-cases the ASCII letters a to z.
std::string UPPER_TEXT(const std::string& text);
