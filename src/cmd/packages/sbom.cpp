#include "cmd/packages/sbom.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "cmd/packages/plainfile.h"
#include "cmd/packages/verdictjson.h"
#include "store/record.h"
#include "util/ascii.h"
#include "util/file.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "util/utf8.h"
#include "walk/walk.h"

namespace ravo::cmd::packages {

namespace {

using json::Raw;

// These texts go unchanged to both the screen and the JSON record, so rewording one changes the
// machine-readable output too.
const std::string kNotOnDisk = "in the manifest, not on disk";
const std::string kDiffers = "its hash does not match the manifest";
const std::string kNotInManifest = "on disk, not in the manifest";
const std::string kUnread = "it could not be read, so it was not compared with the manifest";

// A key names a field when the two differ at most in letter case. Field
// names are ASCII; of other characters only the Kelvin sign and the long s
// fold onto an ASCII letter (k and s).
bool foldsTo(std::string_view key, std::string_view field) {
  // i counts bytes of key and j characters of field, and they can drift apart: the Kelvin sign
  // takes three bytes in key but matches the single "k" of "checksums".
  size_t i = 0, j = 0;
  auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  while (i < key.size() && j < field.size()) {
    size_t n = 0;
    uint32_t r = utf8::DecodeRune(key.substr(i), &n);
    if (r == 0x212A) {
      r = 'k';
    } else if (r == 0x17F) {
      r = 's';
    } else if (r >= 0x80) {
      return false;
    }
    if (lower(r) != lower(static_cast<unsigned char>(field[j]))) return false;
    i += n;
    ++j;
  }
  // Both must be used up, otherwise the key "file" would pass for "files".
  return i == key.size() && j == field.size();
}

Error wrongType(std::string_view field) { return Error(fmt::format("json: {} has a value of the wrong type", field)); }

// A string field: null leaves it as it is.
Status readString(const Raw& v, std::string_view field, std::string* out) {
  if (v.kind() == Raw::Kind::Null) return Ok();
  // The error travels up through eachMember and readList and fails the whole decode, so one
  // mistyped known field makes parseManifest reject that format.
  if (!v.isString()) return wrongType(field);
  *out = utf8::Sanitize(v.str());
  return Ok();
}

// The members of an object field, each given to member(key, value); null
// stands for an object with no members.
template <class F>
Status eachMember(const Raw& v, std::string_view field, F&& member) {
  if (v.kind() == Raw::Kind::Null) return Ok();
  if (!v.isObject()) return wrongType(field);
  for (const auto& [k, val] : v.members()) {
    if (Status st = member(k, val); !st) return st;
  }
  return Ok();
}

// A list field: its items replace what an earlier key gave; null empties it.
template <class T, class F>
Status readList(const Raw& v, std::string_view field, std::vector<T>* out, F&& decodeItem) {
  out->clear();
  if (v.kind() == Raw::Kind::Null) return Ok();
  if (v.kind() != Raw::Kind::Array) return wrongType(field);
  for (const Raw& item : v.items()) {
    // A fresh item each time, so a field missing from one item cannot inherit the previous item's
    // value. A null item stays blank but is still added; as a file it has an empty path, which
    // compareSbom drops.
    T t{};
    if (Status st = decodeItem(item, &t); !st) return st;
    out->push_back(std::move(t));
  }
  return Ok();
}


// A digest as the manifest gives it, made comparable with the walk's.
std::string digestText(std::string_view v) { return asciiLower(trimSpace(v)); }

// Both texts are kept as the manifest spells them; lastOf folds the algorithm's case and
// normalizes the value.
struct digest {
  std::string alg, value;
};

// One file of either form: its name and its digests.
struct named {
  // type is filled only for CycloneDX components.
  std::string type, name;
  std::vector<digest> digests;
};

// The last digest whose algorithm is one of algs, or empty.
std::string lastOf(const std::vector<digest>& ds, std::initializer_list<std::string_view> algs) {
  // A later match overwrites an earlier one, and the break leaves only the inner loop. SHA1 "aa",
  // SHA256 "BB", sha256 "CC" gives "cc". An empty result means compareSbom checks only that the
  // file is there.
  std::string hash;
  for (const auto& d : ds) {
    for (std::string_view a : algs) {
      if (foldsTo(d.alg, a)) {
        hash = digestText(d.value);
        break;
      }
    }
  }
  return hash;
}

// A digest object: the algorithm under algKey, the value under valueKey.
auto digestReader(std::string_view algKey, std::string_view valueKey) {
  // The views are captured, not the text behind them, so the names passed in must outlive the
  // reader; the callers here pass literals.
  return [algKey, valueKey](const Raw& item, digest* d) -> Status {
    return eachMember(item, "digest", [&](const std::string& k, const Raw& v) -> Status {
      if (foldsTo(k, algKey)) return readString(v, algKey, &d->alg);
      if (foldsTo(k, valueKey)) return readString(v, valueKey, &d->value);
      return Ok();
    });
  };
}

// Files are gathered first and turned into entries only after the whole document has decoded. A
// failure therefore adds nothing to out, though version may already be set.
Status decodeSPDX(const Raw& doc, std::string* version, std::vector<sbomEntry>* out) {
  std::vector<named> files;
  auto file = [](const Raw& item, named* f) -> Status {
    return eachMember(item, "files", [&](const std::string& k, const Raw& v) -> Status {
      if (foldsTo(k, "fileName")) return readString(v, "fileName", &f->name);
      if (foldsTo(k, "checksums"))
        return readList(v, "checksums", &f->digests, digestReader("algorithm", "checksumValue"));
      return Ok();
    });
  };
  Status st = eachMember(doc, "document", [&](const std::string& k, const Raw& v) -> Status {
    if (foldsTo(k, "spdxVersion")) return readString(v, "spdxVersion", version);
    if (foldsTo(k, "files")) return readList(v, "files", &files, file);
    return Ok();
  });
  if (!st) return st;
  for (const auto& f : files) out->push_back({sbomPath(f.name), lastOf(f.digests, {"SHA256"})});
  return Ok();
}

Status decodeCycloneDX(const Raw& doc, std::string* format, std::vector<sbomEntry>* out) {
  std::vector<named> files, components;
  // Builds the reader for either list; only with typed set does it look at "type", which the plain
  // "files" list does not use.
  auto item = [](bool typed) {
    return [typed](const Raw& it, named* f) -> Status {
      return eachMember(it, typed ? "components" : "files", [&](const std::string& k, const Raw& v) -> Status {
        if (typed && foldsTo(k, "type")) return readString(v, "type", &f->type);
        if (foldsTo(k, "name")) return readString(v, "name", &f->name);
        if (foldsTo(k, "hashes")) return readList(v, "hashes", &f->digests, digestReader("alg", "content"));
        return Ok();
      });
    };
  };
  Status st = eachMember(doc, "document", [&](const std::string& k, const Raw& v) -> Status {
    if (foldsTo(k, "bomFormat")) return readString(v, "bomFormat", format);
    if (foldsTo(k, "files")) return readList(v, "files", &files, item(false));
    if (foldsTo(k, "components")) return readList(v, "components", &components, item(true));
    return Ok();
  });
  if (!st) return st;
  for (const auto& f : files) out->push_back({sbomPath(f.name), lastOf(f.digests, {"SHA-256", "SHA256"})});
  for (const auto& c : components) {
    // Unlike the key names, the type must be exactly "file"; other components are left out.
    // Components follow the plain files, so when both name one path, the component's hash is the
    // one compareSbom keeps.
    if (c.type == "file") out->push_back({sbomPath(c.name), lastOf(c.digests, {"SHA-256", "SHA256"})});
  }
  return Ok();
}

void writeJSON(const std::string& dir, const sbomOutcome& o) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("format");
  w.String("ravo-sbom");
  w.Key("format_version");
  w.Int(1);
  w.Key("target");
  w.String(dir);
  w.Key("manifest_files");
  w.Uint(o.ManifestFiles);
  w.Key("disk_files");
  w.Uint(o.DiskFiles);
  // Manifest findings have no owning package, hence the nullopt where the rpm record gives a name.
  packages::writeVerdictTail(w, o.Findings, [](const sbomFinding& f) {
    return packages::FindingRow{f.Path, std::nullopt, f.Reason};
  });
  w.EndObject();
  std::string text = w.take();
  text += "\n";
  out(text);
}

void writeScreen(const std::string& dir, const sbomOutcome& o) {
  out("  " + bold("sbom") + "  " + bold(screenSafe(dir)) + "\n");
  const auto m = static_cast<int64_t>(o.ManifestFiles);
  out("       " + dim(fmt::format("{} {} in the manifest, {} on disk", m, plural(m, "file", "files"), o.DiskFiles)) +
      "\n\n");
  if (o.Findings.empty()) {
    verdictOK("every file matches the manifest.");
  } else {
    const auto n = static_cast<int64_t>(o.Findings.size());
    verdictLook("{} {} do not match the manifest.", n, plural(n, "file", "files"));
    // Findings hold paths relative to the folder, so they are joined to an absolute root; if that
    // cannot be worked out, the folder is used as typed.
    auto absDir = store::Absolute(dir);
    const std::string root = absDir ? *absDir : dir;
    ManifestMemo memo;
    for (const auto& f : o.Findings) itemOwned(underRoot(root, f.Path), f.Path, {f.Reason}, root);
  }
  out("\n");
}

}  // namespace

// Strips at most one "./" and then one "/": " ./usr/bin/tool" and "/usr/bin/tool" both give
// "usr/bin/tool", while "././a" gives "./a". Nothing else is cleaned, and an empty name stays
// empty.
std::string sbomPath(std::string_view path) {
  std::string_view p = trimSpace(path);
  if (p.substr(0, 2) == "./") p.remove_prefix(2);
  if (p.substr(0, 1) == "/") p.remove_prefix(1);
  return std::string(p);
}

Result<std::vector<sbomEntry>> parseManifest(std::string_view bytes) {
  const Error notOne("this is not an SPDX or CycloneDX manifest");
  auto doc = Raw::Read(bytes);
  if (!doc) return notOne;
  std::vector<sbomEntry> entries;
  std::string version;
  if (decodeSPDX(*doc, &version, &entries).ok() && !version.empty()) return entries;
  entries.clear();
  std::string format;
  if (decodeCycloneDX(*doc, &format, &entries).ok() && format == "CycloneDX") return entries;
  return notOne;
}

// Both sides are held in sorted maps, so findings come in path order: first those for manifest
// entries, then files found only on disk.
sbomOutcome compareSbom(const std::vector<sbomEntry>& manifest, const inv::Inventory& disk,
                        const std::string& absDir, const std::string& absManifest) {
  std::map<std::string, std::string> diskSide;
  // Paths the walk could not read: files without a hash, folders it could
  // not list (nothing below them is known).
  std::set<std::string> unread;
  for (const auto& e : disk.Entries) {
    if (e.Container) continue;
    // A manifest stored inside the folder would otherwise be reported as not listed in itself. An
    // empty absManifest turns this exclusion off.
    if (!absManifest.empty() && joinUnder(absDir, e.Path) == absManifest) continue;
    diskSide[e.Path] = e.SHA256;
    if (e.SHA256.empty()) unread.insert(e.Path);
  }
  std::map<std::string, std::string> manifestSide;
  for (const auto& m : manifest) {
    // Entries without a path are dropped and a later duplicate replaces an earlier one, so "./a"
    // and "/a" count as one manifest file.
    if (!m.Path.empty()) manifestSide[m.Path] = m.Hash;
  }

  // The unread folder a path lies below, or nothing.
  auto unreadAbove = [&](const std::string& path) -> const std::string* {
    // An unread "." is the folder itself, so it lies above every path; the slash search below
    // would not find it.
    if (auto it = unread.find("."); it != unread.end()) return &*it;
    // Tries each parent from the top down: "a/b/c" looks up "a", then "a/b", but never the path
    // itself.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (auto it = unread.find(path.substr(0, slash)); it != unread.end()) return &*it;
    }
    return nullptr;
  };

  sbomOutcome o;
  o.ManifestFiles = manifestSide.size();
  o.DiskFiles = diskSide.size();
  std::set<std::string> explained;  // unread folders that manifest entries lie below
  for (const auto& [path, hash] : manifestSide) {
    // This comes before the disk lookup because a file below an unlisted folder is absent from
    // diskSide, and would be reported as not on disk when nothing is known about it.
    if (const std::string* folder = unreadAbove(path)) {
      explained.insert(*folder);
      o.Findings.push_back({path, kUnread});
      continue;
    }
    // Without a hash in the manifest, being on disk is enough. With one, an empty hash on disk
    // means the file was not read, which is kept apart from a real difference.
    auto it = diskSide.find(path);
    if (it == diskSide.end()) {
      o.Findings.push_back({path, kNotOnDisk});
    } else if (!hash.empty() && it->second.empty()) {
      o.Findings.push_back({path, kUnread});
    } else if (!hash.empty() && it->second != hash) {
      o.Findings.push_back({path, kDiffers});
    }
  }
  for (const auto& [path, hash] : diskSide) {
    // With "lib" unread and "lib/a" in the manifest, the first loop has already reported "lib/a",
    // so "lib" itself is not listed again as an extra. An unread folder with no manifest entries
    // below it is still reported.
    if (manifestSide.count(path) == 0 && explained.count(path) == 0) o.Findings.push_back({path, kNotInManifest});
  }
  return o;
}

Status sbomCmd(std::vector<std::string> args) {
  std::string manifestPath, dir;
  bool asJSON = false;
  FlagSet fs("sbom");
  fs.Path("manifest", &manifestPath, "", "the SBOM file to check against");
  fs.Path("dir", &dir, "", "the folder the manifest describes");
  fs.Bool("json", &asJSON, false, "print the machine-readable record instead of the screen");
  fs.Parse(args);
  if (manifestPath.empty() || dir.empty()) return Error("sbom needs --manifest and --dir");

  auto bytes = ReadFileFollow(manifestPath, kMaxManifest);
  if (!bytes) return bytes.error();
  auto manifest = parseManifest(*bytes);
  if (!manifest) return manifest.error();
  // The entries own their strings, so the manifest text can go before the walk; clear alone would
  // keep the memory allocated.
  bytes->clear();
  bytes->shrink_to_fit();

  walk::Options opts;
  opts.Unpack = false;
  opts.Budget = walkBudget();
  auto disk = walk::Walk("sbom", dir, opts);
  if (!disk) return disk.error();

  auto absManifest = store::Absolute(manifestPath);
  auto absDir = store::Absolute(dir);
  // A path that could not be made absolute is passed as empty text, and the comparison still runs.
  const sbomOutcome o =
      compareSbom(*manifest, *disk, absDir ? *absDir : std::string(), absManifest ? *absManifest : std::string());
  if (asJSON) {
    writeJSON(dir, o);
  } else {
    writeScreen(dir, o);
  }
  if (!o.Findings.empty()) finish(1);
  return Ok();
}

}  // namespace ravo::cmd::packages
