#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cmd/cmd.h"
#include "restful/restful.h"
#include "structs/closed_connections.h"
#include "v1/v1.h"

int main(int argc, char** argv) {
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
