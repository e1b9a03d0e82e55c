// Every decoder of outside JSON follows one rule: the body is one JSON value
// and nothing else, numbers that fit no double, too deep a nesting and
// integers that do not fit are 400 with a text, never a crash or a quietly
// changed value.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "db/authkey.h"
#include "db/files.h"
#include "db/filesjob.h"
#include "db/policy.h"
#include "db/progress.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/token.h"
#include "db/transfer.h"
#include "db/user.h"
#include "structs/json.h"

namespace brimlet::db {
namespace {

using ::testing::HasSubstr;

// Gives decoders with different result types one shape, so a single loop can put the same bad
// bodies to all of them.
struct Decoder {
  std::string name;
  // Must be an object with at least one member and end in its closing brace, because the test
  // splices a further member in before that last character.
  std::string valid;  // a body that decodes
  std::function<Status(std::string_view)> decode;
};

// Drops the decoded value and keeps the outcome, which is all the table compares.
template <class R>
Status StatusOf(const Result<R>& r) {
  return r.status();
}

std::vector<Decoder> Decoders() {
  return {
      {"user", R"({"id":"u1"})", [](auto b) { return StatusOf(GetUserFromRequestBody(b)); }},
      {"policy", R"({"id":"p1","permissions":["read"]})",
       [](auto b) { return StatusOf(GetPolicyFromRequestBody(b)); }},
      {"storage", R"({"id":"s1","type":"block","store":{"path":"/srv"}})",
       [](auto b) { return StatusOf(GetStorageFromRequestBody(b)); }},
      {"share", R"({"id":"sh1","storage":"s1"})",
       [](auto b) { return StatusOf(GetShareFromRequestBody(b)); }},
      {"auth key", R"({"id":"k1"})", [](auto b) { return StatusOf(GetAuthkeyFromRequestBody(b)); }},
      {"transfer", R"({"id":"t1","spec":{"parallel":2}})",
       [](auto b) { return StatusOf(GetTransferFromRequestBody(b)); }},
      {"session", R"({"id":"s1","runs":1})",
       [](auto b) { return StatusOf(GetSessionFromRequestBody(b)); }},
      {"file", R"({"path":"/a"})", [](auto b) { return StatusOf(GetFileBasicFromRequestBody(b)); }},
      {"file info", R"({"path":"/a","size":3})",
       [](auto b) {
         // This decoder fills an out parameter instead of returning a Result, so the lambda
         // supplies a throwaway target.
         FileInfoJSO f;
         return DecodeFileInfoJSO(b, f);
       }},
      {"progress", R"({"read_bytes":3})",
       [](auto b) {
         ProgressBar p;
         return DecodeProgressBar(b, p);
       }},
      {"claims", R"({"sub":"u1","exp":1})", [](auto b) { return StatusOf(JWTToken::FromJSON(b)); }},
      {"files job", R"({"spec":{"action":"search","share":"s"}})",
       [](auto b) { return StatusOf(GetFilesJobFromRequestBody(b)); }},
  };
}

TEST(RequestBody, OneRuleForEveryDecoder) {
  // 60000 open arrays, properly closed: the text is well formed, so its depth is the only ground
  // for refusing it.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  for (const auto& d : Decoders()) {
    SCOPED_TRACE(d.name);
    // Checked first, since a base body that is itself refused would make the 400s below prove
    // nothing. The second call only supplies the failure text.
    ASSERT_TRUE(d.decode(d.valid).ok()) << d.decode(d.valid).error;
    // The same body with a blank around it is still one value.
    EXPECT_TRUE(d.decode(" " + d.valid + "\n").ok());
    // Cuts the closing brace and opens a new member: {"id":"u1"} becomes {"id":"u1","zz": and each
    // case adds the value and the brace.
    const std::string with_member = d.valid.substr(0, d.valid.size() - 1) + ",\"zz\":";
    struct Case {
      std::string body;
      std::string error;
    };
    // The first two put something after a complete value. 1e400 exceeds the largest double, about
    // 1.8e308. Depth is tried both inside a member and as the whole body, so the limit must hold
    // before a decoder looks at the type of the value.
    const Case cases[] = {
        {d.valid + " trailing", "expected end of input"},
        {d.valid + R"({"second":1})", "expected end of input"},
        {with_member + "1e400}", "number overflow"},
        {with_member + deep + "}", std::string(structs::kJSONTooDeep)},
        {deep, std::string(structs::kJSONTooDeep)},
    };
    for (const auto& c : cases) {
      Status s = d.decode(c.body);
      // The printed body is cut to 60 characters because the deep ones are longer than 120000.
      EXPECT_EQ(s.code, 400) << c.body.substr(0, 60);
      EXPECT_THAT(s.error, HasSubstr(c.error)) << c.body.substr(0, 60);
    }
  }
}

// Numbers are pasted into the bodies as text, so each reaches the decoder exactly as spelled, with
// no C++ type rounding or narrowing it first.
TEST(RequestBody, IntegersDecodeCheckedOrNotAtAll) {
  struct Member {
    std::string name;
    std::function<Status(const std::string& number)> decode;
    // Call this only with a number that decodes: the Result rows dereference the result without
    // looking at its status.
    std::function<int64_t(const std::string& number)> value;  // of a body that decodes
  };
  const Member members[] = {
      {"parallel",
       [](const std::string& n) {
         return StatusOf(GetTransferFromRequestBody(R"({"spec":{"parallel":)" + n + "}}"));
       },
       [](const std::string& n) {
         return GetTransferFromRequestBody(R"({"spec":{"parallel":)" + n + "}}")->Spec->Parallel;
       }},
      {"retries",
       [](const std::string& n) { return StatusOf(GetTransferFromRequestBody(R"({"retries":)" + n + "}")); },
       [](const std::string& n) { return GetTransferFromRequestBody(R"({"retries":)" + n + "}")->Retries; }},
      {"runs",
       [](const std::string& n) { return StatusOf(GetSessionFromRequestBody(R"({"runs":)" + n + "}")); },
       [](const std::string& n) { return GetSessionFromRequestBody(R"({"runs":)" + n + "}")->Runs; }},
      {"size",
       [](const std::string& n) {
         FileInfoJSO f;
         return DecodeFileInfoJSO(R"({"size":)" + n + "}", f);
       },
       [](const std::string& n) {
         FileInfoJSO f;
         (void)DecodeFileInfoJSO(R"({"size":)" + n + "}", f);
         return f.Size;
       }},
      {"read_bytes",
       [](const std::string& n) {
         ProgressBar p;
         return DecodeProgressBar(R"({"read_bytes":)" + n + "}", p);
       },
       [](const std::string& n) {
         // The status is ignored here; a failed decode would leave the counter at 0, which matches
         // none of the values expected below.
         ProgressBar p;
         (void)DecodeProgressBar(R"({"read_bytes":)" + n + "}", p);
         return p.ReadBytes.load();
       }},
  };
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    // 9223372036854775808 is one above INT64_MAX, and 18446744073709551615 is the largest unsigned
    // 64-bit value, which a plain cast would turn into -1. 2.0 is refused although it is whole, as
    // is a number inside quotes.
    for (std::string bad : {"1e30", "18446744073709551615", "9223372036854775808", "2.9", "2.0",
                            "-1e19", "\"3\""}) {
      Status s = m.decode(bad);
      EXPECT_EQ(s.code, 400) << bad;
      EXPECT_FALSE(s.error.empty()) << bad;
    }
    // Both limits must come back exactly. A detour through double would round 9223372036854775807
    // up to 9223372036854775808, which no longer fits.
    EXPECT_EQ(m.value("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(m.value("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(m.value("7"), 7);
  }
}

}  // namespace
}  // namespace brimlet::db
