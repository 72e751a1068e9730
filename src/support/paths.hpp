#pragma once
// Lexical path checks on components (no file-system access).
//
// A path is split at "/"; empty pieces and "." pieces are dropped, ".." stays a component and is
// never resolved, and a leading "/" gives the root component "/". Components compare byte for
// byte. A path holding a NUL byte is never absolute, plain or inside anything: the kernel would
// read it only up to the NUL. A ".." component anywhere makes every containment check fail.

#include <optional>
#include <string_view>
#include <vector>

namespace velt::paths {

std::vector<std::string_view> components(std::string_view path);

bool has_nul(std::string_view path);

// Begins with "/" and holds no NUL byte.
bool is_absolute(std::string_view path);

// Absolute, and no component is "..".
bool is_plain_absolute(std::string_view path);

// The folder's components begin the path's, at least one more follows, none is "..".
bool is_strictly_inside(std::string_view path, std::string_view folder);

// The folder's components begin the path's (the path may be the folder itself), none is "..".
bool is_inside_or_equal(std::string_view path, std::string_view folder);

bool components_equal(std::string_view a, std::string_view b);

// The part of the last component after its last ".", none when the name has no dot or only a
// leading one.
std::optional<std::string_view> extension(std::string_view path);

// The extension is valid UTF-8 and "docx" in any mix of ASCII case.
bool has_docx_extension(std::string_view path);

}  // namespace velt::paths
