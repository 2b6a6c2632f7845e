// A small writer of squashfs 4.0 images for the reader's hostile cases:
// stored (uncompressed) metadata blocks of 8 KiB, stored data blocks, inodes
// written bottom-up so a folder can name any inode, its own parent included.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ravo::testfx {

using namespace ravo::inv;

class SqfsWriter {
 public:
  static constexpr uint32_t kChunk = 8192;
  static constexpr uint32_t kNoFrag = 0xFFFFFFFF;

  uint32_t blockSize = 4096;
  uint16_t blockLog = 12;
  uint16_t compression = 1;
  // When set, the inode table is one zlib block decoding to this many bytes
  // (the inodes padded with zeros); every inode must then fit in it.
  uint32_t packedInodeBlock = 0;
  // Zero bytes added at the end of the image.
  size_t tailPadding = 0;

  // The reference the next inode written will have.
  uint64_t nextRef() const { return refAt(inodes_.size()); }

  // A regular file of these bytes in stored data blocks.
  uint64_t file(const std::string& bytes) {
    std::vector<uint32_t> sizes;
    const uint32_t start = static_cast<uint32_t>(96 + data_.size());
    for (size_t at = 0; at < bytes.size(); at += blockSize) {
      const std::string block = bytes.substr(at, blockSize);
      data_ += block;
      sizes.push_back(static_cast<uint32_t>(block.size()) | (1u << 24));
    }
    return fileRaw(bytes.size(), start, kNoFrag, 0, sizes);
  }

  // A regular file as its inode says it: an extended inode when the size
  // passes 32 bits.
  uint64_t fileRaw(uint64_t size, uint64_t blocksStart, uint32_t fragIndex, uint32_t fragOffset,
                   const std::vector<uint32_t>& sizes) {
    const uint64_t ref = nextRef();
    if (size > 0xFFFFFFFFu || blocksStart > 0xFFFFFFFFu) {
      common(9);
      put64(inodes_, blocksStart);
      put64(inodes_, size);
      put64(inodes_, 0);  // sparse
      put32(inodes_, 1);  // nlink
      put32(inodes_, fragIndex);
      put32(inodes_, fragOffset);
      put32(inodes_, 0xFFFFFFFF);  // xattr
    } else {
      common(2);
      put32(inodes_, static_cast<uint32_t>(blocksStart));
      put32(inodes_, fragIndex);
      put32(inodes_, fragOffset);
      put32(inodes_, static_cast<uint32_t>(size));
    }
    for (uint32_t s : sizes) put32(inodes_, s);
    return ref;
  }

  // A block of data bytes as they are; returns its image position.
  uint64_t rawData(const std::string& bytes) {
    const uint64_t at = 96 + data_.size();
    data_ += bytes;
    return at;
  }

  // A fragment block stored as it is; returns its index.
  uint32_t fragmentBlock(const std::string& bytes) {
    const uint64_t at = rawData(bytes);
    put64(frags_, at);
    put32(frags_, static_cast<uint32_t>(bytes.size()) | (1u << 24));
    put32(frags_, 0);
    return static_cast<uint32_t>(frags_.size() / 16 - 1);
  }

  // A symbolic link (passed over by the reader).
  uint64_t symlink(const std::string& target) {
    const uint64_t ref = nextRef();
    common(3);
    put32(inodes_, 1);
    put32(inodes_, static_cast<uint32_t>(target.size()));
    inodes_ += target;
    return ref;
  }

  // A folder of these entries (name, inode reference), each header holding
  // up to 256 of them; an extended inode when the listing passes 64 KiB.
  uint64_t dir(const std::vector<std::pair<std::string, uint64_t>>& entries) {
    const size_t listingAt = dirs_.size();
    for (size_t i = 0; i < entries.size();) {
      const uint64_t block = entries[i].second >> 16;
      size_t n = 0;
      while (i + n < entries.size() && n < 256 && (entries[i + n].second >> 16) == block) ++n;
      put32(dirs_, static_cast<uint32_t>(n - 1));
      put32(dirs_, static_cast<uint32_t>(block));
      put32(dirs_, 1);
      for (size_t k = 0; k < n; ++k) {
        const auto& [name, ref] = entries[i + k];
        put16(dirs_, static_cast<uint16_t>(ref & 0xFFFF));
        put16(dirs_, 0);
        put16(dirs_, 2);
        put16(dirs_, static_cast<uint16_t>(name.size() - 1));
        dirs_ += name;
      }
      i += n;
    }
    const uint64_t size = dirs_.size() - listingAt + 3;
    const uint32_t startBlock = static_cast<uint32_t>(listingAt / kChunk * (kChunk + 2));
    const uint16_t offset = static_cast<uint16_t>(listingAt % kChunk);
    const uint64_t ref = nextRef();
    if (size > 0xFFFF) {
      common(8);
      put32(inodes_, 2);
      put32(inodes_, static_cast<uint32_t>(size));
      put32(inodes_, startBlock);
      put32(inodes_, 0);  // parent
      put16(inodes_, 0);  // index count
      put16(inodes_, offset);
      put32(inodes_, 0xFFFFFFFF);
    } else {
      common(1);
      put32(inodes_, startBlock);
      put32(inodes_, 2);
      put16(inodes_, static_cast<uint16_t>(size));
      put16(inodes_, offset);
      put32(inodes_, 0);
    }
    return ref;
  }

  // A folder inode with a listing where its fields say.
  uint64_t dirRaw(uint32_t startBlock, uint16_t offset, uint16_t size) {
    const uint64_t ref = nextRef();
    common(1);
    put32(inodes_, startBlock);
    put32(inodes_, 2);
    put16(inodes_, size);
    put16(inodes_, offset);
    put32(inodes_, 0);
    return ref;
  }

  // The whole image with root as its root inode.
  std::string image(uint64_t root) const {
    std::string inodeTable;
    if (packedInodeBlock) {
      std::string plain = inodes_;
      plain.resize(packedInodeBlock, '\0');
      uLongf n = compressBound(plain.size());
      std::string z(n, '\0');
      compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
      z.resize(n);
      put16(inodeTable, static_cast<uint16_t>(z.size()));
      inodeTable += z;
    } else {
      inodeTable = stored(inodes_);
    }
    const std::string dirTable = stored(dirs_);
    const std::string fragEntries = stored(frags_);
    const uint64_t inodeAt = 96 + data_.size();
    const uint64_t dirAt = inodeAt + inodeTable.size();
    const uint64_t fragEntriesAt = dirAt + dirTable.size();
    const uint64_t fragIndexAt = fragEntriesAt + fragEntries.size();
    std::string sb;
    put32(sb, 0x73717368);
    put32(sb, 1);
    put32(sb, 0);
    put32(sb, blockSize);
    put32(sb, static_cast<uint32_t>(frags_.size() / 16));
    put16(sb, compression);
    put16(sb, blockLog);
    put16(sb, 0);
    put16(sb, 1);
    put16(sb, 4);
    put16(sb, 0);
    put64(sb, root);
    put64(sb, 0);  // bytes used, filled below
    put64(sb, ~uint64_t{0});
    put64(sb, ~uint64_t{0});
    put64(sb, inodeAt);
    put64(sb, dirAt);
    put64(sb, frags_.empty() ? ~uint64_t{0} : fragIndexAt);
    put64(sb, ~uint64_t{0});
    std::string out = sb + data_ + inodeTable + dirTable + fragEntries;
    if (!frags_.empty()) put64(out, fragEntriesAt);
    out.append(tailPadding, '\0');
    return out;
  }

 private:
  static uint64_t refAt(size_t linear) { return (uint64_t{linear / kChunk * (kChunk + 2)} << 16) | (linear % kChunk); }

  void common(uint16_t type) {
    put16(inodes_, type);
    put16(inodes_, 0644);
    put16(inodes_, 0);
    put16(inodes_, 0);
    put32(inodes_, 0);
    put32(inodes_, ++inodeNumber_);
  }

  // bytes as stored metadata blocks of kChunk decoded bytes.
  static std::string stored(const std::string& bytes) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      const std::string part = bytes.substr(at, kChunk);
      put16(out, static_cast<uint16_t>(0x8000 | part.size()));
      out += part;
    }
    return out;
  }

  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  }
  static void put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
  }

  std::string data_, inodes_, dirs_, frags_;
  uint32_t inodeNumber_ = 0;
};

}  // namespace ravo::testfx
