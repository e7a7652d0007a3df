// Runs saved fuzz inputs through the fuzz target without libFuzzer: each argument is a file or a
// directory of files. Prints "N inputs replayed" and exits 0, or aborts on the first finding.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace {

void Replay(const std::filesystem::path &File, size_t *Count) {
  std::ifstream In(File, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
  ++*Count;
}

}  // namespace

int main(int Argc, char **Argv) {
  size_t Count = 0;
  for (int i = 1; i < Argc; i++) {
    const std::filesystem::path Path(Argv[i]);
    if (std::filesystem::is_directory(Path)) {
      for (const auto &Entry : std::filesystem::directory_iterator(Path)) {
        if (Entry.is_regular_file()) Replay(Entry.path(), &Count);
      }
    } else {
      Replay(Path, &Count);
    }
  }
  std::printf("%zu inputs replayed\n", Count);
  return Count == 0 ? 1 : 0;
}
