#include <malloc.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cmd/cmd.h"
#include "restful/restful.h"
#include "structs/closed_connections.h"
#include "v1/v1.h"

int main(int argc, char** argv) {
  // Block buffers (MiB each) come straight from the system and go back to
  // it when freed, instead of staying in the arena of the thread that last
  // held them: a fixed threshold, as the default one rises with every
  // large buffer freed. Sessions reuse their buffers through their pools.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)brimlet::v1::Version();
  // Process-wide state of the REST component, made before any command.
  brimlet::restful::Init();
  // Process-long timers, stopped and joined when main returns; a fatal end
  // leaves through _exit without them.
  std::jthread closed_expiry = brimlet::structs::StartClosedSessionExpiry();

  auto root = brimlet::cli::cmd::NewRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = root->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  return rc;
}
