// The result of an operation whose cause matters to the caller. Free on success; on failure it carries a
// code, a message and, where known, the position it concerns (a byte offset or a record number).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quorvan {

class Status {
 public:
  enum class Code : uint8_t { Ok, NotFound, Corruption, IoError, Unsupported, InvalidArgument, Stopped };
  static constexpr int64_t kNoPosition = -1;

  Status() = default;
  static Status ok() { return {}; }
  static Status not_found(std::string m, int64_t pos = kNoPosition) { return {Code::NotFound, std::move(m), pos}; }
  static Status corruption(std::string m, int64_t pos = kNoPosition) { return {Code::Corruption, std::move(m), pos}; }
  static Status io_error(std::string m, int64_t pos = kNoPosition) { return {Code::IoError, std::move(m), pos}; }
  static Status unsupported(std::string m) { return {Code::Unsupported, std::move(m), kNoPosition}; }
  static Status invalid_argument(std::string m) { return {Code::InvalidArgument, std::move(m), kNoPosition}; }
  static Status stopped() { return {Code::Stopped, {}, kNoPosition}; }

  bool is_ok() const { return code_ == Code::Ok; }
  explicit operator bool() const { return is_ok(); }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  int64_t position() const { return position_; }

 private:
  Status(Code c, std::string m, int64_t pos) : code_(c), message_(std::move(m)), position_(pos) {}
  Code code_ = Code::Ok;
  std::string message_;
  int64_t position_ = kNoPosition;
};

}  // namespace quorvan
