// What a model records of its traffic (for tests and for an emulator's result), bounded when asked: a
// long-running emulator sets a limit so that its recordings stop growing; tests keep everything.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace model {

// Appends Item to Log. With a Limit (0 = keep all), once Log holds twice Limit entries the oldest are
// dropped so that the newest Limit remain. Returns how many entries were dropped from the front.
template <class T>
size_t Record(std::vector<T> &Log, T Item, size_t Limit) {
  Log.push_back(std::move(Item));
  if (Limit == 0 || Log.size() < 2 * Limit) {
    return 0;
  }
  const size_t drop = Log.size() - Limit;
  Log.erase(Log.begin(), Log.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

}  // namespace model
