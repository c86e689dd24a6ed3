// The file-system images under tests/fixtures/images and their manifest (tests/fixtures/manifest.json; README.md
// beside it describes both and how they are rebuilt).
//
// `fixture_image(name)` decompresses images/<name>.img.xz with `xz -dc` into <build>/fixtures/<name>-<hash>.img
// (the start of the manifest's image_sha256) the first time a test asks for it, and returns that path; later calls,
// in the same process or in another test process, reuse the file when its size is the manifest's. The file is
// written under a temporary name and renamed, so tests run in parallel never see half an image. Tests that damage
// an image copy it first: the decompressed file is shared.
//
// `fixture_manifest()` is the parsed manifest, loaded once. Both functions throw std::runtime_error when the
// manifest, the compressed image or `xz` is missing. Safe to call from several threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "fs/file_system.h"
#include "storage/drive.h"
#include "storage/object.h"

namespace quorvan::testing {

const nlohmann::json& fixture_manifest();

// The manifest's object for one image (of "images", or of "disks": the partitioned disk images); throws when
// there is none of that name.
const nlohmann::json& fixture_image_manifest(const std::string& name);

std::filesystem::path fixture_image(const std::string& name);

// SHA-256 of bytes, as 64 lowercase hex digits (the form the manifest uses).
std::string sha256_hex(std::span<const std::byte> data);
std::string sha256_hex(const std::string& data);

// A fixture image read into an in-memory drive (its own copy: a test may damage it), and the file system
// the process-wide registry detects and opens on it (null when none does).
struct FixtureVolume {
  Ref<Drive> drive;
  Ref<FileSystem> fs;
};
FixtureVolume open_fixture_volume(const std::string& name);

// An image name as a test-parameter name ("fat16-volume" -> "fat16_volume").
inline std::string fixture_test_name(std::string name) {
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

}  // namespace quorvan::testing
