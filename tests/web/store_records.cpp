// Fills a record store for the dashboard's browser test: records as JSON
// lines on stdin (the `record` event's fields), each stored by the store's
// own Store, so that SQLite and PostgreSQL are filled alike.
// Usage: quillon_store_records URL < records.jsonl

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "records/flash_record.h"
#include "records/record_json.h"

namespace {

int Fill(const char* url) {
    using namespace quillon::records;
    std::string error;
    const std::unique_ptr<RecordStore> store = OpenRecordStore(url, StoreAccess::WRITE, &error);
    if (!store) {
        std::fprintf(stderr, "store_records: %s\n", error.c_str());
        return 1;
    }
    std::string line;
    int stored = 0;
    while (std::getline(std::cin, line)) {
        const nlohmann::ordered_json object = nlohmann::ordered_json::parse(line, nullptr, false);
        const std::optional<FlashRecord> record = RecordFromJson(object, &error);
        if (!record || !store->Store(*record, &error)) {
            std::fprintf(stderr, "store_records: line %d: %s\n", stored + 1, error.c_str());
            return 1;
        }
        ++stored;
    }
    std::printf("%d\n", stored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillon_store_records URL < records.jsonl\n");
        return 2;
    }
    try {
        return Fill(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "store_records: %s\n", e.what());
        return 1;
    }
}
