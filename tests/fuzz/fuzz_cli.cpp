// Fuzz target: the command line's arguments. The first byte picks the
// command's extra options (scan: none, restore: --all, preview: --open); the
// rest is split at NUL bytes into the arguments after the command. Parsing
// and filling the engine's settings must never crash, and what they accept
// must make sense. (The commands themselves are not run: they would act on
// whatever paths the fuzzer makes up.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<std::string> extras[] = {{}, {"--all"}, {"--open"}};
  const std::vector<std::string>& extra = extras[data[0] % 3];
  data++;
  size--;
  std::vector<std::string> words = {"quillmarsh", "scan"};
  std::string w;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      words.push_back(w);
      w.clear();
    } else {
      w += static_cast<char>(data[i]);
    }
  }
  words.push_back(w);
  if (words.size() > 64) return 0;
  std::vector<char*> argv;
  for (auto& s : words) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());

  Options o;
  std::string err;
  int ok = parseoptions(argc, argv.data(), 2, extra, &o, &err);
  if (!ok) {
    if (err.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (o.mask == 0 || (o.mask & ~TYPE_ALL) != 0) std::abort();
  if ((o.fast | o.skip | o.allowLive | o.json) & ~1) std::abort();
  for (const std::string& r : o.rest)
    if (r.size() > 1 && r[0] == '-' && !(r[1] >= '0' && r[1] <= '9') && (extra.empty() || r != extra[0]))
      std::abort();  // an option the command does not know got through
  if (settings(o, &err)) {
    if (textlen(src) >= TEXTMAX || textlen(dst) >= TEXTMAX || mask != o.mask) std::abort();
  } else if (err.empty()) {
    std::abort();
  }
  uint32_t m = parsetypes(w);
  if ((m & ~TYPE_ALL) != 0) std::abort();
  return 0;
}
