// The catalogue of the system's own texts, keyed by their numeric ids so they can be translated later.
// Every user-visible text (messages, labels, log texts with an id) is looked up here; code never
// spells such a text inline. Entries live in messages.inc, one QV_MSG(id, "text") line each.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan {

// Ids of the texts used by name in code. The table in messages.inc holds the texts themselves.
namespace msg {
#define QV_MSG(id, text) inline constexpr uint32_t m##id = id;
#include "core/messages.inc"
#undef QV_MSG
}  // namespace msg

// The text of an id, or an empty view when the catalogue has none. The view stays valid for the
// life of the process.
std::string_view message(uint32_t id);

// printf-style formatting of a catalogue text. Arguments must match the conversions of that text.
std::string format_message(uint32_t id, ...);

// vsnprintf into a std::string of any length.
std::string vformat(const char* fmt, va_list args);
std::string sformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorvan
