// zox-notifyd: the desktop notification service on the user bus. It ignores
// its command line and ends only when its bus fails.

#include "notifications/service/notify_service.h"

int main() { return zox::notify_daemon_main(); }
