#include "cli/session.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <filesystem>

#include "storage/os/linux_enumeration.h"

namespace quorvan::cli {

Session& Session::instance() {
  static Session session;
  return session;
}

CDataManager& Session::drives() {
  if (!manager_) {
    manager_ = std::make_unique<CDataManager>(make_linux_drive_enumerator());
    manager_->register_drive_dump();
    manager_->enumerate();
  }
  return *manager_;
}

int32_t Session::resolve(const std::string& source, std::string& error) {
  CDataManager& dm = drives();
  Ref<DriveTree> tree = dm.tree();
  if (!source.empty() && source[0] == '#') {
    int32_t index = -1;
    const char* end = source.data() + source.size();
    auto [p, ec] = std::from_chars(source.data() + 1, end, index);
    if (ec != std::errc() || p != end || !tree || !tree->get(index)) {
      error = "no drive " + source;
      return -1;
    }
    return index;
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    error = source + ": " + std::strerror(errno);
    return -1;
  }
  if (tree && (S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode))) {
    std::error_code ec;
    const auto wanted = std::filesystem::weakly_canonical(source, ec).string();
    for (uint32_t i = 0; i < tree->count(); ++i) {
      Ref<Drive> d = tree->get(static_cast<int32_t>(i));
      if (!d) continue;
      const std::string path = d->path().empty() ? d->display_name() : d->path();
      if (path == source || path == wanted) return static_cast<int32_t>(i);
    }
    if (S_ISDIR(st.st_mode)) {
      error = source + " is a folder that is not a mount point";
      return -1;
    }
  }
  const int32_t index = dm.add_image_file(source);
  if (index < 0) error = "cannot open " + source;
  return index;
}

}  // namespace quorvan::cli
