// The service manager that started the daemon, if any (systemd with
// Type=notify): it learns when the daemon serves its control pipe.
#pragma once

// Tells the service manager that the daemon is ready; does nothing when
// the daemon was not started by one (no NOTIFY_SOCKET in the environment).
void NotifyServiceReady();
