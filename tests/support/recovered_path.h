// Where recovery puts a fixture file: below the target's " Root", each element of the manifest path made
// safe as the restorer makes it, a lost first character as '$' (the non-interactive broken-name answer).
#pragma once

#include <filesystem>
#include <string>

#include "core/text.h"
#include "recovery/target_path.h"

namespace quorvan::testing {

inline std::filesystem::path recovered_path(const std::filesystem::path& out, const std::string& shown_path) {
  std::filesystem::path p = out / " Root";
  size_t start = 1;
  while (start <= shown_path.size()) {
    size_t end = shown_path.find('/', start);
    if (end == std::string::npos) end = shown_path.size();
    std::string element = shown_path.substr(start, end - start);
    for (char& ch : element)
      if (ch == '\0') ch = '$';
    p /= TargetPath::safe_name(to_utf16(element));
    start = end + 1;
  }
  return p;
}

}  // namespace quorvan::testing
