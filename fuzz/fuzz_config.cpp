// The configuration file and the override text: parsed by the registry,
// merged over a file layer, then decoded into the configuration record.
#include "confile/confile.h"
#include "config/config.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimlet;
  const std::string_view text = fuzz::Text(data, size);
  auto ctx = config::NewContext();
  Status read = ctx->ReadConfig(text);
  fuzz::RequireClear(read, "read config");
  if (read.ok()) {
    confile::Confile record;
    fuzz::RequireClear(record.Unmarshal(*ctx), "unmarshal config");
  }
  auto layered = config::NewContext();
  (void)layered->ReadConfig(R"({"home":"/h","settings":{"transfer":{"max_rate":"1m"}}})");
  fuzz::RequireClear(layered->MergeConfig(text), "merge config");
  return 0;
}
