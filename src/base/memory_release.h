#pragma once
// Gives the heap's free pages back to the system. After a burst of work (a recording's buffers,
// a request's texts) the allocator keeps what was freed for later; a long session then looks
// as if it grew with every use. Cheap enough to run once per finished task, off the loop thread.

namespace voxella::base {

// glibc: malloc_trim(0). Elsewhere nothing (the Windows heap decommits free pages on its own).
void release_free_memory();

}  // namespace voxella::base
