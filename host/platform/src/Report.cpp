// How the platform's sources report a broken rule: into the running test (the one place besides the
// test fixture and the fault sweep that includes GoogleTest), or, outside any test (a fuzz target),
// as a crash with the message, so the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "Internal.h"

namespace vp {

FailureReport::~FailureReport() {
  if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) {
    std::fprintf(stderr, "%s:%d: virtual platform: %s\n", mFile, mLine, mText.str().c_str());
    std::abort();
  }
  ADD_FAILURE_AT(mFile, mLine) << mText.str();
}

}  // namespace vp
