// The ravo command: start-up, the command line and the exit code.
#include "cmd/dispatch.h"

// jemalloc reads this before its first allocation. One arena for every
// thread: with an arena per thread, the walk's workers could not reuse the
// pages another one freed, so each faulted in pages of its own, and an arena
// whose last thread ended was purged whole as the walk's workers finished.
// On a hook check of a 3,700-file tree this cut page faults by about a
// quarter and CPU time by a fifth.
// Its memory is also asked for in huge pages: a large tree's entries,
// strings and record parts otherwise come in a small page at a time, and on
// a virtual machine each of those faults is dear. On /usr this took the
// faults of a first look from about 290,000 to 75,000 (an unchanged second
// run's from 234,000 to 43,000) for some 20 to 30 MB more at the peak.
// MALLOC_CONF still overrides both.
extern "C" {
const char* malloc_conf = "narenas:1,thp:always";
}

int main(int argc, char** argv) { return ravo::cmd::Main(argc, argv); }
