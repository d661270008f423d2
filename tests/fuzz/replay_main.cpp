// replay_main.cpp: runs a fuzz target over its seed files, so the normal
// build checks every seed under CTest. Arguments are files or directories.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Walks each argument depth first and hands every file's bytes to the linked target within this
// one process. A target that traps therefore ends the whole run, while the exit status only
// gathers paths that could not be read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  return 0;
}

int run_path(const std::string &path, int *count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "no such seed path %s\n", path.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Counted before the open, so an unreadable file still counts as a seed.
    ++*count;
    return run_file(path);
  }
  DIR *dir = opendir(path.c_str());
  if (!dir) {
    return 1;
  }
  int rc = 0;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    // Following "." would descend into this same directory again and again.
    if (name == "." || name == "..") {
      continue;
    }
    // OR keeps an earlier 1 while the remaining entries still run.
    rc |= run_path(path + "/" + name, count);
  }
  closedir(dir);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  int rc = 0;
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    rc |= run_path(argv[i], &count);
  }
  // An empty directory yields 0 from run_path, so without this test a run that replayed nothing
  // would pass.
  if (count == 0) {
    std::fprintf(stderr, "no seeds found\n");
    return 1;
  }
  std::printf("replayed %d seeds\n", count);
  return rc;
}
