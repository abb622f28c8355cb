#pragma once

namespace vanto {

// Sets how the C library's allocator keeps freed memory for a process that builds and frees
// replies of hundreds of kilobytes many times a second and takes request bodies of a megabyte
// or two. Once, at the program's entry, before any thread starts.
void keep_freed_memory_for_reuse();

}
