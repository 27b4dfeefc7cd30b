/*
 * The body is empty unless __GLIBC__ is defined by this point.
 */
#include "base/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace voxella::base {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace voxella::base
