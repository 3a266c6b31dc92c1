#pragma once
// What an abandoned worker may still touch is never freed; it is kept here so
// that it stays reachable (and leak checkers stay quiet) once its owner has
// gone.
#include <initializer_list>

namespace loopkit_detail {

void KeepForAbandoned(std::initializer_list<const void*> blocks);

} // namespace loopkit_detail
