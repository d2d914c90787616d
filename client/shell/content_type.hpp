#pragma once
// The content type of an answer of the page's origin: what the body's first bytes show, else what
// the requested path's ending says.
#include <string_view>

namespace tarnwick::shell {

// The type of `body` served for `path`. File signatures decide first (not for ".svg" paths, whose
// text could sniff as anything), a match as plain text counts as none; then the path's ending
// (compared exactly); an unknown or missing ending gives "text/html".
std::string_view content_type(std::string_view path, std::string_view body);

}  // namespace tarnwick::shell
