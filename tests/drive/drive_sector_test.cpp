// The sector service: building the drive at creation, selecting a sector by track and sector,
// and the 128-byte transfers over the link, with the CP/M computer played by LinkPeer.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drive/drive_support.h"
#include "platform/gpio.h"
#include "platform/link_peer.h"

using namespace drivetest;
using namespace std::chrono_literals;

namespace {

// The 128 bytes that record r of the test image holds.
std::array<uint8_t, 128> record_pattern(int64_t record) {
    std::array<uint8_t, 128> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>((record * 3 + static_cast<int64_t>(i) * 5 + record / 256) & 0xFF);
    }
    return bytes;
}

std::array<uint8_t, 128> filled(uint8_t value) {
    std::array<uint8_t, 128> bytes{};
    bytes.fill(value);
    return bytes;
}

class SectorService : public DriveTest {
  protected:
    SectorService() { mod_image = std::make_unique<Tmod_image>(); }
    TMemoryStream& image() { return *GETHIX_DRIVE->IMG_FILE; }
};

TEST_F(SectorService, CreateBuildsTheDriveFromTheHostFolder) {
    EXPECT_EQ(mod_image->DATEI_ZEIGER, 0);
    ASSERT_NE(GETHIX_DRIVE, nullptr);
    EXPECT_EQ(GETHIX_DRIVE->WIN_DIR, "C:\\DRIVE");
    EXPECT_EQ(GETHIX_DRIVE->SPT, 128);
    EXPECT_EQ(GETHIX_DRIVE->BLOCKGROESSE, 4096);
    EXPECT_EQ(image().Size(), kImageBytes);
    // The sector service's end leaves the drive object in place.
    mod_image.reset();
    EXPECT_NE(GETHIX_DRIVE, nullptr);
}

TEST_F(SectorService, TrackAndSectorSelectAByteOffsetWithoutARangeCheck) {
    struct Case {
        int32_t track;
        int32_t sector;
        int32_t position;
    };
    const std::vector<Case> cases = {
        {0, 0, 0},
        {1, 0, 16384},            // the first record of block 4
        {511, 0, 8372224},        //
        {511, 127, 8388480},      // the last sector of the drive
        {0, 200, 25600},          // sector 200 runs on into track 1
        {258, 5, 4227712},        //
        {512, 0, 8388608},        // the first position past the drive
        {65535, 255, 1073758080}, // the largest the link can select
        {0x7FFFFFFF, 0, -16384},  // 32-bit signed arithmetic wraps
    };
    for (const Case& c : cases) {
        mod_image->SPUR_UND_SEKTOR_IN_DATEI_ZEIGER(c.track, c.sector, 0x55);
        EXPECT_EQ(mod_image->DATEI_ZEIGER, c.position) << "track " << c.track << " sector " << c.sector;
    }
}

TEST_F(SectorService, SaveFilesExportsTheDrive) {
    cpm_write(*GETHIX_DRIVE, {}, 0, "SAVED   ", "TXT", "from the drive");
    mod_image->SAVE_FILES();
    EXPECT_EQ(host_files(), (std::map<std::string, std::string>{{"SAVED.TXT", padded("from the drive")}}));
}

// The sector service over the link: the Pi serves commands on the board's main thread.
class SectorLink : public DriveTest {
  protected:
    explicit SectorLink(const std::string& host_content = "", bool log_pins = false)
        : DriveTest(true, log_pins) {
        if (!host_content.empty()) {
            host_file("FIRST.TXT", host_content);
        }
        mod_image = std::make_unique<Tmod_image>();
        mod_quarn = std::make_unique<Tmod_quarn>();
        peer_ = std::make_unique<platform::LinkPeer>(board().pins(), 5000ms);
    }
    ~SectorLink() override { test_board_.shut_down(); }

    void serve() {
        board().run_main([] {
            for (;;) {
                mod_quarn->QUARN_SERVER_ABFRAGE();
            }
        });
    }
    // Fills every record of the image with its own pattern.
    void pattern_image() {
        for (int64_t r = 0; r < kImageBytes / 128; ++r) {
            const auto bytes = record_pattern(r);
            std::memcpy(GETHIX_DRIVE->IMG_FILE->Memory() + r * 128, bytes.data(), 128);
        }
    }

    std::unique_ptr<platform::LinkPeer> peer_;
};

TEST_F(SectorLink, ReadWithoutSelectSendsTheFirstDirectoryRecordOfAnEmptyDrive) {
    serve();
    EXPECT_EQ(peer_->read_sector(), filled(0xE5));
}

class SectorLinkWithFile : public SectorLink {
  protected:
    SectorLinkWithFile() : SectorLink("first file") {}
};

TEST_F(SectorLinkWithFile, ReadWithoutSelectSendsTheFirstImportedEntry) {
    serve();
    const std::array<uint8_t, 128> sector = peer_->read_sector();
    TCpmDirEntry first;
    std::memcpy(&first, sector.data(), 32);
    EXPECT_EQ(first.USER, 0);
    EXPECT_EQ(first.NAME_TEXT(), "FIRST   ");
    EXPECT_EQ(first.TYPE_TEXT(), "TXT");
    EXPECT_EQ(first.RC(), 1);
    EXPECT_TRUE(std::all_of(sector.begin() + 32, sector.end(), [](uint8_t b) { return b == 0xE5; }));
}

TEST_F(SectorLink, SelectedSectorIsSentAgainOnEveryRead) {
    pattern_image();
    serve();
    struct Case {
        uint8_t sector;
        uint16_t track;
        uint8_t fourth;
        int64_t record;
    };
    for (const Case& c :
         {Case{0, 0, 0, 0}, Case{0, 1, 0, 128}, Case{0, 511, 0, 65408}, Case{127, 511, 0, 65535},
          Case{200, 0, 0, 200}, Case{5, 258, 0, 33029}, Case{5, 258, 0xFF, 33029}}) {
        peer_->select(c.sector, c.track, c.fourth);
        EXPECT_EQ(peer_->read_sector(), record_pattern(c.record)) << "record " << c.record;
        EXPECT_EQ(peer_->read_sector(), record_pattern(c.record)) << "record " << c.record << ", again";
    }
}

TEST_F(SectorLink, WrittenSectorIsReadBackWithoutAnotherSelect) {
    serve();
    std::array<uint8_t, 128> data{};
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    peer_->select(3, 7, 0);
    peer_->write_sector(data);
    EXPECT_EQ(peer_->read_sector(), data);
    // A second write overwrites the same sector.
    peer_->write_sector(filled(0x42));
    EXPECT_EQ(peer_->read_sector(), filled(0x42));
    EXPECT_EQ(peer_->who_am_i(), 200); // the Pi is done with the transfers
    const int64_t position = (7 * 128 + 3) * 128;
    EXPECT_EQ(std::memcmp(GETHIX_DRIVE->IMG_FILE->Memory() + position, filled(0x42).data(), 128), 0);
    EXPECT_EQ(GETHIX_DRIVE->IMG_FILE->Memory()[position + 128], 0xE5);
}

TEST_F(SectorLink, SectorsOutsideTheDriveReadAsE5AndSwallowWrites) {
    pattern_image();
    const std::vector<uint8_t> before(GETHIX_DRIVE->IMG_FILE->Memory(),
                                      GETHIX_DRIVE->IMG_FILE->Memory() + kImageBytes);
    serve();
    struct Case {
        uint8_t sector;
        uint16_t track;
    };
    for (const Case& c : {Case{0, 512}, Case{128, 511}, Case{255, 65535}}) {
        peer_->select(c.sector, c.track, 0);
        EXPECT_EQ(peer_->read_sector(), filled(0xE5));
        peer_->write_sector(filled(0x11));
        EXPECT_EQ(peer_->read_sector(), filled(0xE5));
    }
    // The link stays in step and the image neither grows nor changes.
    EXPECT_EQ(peer_->who_am_i(), 200);
    peer_->select(127, 511, 0);
    EXPECT_EQ(peer_->read_sector(), record_pattern(65535));
    EXPECT_EQ(peer_->who_am_i(), 200);
    ASSERT_EQ(GETHIX_DRIVE->IMG_FILE->Size(), kImageBytes);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), GETHIX_DRIVE->IMG_FILE->Memory()));
}

class SectorLamps : public SectorLink {
  protected:
    SectorLamps() : SectorLink("", true) {}
    static constexpr uint32_t kReadLamp = 5, kWriteLamp = 13, kFirstDataPin = 2, kHandshake = 27;

    // The index of the first pin event at or after `from` that matches; events.size() if none.
    static size_t find(const std::vector<platform::PinEvent>& events, size_t from,
                       platform::PinEvent::Kind kind, uint32_t pin, uint32_t value) {
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i].kind == kind && events[i].pin == pin && events[i].value == value) {
                return i;
            }
        }
        return events.size();
    }
    static size_t count(const std::vector<platform::PinEvent>& events, size_t from, size_t to,
                        platform::PinEvent::Kind kind, uint32_t pin, uint32_t value) {
        size_t n = 0;
        for (size_t i = from; i < to && i < events.size(); ++i) {
            n += events[i].kind == kind && events[i].pin == pin && events[i].value == value;
        }
        return n;
    }
};

TEST_F(SectorLamps, ReadAndWriteLightTheirLampBeforeTheFirstByteAndSelectLightsNone) {
    using Kind = platform::PinEvent::Kind;
    serve();
    board().clear_records();

    peer_->select(1, 2, 0);
    peer_->read_sector();
    peer_->write_sector(filled(0x33));
    EXPECT_EQ(peer_->who_am_i(), 200);
    const std::vector<platform::PinEvent> events = board().pin_events();

    const size_t read_lamp = find(events, 0, Kind::OutputSet, kReadLamp, 1);
    const size_t write_lamp = find(events, 0, Kind::OutputSet, kWriteLamp, 1);
    ASSERT_LT(read_lamp, write_lamp);
    ASSERT_LT(write_lamp, events.size());
    // Nothing lit a lamp before the read (the select lit none); all 128 bytes of the read go
    // out after the read lamp, all 128 bytes of the write come in after the write lamp.
    EXPECT_EQ(count(events, 0, read_lamp, Kind::OutputSet, kWriteLamp, 1), 0u);
    EXPECT_EQ(count(events, 0, read_lamp, Kind::FunctionSelect, kFirstDataPin, GPIO_FUNCTION_OUT), 0u);
    EXPECT_EQ(count(events, read_lamp, write_lamp, Kind::FunctionSelect, kFirstDataPin, GPIO_FUNCTION_OUT),
              128u);
    // The write: its command byte, then the lamp, then 128 received bytes (and the WHO_AM_I
    // command byte after them).
    EXPECT_EQ(count(events, write_lamp, events.size(), Kind::FunctionSelect, kHandshake, GPIO_FUNCTION_OUT),
              128u + 1 + 1);
}

} // namespace
