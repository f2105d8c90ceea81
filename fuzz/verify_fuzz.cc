// Fuzzes gemf verify over GEMF bytes: the map written as a set (one file, or two split at a chosen
// place) is verified with and without decoding, and the report must hold together whatever the
// bytes: an outcome that agrees with the counts, no more findings shown per kind than the limit,
// and a JSON object that parses back with the same counts.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "verify/verify.h"

using namespace gemftools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapInput in = parsemapinput(data, size);
  std::string file = writemapset(scratchdir() + "/v", in);
  VerifySettings settings;
  settings.decode = (in.settings & 1) != 0;
  settings.limit = 1 + (in.settings >> 4);
  settings.threads = 1 + ((in.settings >> 1) & 3);
  VerifyReport r = verifytileset(file, settings);
  VerifyOutcome o = r.outcome();
  if (o != VerifyOutcome::unreadable) {
    FUZZ_CHECK((o == VerifyOutcome::faults) == (r.faults() > 0));
    FUZZ_CHECK((o == VerifyOutcome::clean) == (r.faults() == 0 && r.warnings() == 0));
  }
  uint64_t shown = 0;
  for (const Finding& f : r.shown()) {
    FUZZ_CHECK(r.count(f.kind) > 0);
    shown++;
  }
  FUZZ_CHECK(shown <= r.faults() + r.warnings());
  FUZZ_CHECK(r.tiles().decoded <= r.tiles().tiles());
  nlohmann::json j = nlohmann::json::parse(r.json());
  FUZZ_CHECK(j["faults"].get<uint64_t>() == r.faults());
  FUZZ_CHECK(j["warnings"].get<uint64_t>() == r.warnings());
  FUZZ_CHECK(j["findings"].size() == r.shown().size());
  for (const auto& k : j["kinds"]) {
    FUZZ_CHECK(k["shown"].get<uint64_t>() <= settings.limit);
    FUZZ_CHECK(k["shown"].get<uint64_t>() <= k["count"].get<uint64_t>());
  }
  FUZZ_CHECK(!r.text().empty());
  return 0;
}
