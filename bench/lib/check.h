// Set-up checks of the benchmarks: a failed step ends the program with its
// reason, since no figure after it would mean anything.
//
//   bench::Check(db.Exec(c, "CREATE TABLE t (id integer)"), "table");
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/ierr/error.h"

namespace vantri::bench {

template <class R>
void Check(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, ErrorText(r.error()).c_str());
    std::exit(1);
  }
}

}  // namespace vantri::bench
