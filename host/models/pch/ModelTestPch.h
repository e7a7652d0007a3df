// The headers every test of the device models, the bridge and the emulator includes, compiled once per
// build (as a precompiled header) for all of them: the standard library parts they use and GoogleTest,
// which is about half of each test batch's compile time when parsed again per batch. The project's own
// headers (models, bridge, emulator) stay out: editing one rebuilds only its users.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
