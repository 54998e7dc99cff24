#pragma once
// Checking multipart/form-data request bodies, which the HTTP server parses
// while it reads them (and answers 400 when they are malformed).

#include <string>
#include <string_view>

#include "core/error.h"

namespace nr::http {

// Whether the Content-Type value names multipart/form-data; its boundary
// parameter, empty when there is none.
bool isMultipartForm(std::string_view contentType, std::string& boundary);

// Checks a whole body against the multipart grammar: optional preamble, one
// or more parts (header lines, an empty line, content) each opened by a
// delimiter line, and the closing delimiter; anything after that is ignored.
Error checkMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace nr::http
