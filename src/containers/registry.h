// The opener registry: container openers looked up by file-name suffix, under
// one reader-writer lock, filled at start-up and only read afterwards; the
// stream decoders have their own registry (decoders.h). Beside it stand the
// guarded calls that turn a fault inside an opener or a member's open into an
// error on that one file or member, openRegistered (the members of a
// registered container into entries) and decodeTar.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "containers/member.h"
#include "formats/decoders.h"
#include "formats/stream.h"
#include "inv/inventory.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// One entry of an opened container.
struct Member {
  // The member's path inside the container, "/"-separated, as the opener
  // gives it; it becomes the entry's path.
  std::string Name;
  // Gives an independent stream of the member's bytes at any time after the
  // opener returned, or the reason it cannot be read.
  std::function<Result<formats::StreamPtr>()> Open;
  // The declared unpacked size, 0 when unknown.
  int64_t Size = 0;
};

// What an opener lists: the members in the container's own order and, when
// it stopped listing before the end, why. The reason goes on the container's
// entry, so a listing cut short is never taken for the whole container.
struct Listing {
  std::vector<Member> Members;
  std::string Stop;
};

// Lists a container's members. The file is open already and shared, so
// members' Open can keep reading it after the opener returned.
using ContainerOpener = std::function<Result<Listing>(std::shared_ptr<const File> file)>;

// The one-pass twin of an opener, for a container whose listing costs a
// whole read (a compressed payload): it walks the members in the opener's
// order and hands each to visit as it passes, its Open good only during that
// call and only once. visit returns false to read no more; the walk then
// checks the rest as the opener would list it. The result is the listing's
// stop reason. An error says the one pass cannot stand for the opener's
// listing (damage, a limit met after members were handed out): the caller
// drops what it recorded and lists with the opener, whose result holds.
using MemberVisit = std::function<bool(const Member& m)>;
using ContainerVisitor =
    std::function<Result<std::string>(std::shared_ptr<const File> file, const MemberVisit& visit)>;

// A magic a container format is known by: these bytes at this offset from
// the start of the file.
struct Magic {
  int64_t Offset = 0;
  std::string_view Bytes;
};

// What the bytes of a file say about an opener. A file's bytes decide before
// its name: the opener its name picks reads it when they carry one of that
// opener's magics or no magic another reader of this build knows; otherwise
// the reader their magic names does. Decides says whether these magics pick
// the opener under any name; an opener whose magic other files share (an
// AppImage is an ELF file, a compound file is also every old office
// document) only keeps the files its name gives it.
struct Sniff {
  std::vector<Magic> Magics;
  bool Decides = false;
};

// Stores the opener under the lower-cased suffix (with its dot), replacing any.
// Without a sniff only the name picks the opener, for bytes that carry no
// magic another reader knows.
void RegisterContainer(const std::string& suffix, ContainerOpener opener, Sniff sniff = {});

// Stores the one-pass visitor of a suffix that also has an opener.
void RegisterContainerVisitor(const std::string& suffix, ContainerVisitor visitor);

// The opener of a registered suffix that ends the lower-cased name.
bool containerFor(const std::string& name, ContainerOpener* out);

// The opener for the file f named name: the one its name picks, or the one
// its bytes' magic picks (see Sniff). False when no opener takes it: no
// registered suffix and no deciding magic, or bytes that one of the built-in
// readers of unpack.h takes by their magic.
bool openerFor(const File& f, const std::string& name, ContainerOpener* opener, ContainerVisitor* visitor = nullptr);

// The guarded calls: a fault (an exception) escaping from the call becomes an
// error "a parser fault reading this file: ..." or "a parser fault reading
// this member: ...".
Result<Listing> safeOpen(const ContainerOpener& opener, std::shared_ptr<const File> file);
Result<formats::StreamPtr> safeMemberOpen(const Member& m);

// Records the members of a container that a registered opener takes
// (openerFor); true when one does (whatever happened next), false when none
// does.
bool openRegistered(inv::Inventory& inv, std::shared_ptr<const File> file, const std::string& name);
// The same opening the file at path (no links followed); a file that does
// not open is left to a registered suffix's opener, whose note says so.
bool openRegistered(inv::Inventory& inv, const std::string& path, const std::string& name);

// Decompresses in with the decoder its magic names (gzip, bzip2 or a
// registered one), else the one registered under compression, and reads the
// result as a tar archive under label; true when a decoder was found and
// started. budget, when given, is shared with the rest of a package, and a
// stop reason goes on the entry sealOn (the label when empty).
bool decodeTar(inv::Inventory& inv, formats::Stream& in, const std::string& compression, const std::string& label,
               Budget* budget = nullptr, const std::string& sealOn = {});

// Registers this build's readers (readers.cpp); the start-up runs it
// once, right after its steps made the registries.
void RegisterBuiltInReaders();

// Empties both registries, the openers' and the decoders' (tests only).
void ResetRegistriesForTest();
// Empties them and registers this build's readers again, as the start-up left
// them (tests only: a test that replaced readers hands the next one the
// process's own).
void RestoreBuiltInReadersForTest();

// A start-up step (startup/steps.cpp), building its table.
void StartupRegistries();

}  // namespace ravo::containers
