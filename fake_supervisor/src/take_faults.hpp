#pragma once

// For tests: a fault put into the accept loop at will, to show what a server does when a
// connection cannot be handed on (memory gone as its coroutine is made).

namespace zuno_proc_fake {

// The next `count` connections that any server of this process takes meet std::bad_alloc
// as they are handed on to their coroutine.
void fail_next_handovers(int count);

}  // namespace zuno_proc_fake
