// Tells the outside download service that the policy changed and clears the peer cache when the peer backend
// is not in use; every failure is logged, nothing reaches the caller.
#pragma once

void configurePeerDownloadService();
