// Identification of disks through SG_IO: the SCSI INQUIRY answer, the unit serial number page (VPD
// 0x80) and the ATA IDENTIFY DEVICE data, fetched with sg3_utils and parsed from plain bytes.
//
// The parsers take the bytes the device returned and nothing else: they do no I/O, never read past
// the buffer (lengths inside the answers are clamped to it) and return nullopt for answers that do not
// describe a device. The SG_IO functions send the commands to an open descriptor of a whole disk and
// hand the answer to the parsers; they return nullopt when the device does not answer (no SG_IO
// support, command refused, no permission). They never print anything.
//
// Device texts: INQUIRY and VPD fields are ASCII padded with blanks; ATA text fields are pairs of bytes
// stored as 16-bit words, so each pair is swapped before reading. Both have control characters taken
// as blanks, runs of blanks collapsed to one and leading and trailing blanks removed.
//
// Thread rules: the parsers are pure functions. The SG_IO functions may run on any thread; callers
// serialise commands to one descriptor (the block-device reader does so under its transfer lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvan {

// Control characters (below 0x20, and 0x7F) become blanks, bytes above 0x7F become '?', runs of blanks
// become one blank, and leading and trailing blanks go.
std::string collapse_blanks(std::string_view text);
// An ATA text field: the bytes of each 16-bit word swapped (an odd last byte is dropped), then as
// collapse_blanks.
std::string ata_text(std::span<const std::byte> field);

// The standard INQUIRY answer.
struct InquiryData {
  uint8_t device_type = 0;  // peripheral device type (0 disk, 5 CD/DVD, 7 optical, 8 changer ...)
  bool removable = false;   // RMB
  std::string vendor;       // bytes 8 ... 15
  std::string product;      // bytes 16 ... 31
  std::string revision;     // bytes 32 ... 35
};

// Layout of the standard INQUIRY answer.
namespace inquiry_layout {
inline constexpr size_t kHeaderSize = 5;  // bytes 0 ... 4, up to the additional length
inline constexpr size_t kVendorOffset = 8;
inline constexpr size_t kVendorSize = 8;
inline constexpr size_t kProductOffset = 16;
inline constexpr size_t kProductSize = 16;
inline constexpr size_t kRevisionOffset = 32;
inline constexpr size_t kRevisionSize = 4;
inline constexpr size_t kStandardSize = 36;
}  // namespace inquiry_layout

// nullopt when the answer is shorter than its header or the peripheral qualifier says that no device
// is connected at this unit. Fields that lie beyond the answer's length (byte 4 + 5, clamped to the
// buffer) are left empty.
std::optional<InquiryData> parse_inquiry(std::span<const std::byte> answer);

// The serial number of the unit serial number page (page code 0x80 at byte 1, big-endian page length
// at bytes 2-3, the text from byte 4). nullopt when the page is another one, or the serial is empty.
std::optional<std::string> parse_unit_serial_number(std::span<const std::byte> answer);

// The parts of IDENTIFY DEVICE data the system uses.
struct AtaIdentity {
  static constexpr size_t kDataSize = 512;

  std::string model;     // words 27 ... 46
  std::string firmware;  // words 23 ... 26
  std::string serial;    // words 10 ... 19
  // The default CHS geometry (words 1, 3 and 6); zeros when the device reports none that is usable.
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors_per_track = 0;
  // Words 117-118 (in words) when word 106 says the logical sector is longer than 256 words; else 512.
  uint32_t logical_sector_size = 512;
  // Addressable sectors: words 100-103 when 48-bit addressing is supported (word 83 bit 10), else
  // words 60-61 when LBA is supported (word 49 bit 9), else the CHS product.
  uint64_t total_sectors = 0;
  bool lba48 = false;
};

// Word offsets of IDENTIFY DEVICE data (16-bit little-endian words).
namespace ata_identify_word {
inline constexpr size_t kGeneralConfig = 0;  // bit 15 set: not an ATA device (ATAPI)
inline constexpr size_t kCylinders = 1;
inline constexpr size_t kHeads = 3;
inline constexpr size_t kSectorsPerTrack = 6;
inline constexpr size_t kSerial = 10;  // 10 words
inline constexpr size_t kSerialWords = 10;
inline constexpr size_t kFirmware = 23;  // 4 words
inline constexpr size_t kFirmwareWords = 4;
inline constexpr size_t kModel = 27;  // 20 words
inline constexpr size_t kModelWords = 20;
inline constexpr size_t kCapabilities = 49;         // bit 9: LBA supported
inline constexpr size_t kLba28Sectors = 60;         // 2 words
inline constexpr size_t kCommandSet2 = 83;          // bits 15:14 = 01 when valid; bit 10: 48-bit addressing
inline constexpr size_t kLba48Sectors = 100;        // 4 words
inline constexpr size_t kSectorSizeInfo = 106;      // bits 15:14 = 01 when valid; bit 12: long logical sectors
inline constexpr size_t kLogicalSectorWords = 117;  // 2 words
inline constexpr size_t kIntegrity = 255;           // low byte 0xA5: high byte makes the byte sum 0
}  // namespace ata_identify_word

// nullopt when fewer than 512 bytes are given, the integrity word's checksum is present and wrong,
// word 0 marks an ATAPI device, or the data carries no model name.
std::optional<AtaIdentity> parse_ata_identify(std::span<const std::byte> data);

// ---- SG_IO commands (through sg3_utils) ----

// Standard INQUIRY (96 bytes asked for).
std::optional<InquiryData> scsi_inquiry(int fd);
// INQUIRY of the unit serial number page.
std::optional<std::string> scsi_unit_serial_number(int fd);
// IDENTIFY DEVICE (0xEC) through ATA PASS-THROUGH (16), PIO data-in, one 512-byte block.
std::optional<AtaIdentity> ata_identify_device(int fd);

}  // namespace quorvan
