// Process-wide settings and run-mode flags, the command-line options that set them, the settings store
// and the start-up sequence both front ends run.
//
// Thread rules: `Settings` and the run-mode flags are written only during start-up (the debug bit also
// by the user's debug command, a single atomic store) and read everywhere without locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

struct Settings {
  uint16_t product_code_high = 0;
  uint16_t product_code_low = 16;
  int32_t all_drives = 0;
  int32_t reset = 0;
  int32_t no_scsi_ext = 0;
  int32_t no_ide_ext = 0;
  int32_t win9x_ios = 1;
  int32_t win9x_ios_scsi = 0;
  int32_t win9x_ios_zero_ext = 0;
  int32_t win9x_i13 = 1;
  int32_t win9x_old_api = 1;
  int32_t win9x_ext_api = 1;
  int32_t max_basic_partitions = 256;
  int32_t fat_skip_dotted_names = 1;
  int32_t memory_limit = 0;
  int16_t flush = 0;
  std::string log_file;  // UTF-8; at most 1023 UTF-16 units
  int32_t ansi_codepage = 65001;
  int32_t oem_codepage = 437;
};

// The single settings record, created with the defaults on first use.
Settings& settings();

// Run-mode bits.
inline constexpr uint32_t kRunModeDebug = 1;
inline constexpr uint32_t kRunModeSafe = 2;
uint32_t run_mode_flags();
void set_run_mode_flags(uint32_t flags);
inline bool debug_mode() { return (run_mode_flags() & kRunModeDebug) != 0; }
inline bool safe_mode() { return (run_mode_flags() & kRunModeSafe) != 0; }

// Longest log-file path kept, in UTF-16 units.
inline constexpr size_t kMaxLogPathUnits = 1023;

// The two passes over the process arguments (without the program name). Each argument may carry one
// leading '-' or '/'; names compare case-insensitively and as a whole; unknown arguments are ignored.
// The first pass sets the run-mode bits, the second the settings (so options override stored values).
void apply_options_first_pass(std::span<const std::string> args);
void apply_options_second_pass(std::span<const std::string> args, Settings& s);

// The settings store: two TOML files in one folder, the product layer (00000010.toml) consulted before
// the default layer (Default.toml). A value counts only when it is an integer that fits in 32 bits.
class SettingsStore {
 public:
  // The folder from $QUORVAN_CONFIG_DIR, else /etc/norvane/quorvan.
  static std::filesystem::path default_folder();
  explicit SettingsStore(std::filesystem::path folder = default_folder());

  std::filesystem::path product_path() const;
  std::filesystem::path default_path() const;

  // Fills the stored values into `s`. True when at least one of the two layers could be read.
  bool load(Settings& s) const;
  // Writes every stored value into the default layer, then the product layer, creating them when missing
  // and keeping keys of their own. True when the product layer was written.
  bool save(const Settings& s) const;

  // The stored values in the order they are read and written.
  static const std::vector<std::string_view>& value_names();

 private:
  std::filesystem::path folder_;
};

// Marks for other programs of the family that this one is running: a lock file held for the life of the
// process. Its result is not needed by anyone; it is safe to call more than once.
void hold_startup_lock();
std::filesystem::path startup_lock_path();

// Whether this process may read block devices: effective uid 0, membership of the "disk" group, or
// CAP_SYS_RAWIO.
bool has_disk_access();

// What a front end does at the steps of start-up that are its own.
class StartupFrontEnd {
 public:
  virtual ~StartupFrontEnd() = default;
  // The process lacks the right to read devices. Return false to end start-up, true to go on.
  virtual bool continue_without_disk_access() = 0;
  // After the settings are in force: create the first document (the GUI's window, the CLI's run).
  virtual void open_first_document() = 0;
  // The start-up command: enumerate drives and begin.
  virtual void start() = 0;
};

// The start-up order both front ends share: lock, access check, option pass 1, settings load, option
// pass 2, then the front end's first document and its start command. Returns false when the front end
// chose to end start-up.
bool run_startup(std::span<const std::string> args, StartupFrontEnd& front_end,
                 const SettingsStore& store = SettingsStore());

}  // namespace quorvan
