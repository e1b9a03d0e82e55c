#include <iostream>
#include <string>
#include <vector>

#include "cli/cmd/cmd.h"

int main(int argc, char** argv) {
  auto root = brimlet::cli::cmd::NewRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = root->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  return rc;
}
