/*
 * Splits the build's version text into its parts once, during static initialization, and joins
 * such parts and a commit back into one text for display.
 */
#include "version/version.h"

#ifndef TARSEL_FULL_VERSION
#define TARSEL_FULL_VERSION "1.0.0+ent"
#endif
#ifndef TARSEL_GIT_COMMIT
#define TARSEL_GIT_COMMIT ""
#endif

namespace tarsel::version {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  // Blank input returns here, so the search for the last character below always finds one.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

const Parts kCurrent = Parse(TARSEL_FULL_VERSION);

}  // namespace

Parts Parse(std::string_view full) {
  Parts p;
  std::string_view rest = TrimSpace(full);
  // The "+" is cut first so that a dash inside the metadata is not taken for a prerelease:
  // 1.2.0-rc-1+ent-2 gives 1.2.0, rc-1 and ent-2.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    p.version_metadata = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    p.version_prerelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  p.version = std::string(rest);
  return p;
}

// The reference is to the single parsed copy, so callers must not use it after static destruction.
const Parts& Current() { return kCurrent; }
std::string_view GitCommit() { return TARSEL_GIT_COMMIT; }

std::string String(const Parts& p, std::string_view commit) {
  std::string out = p.version;
  if (!p.version_prerelease.empty()) out += "-" + p.version_prerelease;
  if (!p.version_metadata.empty()) out += "+" + p.version_metadata;
  if (!commit.empty()) {
    out += " (";
    out += commit;
    out += ")";
  }
  return out;
}

std::string String() { return String(Current(), GitCommit()); }

}  // namespace tarsel::version
