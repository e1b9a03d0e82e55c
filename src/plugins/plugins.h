// The chat bridge. Bots registered over PUT /brimlet log in to their chat
// server, keep its event websocket open and run the REST requests the
// events carry against this node's own API; the bridge also reports
// transfer, delete-job and usage changes to the bot of the user who
// authorised the work.
//
//   restful::Router router(&config::Process());
//   plugins::InitMM(router.Paths());   // before the REST routes
//   router.Serve();
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "restful/router.h"
#include "structs/status.h"

namespace brimlet::plugins {

// A stored bot registration. Every key is written.
struct BrimletUser {
  std::string Username;     // "username"
  std::string AccessToken;  // "access_token"
  std::string URL;          // "url"
  std::string StorageId;    // "storage_id"
  int64_t UpdatedAt = 0;    // "updated_at", Unix milliseconds of the last store
};

inline constexpr std::string_view kBrimletPrefix = "korvel/BRIMLET";

std::string EncodeBrimletUser(const BrimletUser& u);
// One JSON object; member names match without case, unknown ones are
// ignored. 400 with the decoder's text otherwise.
Result<BrimletUser> DecodeBrimletUser(std::string_view text);
// "korvel/BRIMLET/<std Base64 url>/<std Base64 username>".
std::string BrimletUserKey(const BrimletUser& u);

// Stamps UpdatedAt and stores the registration, replacing one of the same
// server and user name.
Status PutBrimletUser(BrimletUser& u);

// Adds PUT and GET /brimlet behind the authorization wrapper.
Status hookBrimlet(restful::PathRouter& router);

// The loopback address of this node's REST API from the current
// configuration, for the relayed requests.
Status parseLocalhostEndpoint();

// Starts the bridge: its routes, then the catch-up of stored bots.
Status InitMM(restful::PathRouter& router);

// Runs one bot session: log in, enter the registry, go online, then keep
// the event websocket open until `stop` (5 s between attempts). Returns
// when the session cannot start or the bot already has one.
Status startBrimletListener(const BrimletUser& u, std::stop_token stop = {});
// Starts a listener task for every stored registration.
Status catchBrimletClients(std::stop_token stop = {});

// The transfer-record and delete-job watchers (from revision rev, 0: now)
// and the usage reporter; each runs until `stop`.
void doMMXferStatusUpdate(int64_t rev, std::stop_token stop = {});
void doMMJobStatusUpdate(int64_t rev, std::stop_token stop = {});
void doMMHTTPXferUsageReport(std::stop_token stop = {});
// Starts the three once per process, as tasks of the bridge.
void StartReports();

// Stops every task the bridge started (the bots' sessions, their event
// handlers, the watchers, the usage reporter) and waits for them; the
// registry is emptied. The reports are not started again afterwards.
void StopMM();

// The bots' part of an interrupt: each session's websocket is closed.
// Called by the process's one signal handler (the listen command's), which
// decides whether the process ends; the bridge installs no handler.
void setupGracefulShutdown();

// Whether the registry holds a session for this chat user id.
bool HasBotSession(std::string_view user_id);

}  // namespace brimlet::plugins
