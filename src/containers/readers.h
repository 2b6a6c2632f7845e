// The one explicit list of the container openers and stream decoders this
// build has, by suffix and by compression name. The registries take it in once,
// before their first use; nothing registers itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "containers/registry.h"

namespace ravo::containers {

struct Readers {
  struct Container {
    std::string suffix;  // with its dot
    ContainerOpener opener;
    Sniff sniff;
  };
  std::vector<Container> containers;
  std::vector<std::pair<std::string, formats::StreamDecoder>> decoders;  // compression name
  std::vector<std::pair<std::string, ContainerVisitor>> visitors;        // one-pass twins of openers
};

// Every opener and decoder of this build.
Readers builtInReaders();

}  // namespace ravo::containers
