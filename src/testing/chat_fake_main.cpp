// The fake chat server as a program, to try the chat bridge by hand:
//
//   brimlet-chat-fake --token t1 --user-id bot-user-id [--port 8065]
//
// Prints its address, then each request it receives as one JSON line.
// Each line read from standard input is one command for every open
// websocket:
//   hello <connection id>      a "hello" event
//   event <name> <data JSON>   an event with that name and data
//   drop | midframe            close the sockets, or cut a frame short
//   refuse on|off              answer upgrades with 403
//   stall on|off               leave upgrades unanswered
//   user <id> | token <t>      change the bot's user id or accepted token
//   {...}                      a whole frame as given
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
    auto& f = **fake;
    auto arg = [&](size_t n) { return line.size() > n ? line.substr(n) : std::string(); };
    if (line.rfind("hello ", 0) == 0) {
      f.SendEvent("hello", nlohmann::json{{"connection_id", arg(6)}}.dump());
    } else if (line.rfind("event ", 0) == 0) {
      std::string rest = arg(6);
      auto blank = rest.find(' ');
      f.SendEvent(rest.substr(0, blank), blank == std::string::npos ? "null" : rest.substr(blank + 1));
    } else if (line == "drop") {
      f.DropSockets();
    } else if (line == "midframe") {
      f.DropMidFrame();
    } else if (line.rfind("refuse ", 0) == 0) {
      f.RefuseUpgrades(arg(7) == "on");
    } else if (line.rfind("stall ", 0) == 0) {
      f.StallUpgrades(arg(6) == "on");
    } else if (line.rfind("user ", 0) == 0) {
      f.SetUserId(arg(5));
    } else if (line.rfind("token ", 0) == 0) {
      f.SetToken(arg(6));
    } else if (!line.empty()) {
      f.SendRaw(line);
    }
  }
  // Standard input closed: keep serving until killed.
  for (;;) pause();
}
