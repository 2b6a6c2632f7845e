// The ravo command: start-up, the command line and the exit code.
#include "cmd/dispatch.h"

int main(int argc, char** argv) { return ravo::cmd::Main(argc, argv); }
