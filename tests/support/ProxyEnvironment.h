#pragma once

class QProcessEnvironment;

// The variables curl and Qt take a proxy from. A test that sets its own proxy (or none)
// clears them, so that the machine's proxy never takes part.

// Unsets them in this process.
void clearProxyEnvironment();

// Removes them from env, for a child process.
void clearProxyEnvironment(QProcessEnvironment &env);
