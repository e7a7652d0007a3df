// Replays fuzz inputs without libFuzzer: every file named on the command line, or found in a directory
// named there, goes once through LLVMFuzzerTestOneInput. A failing input aborts the process.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace {

size_t Replay(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  size_t Inputs = 0;
  for (int i = 1; i < argc; i++) {
    const std::filesystem::path Path(argv[i]);
    if (std::filesystem::is_directory(Path)) {
      for (const auto &Entry : std::filesystem::directory_iterator(Path)) {
        if (Entry.is_regular_file()) Inputs += Replay(Entry.path());
      }
    } else {
      Inputs += Replay(Path);
    }
  }
  std::printf("%zu inputs replayed\n", Inputs);
  return Inputs > 0 ? 0 : 1;
}
