// The shortest life of a program that snapshots a folder: one snapshot into a fresh
// snapshot root, its id on standard output, and straight back out of main. The daily
// upkeep of the store starts with that first snapshot and is still at work when main
// returns.
#include <cstdio>

#include "quor_snapshot/local.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exit_probe <snapshot root> <folder>\n");
    return 2;
  }
  auto local = quor_snapshot::local::Local::open(argv[1], argv[2], {});
  auto id = local.track();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}
