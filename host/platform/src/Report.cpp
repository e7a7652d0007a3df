// How the platform's sources report a broken rule into the running test (the one place besides the
// test fixture and the fault sweep that includes GoogleTest).
#include <gtest/gtest.h>

#include "Internal.h"

namespace vp {

FailureReport::~FailureReport() { ADD_FAILURE_AT(mFile, mLine) << mText.str(); }

}  // namespace vp
