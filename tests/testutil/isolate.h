// The private mount namespace every test binary runs in (isolate.cpp).
#pragma once

namespace ravo::testutil {

// A descriptor of the mount namespace the test binary started in (the
// machine's own view), or -1 when the tests did not need one (not root).
int RealMountNamespace();

}  // namespace ravo::testutil
