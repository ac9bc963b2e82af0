#pragma once
// A record as a JSON object, field for field as the table names its columns;
// a value that is not known is null. The spool keeps records in this form,
// and quillon-cli's `record` event shows them in it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "records/flash_record.h"

namespace quillon::records {

nlohmann::ordered_json RecordToJson(const FlashRecord& record);

// One group of a summary, as quillon-cli's `summary` event shows it: the
// grouping's name, the group, its counts, the first-pass yield in percent to
// one decimal, the median and the failures by outcome; for a file, its path.
nlohmann::ordered_json SummaryToJson(const SummaryRow& row, SummaryBy by);

// Nothing, with the reason in *error, for an object that is no record.
std::optional<FlashRecord> RecordFromJson(const nlohmann::ordered_json& object, std::string* error);

}  // namespace quillon::records
