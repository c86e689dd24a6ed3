/*
 * Maps partition type codes to readable names through three fixed tables: MBR system-indicator
 * bytes, BSD disk-label file-system types and GPT type GUIDs. The two byte-coded tables must stay
 * in strictly rising code order, which static asserts check at compile time, so one templated
 * binary search serves both. GPT types are found by comparing the GUID's text form. Every lookup
 * returns nullopt for a code or GUID not listed, leaving any fallback text such as "Unknown" to
 * the caller.
 */
#include "storage/partition_types.h"

#include <algorithm>
#include <iterator>

namespace quorvan {

namespace {

// One row of a byte-coded table; `code` is a uint8_t, so only codes 0 to 255 can ever be listed.
struct TypeName {
  uint8_t code;
  // Views string literals, so the names returned by the lookups stay valid for the whole run.
  std::string_view name;
};

// Sorted by code (checked below), so lookups are a binary search.
constexpr TypeName kMbrTypes[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 (below 32 MB)"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "NTFS / HPFS / exFAT"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32 (LBA)"},
    {0x0E, "FAT16 (LBA)"},
    {0x0F, "Extended (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 (below 32 MB)"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden NTFS / HPFS"},
    {0x18, "AST SmartSleep"},
    {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32 (LBA)"},
    {0x1E, "Hidden FAT16 (LBA)"},
    {0x24, "NEC DOS"},
    {0x27, "Hidden recovery (NTFS)"},
    {0x39, "Plan 9"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PowerPC PReP boot"},
    {0x42, "Dynamic disk (LDM)"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x second part"},
    {0x4F, "QNX4.x third part"},
    {0x50, "OnTrack Disk Manager"},
    {0x51, "OnTrack Disk Manager 6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack Disk Manager 6 Aux3"},
    {0x54, "OnTrack Disk Manager 6 DDO"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam EDisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD / System V"},
    {0x64, "NetWare 286"},
    {0x65, "NetWare 386"},
    {0x70, "DiskSecure multi-boot"},
    {0x75, "PC/IX"},
    {0x80, "Minix (old)"},
    {0x81, "Minix"},
    {0x82, "Linux swap / Solaris"},
    {0x83, "Linux"},
    {0x84, "Hibernation"},
    {0x85, "Linux extended"},
    {0x86, "FAT16 volume set"},
    {0x87, "NTFS volume set"},
    {0x88, "Linux plaintext"},
    {0x8E, "Linux LVM"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba bad block table"},
    {0x9F, "BSD/OS"},
    {0xA0, "Laptop hibernation"},
    {0xA5, "FreeBSD"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xA8, "Darwin UFS"},
    {0xA9, "NetBSD"},
    {0xAB, "Darwin boot"},
    {0xAF, "HFS / HFS+"},
    {0xB7, "BSDI file system"},
    {0xB8, "BSDI swap"},
    {0xBB, "Boot Wizard hidden"},
    {0xBE, "Solaris boot"},
    {0xBF, "Solaris"},
    {0xC1, "DR-DOS FAT12"},
    {0xC4, "DR-DOS FAT16 (below 32 MB)"},
    {0xC6, "DR-DOS FAT16"},
    {0xC7, "Syrinx"},
    {0xDA, "Non-file-system data"},
    {0xDB, "CP/M / CTOS"},
    {0xDE, "Dell utility"},
    {0xDF, "BootIt"},
    {0xE1, "DOS access"},
    {0xE3, "DOS read-only"},
    {0xE4, "SpeedStor FAT16"},
    {0xEB, "BeOS"},
    {0xEE, "GPT protective"},
    {0xEF, "EFI system"},
    {0xF0, "Linux/PA-RISC boot"},
    {0xF1, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xF4, "SpeedStor large"},
    {0xFB, "VMware VMFS"},
    {0xFC, "VMware swap"},
    {0xFD, "Linux RAID autodetect"},
    {0xFE, "LANstep"},
    {0xFF, "XENIX bad block table"},
};

// The file-system types of the classic BSD disk label, shared by its descendants. Codes above 19
// mean different things in different BSDs and are left unnamed.
constexpr TypeName kBsdTypes[] = {
    {0, "Unused"},
    {1, "Swap"},
    {2, "Version 6"},
    {3, "Version 7"},
    {4, "System V"},
    {5, "4.1BSD"},
    {6, "Eighth Edition"},
    {7, "4.2BSD FFS"},
    {8, "MS-DOS"},
    {9, "4.4BSD LFS"},
    {10, "Other"},
    {11, "HPFS"},
    {12, "ISO 9660"},
    {13, "Boot"},
    {14, "Amiga DOS"},
    {15, "Macintosh HFS"},
    {16, "Acorn ADFS"},
    {17, "Ext2"},
    {18, "Concatenated disk"},
    {19, "RAID"},
};

// Requires each code to be strictly below the next, so a repeated code fails as well as a
// misordered one. For example, 0x0B followed by 0x0B returns false.
constexpr bool sorted_by_code(const TypeName* begin, const TypeName* end) {
  for (const TypeName* p = begin; p + 1 < end; ++p)
    if (!(p->code < (p + 1)->code)) return false;
  return true;
}
// Stops the build when a row is added out of place, since lower_bound below would otherwise miss
// entries without any warning.
static_assert(sorted_by_code(std::begin(kMbrTypes), std::end(kMbrTypes)));
static_assert(sorted_by_code(std::begin(kBsdTypes), std::end(kBsdTypes)));

// Shared by the MBR and BSD tables. The array size N is deduced, so each table is searched over
// exactly its own rows.
template <size_t N>
std::optional<std::string_view> lookup(const TypeName (&table)[N], uint32_t code) {
  // A code above 0xFF cannot equal any uint8_t entry, so it is turned away before the search.
  if (code > 0xFF) return std::nullopt;
  // Finds the first row whose code is not below `code`. For 0x0D in the MBR table this lands on
  // 0x0E (FAT16 (LBA)), because there is no 0x0D row.
  const auto it = std::lower_bound(std::begin(table), std::end(table), code,
                                   [](const TypeName& t, uint32_t c) { return t.code < c; });
  // lower_bound only gives a position, so the code must still be compared. In the 0x0D example,
  // 0x0E != 0x0D gives nullopt, as does a code past the last row, such as 20 in the BSD table.
  if (it == std::end(table) || it->code != code) return std::nullopt;
  return it->name;
}

// Holds a GPT type as its GUID text rather than its 16 bytes, so lookups compare strings against
// the form shown to users.
struct GuidName {
  std::string_view guid;
  std::string_view name;
};

// The GPT types met on the disks people bring; others show as "Unknown" with their GUID.
constexpr GuidName kGptTypes[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM data"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Storage Spaces"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux file system"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home"},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux server data"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
    {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux LUKS"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD data"},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", "FreeBSD swap"},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", "FreeBSD UFS"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", "FreeBSD ZFS"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "Solaris / Apple ZFS"},
};

}  // namespace

// A linear scan, because this table is short and unsorted. The match is exact and case-sensitive,
// so the text must be uppercase and hyphenated like the rows; a lowercase GUID finds nothing.
std::optional<std::string_view> gpt_partition_type_name(std::string_view guid_text) {
  for (const auto& t : kGptTypes)
    if (t.guid == guid_text) return t.name;
  return std::nullopt;
}

// Any byte the MBR table does not list, such as 0x0D, returns nullopt.
std::optional<std::string_view> mbr_partition_type_name(uint32_t code) { return lookup(kMbrTypes, code); }

// The BSD table lists only codes 0 to 19, so codes 20 and above always return nullopt.
std::optional<std::string_view> bsd_partition_type_name(uint32_t code) { return lookup(kBsdTypes, code); }

}  // namespace quorvan
