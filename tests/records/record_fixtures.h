/*
 * Builds flash records, a scratch folder and an in-memory record store for tests. The two record
 * builders mark the extremes, one with every field filled and one with almost none, and both take
 * a fresh id from NewRecordId(). FakeStore keeps what it is given until its countdown reaches
 * zero, then refuses, and List() returns what was kept. Failed comparisons print a record as JSON.
 */
#pragma once
// What the records tests share: a temp folder, records with every field
// set or almost none, and a store that fails when told to.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "records/flash_record.h"
#include "records/record_json.h"
#include "records/record_time.h"

namespace quillon::records {

// A record as GoogleTest shows it when a case fails: its fields, not its bytes.
inline void PrintTo(const FlashRecord& record, std::ostream* out) {
    *out << RecordToJson(record).dump();
}

}  // namespace quillon::records

namespace quillon::records::testing_support {

// Owns a folder for the life of one object. Copying is ruled out because the first copy to be
// destroyed would delete the folder under the other.
class TempDir {
  public:
    TempDir() : m_path(FreshPath()) { std::filesystem::create_directories(m_path); }
    ~TempDir() {
        std::error_code ignored;
        // A test may have taken rights away from the folder, which would keep its contents from
        // being removed, so the owner's rights are added back first. Both calls take an error code
        // and so do not throw out of the destructor on a file system error.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }
    std::string Path() const { return m_path.string(); }

  private:
    static std::filesystem::path FreshPath() {
        std::random_device random;
        // Two random numbers make it unlikely that test programs running at the same time share a
        // folder.
        return std::filesystem::temp_directory_path() /
               ("quillon-records-" + std::to_string(random()) + std::to_string(random()));
    }

    std::filesystem::path m_path;
};

// Every field set, none at a default.
inline FlashRecord FullRecord(const std::string& serial) {
    FlashRecord r;
    r.id = NewRecordId();
    r.startedAt = "2026-12-16T08:38:04.123Z";
    r.endedAt = "2026-12-16T08:38:06.456Z";
    r.host = "station-3";
    r.toolVersion = "1.0.0";
    r.link = "usb:04D8:003C:serial=" + serial;
    r.devicePath = "/dev/hidraw2";
    r.deviceSerial = serial;
    r.bootloaderVersion = "1.2";
    r.filePath = "/srv/images/app v2.hex";
    // Larger than 32 bits can hold, so a field or column cut to that width would change it.
    r.fileSize = 123456789012ULL;
    r.fileSha256 = "f6db91a44d66df7145490722ecfb609964a14b20e8eb87c2a8ad89c7b9d4afa9";
    r.rangeStart = 0x9D000000;
    r.rangeLength = 0xFFFFFFFF;
    r.fileCrc = 0xFFFF;
    r.deviceCrc = 0x5A81;
    r.result = FlashResult::VERIFY_FAILED;
    r.exitCode = 1;
    r.bytes = 190464;
    r.requests = 1024;
    r.resends = 3;
    r.durationSeconds = 2.318765;
    r.erased = true;
    // The quotation marks and the accented letter have to survive escaping and encoding on the way
    // to a store and back.
    r.cause = "Falla en verificación: \"0x5A81\" != 0xFFFF";
    r.unitSerial = "TSL-000123";
    r.unitNumber = 123;
    r.unitCounter = "tsl.main";
    r.unitText = "label 'A-7'; --";
    r.batch = "2026-12-16T08:30:00Z station-3";
    r.fixture = "left";
    r.fileAbsolutePath = "/srv/images/app v2.hex";
    return r;
}

// Nothing known but what every attempt has: a link that never opened.
inline FlashRecord BareRecord(const std::string& link) {
    FlashRecord r;
    r.id = NewRecordId();
    r.startedAt = "2026-12-16T09:00:00.000Z";
    r.endedAt = "2026-12-16T09:00:00.001Z";
    r.host = "h";
    r.toolVersion = "1.0.0";
    r.link = link;
    r.filePath = "a.hex";
    r.result = FlashResult::LINK_FAILED;
    r.exitCode = 3;
    return r;
}

// Adds the first 12 characters of a new record id, so that names from separate calls or runs do
// not meet.
inline std::string Unique(const std::string& prefix) {
    return prefix + NewRecordId().substr(0, 12);
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, just as an empty file does.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces any earlier content. The stream is a temporary, so the file is closed before the
// function returns and can be read at once.
inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Takes records until told to fail.
class FakeStore : public RecordStore {
  public:
    bool Store(const FlashRecord& record, std::string* error) override {
        // With failAfter = 2, two records are kept and the third call fails, as does each later
        // one while the count stays at 0. A refused record is not kept, and `error` must then
        // point to a string.
        if (failAfter == 0) {
            *error = "server gone";
            return false;
        }
        --failAfter;
        stored.push_back(record);
        return true;
    }
    // The filter is ignored: every kept record comes back, in the order stored.
    std::optional<std::vector<FlashRecord>> List(const RecordFilter&, std::string*) override {
        return stored;
    }
    std::optional<std::vector<SummaryRow>> Summarize(const RecordFilter&, SummaryBy,
                                                     std::string* error) override {
        *error = "no summaries here";
        return std::nullopt;
    }
    std::optional<std::uint64_t> TakeNumber(const std::string&, std::string* error) override {
        *error = "no counters here";
        return std::nullopt;
    }
    bool StartCounter(const std::string&, std::uint64_t, std::string* error) override {
        *error = "no counters here";
        return false;
    }
    std::optional<std::uint64_t> NextNumber(const std::string&, std::string*) override {
        return std::nullopt;
    }
    // High enough that a test which leaves it alone does not reach a failure.
    int failAfter = 1 << 30;
    std::vector<FlashRecord> stored;
};

}  // namespace quillon::records::testing_support
