#pragma once
// What process control needs of the tray icon: a restart hands the item's bus
// name to nobody before the new process starts, so that only the new
// process's item remains with the tray host.

namespace stridewell_shell {

struct StatusItem;

// Gives up the item's bus name; the watcher then drops the item. On the
// event-loop thread.
void release_status_item(StatusItem& item);

// Takes the name back and registers the item again, after a restart that
// could not start the new process. On the event-loop thread.
void reclaim_status_item(StatusItem& item);

}  // namespace stridewell_shell
