// The shared helpers of the host-side helper programs: bounded log, listening socket, JSON text.
#include "tool/HostTool.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tool {

// If fopen fails, mFile stays null and every Line call writes nothing, the same as an empty path.
BoundedLog::BoundedLog(const std::string &Path, int MaxLines) : mMaxLines(MaxLines) {
  if (!Path.empty()) mFile = std::fopen(Path.c_str(), "w");
}

BoundedLog::~BoundedLog() {
  if (mFile) std::fclose(mFile);
}

void BoundedLog::Line(const std::string &Text) {
  if (!mFile) return;
  if (mLines < mMaxLines) {
    std::fprintf(mFile, "%s\n", Text.c_str());
  } else if (mLines == mMaxLines) {
    std::fprintf(mFile, "(log limit reached; further lines dropped)\n");
  }
  mLines++;
  std::fflush(mFile);
}

int ListenUnix(const std::string &Path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so too-long paths are refused rather than cut
  // short.
  if (Path.size() >= sizeof(address.sun_path)) return -1;
  std::strncpy(address.sun_path, Path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Removes a stale socket file that would make bind fail; an error here, such as no file, is
  // ignored.
  unlink(Path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string JsonQuoted(const std::string &Text) {
  std::string out = "\"";
  for (char c : Text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonStrings(const std::vector<std::string> &Items) {
  std::string out = "[";
  // {"a", "b\"c"} gives ["a", "b\"c"]; an empty list gives [].
  for (size_t i = 0; i < Items.size(); i++) out += (i ? ", " : "") + JsonQuoted(Items[i]);
  return out + "]";
}

}  // namespace tool
