// Entry point of `tavrin`: exit status 0 on success; root.h says the others.
#include <malloc.h>

#include "cmd/tavrin/commands/root.h"

int main(int argc, char** argv) {
  // Batches are read on one thread and freed on another, by many short-lived
  // readers; with the allocator's default of one arena per thread (up to eight
  // per core) each keeps its own freed pages, which doubled the peak memory of
  // migrations with parallel tables. A few shared arenas hold it near the data.
  mallopt(M_ARENA_MAX, 4);
  // A freed block larger than the mapping threshold raises that threshold to
  // its size, after which pages of large rows (a few megabytes each) come
  // from the arenas and are kept there, scattered between small blocks: the
  // resident size then grew with the length of a run (a tenfold longer copy
  // held 20% more) though the memory in use did not. A fixed threshold keeps
  // such pages mapped and given back. Below 4 MB it cost a copy's CPU time
  // in page faults on the smaller pages of ordinary rows, which stay in the
  // arenas and are reused.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  return tavrin::cmd::Execute(argc, argv);
}
