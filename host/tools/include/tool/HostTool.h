// Shared by the host-side helper programs of the firmware tests (i2c_bridge, tarn_emulator).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

// A log file of at most MaxLines lines (then one line saying the rest was dropped); no file when the
// path is empty. Every line is flushed at once, so the log survives a killed process.
class BoundedLog {
 public:
  explicit BoundedLog(const std::string &Path, int MaxLines = 200);
  ~BoundedLog();
  BoundedLog(const BoundedLog &) = delete;
  BoundedLog &operator=(const BoundedLog &) = delete;
  void Line(const std::string &Text);

 private:
  std::FILE *mFile = nullptr;
  int mMaxLines;
  int mLines = 0;
};

// A listening Unix stream socket at Path (an old socket file there is removed first); -1 on failure.
int ListenUnix(const std::string &Path);

// Text as a JSON string (quotes and backslashes escaped, control characters as spaces).
std::string JsonQuoted(const std::string &Text);
// Texts as a JSON array of strings.
std::string JsonStrings(const std::vector<std::string> &Items);

}  // namespace tool
