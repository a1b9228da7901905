// The texts the window shows about the product and the addresses it opens. Both
// addresses point at the project's own documentation (installed with the program, or the
// source tree when it runs from a build folder), so that they work offline and carry no
// tracking or referral code.
#pragma once

namespace links {

// The companion product named in the bottom panel: the command-line face of the engine.
inline constexpr const char* kCompanionName = "sectorwise-cli";

// The notice line under the product name in the header.
inline constexpr const char* kMakerNotice = "Block-level volume imaging";

// The licence Sectorwise is distributed under.
inline constexpr const char* kLicence = "MIT";

// Documentation pages, relative to the documentation folder (installed docdir, or the
// source tree when running from a build directory). A fragment names a section.
inline constexpr const char* kHomePage = "README.md";
inline constexpr const char* kCompanionPage = "README.md#command-line";

}  // namespace links
