// Whether this process hosts a Java applet.
//
// One applet runs per process: its start-up thread owns the launcher that
// created the VM and ends the process when the applet returns. While it runs,
// the shell must neither delete that launcher nor end the program, and a
// second applet is refused.
#pragma once

// True from a successful LaunchTarvoApplet until the process ends.
bool IsAppletHosted();
