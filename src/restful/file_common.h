// What the file and meta handlers share: the choice of storage and share
// a request addresses, the token's path check, and the path rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/token.h"
#include "db/user.h"
#include "restful/http/http.h"
#include "restful/storage_system.h"
#include "structs/status.h"

namespace brimlet::restful {

// The cleaned slash path; "" reads ".".
std::string Clean(std::string_view p);
// The back-end's path of a route path: the current folder joined with it.
// Below an S3 bucket's root (current folder "") keys carry no leading "/"
// and the root itself is "".
std::string FullPath(const xfer::storage::StorageI& fs, std::string_view path);
// The current folder as the full paths begin with it ("/" for a local
// root, "" for a bucket's).
std::string RootOf(const xfer::storage::StorageI& fs);
// Whether a full path is the current folder or does not lie below it.
bool NotBelowRoot(const xfer::storage::StorageI& fs, std::string_view full);
// Whether an element of the path is the share's hidden folder.
bool Hidden(std::string_view path);
// Whether a back-end refused the path because a link leads out of scope.
bool LeftScope(const Status& s);
// Whether a back-end refused to open an entry that is no regular file.
bool Irregular(const Status& s);
// Whether a path the client gave holds a byte no file name can hold.
bool BadPathBytes(std::string_view path);
// The reply to a failed back-end operation: a link out of scope is 403
// "out of scope symlink", an entry that is no regular file 400 "invalid
// type", any other failure the client caused (its 4xx) with its text,
// the rest 500.
void FileFailure(http::ResponseWriter& w, const Status& s);

// The storage and share of the request (share_name as the handler reads
// it; a bearer token's source share wins), authorised with perms for a
// regular user, and its back-end. with_meta marks the storage record
// before the back-end takes its copy of it.
Result<Backend> SelectStorage(http::Request& r, db::User& user, const db::User& authorizer,
                              const std::optional<db::JWTToken>& claims, std::string share_name,
                              std::vector<db::PermissionEnum> perms, bool with_meta = false);

// True when the token's source paths admit the path; else replies 403.
bool jwtPathsAccess(http::ResponseWriter& w, const std::optional<db::JWTToken>& claims, std::string_view path);
// The same for a path of the back-end's current folder, judged both as
// written and as the storage resolves it (links followed, an absent tail
// as written): a link inside an admitted folder leads nowhere the token
// does not admit. Replies itself (403, or the failure of the resolution)
// when it returns false.
bool jwtPathsAccess(http::ResponseWriter& w, const std::optional<db::JWTToken>& claims,
                    xfer::storage::StorageI& fs, std::string_view path);

// The plain-text error reply: the text and a line end.
void PlainError(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace brimlet::restful
