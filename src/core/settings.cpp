/*
 * Holds the settings record and the run-mode bits, parses the two option passes, and maps the
 * fields listed in kStoredValues to and from two TOML layers through member pointers; run_startup
 * ties these steps together. A layer write keeps the file's own keys and goes through a temporary
 * file that is renamed into place. The startup lock and the disk-access check use only process and
 * filesystem state.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <toml++/toml.h>

#include "core/text.h"
#include "core/version.h"

namespace quorvan {
namespace {

std::atomic<uint32_t> g_run_mode{0};

// The option name of an argument: one leading '-' or '/' dropped.
std::string_view option_name(std::string_view arg) {
  // Only one prefix character is dropped, so "--debug" keeps a '-' and matches no option.
  if (!arg.empty() && (arg.front() == '-' || arg.front() == '/')) arg.remove_prefix(1);
  return arg;
}

bool is_option(std::string_view arg, std::string_view name) {
  std::string_view a = option_name(arg);
  // name is compared as given, so it must be lowercase; "/DEBUG" and "-Debug" both match "debug".
  if (a.size() != name.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != name[i]) return false;
  return true;
}

// A decimal number with optional blanks around it and one optional sign, in 32-bit wrapping arithmetic.
std::optional<int32_t> parse_mem_value(std::string_view t) {
  // Examples: " -12 " gives -12, "4294967295" wraps to -1, and "12x", "+" or an empty text give
  // nullopt.
  size_t i = 0;
  auto blank = [&](size_t k) { return std::isspace(static_cast<unsigned char>(t[k])) != 0; };
  while (i < t.size() && blank(i)) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  uint32_t value = 0;
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    value = value * 10u + static_cast<uint32_t>(t[i++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  while (i < t.size() && blank(i)) ++i;
  if (i != t.size()) return std::nullopt;
  // Negation is done in unsigned arithmetic, so "-2147483648" yields INT32_MIN without signed
  // overflow.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

// The test open creates a missing file and closes it at once.
bool can_open_for_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Pointers to the stored fields, in the order they are read and written.
struct StoredValue {
  std::string_view name;
  int32_t Settings::*field;
};
// Only these eleven fields are read from and written to the layers; log_file, flush and the
// product codes are not stored.
constexpr StoredValue kStoredValues[] = {
    {"max_basic_partitions", &Settings::max_basic_partitions},
    {"fat_skip_dotted_names", &Settings::fat_skip_dotted_names},
    {"win9x_ios", &Settings::win9x_ios},
    {"win9x_ios_scsi", &Settings::win9x_ios_scsi},
    {"win9x_ios_zero_ext", &Settings::win9x_ios_zero_ext},
    {"win9x_i13", &Settings::win9x_i13},
    {"win9x_old_api", &Settings::win9x_old_api},
    {"win9x_ext_api", &Settings::win9x_ext_api},
    {"memory_limit", &Settings::memory_limit},
    {"ansi_codepage", &Settings::ansi_codepage},
    {"oem_codepage", &Settings::oem_codepage},
};

std::optional<toml::table> read_layer(const std::filesystem::path& path) {
  // A missing, unreadable or unparsable file all yield nullopt.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    return toml::parse(text.str(), path.string());
  } catch (const toml::parse_error&) {
    return std::nullopt;  // an unreadable layer counts as a missing one
  }
}

// A value stored in a layer as a 32-bit number (signed or unsigned range); anything else does not count.
std::optional<int32_t> dword(const std::optional<toml::table>& layer, std::string_view name) {
  if (!layer) return std::nullopt;
  const toml::node* node = layer->get(name);
  if (node == nullptr || !node->is_integer()) return std::nullopt;
  const int64_t v = node->as_integer()->get();
  // Accepts -2147483648 through 4294967295; values above INT32_MAX keep their bits, e.g.
  // 4294967295 becomes -1 and 3000000000 becomes -1294967296.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

bool write_layer(const std::filesystem::path& path, const Settings& s) {
  // The existing table is kept so its own keys survive; a file that cannot be parsed is replaced
  // by one holding only the stored values.
  toml::table table = read_layer(path).value_or(toml::table{});
  // Values are written as signed 64-bit integers, so a field holding -1 is written as -1, which
  // dword reads back unchanged.
  for (const auto& v : kStoredValues) table.insert_or_assign(v.name, static_cast<int64_t>(s.*v.field));
  std::error_code ec;
  // A failure here is not checked on its own; it shows up when the temporary file cannot be
  // opened.
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << table << '\n';
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  // Writing beside the target and renaming means a failed write leaves the old layer file in
  // place.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

Settings& settings() {
  static Settings s;
  return s;
}

uint32_t run_mode_flags() { return g_run_mode.load(std::memory_order_relaxed); }
void set_run_mode_flags(uint32_t flags) { g_run_mode.store(flags, std::memory_order_relaxed); }

void apply_options_first_pass(std::span<const std::string> args) {
  for (const std::string& a : args) {
    // Bits are only added, never cleared; every other option is left to the second pass.
    if (is_option(a, "debug")) set_run_mode_flags(run_mode_flags() | kRunModeDebug);
    else if (is_option(a, "safe")) set_run_mode_flags(run_mode_flags() | kRunModeSafe);
  }
}

void apply_options_second_pass(std::span<const std::string> args, Settings& s) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option given twice acts as once, except mem and log, where the last occurrence decides
    // the field.
    if (is_option(a, "reset")) s.reset = 1;
    else if (is_option(a, "no_ios")) s.win9x_ios = 0;
    else if (is_option(a, "no_int13")) s.win9x_i13 = 0;
    else if (is_option(a, "no_scsi_ext")) s.no_scsi_ext = 1;
    else if (is_option(a, "no_ide_ext")) s.no_ide_ext = 1;
    else if (is_option(a, "all_drives")) s.all_drives = 1;
    else if (is_option(a, "flush")) s.flush = 1;
    else if (is_option(a, "mem")) {
      // A trailing mem or log with no value after it is ignored and leaves the field unchanged.
      if (i + 1 >= args.size()) continue;
      if (auto v = parse_mem_value(args[i + 1])) {
        s.memory_limit = *v;
        // The value is consumed only when it parses, e.g. "-mem 64" sets 64 and skips the "64".
        ++i;
      } else {
        s.memory_limit = 0;  // the value is then looked at as an option of its own
      }
    } else if (is_option(a, "log")) {
      if (i + 1 >= args.size()) continue;
      // A path counts only when it can be opened for appending; otherwise log_file is cleared and
      // the next argument is examined as an option.
      if (can_open_for_append(args[i + 1])) {
        s.log_file = args[i + 1];
        cut_to_utf16_units(s.log_file, kMaxLogPathUnits);
        ++i;
      } else {
        s.log_file.clear();
      }
    }
  }
}

std::filesystem::path SettingsStore::default_folder() {
  const char* env = std::getenv("QUORVAN_CONFIG_DIR");
  // An empty variable counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return "/etc/norvane/quorvan";
}

SettingsStore::SettingsStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path SettingsStore::product_path() const {
  char name[32];
  // Each code as four uppercase hex digits, high then low; the defaults 0 and 16 give
  // 00000010.toml.
  std::snprintf(name, sizeof name, "%.4X%.4X.toml", settings().product_code_high, settings().product_code_low);
  return folder_ / name;
}

std::filesystem::path SettingsStore::default_path() const { return folder_ / "Default.toml"; }

const std::vector<std::string_view>& SettingsStore::value_names() {
  // Built once, in kStoredValues order.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& s : kStoredValues) v.push_back(s.name);
    return v;
  }();
  return names;
}

bool SettingsStore::load(Settings& s) const {
  const auto product = read_layer(product_path());
  const auto fallback = read_layer(default_path());
  for (const auto& v : kStoredValues) {
    // Per key the product layer wins, then the default layer; with neither, the field keeps the
    // value it had.
    if (auto value = dword(product, v.name)) s.*v.field = *value;
    else if (auto d = dword(fallback, v.name)) s.*v.field = *d;
  }
  // True even when a readable layer holds none of the keys.
  return product.has_value() || fallback.has_value();
}

bool SettingsStore::save(const Settings& s) const {
  // The default layer's result is ignored, and a failure there does not stop the product write.
  write_layer(default_path(), s);
  return write_layer(product_path(), s);
}

std::filesystem::path startup_lock_path() {
  char name[64];
  // The low product code goes in decimal, so the default gives a name ending in ".16".
  std::snprintf(name, sizeof name, "quorvan_family_running_mutex.%d", settings().product_code_low);
  const char* candidates[] = {std::getenv("XDG_RUNTIME_DIR"), "/run/lock", "/tmp"};
  for (const char* candidate : candidates) {
    if (candidate == nullptr || *candidate == '\0') continue;
    // The first writable candidate wins; when none is writable the /tmp path is returned anyway.
    if (::access(candidate, W_OK) == 0) return std::filesystem::path(candidate) / name;
  }
  return std::filesystem::path("/tmp") / name;
}

void hold_startup_lock() {
  static int fd = -1;
  // fd stays -1 after a failed open, so a later call tries again.
  if (fd >= 0) return;
  fd = ::open(startup_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::flock(fd, LOCK_SH | LOCK_NB);  // shared: several of the family may run at once
}

bool has_disk_access() {
  // Checked in order: effective uid, effective gid, supplementary groups, then the effective
  // capability set.
  if (::geteuid() == 0) return true;
  if (const group* g = ::getgrnam("disk")) {
    if (::getegid() == g->gr_gid) return true;
    // getgroups(0, nullptr) only returns the count; the list is used only when the second call
    // returns that same count.
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> groups(static_cast<size_t>(n));
      if (::getgroups(n, groups.data()) == n)
        for (gid_t gid : groups)
          if (gid == g->gr_gid) return true;
    }
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      const uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
      constexpr int kCapSysRawio = 17;
      // CapEff is a hex mask and bit 17 is CAP_SYS_RAWIO; without a CapEff line the result is
      // false.
      return (caps >> kCapSysRawio) & 1;
    }
  }
  return false;
}

bool run_startup(std::span<const std::string> args, StartupFrontEnd& front_end, const SettingsStore& store) {
  // The lock comes before the access check, so it is held even when start-up ends there.
  hold_startup_lock();
  if (!has_disk_access() && !front_end.continue_without_disk_access()) return false;
  apply_options_first_pass(args);
  // The load result is ignored; with no readable layer the defaults stay in force.
  store.load(settings());
  apply_options_second_pass(args, settings());
  front_end.open_first_document();
  front_end.start();
  return true;
}

}  // namespace quorvan
