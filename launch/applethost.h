// Whether this process hosts a Java applet.
//
// One applet runs per process: its start-up thread owns the launcher that
// created the VM and ends the process when the applet returns. While it runs,
// the shell must neither delete that launcher nor end the program, and a
// second applet is refused.
#pragma once

#include "foundation/dshash.h"

// True from a successful LaunchTarvoApplet until the process ends.
bool IsAppletHosted();

// The parameter table LaunchTarvoApplet hands to the start-up thread; it
// belongs to the hosted launcher (its gateway client's table).
extern DSHash* currParams;

// The start-up thread's body; launcher is the OSXAppLauncher it now owns.
// Creates the VM, calls the Java launcher and, when that returns, destroys
// the launcher (and with it the VM, after the applet's own threads end) and
// has the main thread end the process with status 0. A failure queues its
// alert instead, whose dismissal ends the process with status 1.
void* startupJava(void* launcher);
