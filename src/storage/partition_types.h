// Names of partition type codes, for the "Partition Type" properties of a drive.
//
// Two code spaces are known:
// - the one-byte system indicator of an MBR partition-table entry (item 513 of 'PART');
// - the file-system type of a BSD disk-label partition (item 514 of 'PART');
// - the type GUID of a GPT entry (item 515 of 'PART'), given as its text form
//   ("0FC63DAF-8483-4772-8E79-3D69D8477DE4", upper case).
// Codes nobody customarily uses have no name (nullopt); callers show their own "Unknown".
//
// The tables are constant; the functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan {

std::optional<std::string_view> mbr_partition_type_name(uint32_t code);
std::optional<std::string_view> bsd_partition_type_name(uint32_t code);
std::optional<std::string_view> gpt_partition_type_name(std::string_view guid_text);

}  // namespace quorvan
