// The transfer routes: post a transfer, list and read transfers, follow a
// transfer's progress, abort, re-queue or re-schedule it, delete a finished
// one, and list, read and re-queue its sessions and their finished files.
// Every record change goes through the process's record operator.
//
//   restHandler h = TransferHandler("POST", "/transfers");  // null: not here
#pragma once

#include <string_view>

#include "restful/authorization.h"

namespace brimlet::restful {

// The handler of a /transfers route of the route table, or none.
restHandler TransferHandler(std::string_view method, std::string_view path);

}  // namespace brimlet::restful
