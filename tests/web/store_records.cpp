// Fills a record store for the dashboard's browser test: records as JSON
// lines on stdin (the `record` event's fields), each stored by the store's
// own Store, so that SQLite and PostgreSQL are filled alike.
// Usage: quillon_store_records URL < records.jsonl

#include <cstdio>
#include <iostream>
#include <string>

#include "records/flash_record.h"
#include "records/record_json.h"

int main(int argc, char** argv) {
    using namespace quillon::records;
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillon_store_records URL < records.jsonl\n");
        return 2;
    }
    std::string error;
    const std::unique_ptr<RecordStore> store = OpenRecordStore(argv[1], StoreAccess::WRITE, &error);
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
