#pragma once
// The process's standard input and standard error descriptors.
#include "common/error.hpp"

namespace kv77 {

// Opens /dev/null in place of a closed standard input or standard error, so that no file the
// service opens later takes descriptor 0 or 2: input is then read from no file, and error texts are
// written into none. Called first thing, before anything else is opened.
Status fill_closed_input_and_error_streams();

}  // namespace kv77
