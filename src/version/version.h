// Version values of the build.
#pragma once

#include <string>
#include <string_view>

namespace tarsel::version {

struct Parts {
  std::string version;             // the release, e.g. 1.0.0
  std::string version_prerelease;  // after the first "-" of the release part
  std::string version_metadata;    // after the first "+"
};

// Splits a full version text: trimmed, cut at the first "+" (metadata after
// it), then the rest cut at its first "-" (prerelease after it).
Parts Parse(std::string_view full);

// The build's values, parsed once from the build setting.
const Parts& Current();
std::string_view GitCommit();

// Version, then "-" prerelease, "+" metadata, " (" commit ")", each only when
// present: 1.0.0+ent (abc1234).
std::string String();
std::string String(const Parts& parts, std::string_view commit);

}  // namespace tarsel::version
