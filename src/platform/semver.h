#pragma once
// Semantic Versioning 2.0.0 texts, strictly, and the launcher's total order over them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace platform {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build metadata identifiers, empty when none
};

enum class VersionError {
  Empty,
  UnexpectedCharacter,  // anything outside the grammar, white space and a leading 'v' included
  LeadingZero,
  NumberTooLarge,
  EmptyIdentifier,
  MissingPart,  // fewer than three numbers, e.g. "1.0"
};

// The part of the text being read when the error was found; named in the display text.
enum class VersionPart { Major, Minor, Patch, PreRelease, BuildMetadata };

struct VersionParseError {
  VersionError kind;
  std::size_t position;  // byte offset into the input where the error was found
  VersionPart part = VersionPart::Major;
  std::string character = {};  // UnexpectedCharacter: the character found (one UTF-8 sequence or byte)
};

Expected<Version, VersionParseError> parse_version(std::string_view text);
std::string version_error_text(const VersionParseError& error);

// Negative, zero or positive. Major, minor, patch; then pre-release (none above any); then build
// metadata (none below any; numeric identifiers by value, then fewer digits first).
int compare_versions(const Version& a, const Version& b);

}  // namespace platform
