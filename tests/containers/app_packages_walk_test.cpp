// A walk with unpacking over a folder of static libraries, a gem, a flat
// package, a browser extension and an asar archive records every member
// under its container, and a damaged one marks only its own entry.
#include <fmt/format.h>

#include "formats/fixture.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::walk;

namespace {

using namespace testfx;

TEST(AppPackagesWalk, EveryFormatInOneFolder) {
  for (const char* tool : {"ar", "bsdtar", "zip", "clang-14", "llvm-ar-14", "llvm-lipo-14"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " missing";
  }
  TempDir d;
  d.write("w/a.c", "int f(void) { return 1; }\n");
  d.write("w/long_member_name_of_the_library.o", "gnu member\n");
  d.write("w/pkg/Scripts/postinstall", "#!/bin/sh\necho post\n", 0755);
  d.write("w/ext/manifest.json", "{\"name\":\"x\"}");
  d.write("w/gem/lib/a.rb", "puts 1\n");
  // Everything is built in w and only the finished containers land in t, so the walk over t meets
  // no sources. The .crx opens with 12 bytes ("Cr24", a version word of 3, a header length of 0)
  // and the zip follows at once. The asar JSON is 45 bytes and gets no padding, so its data starts
  // at 16 + 45 = 61, which is 8 plus the stored header size of 53; a start rounded up to 64 would
  // read the wrong bytes.
  sh(d.path("w"),
     "mkdir -p ../t && ar rcs ../t/gnu.a long_member_name_of_the_library.o && "
     "for t in x86_64 arm64; do mkdir -p $t && clang-14 -target $t-apple-macos11 -c a.c -o $t/a.o && "
     "(cd $t && llvm-ar-14 rcs --format=darwin ../lib-$t.a a.o); done && "
     "llvm-lipo-14 -create lib-x86_64.a lib-arm64.a -output ../t/fat.a && "
     "(cd pkg && bsdtar --format xar -cf ../../t/x.pkg Scripts) && "
     "(cd ext && zip -q ../e.zip manifest.json) && { printf 'Cr24\\003\\0\\0\\0\\0\\0\\0\\0'; cat e.zip; } > ../t/x.crx && "
     "tar -czf data.tar.gz -C gem lib && echo meta | gzip > metadata.gz && tar -cf ../t/x.gem metadata.gz data.tar.gz && "
     "python3 -c 'import struct,sys; j=b\"{\\\"files\\\":{\\\"main.js\\\":{\\\"offset\\\":\\\"0\\\",\\\"size\\\":4}}}\"; "
     "sys.stdout.buffer.write(struct.pack(\"<IIII\",4,8+len(j),4+len(j),len(j))+j+b\"code\")' > ../t/x.asar && "
     "printf 'not an archive at all' > ../t/bad.a");
  Options opts;
  opts.Unpack = true;
  auto inv = Walk("test", d.path("t"), opts);
  ASSERT_TRUE(inv.ok()) << inv.error().what();

  // The name has 33 characters and the header's name field holds 16, so it comes back whole only
  // through the long-name table.
  EXPECT_EQ(members(*inv, "gnu.a").at("long_member_name_of_the_library.o"), Sha256Hex("gnu member\n"));
  EXPECT_EQ(members(*inv, "fat.a").size(), 2u);
  // With the size of 2 checked above, this pins one a.o under each slice prefix. Both slices hold
  // a member of the same name, and without the prefix one would hide the other.
  EXPECT_EQ(members(*inv, "fat.a").count("arch-0/a.o") + members(*inv, "fat.a").count("arch-1/a.o"), 2u);
  EXPECT_EQ(members(*inv, "x.pkg").at("Scripts/postinstall"), Sha256Hex("#!/bin/sh\necho post\n"));
  EXPECT_EQ(members(*inv, "x.crx").at("manifest.json"), Sha256Hex("{\"name\":\"x\"}"));
  // The inner data.tar.gz is opened too, and its members sit under "data/" instead of the inner
  // file's name.
  EXPECT_EQ(members(*inv, "x.gem").at("data/lib/a.rb"), Sha256Hex("puts 1\n"));
  EXPECT_EQ(members(*inv, "x.gem").at("metadata.yaml"), Sha256Hex("meta\n"));
  EXPECT_EQ(members(*inv, "x.asar").at("main.js"), Sha256Hex("code"));
  for (const auto& e : inv->Entries) {
    // Members carry the name of their container in Archive, so this leaves only the container
    // files themselves.
    if (!e.Archive.empty()) continue;
    if (e.Path == "bad.a") {
      EXPECT_EQ(e.Sealed, "an opener that failed on this file: ar: unsupported or invalid archive header");
    } else {
      EXPECT_EQ(e.Sealed, "") << e.Path;
    }
  }
}

// An x86 object inside a static library is hashed with its sections in one
// pass: its entry reads as the same object walked as a file, sections (one a
// function) and their hashes included.
TEST(AppPackagesWalk, ObjectInALibraryReadsAsTheObjectItself) {
  for (const char* tool : {"ar", "gcc"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " missing";
  }
  TempDir d;
  // The initializer of big is not all zero, which puts its 70000 bytes into the object file as
  // data instead of leaving them as a size only.
  d.write("w/run.c", "#include <stdlib.h>\n#include <dlfcn.h>\nint a(const char* c) { return system(c); }\n"
                     "void* b(void* h) { return dlsym(h, \"popen\"); }\nstatic char big[70000] = {1};\n"
                     "char* c(void) { return big; }\n");
  sh(d.path("w"), "gcc -O1 -ffunction-sections -c run.c -o run.o && ar rcs lib.a run.o && rm run.c");
  Options opts;
  opts.Unpack = true;
  auto inv = Walk("test", d.path("w"), opts);
  ASSERT_TRUE(inv.ok()) << inv.error().what();
  const Entry* inLib = member(*inv, "lib.a", "run.o");
  const Entry* alone = nullptr;
  // The member inside lib.a must not be taken for the loose file, hence the test for an empty
  // Archive.
  for (const auto& e : inv->Entries)
    if (e.Path == "run.o" && e.Archive.empty()) alone = &e;
  ASSERT_TRUE(inLib && alone);
  EXPECT_EQ(inLib->SHA256, alone->SHA256);
  // Two empty section lists would also compare equal, so the loose object must first show that its
  // sections were read.
  ASSERT_GE(alone->Sections.get().size(), 5u);
  EXPECT_EQ(inLib->Sections, alone->Sections);
  EXPECT_EQ(inLib->Caps, alone->Caps);
  EXPECT_EQ(inLib->Partial, alone->Partial);
}

}  // namespace
}  // namespace ravo::containers
