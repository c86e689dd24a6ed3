// What the commands of one quorvan-cli run share: the drive manager with the machine's drives, and the
// resolution of a SOURCE argument (an image path, a device path or "#N").
#pragma once

#include <memory>
#include <string>

#include "storage/data_manager.h"

namespace quorvan::cli {

class Session {
 public:
  static Session& instance();

  // Lists the machine's drives (once per run) and hooks the drive dump into log-file headers.
  CDataManager& drives();

  // The index of SOURCE in the drive tree: "#N" is index N; a path names the drive with that path (a
  // device node or a mount folder); any other existing file is opened as an image file and added.
  // -1 with `error` set when there is no such drive.
  int32_t resolve(const std::string& source, std::string& error);

 private:
  std::unique_ptr<CDataManager> manager_;
};

}  // namespace quorvan::cli
