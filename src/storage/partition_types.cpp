#include "storage/partition_types.h"

#include <algorithm>
#include <iterator>

namespace quorvan {

namespace {

struct TypeName {
  uint8_t code;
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

constexpr bool sorted_by_code(const TypeName* begin, const TypeName* end) {
  for (const TypeName* p = begin; p + 1 < end; ++p)
    if (!(p->code < (p + 1)->code)) return false;
  return true;
}
static_assert(sorted_by_code(std::begin(kMbrTypes), std::end(kMbrTypes)));
static_assert(sorted_by_code(std::begin(kBsdTypes), std::end(kBsdTypes)));

template <size_t N>
std::optional<std::string_view> lookup(const TypeName (&table)[N], uint32_t code) {
  if (code > 0xFF) return std::nullopt;
  const auto it = std::lower_bound(std::begin(table), std::end(table), code,
                                   [](const TypeName& t, uint32_t c) { return t.code < c; });
  if (it == std::end(table) || it->code != code) return std::nullopt;
  return it->name;
}

}  // namespace

std::optional<std::string_view> mbr_partition_type_name(uint32_t code) { return lookup(kMbrTypes, code); }

std::optional<std::string_view> bsd_partition_type_name(uint32_t code) { return lookup(kBsdTypes, code); }

}  // namespace quorvan
