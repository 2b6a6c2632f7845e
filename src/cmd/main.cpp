// The ravo command: start-up, the command line and the exit code.
#include "cmd/dispatch.h"

// jemalloc reads this before its first allocation. One arena for every
// thread: with an arena per thread, the walk's workers could not reuse the
// pages another one freed, so each faulted in pages of its own, and an arena
// whose last thread ended was purged whole as the walk's workers finished.
// On a hook check of a 3,700-file tree this cut page faults by about a
// quarter and CPU time by a fifth; MALLOC_CONF still overrides it.
extern "C" {
const char* malloc_conf = "narenas:1";
}

int main(int argc, char** argv) { return ravo::cmd::Main(argc, argv); }
