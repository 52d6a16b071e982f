// The machine-wide DacProbe mutex that keeps two processes from listing, probing or opening
// audio devices at the same time. Any thread.
#pragma once

// Takes the mutex "Global\OrvelDravikNetworkRenderer.DacProbe", waiting at most 60 s; the
// caller goes on whatever the outcome (also when the mutex cannot be created).
void dac_probe_lock();
// Releases it (harmless when the wait had timed out).
void dac_probe_unlock();
