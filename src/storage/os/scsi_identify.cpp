#include "storage/os/scsi_identify.h"

#include <scsi/sg_cmds_basic.h>
#include <scsi/sg_cmds_extra.h>
#include <scsi/sg_lib.h>

#include <array>
#include <cstdio>
#include <mutex>

namespace quorvan {

namespace {

uint8_t byte_at(std::span<const std::byte> b, size_t offset) { return std::to_integer<uint8_t>(b[offset]); }

uint16_t word_at(std::span<const std::byte> data, size_t word) {
  return static_cast<uint16_t>(byte_at(data, 2 * word) | (byte_at(data, 2 * word + 1) << 8));
}

// The bytes [offset, offset + size) of `b`, cut to what `b` holds.
std::span<const std::byte> field(std::span<const std::byte> b, size_t offset, size_t size) {
  if (offset >= b.size()) return {};
  return b.subspan(offset, std::min(size, b.size() - offset));
}

std::string field_text(std::span<const std::byte> b, size_t offset, size_t size) {
  const auto f = field(b, offset, size);
  return collapse_blanks({reinterpret_cast<const char*>(f.data()), f.size()});
}

// The library's own messages go nowhere: the engine does not print. It only prints when asked to be
// verbose or noisy, which we never are; this is the belt to those braces.
void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (FILE* sink = std::fopen("/dev/null", "we")) sg_set_warnings_strm(sink);
  });
}

constexpr int kCommandTimeoutSeconds = 20;

}  // namespace

std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c > 0x7F ? '?' : static_cast<char>(c));
  }
  return out;
}

std::string ata_text(std::span<const std::byte> f) {
  std::string swapped;
  swapped.reserve(f.size());
  for (size_t i = 0; i + 1 < f.size(); i += 2) {
    swapped.push_back(static_cast<char>(f[i + 1]));
    swapped.push_back(static_cast<char>(f[i]));
  }
  return collapse_blanks(swapped);
}

std::optional<InquiryData> parse_inquiry(std::span<const std::byte> answer) {
  using namespace inquiry_layout;
  if (answer.size() < kHeaderSize) return std::nullopt;
  const uint8_t b0 = byte_at(answer, 0);
  // Peripheral qualifier 011b: the target cannot have a device at this unit. 001b (not connected now)
  // is kept: removable-media bridges answer so while no medium is in.
  if ((b0 >> 5) == 3) return std::nullopt;
  const size_t length = std::min(answer.size(), kHeaderSize + byte_at(answer, 4));
  const auto body = answer.first(length);
  InquiryData d;
  d.device_type = b0 & 0x1F;
  d.removable = (byte_at(answer, 1) & 0x80) != 0;
  d.vendor = field_text(body, kVendorOffset, kVendorSize);
  d.product = field_text(body, kProductOffset, kProductSize);
  d.revision = field_text(body, kRevisionOffset, kRevisionSize);
  return d;
}

std::optional<std::string> parse_unit_serial_number(std::span<const std::byte> answer) {
  if (answer.size() < 4 || byte_at(answer, 1) != 0x80) return std::nullopt;
  const size_t length = (static_cast<size_t>(byte_at(answer, 2)) << 8) | byte_at(answer, 3);
  std::string serial = field_text(answer, 4, length);
  if (serial.empty()) return std::nullopt;
  return serial;
}

std::optional<AtaIdentity> parse_ata_identify(std::span<const std::byte> data) {
  namespace w = ata_identify_word;
  if (data.size() < AtaIdentity::kDataSize) return std::nullopt;
  data = data.first(AtaIdentity::kDataSize);

  // Integrity word: when its signature is there, all 512 bytes sum to 0 (mod 256). A wrong sum means
  // the transfer or the bridge mangled the data; nothing in it can be trusted then.
  if (byte_at(data, 2 * w::kIntegrity) == 0xA5) {
    uint8_t sum = 0;
    for (std::byte b : data) sum = static_cast<uint8_t>(sum + std::to_integer<uint8_t>(b));
    if (sum != 0) return std::nullopt;
  }
  if ((word_at(data, w::kGeneralConfig) & 0x8000) != 0) return std::nullopt;  // ATAPI

  AtaIdentity id;
  id.model = ata_text(field(data, 2 * w::kModel, 2 * w::kModelWords));
  id.firmware = ata_text(field(data, 2 * w::kFirmware, 2 * w::kFirmwareWords));
  id.serial = ata_text(field(data, 2 * w::kSerial, 2 * w::kSerialWords));
  if (id.model.empty()) return std::nullopt;

  // The default translation: ATA caps it at 16383/16/63. Devices without CHS support report zeros;
  // values beyond the limits are bridges inventing numbers, and are not used.
  const uint32_t c = word_at(data, w::kCylinders);
  const uint32_t h = word_at(data, w::kHeads);
  const uint32_t s = word_at(data, w::kSectorsPerTrack);
  if (c != 0 && h != 0 && h <= 16 && s != 0 && s <= 63) {
    id.cylinders = c;
    id.heads = h;
    id.sectors_per_track = s;
  }

  const uint16_t size_info = word_at(data, w::kSectorSizeInfo);
  if ((size_info & 0xC000) == 0x4000 && (size_info & 0x1000) != 0) {
    const uint32_t words = word_at(data, w::kLogicalSectorWords) |
                           (static_cast<uint32_t>(word_at(data, w::kLogicalSectorWords + 1)) << 16);
    // Only sizes the rest of the system can use; anything else keeps 512.
    if (words >= 256 && words <= 32768) id.logical_sector_size = words * 2;
  }

  const uint16_t command_set2 = word_at(data, w::kCommandSet2);
  const bool lba = (word_at(data, w::kCapabilities) & 0x0200) != 0;
  if ((command_set2 & 0xC000) == 0x4000 && (command_set2 & 0x0400) != 0) {
    uint64_t n = 0;
    for (size_t i = 0; i < 4; ++i) n |= static_cast<uint64_t>(word_at(data, w::kLba48Sectors + i)) << (16 * i);
    if (n != 0) {
      id.total_sectors = n;
      id.lba48 = true;
    }
  }
  if (id.total_sectors == 0 && lba)
    id.total_sectors =
        word_at(data, w::kLba28Sectors) | (static_cast<uint64_t>(word_at(data, w::kLba28Sectors + 1)) << 16);
  if (id.total_sectors == 0) id.total_sectors = uint64_t{id.cylinders} * id.heads * id.sectors_per_track;
  return id;
}

// ---- SG_IO ----

std::optional<InquiryData> scsi_inquiry(int fd) {
  quiet_library();
  std::array<std::byte, 96> answer{};
  int resid = 0;
  const int r = sg_ll_inquiry_v2(fd, false, 0, answer.data(), static_cast<int>(answer.size()), kCommandTimeoutSeconds,
                                 &resid, false, 0);
  if (r != 0 || resid < 0 || static_cast<size_t>(resid) > answer.size()) return std::nullopt;
  return parse_inquiry(std::span<const std::byte>(answer).first(answer.size() - static_cast<size_t>(resid)));
}

std::optional<std::string> scsi_unit_serial_number(int fd) {
  quiet_library();
  std::array<std::byte, 252> answer{};
  int resid = 0;
  const int r = sg_ll_inquiry_v2(fd, true, 0x80, answer.data(), static_cast<int>(answer.size()), kCommandTimeoutSeconds,
                                 &resid, false, 0);
  if (r != 0 || resid < 0 || static_cast<size_t>(resid) > answer.size()) return std::nullopt;
  return parse_unit_serial_number(std::span<const std::byte>(answer).first(answer.size() - static_cast<size_t>(resid)));
}

std::optional<AtaIdentity> ata_identify_device(int fd) {
  quiet_library();
  // ATA PASS-THROUGH (16): PIO data-in, transfer length in the sector count field counted in blocks,
  // one block; command IDENTIFY DEVICE. The 16-byte form is used because the 12-byte opcode means
  // BLANK to optical drives.
  std::array<uint8_t, 16> cdb{};
  cdb[0] = 0x85;
  cdb[1] = 4 << 1;  // protocol 4: PIO data-in
  cdb[2] = 0x0E;    // t_dir from the device, byt_blok, t_length in the sector count
  cdb[6] = 1;       // sector count
  cdb[14] = 0xEC;   // IDENTIFY DEVICE
  std::array<std::byte, AtaIdentity::kDataSize> data{};
  std::array<uint8_t, 32> sense{};
  std::array<uint8_t, 16> ata_return{};
  int resid = 0;
  const int r = sg_ll_ata_pt(fd, cdb.data(), static_cast<int>(cdb.size()), kCommandTimeoutSeconds, data.data(), nullptr,
                             static_cast<int>(data.size()), sense.data(), static_cast<int>(sense.size()),
                             ata_return.data(), static_cast<int>(ata_return.size()), &resid, 0);
  // Some translation layers answer with "recovered" or "no sense" and the ATA registers in the sense
  // data; the data block is still good then.
  if (r != 0 && r != SG_LIB_CAT_RECOVERED && r != SG_LIB_CAT_NO_SENSE) return std::nullopt;
  if (resid != 0) return std::nullopt;
  return parse_ata_identify(data);
}

}  // namespace quorvan
