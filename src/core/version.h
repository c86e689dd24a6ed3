// Product identity: the name and version every log file and --version print.
#pragma once

#include <cstdint>

namespace quorvan {

inline constexpr const char* kProductName = "Quorvan";
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionBuild = 121027;
// Product codes: they name the product layer of the settings store and the start-up lock.
inline constexpr uint16_t kProductCodeHigh = 0;
inline constexpr uint16_t kProductCodeLow = 16;

}  // namespace quorvan
