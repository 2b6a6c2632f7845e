// Saved container images: a tar file (plain, or gzip under ".tar.gz" and
// ".tgz") holding one or more images, either as an engine's save (the table
// "manifest.json": Config, RepoTags, Layers) or as an OCI image layout
// ("index.json", blobs under "blobs/<algorithm>/<hex>", nested indexes).
// Every image is recorded as one flattened file system: its layers applied in
// order with their deletions (".wh.<name>") and opaque folders
// (".wh..wh..opq"), each path once, in byte order, under the image's label;
// plus "(image)/settings" and "(image)/environment", the texts of its
// configuration (imagesettings.h), each also kept as the member's Note.
//
// A plain file is walked once for its member names, where each member's
// header starts (the last copy of a name wins, as extraction would) and its
// two tables; blobs and layers are then read from their own offsets. A gzip
// file is read in one pass, every layer as it passes. Layers may be plain
// tar, gzip or Zstandard. One budget of 4 GiB covers the file: each layer
// entry costs its path's length + 256 plus the bytes hashed, and so does each
// row of a flattened image; rows kept from layers stop at 2,097,152. Reasons
// for stopping go on the file's own entry (the first one wins). A file
// without an image table is read as an ordinary tar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravo::containers {

// The label of image number index (from 0) of count in the file whose entry
// path is path, with the image's first repository tag ("" when none).
std::string imageLabel(const std::string& path, const std::string& firstTag, size_t index, size_t count);

// The repository of a tag: the tag or digest after the last "/" cut off
// ("registry:5000/team/app:1.4" gives "registry:5000/team/app").
std::string repoOf(const std::string& tag);

namespace testing {
// Sets the budget of one image file (0 restores 4 GiB), so a test can spend
// it with a small file.
void SetImageBudget(int64_t bytes);
}  // namespace testing

}  // namespace ravo::containers
