#pragma once
// The lifetime of the queue behind post_to_main: the application opens it
// before its event loop starts and closes it when the loop has ended, which
// drops what is still queued and releases every run_on_main waiter.

namespace stridewell_shell::main_queue {

void open();
void close();

}  // namespace stridewell_shell::main_queue
