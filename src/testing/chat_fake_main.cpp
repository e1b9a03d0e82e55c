// The fake chat server as a program, to try the chat bridge by hand:
//
//   brimlet-chat-fake --token t1 --user-id bot-user-id [--port 8065]
//
// Prints its address, then each request it receives as one JSON line.
// Each line read from standard input is sent to every open websocket:
// "hello <connection id>", or a whole event frame as JSON text.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/chat_server.h"

int main(int argc, char** argv) {
  brimlet::testing::ChatServerOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--token") o.token = v;
    else if (k == "--user-id") o.user_id = v;
    else if (k == "--port") o.port = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "usage: %s [--token T] [--user-id ID] [--port N]\n", argv[0]);
      return 2;
    }
  }
  auto fake = brimlet::testing::ChatServer::Start(o);
  if (!fake.ok()) {
    std::fprintf(stderr, "%s\n", fake.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*fake)->URL().c_str());
  std::fflush(stdout);
  std::thread([&] {
    size_t seen = 0;
    for (;;) {
      auto log = (*fake)->Requests();
      for (; seen < log.size(); ++seen) {
        const auto& r = log[seen];
        nlohmann::json j = {{"method", r.method}, {"target", r.target}, {"headers", r.headers},
                            {"body", r.body}, {"status", r.status}};
        std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      }
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("hello ", 0) == 0) {
      (*fake)->SendEvent("hello", nlohmann::json{{"connection_id", line.substr(6)}}.dump());
    } else if (!line.empty()) {
      (*fake)->SendRaw(line);
    }
  }
  // Standard input closed: keep serving until killed.
  for (;;) pause();
}
